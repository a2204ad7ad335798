// For tests and benchmarks of the pointer side: the part of the router's collection pass that
// the pointer side reads, as a short walk over a frame's operation list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/io/input/handler.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/io/system.h"
#include "teglo/op/ops.h"
#include "teglo/op/reader.h"
#include "teglo/op/transform_walk.h"

namespace teglo::io::input::testing {

// The pointer side's share of the router's collection: transforms, clips, pass scopes, input,
// cursor, semantic and action operations. Every handler starts the frame unrecorded and inactive;
// an input operation makes its handler (creating it) and marks it active. The reader is kept
// across frames, as the router keeps its own.
inline void Collect(const op::Ops& ops, op::Reader& r, PointerQueue& q, PointerCollector& c,
                    HandlerTable& handlers) {
  for (HandlerTable::Entry& e : handlers) {
    e.handler.pointer.Reset();
    e.handler.active = false;
  }
  r.Reset(ops);
  op::testing::TransformWalk walk;
  c.Reset(q);
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    if (walk.Apply(*e)) {
      c.SetTrans(walk.Transform());
      continue;
    }
    switch (static_cast<op::OpType>(e->data[0])) {
      case op::OpType::kInput: {
        event::Tag tag = std::get<event::Tag>(e->refs[0]);
        Handler& h = handlers.Insert(tag);
        h.active = true;
        c.InputOp(tag, h.pointer);
        break;
      }
      default:
        (void)c.Apply(*e);
        break;
    }
  }
}

}  // namespace teglo::io::input::testing
