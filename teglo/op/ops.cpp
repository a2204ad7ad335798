/*
 * Implements the list's out-of-line parts: process-wide serials, operation names, buffer growth,
 * reference and string appends, the multi-part write guard and the per-kind push and pop stacks.
 * Bytes go to data_ and references to refs_ in the order their operations are written, so one PC
 * indexes both. Each stack hands out identifiers from a growing counter; Pop accepts only the
 * innermost push and restores the one before it.
 */
#include "teglo/op/ops.h"

#include <algorithm>
#include <atomic>

#include "teglo/base/le.h"

namespace teglo::op {
namespace {

// Serials of lists and image handles; keys and texture caches use them instead of addresses.
uint64_t NextSerial() {
  // Relaxed order is enough because only uniqueness is needed; the first serial handed out is 1.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Indexed by the type value minus 200, in OpType's order.
constexpr std::string_view kNames[] = {
    "Macro",
    "Call",
    "Defer",
    "Transform",
    "PopTransform",
    "PushOpacity",
    "PopOpacity",
    "Image",
    "Paint",
    "Color",
    "LinearGradient",
    "Pass",
    "PopPass",
    "Input",
    "KeyInputHint",
    "Save",
    "Load",
    "Aux",
    "Clip",
    "PopClip",
    "Cursor",
    "Path",
    "Stroke",
    "SemanticLabel",
    "SemanticDesc",
    "SemanticClass",
    "SemanticSelected",
    "SemanticEnabled",
    "ActionInput",
};

// Indexed by StackKind: clip 0, transform 1, pass 2, opacity 3.
constexpr OpType kPopTypes[] = {OpType::kPopClip, OpType::kPopTransform, OpType::kPopPass,
                                OpType::kPopOpacity};

}  // namespace

std::string_view String(OpType t) {
  size_t i = static_cast<uint8_t>(t);
  // For example, 219 gives index 19, which is "PopClip".
  if (i < kFirstOpIndex || i - kFirstOpIndex >= std::size(kNames)) Fatal("unknown OpType");
  return kNames[i - kFirstOpIndex];
}

std::shared_ptr<const ImageHandle> NewImageHandle() {
  return std::make_shared<const ImageHandle>(ImageHandle{NextSerial()});
}

Ops::Ops() : serial_(NextSerial()) {}

void Ops::Reset() {
  // Data and string storage stay allocated; only the counters and references are dropped.
  macro_stack_ = {};
  stacks_ = {};
  refs_.clear();
  size_ = 0;
  num_strings_ = 0;
  ++version_;
}

void Ops::Grow(size_t n) {
  // Written as a subtraction so that size_ + n cannot overflow.
  if (n > kMaxBytes - size_) Fatal("operation list too long");
  // Grows by doubling, to at least the needed size and 256: cap 256, size 250 and n 17 give 512.
  size_t cap = std::max({cap_ * 2, size_ + n, size_t{256}});
  cap = std::min(cap, kMaxBytes);
  // Left uninitialized, because Append zeroes each span it hands out.
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  cap_ = cap;
}

void Ops::AppendRef(Ref ref) {
  // A PC counts references in 32 bits.
  if (refs_.size() >= kMaxBytes) Fatal("operation list too long");
  refs_.push_back(std::move(ref));
}

std::span<uint8_t> Ops::Write1(size_t n, Ref ref1) {
  std::span<uint8_t> b = Append(n);
  AppendRef(std::move(ref1));
  return b;
}

std::span<uint8_t> Ops::Write2(size_t n, Ref ref1, Ref ref2) {
  std::span<uint8_t> b = Append(n);
  AppendRef(std::move(ref1));
  AppendRef(std::move(ref2));
  return b;
}

std::span<uint8_t> Ops::Write1String(size_t n, std::string_view s) {
  // Reuse a string kept from an earlier frame: assigning into it reuses its storage.
  if (num_strings_ == strings_.size()) strings_.emplace_back();
  std::string& stored = strings_[num_strings_++];
  stored.assign(s);
  return Write1(n, &stored);
}

void Ops::BeginMulti() {
  if (multi_) Fatal("cannot interleave multi ops");
  multi_ = true;
}

void Ops::EndMulti() {
  if (!multi_) Fatal("cannot end non multi ops");
  multi_ = false;
}

StackID Ops::Push(Stack& s) {
  // next_id only grows, so an identifier is never reused before Reset. Push 1, pop it, and the
  // next push gets 2 with prev 0.
  ++s.next_id;
  StackID id{s.next_id, s.current_id};
  s.current_id = s.next_id;
  return id;
}

void Ops::Pop(Stack& s, StackID id) {
  if (s.current_id != id.id) Fatal("unbalanced operation");
  s.current_id = id.prev;
}

void Ops::AddSharedCall(const Ops& callee, PC start, PC end) {
  // Null when callee is not held by a std::shared_ptr; the Call then owns nothing.
  std::shared_ptr<const Ops> owner = callee.weak_from_this().lock();
  WriteCall(start, end);
  // The reference is built in place: handed down by value it would pass through two temporaries
  // on the way.
  refs_.emplace_back(std::in_place_type<ListRef>, &callee, std::move(owner));
}

Pushed Ops::PushOp(StackKind kind) {
  if (static_cast<size_t>(kind) >= stacks_.size()) Fatal("invalid stack kind");
  StackID id = Push(stacks_[static_cast<size_t>(kind)]);
  // Keeps the innermost recording so that PopOp can refuse a pop made under another one.
  return {id, macro_stack_.current_id};
}

void Ops::PopOp(StackKind kind, StackID sid, uint32_t macro_id) {
  if (static_cast<size_t>(kind) >= stacks_.size()) Fatal("invalid stack kind");
  if (macro_stack_.current_id != macro_id) Fatal("stack push and pop must not cross macro boundary");
  Pop(stacks_[static_cast<size_t>(kind)], sid);
  // Goes through Write, so a pop while a path is open stops the process.
  Write(1)[0] = static_cast<uint8_t>(kPopTypes[static_cast<size_t>(kind)]);
}

}  // namespace teglo::op
