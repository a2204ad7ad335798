/*
 * Decodes a finished operation list one operation at a time. The inline Decode hands out plain
 * operations below limit_. DecodeSlow handles every other case: returning from calls at stop_,
 * moving to the deferred list at the data's end, skipping macro bodies, entering Call ranges and
 * stretching Aux operations. Any change of the list being read or of stop_ must be followed by
 * SetLimit. Broken positions stop the program through Fatal.
 */
#include "teglo/op/reader.h"

#include <algorithm>

#include "teglo/base/le.h"

namespace teglo::op {
namespace {

// Eight bytes: the data offset, then the reference offset, each a little-endian u32.
PC DecodePC(const uint8_t* b) { return {le::U32(b), le::U32(b + 4)}; }

// A position outside its list is a broken list, never something to read on from.
void CheckInside(const Ops& ops, PC pc) {
  if (pc.data > ops.Data().size() || pc.refs > ops.Refs().size())
    Fatal("operation position outside its list");
}

void Expect(std::span<const uint8_t> data, OpType t) {
  // The length is tested first, so data[0] is read only when data holds at least Size(t) bytes.
  if (data.size() < Size(t) || data[0] != static_cast<uint8_t>(t)) Fatal("invalid op");
}

}  // namespace

// Drops the open calls and deferred calls of the previous walk; pc is only bounds-checked, not
// checked to start an operation.
void Reader::ResetAt(const Ops& ops, PC pc) {
  stack_.clear();
  stop_ = kNoStop;
  defer_ops_.Reset();
  defer_done_ = false;
  CheckInside(ops, pc);
  Enter(ops);
  pc_ = pc;
}

void Reader::Enter(const Ops& ops) {
  ops_ = &ops;
  data_ = ops.Data().data();
  size_ = ops.Data().size();
  refs_ = ops.Refs().data();
  num_refs_ = ops.Refs().size();
  serial_ = ops.Serial();
  version_ = ops.Version();
  SetLimit();
}

std::optional<EncodedOp> Reader::DecodeSlow() {
  if (ops_ == nullptr) return std::nullopt;
  bool deferring = false;
  for (;;) {
    // A whole-position match ends the innermost call; looping lets several calls that end at the
    // same position return one after another within one Decode.
    if (pc_ == stop_) {
      Enter(*stack_.back().ops);
      pc_ = stack_.back().ret_pc;
      stack_.pop_back();
      stop_ = stack_.empty() ? kNoStop : stack_.back().end_pc;
      // Enter set limit_ from the old stop_, so it must be recomputed from the new one.
      SetLimit();
      continue;
    }
    // The first end reached is the main list's; the second, after the deferred calls, ends the
    // walk until the next reset.
    if (pc_.data == size_) {
      if (defer_done_) return std::nullopt;
      defer_done_ = true;
      Enter(defer_ops_);
      pc_ = {};
      continue;
    }
    if (pc_.data > size_) Fatal("operation position outside its list");
    auto t = static_cast<OpType>(data_[pc_.data]);
    size_t n = Size(t);
    size_t r = NumRefs(t);
    if (n == 0) Fatal("unknown OpType");
    // The refs half is compared before the subtraction so that num_refs_ - pc_.refs cannot wrap.
    if (n > size_ - pc_.data || pc_.refs > num_refs_ || r > num_refs_ - pc_.refs) {
      Fatal("operation position outside its list");
    }
    const uint8_t* op = data_ + pc_.data;
    // Taken from the list being read, so an operation replayed by two calls gets the callee's
    // serial and the same offset both times.
    Key key{serial_, pc_.data, version_};
    switch (t) {
      case OpType::kDefer:
        pc_ = pc_.Add(t);
        // The flag is local and lives only within this loop; if a plain operation comes next, it
        // is returned and the flag is lost.
        deferring = true;
        continue;
      case OpType::kMacro: {
        PC end = DecodePC(op + 1);
        // A recording that was never stopped swallows the rest of the list.
        pc_ = end == PC{} ? ops_->PCFor() : end;
        CheckInside(*ops_, pc_);
        continue;
      }
      case OpType::kCall: {
        if (deferring) {
          if (r != 1) Fatal("internal error: unexpected number of macro refs");
          // The deferred list may be the one being read (a deferred call met while deferred
          // calls play joins its end): copy the operation and its reference before writing, and
          // see the list again afterwards, as writing may have moved it.
          uint8_t call[kTypeCallLen];
          std::copy_n(op, kTypeCallLen, call);
          Ref callee = refs_[pc_.refs];
          std::span<uint8_t> b = defer_ops_.Write1(kTypeCallLen, std::move(callee));
          std::copy_n(call, kTypeCallLen, b.begin());
          if (ops_ == &defer_ops_) Enter(defer_ops_);
          pc_ = pc_.Add(t);
          deferring = false;
          continue;
        }
        const auto* list = std::get_if<ListRef>(&refs_[pc_.refs]);
        if (list == nullptr || list->ops == nullptr)
          Fatal("call of a reference that is not an operation list");
        PC start = DecodePC(op + 1);
        PC end = DecodePC(op + 9);
        if (start.data > end.data || start.refs > end.refs) Fatal("operation position outside its list");
        CheckInside(*list->ops, end);
        stack_.push_back({ops_, pc_.Add(t), end});
        // Set before Enter so that Enter's SetLimit caps limit_ at end.data.
        stop_ = end;
        Enter(*list->ops);
        pc_ = start;
        continue;
      }
      case OpType::kAux: {
        // Everything from the Aux type byte to the end of the called range.
        if (stack_.empty()) Fatal("aux operation outside a call");
        if (stop_.data < pc_.data + n) Fatal("operation position outside its list");
        // Example: an Aux followed by three 40-byte path records, with its range ending right
        // after them, gets n = 1 + 3 * 40 = 121.
        n = stop_.data - pc_.data;
        break;
      }
      default:
        break;
    }
    EncodedOp e{key, {op, n}, {refs_ + pc_.refs, r}};
    pc_.data += static_cast<uint32_t>(n);
    pc_.refs += static_cast<uint32_t>(r);
    return e;
  }
}

// Byte 1 is the push flag, and six floats follow from byte 2, four bytes apart.
DecodedTransform DecodeTransform(std::span<const uint8_t> data) {
  Expect(data, OpType::kTransform);
  const uint8_t* b = data.data();
  float e[6];
  for (int i = 0; i < 6; ++i) e[i] = le::F32(b + 2 + 4 * i);
  return {f32::NewAffine2D(e[0], e[1], e[2], e[3], e[4], e[5]), b[1] != 0};
}

// Bytes 1 to 16 are two corners as i32 pairs; byte 17 means outline only when it is exactly 1, and
// byte 18 is the shape.
ClipOp ClipOp::Decode(std::span<const uint8_t> data) {
  Expect(data, OpType::kClip);
  const uint8_t* b = data.data();
  return {{{le::I32(b + 1), le::I32(b + 5)}, {le::I32(b + 9), le::I32(b + 13)}},
          b[17] == 1,
          static_cast<Shape>(b[18])};
}

// Save, Load and PushOpacity each carry one 4-byte value right after the type byte.
uint32_t DecodeSave(std::span<const uint8_t> data) {
  Expect(data, OpType::kSave);
  return le::U32(data.data() + 1);
}

uint32_t DecodeLoad(std::span<const uint8_t> data) {
  Expect(data, OpType::kLoad);
  return le::U32(data.data() + 1);
}

float DecodeOpacity(std::span<const uint8_t> data) {
  Expect(data, OpType::kPushOpacity);
  return le::F32(data.data() + 1);
}

}  // namespace teglo::op
