#include "src/ui/tray/icon.h"

#include <png.h>

#include <string>
#include <string_view>

#include "src/assets/embedded.h"

namespace zorvik::ui::tray {

namespace internal {
std::span<const assets::EmbeddedFile> FallbackFiles();  // generated
}  // namespace internal

Result<Pixmap> DecodePng(std::span<const unsigned char> png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, png.data(), png.size()) == 0) {
    std::string why = img.message;
    png_image_free(&img);
    return Fail("tray icon: cannot read PNG: " + why);
  }
  // ARGB with 8 bits per channel is exactly the byte order hosts expect; libpng keeps alpha
  // straight for 8-bit formats.
  img.format = PNG_FORMAT_ARGB;
  Pixmap out;
  out.width = static_cast<int32_t>(img.width);
  out.height = static_cast<int32_t>(img.height);
  out.argb.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, out.argb.data(), 0, nullptr) == 0) {
    std::string why = img.message;
    png_image_free(&img);
    return Fail("tray icon: cannot decode PNG: " + why);
  }
  return out;
}

std::span<const unsigned char> FallbackIconPng() {
  for (const assets::EmbeddedFile& f : internal::FallbackFiles()) {
    if (f.name == "icons/tray_fallback_32.png") return f.data;
  }
  return {};
}

}  // namespace zorvik::ui::tray
