// One font file built into the toolkit at build time (see cmake/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace teglo::font::builtin {

struct EmbeddedFile {
  std::string_view name;  // the file's name, e.g. "DejaVuSans.ttf"
  std::span<const unsigned char> data;
};

}  // namespace teglo::font::builtin
