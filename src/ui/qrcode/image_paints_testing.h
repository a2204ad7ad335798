// Where the image paints of an operation list land, for the tests that check how the QR code
// window draws its code.
#pragma once

#include <optional>
#include <vector>

#include "teglo/layout/context.h"
#include "teglo/op/reader.h"
#include "teglo/op/transform_walk.h"

namespace zorvik::ui::qrcode {

// An image paint's clip corners under the transform in force.
struct ImagePaint {
  teglo::f32::Point min, max;
};

inline std::vector<ImagePaint> ImagePaints(const teglo::op::Ops& ops) {
  namespace op = teglo::op;
  op::Reader r;
  r.Reset(ops);
  op::testing::TransformWalk walk;
  std::vector<teglo::image::Rectangle> clips;
  bool image = false;
  std::vector<ImagePaint> out;
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    if (walk.Apply(*e)) continue;
    switch (static_cast<op::OpType>(e->data[0])) {
      case op::OpType::kClip:
        clips.push_back(op::ClipOp::Decode(e->data).Bounds);
        break;
      case op::OpType::kPopClip:
        clips.pop_back();
        break;
      case op::OpType::kColor:
        image = false;
        break;
      case op::OpType::kImage:
        image = true;
        break;
      case op::OpType::kPaint:
        if (image && !clips.empty()) {
          const auto& c = clips.back();
          out.push_back({walk.Transform().Transform(teglo::layout::FPt(c.Min)),
                         walk.Transform().Transform(teglo::layout::FPt(c.Max))});
        }
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace zorvik::ui::qrcode
