// For tests and benchmarks of code that reads path data: the bytes of a path recorded with the
// real path builder, as the renderer sees them (the body of the path's Aux operation, read
// through a call of the recording).
//
//   std::vector<uint8_t> data = clip::RecordPathData([](clip::Path& p) {
//     p.MoveTo({0, 0}); p.LineTo({10, 0});
//   });
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "teglo/op/clip/clip.h"
#include "teglo/op/ops.h"
#include "teglo/op/reader.h"

namespace teglo::op::clip {

// The path data of a finished path.
inline std::vector<uint8_t> PathDataOf(const PathSpec& spec) {
  Ops frame;
  spec.spec.Add(frame);
  Reader r;
  r.Reset(frame);
  std::optional<EncodedOp> aux = r.Decode();
  if (!aux || aux->data.empty()) return {};
  return {aux->data.begin() + 1, aux->data.end()};
}

// The path data of the path that build records.
template <class Build>
std::vector<uint8_t> RecordPathData(Build&& build) {
  Ops ops;
  Path p;
  p.Begin(ops);
  build(p);
  return PathDataOf(p.End());
}

}  // namespace teglo::op::clip
