// The operation reader: walks a finished operation list and hands out one operation at a time
// with its bytes, its references and a key that identifies it across frames. It hides the list's
// structure: it skips the contents of recorded macros, enters Call operations and returns from
// them, plays deferred calls after everything else and gives an Aux operation its full length.
// The input router and the renderer each own one and reset it at the start of every frame.
//
//   op::Reader r;
//   r.Reset(ops);
//   while (auto e = r.Decode()) {
//     switch (static_cast<op::OpType>(e->data[0])) { ... }
//   }
//
// Decode allocates nothing once its call stack and deferred list have reached their frame's size.
// The list must not be written while it is read.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/op/ops.h"

namespace teglo::op {

// The identity of one operation in one generation of one list: an operation replayed by several
// calls in a frame has the same key each time; an operation of a list that was reset since, or of
// another list made at the same address, never matches an old key.
struct Key {
  uint64_t list = 0;     // the list's serial
  uint32_t pc = 0;       // the operation's byte offset in that list
  uint32_t version = 0;  // the list's version when the operation was read
  friend constexpr bool operator==(const Key&, const Key&) = default;
};

// One operation: its bytes (type byte first; views into the list, valid until it is reset or
// written) and its references.
struct EncodedOp {
  Key key;
  std::span<const uint8_t> data;
  std::span<const Ref> refs;
};

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Prepares to read ops from its start.
  void Reset(const Ops& ops) { ResetAt(ops, {}); }
  void ResetAt(const Ops& ops, PC pc);

  // The next operation, or nothing when the list and its deferred calls are exhausted (and
  // nothing again until the next reset). A reader that was never reset returns nothing.
  std::optional<EncodedOp> Decode() {
    // The common case inline: a plain operation, wholly inside the list, before a call's end.
    // Only the data offset is tested: the whole position read back as one word right after its
    // two halves were stored cannot be forwarded from those stores and waits for them to retire.
    if (pc_.data < limit_) {
      uint8_t t = data_[pc_.data];
      size_t n = kOpProps[t].size;
      size_t r = kOpProps[t].num_refs;
      if (kPlain[t] && n <= size_ - pc_.data && uint64_t{pc_.refs} + r <= num_refs_) {
        EncodedOp e{{serial_, pc_.data, version_}, {data_ + pc_.data, n}, {refs_ + pc_.refs, r}};
        pc_.data += static_cast<uint32_t>(n);
        pc_.refs += static_cast<uint32_t>(r);
        return e;
      }
    }
    return DecodeSlow();
  }

 private:
  struct Macro {
    const Ops* ops;
    PC ret_pc;  // just after the Call
    PC end_pc;  // where the called range ends
  };

  // The types that Decode hands out as they are: all but Macro, Call, Defer and Aux.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = kOpProps[i].size != 0;
    for (OpType s : {OpType::kMacro, OpType::kCall, OpType::kDefer, OpType::kAux}) {
      t[static_cast<uint8_t>(s)] = false;
    }
    return t;
  }();
  // No call ends at this position.
  static constexpr PC kNoStop{UINT32_MAX, UINT32_MAX};

  std::optional<EncodedOp> DecodeSlow();
  // Makes ops the list being read.
  void Enter(const Ops& ops);

  // Keeps limit_ in step with stop_ and the list being read.
  void SetLimit() { limit_ = std::min<size_t>(size_, stop_.data); }

  PC pc_;
  PC stop_ = kNoStop;  // the end of the innermost open call
  // Below this data offset an operation is neither at the list's end nor at the innermost call's
  // end: min(size_, stop_.data). At or above it, DecodeSlow decides.
  size_t limit_ = 0;
  std::vector<Macro> stack_;
  const Ops* ops_ = nullptr;
  // The list being read, as of when it was entered.
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  const Ref* refs_ = nullptr;
  size_t num_refs_ = 0;
  uint64_t serial_ = 0;
  uint32_t version_ = 0;
  Ops defer_ops_;  // copies of the deferred Call operations
  bool defer_done_ = false;
};

// Decoders of the operations the consumers need as values. Each stops with "invalid op" when
// given the bytes of another type.
struct DecodedTransform {
  f32::Affine2D t;
  bool push;  // the transform opens a transform stack entry
};
DecodedTransform DecodeTransform(std::span<const uint8_t> data);

struct ClipOp {
  image::Rectangle Bounds;  // in pixels
  bool Outline = false;     // fill the path's inside
  Shape shape = Shape::kPath;

  // Also "invalid op" when data is shorter than a Clip operation.
  static ClipOp Decode(std::span<const uint8_t> data);
};

uint32_t DecodeSave(std::span<const uint8_t> data);
uint32_t DecodeLoad(std::span<const uint8_t> data);
float DecodeOpacity(std::span<const uint8_t> data);

}  // namespace teglo::op

template <>
struct std::hash<teglo::op::Key> {
  size_t operator()(const teglo::op::Key& k) const {
    uint64_t h = k.list * 0x9e3779b97f4a7c15ULL;
    h ^= (uint64_t{k.pc} << 32 | k.version) + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};
