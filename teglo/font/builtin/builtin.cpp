/*
 * Parses the fonts embedded at build time into FontFaces on first request and keeps them for the
 * whole process. Regular and Collection each fill their own static list once under a
 * std::once_flag, and Collection completes Regular first so that it can reuse the regular face.
 * The spans handed out point at those static lists, so repeated calls return the same data.
 */
#include "teglo/font/builtin/builtin.h"

#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "teglo/base/fatal.h"
#include "teglo/font/builtin/embedded.h"
#include "teglo/font/opentype/opentype.h"

namespace teglo::font::builtin {
namespace internal {
std::span<const EmbeddedFile> Files();
}  // namespace internal

namespace {

// Returns the first face of the named embedded file. A missing name or a file that does not parse
// is Fatal, so callers never get an empty result. Parse is reached only from the two call_once
// bodies, and Collection waits for Regular's body first, so the static deque is never pushed from
// two threads at once.
const FontFace& Parse(std::string_view name) {
  for (const EmbeddedFile& f : internal::Files()) {
    if (f.name != name) continue;
    auto faces = opentype::ParseStaticCollection(f.data);
    if (!faces) Fatal(fmt::format("failed to parse font: {}", faces.error().Text()));
    // The parsed lists live for the process, so their first faces can be handed out by reference.
    static std::deque<std::vector<FontFace>> keep;
    // A deque keeps earlier elements in place on push_back, unlike a vector, so references
    // returned by previous calls stay valid.
    keep.push_back(std::move(*faces));
    return keep.back().front();
  }
  Fatal(fmt::format("failed to parse font: no built-in font {}", name));
}

std::once_flag regular_once;
std::once_flag collection_once;
std::vector<FontFace>& RegularList() {
  static std::vector<FontFace> list;
  return list;
}
std::vector<FontFace>& CollectionList() {
  static std::vector<FontFace> list;
  return list;
}

}  // namespace

std::span<const FontFace> Regular() {
  std::call_once(regular_once, [] { RegularList().push_back(Parse("DejaVuSans.ttf")); });
  return RegularList();
}

std::span<const FontFace> Collection() {
  std::span<const FontFace> regular = Regular();
  std::call_once(collection_once, [&] {
    const FontFace& italic = Parse("DejaVuSans-Oblique.ttf");
    const FontFace& bold = Parse("DejaVuSans-Bold.ttf");
    const FontFace& bold_italic = Parse("DejaVuSans-BoldOblique.ttf");
    const FontFace& mono = Parse("DejaVuSansMono.ttf");
    const FontFace& mono_bold = Parse("DejaVuSansMono-Bold.ttf");
    const FontFace& mono_bold_italic = Parse("DejaVuSansMono-BoldOblique.ttf");
    const FontFace& mono_italic = Parse("DejaVuSansMono-Oblique.ttf");
    // The four slots DejaVu lacks copy the regular and italic FontFaces, so they share those
    // faces' Face pointers.
    const FontFace& medium = regular.front();
    const FontFace& medium_italic = italic;
    const FontFace& small_caps = regular.front();
    const FontFace& small_caps_italic = italic;
    CollectionList() = {regular.front(), italic,    bold,      bold_italic,      medium,      medium_italic,
                        mono,            mono_bold, mono_bold_italic, mono_italic, small_caps, small_caps_italic};
  });
  return CollectionList();
}

}  // namespace teglo::font::builtin
