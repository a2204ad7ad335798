#include "src/ui/download_qr.h"

#include <memory>
#include <mutex>
#include <optional>

#include "src/logging/log.h"
#include "src/ui/qrcode/qrcode.h"

namespace zorvik::ui {

namespace {

constexpr int kDownloadQRPixels = 512;

}  // namespace

std::string_view DownloadURL() { return ZORVIK_APP_DOWNLOAD_URL; }

std::optional<teglo::op::paint::ImageOp> BuildDownloadQR(std::string_view url) {
  Result<std::shared_ptr<qrcode::PalettedImage>> img = qrcode::GenerateQR(url, kDownloadQRPixels);
  if (!img) {
    log::Warn("failed to build download QR code", {{"url", url}, {"error", img.error()}});
    return std::nullopt;
  }
  return teglo::op::paint::NewImageOp(std::move(*img));
}

const teglo::op::paint::ImageOp* DownloadQR() {
  // Built once for the whole run (a function-local static is initialised exactly once, whichever
  // thread asks first); a failure is logged once and remembered.
  static const std::optional<teglo::op::paint::ImageOp> code = BuildDownloadQR(DownloadURL());
  return code ? &*code : nullptr;
}

}  // namespace zorvik::ui
