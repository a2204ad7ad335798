#include "testing/qr_decode.h"

#include <fmt/format.h>

#include "testing/child_process.h"
#include "testing/gpu/images.h"
#include "testing/temp_dir.h"

namespace zorvik::testing {

Result<std::string> DecodeQR(const teglo::image::Image& img) {
  teglo::image::Rectangle r = img.Bounds();
  teglo::image::RGBAImage rgba(teglo::image::Rectangle{{}, r.Size()});
  for (int64_t y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int64_t x = r.Min.X; x < r.Max.X; ++x) rgba.Set(x - r.Min.X, y - r.Min.Y, img.At(x, y));
  }
  TempDir dir;
  const std::string path = (dir / "qr.png").string();
  if (auto st = teglo::gputest::WritePNG(path, rgba); !st) return Fail("write PNG: " + st.error().Text());

  // QR codes only (a barcode found in the modules would be a second symbol), and the bytes as
  // they were encoded, without zbar's guess at a character set.
  ChildOptions opts;
  opts.argv = {"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", "-Sqrcode.binary", path};
  ChildResult res = RunChild(opts);
  if (!res.exit_code) return Fail("zbarimg did not exit");
  if (*res.exit_code == 4) return Fail("zbarimg found no QR code");
  if (*res.exit_code != 0) return Fail(fmt::format("zbarimg exited with {}: {}", *res.exit_code, res.err));
  if (res.out.empty() || res.out.back() != '\n') return Fail("zbarimg output does not end with a newline");
  res.out.pop_back();
  return res.out;
}

}  // namespace zorvik::testing
