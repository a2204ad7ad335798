// What the tests reach of QRCodeState beyond its public surface: the image material it keeps.
#pragma once

#include <memory>

#include "src/ui/qrcode/window.h"

namespace zorvik::ui::qrcode {

struct QRCodeStateTesting {
  static const teglo::op::paint::ImageOp& ImageOpFor(QRCodeState& s,
                                                     const std::shared_ptr<const teglo::image::Image>& img) {
    return s.ImageOpFor(img);
  }
  // The image whose material the state holds.
  static const std::shared_ptr<const teglo::image::Image>& Shown(const QRCodeState& s) { return s.shown_; }
};

}  // namespace zorvik::ui::qrcode
