// For tests and benchmarks that walk a finished operation list with the reader: the transform
// stack every such walk keeps, so each walk only handles the operations it cares about.
#pragma once

#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/op/op.h"
#include "teglo/op/reader.h"

namespace teglo::op::testing {

// Follows the transform and pop-transform operations of a walk. Only translations and other
// affine transforms are expected; a pop without a push is a fault of the list under test.
class TransformWalk {
 public:
  // Applies e when it is a transform or a pop of one and says whether it was.
  bool Apply(const EncodedOp& e) {
    switch (static_cast<OpType>(e.data[0])) {
      case OpType::kTransform: {
        DecodedTransform d = DecodeTransform(e.data);
        if (d.push) stack_.push_back(t_);
        t_ = t_.Mul(d.t);
        return true;
      }
      case OpType::kPopTransform:
        t_ = stack_.back();
        stack_.pop_back();
        return true;
      default:
        return false;
    }
  }
  // The transform in force.
  const f32::Affine2D& Transform() const { return t_; }

 private:
  std::vector<f32::Affine2D> stack_;
  f32::Affine2D t_;
};

}  // namespace teglo::op::testing
