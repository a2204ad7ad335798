// The QR code of the companion app's download page that the empty device list shows: encoded once
// per process on first use (any thread), at error-correction level M as a 512-pixel image. When it
// cannot be built a warning is logged once and the code stays absent for the rest of the run.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

// The address the code leads to (a build setting).
std::string_view DownloadURL();

// The code as an image ready to paint; null when it could not be built.
const teglo::op::paint::ImageOp* DownloadQR();

// The code for url, as DownloadQR builds it; when url cannot be encoded, logs the warning "failed
// to build download QR code" (with url and error) and gives nothing.
std::optional<teglo::op::paint::ImageOp> BuildDownloadQR(std::string_view url);

}  // namespace zorvik::ui
