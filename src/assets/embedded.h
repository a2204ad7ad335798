// One file built into the program at build time (see cmake/embed.cmake).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zorvik::assets {

struct EmbeddedFile {
  std::string_view name;  // relative name, e.g. "icons/tray_sni.png"
  std::span<const unsigned char> data;
};

}  // namespace zorvik::assets
