// The operation list: everything a window draws and every input area it declares is recorded,
// frame by frame, into an Ops — a byte string of fixed-size operations laid back to back (one
// type byte, then a payload whose size the type fixes) and a side list of references to what
// cannot be bytes (handler tags, images, image handles, other lists, strings).
//
// This header holds the list and the write primitives every operation writer stands on; the
// recording API (macros, calls, transforms) is in teglo/op/op.h, the reader in
// teglo/op/reader.h, clips in teglo/op/clip/clip.h and paints in teglo/op/paint/paint.h.
//
// A list lives across frames: the window resets it at the start of each frame and the widgets
// write it anew; Reset keeps the storage, so a steady frame allocates nothing. Misuse (a plain
// write while a path is open, an unbalanced pop) stops the process through teglo::Fatal.
// One thread writes a list; readers read it only after writing has finished.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "teglo/base/fatal.h"
#include "teglo/base/le.h"
#include "teglo/image/image.h"
#include "teglo/io/tag.h"

namespace teglo::op {

enum class OpType : uint8_t {
  kMacro = 200,
  kCall = 201,
  kDefer = 202,
  kTransform = 203,
  kPopTransform = 204,
  kPushOpacity = 205,
  kPopOpacity = 206,
  kImage = 207,
  kPaint = 208,
  kColor = 209,
  kLinearGradient = 210,
  kPass = 211,
  kPopPass = 212,
  kInput = 213,
  kKeyInputHint = 214,
  kSave = 215,
  kLoad = 216,
  kAux = 217,  // its payload runs to the end of the enclosing macro
  kClip = 218,
  kPopClip = 219,
  kCursor = 220,
  kPath = 221,
  kStroke = 222,
  kSemanticLabel = 223,
  kSemanticDesc = 224,
  kSemanticClass = 225,
  kSemanticSelected = 226,
  kSemanticEnabled = 227,
  kActionInput = 228,
};

inline constexpr uint8_t kFirstOpIndex = 200;

// The size of each operation, type byte included.
inline constexpr size_t kTypeMacroLen = 9;
inline constexpr size_t kTypeCallLen = 17;
inline constexpr size_t kTypeDeferLen = 1;
inline constexpr size_t kTypeTransformLen = 26;
inline constexpr size_t kTypePopTransformLen = 1;
inline constexpr size_t kTypePushOpacityLen = 5;
inline constexpr size_t kTypePopOpacityLen = 1;
inline constexpr size_t kTypeImageLen = 2;
inline constexpr size_t kTypePaintLen = 1;
inline constexpr size_t kTypeColorLen = 5;
inline constexpr size_t kTypeLinearGradientLen = 25;
inline constexpr size_t kTypePassLen = 1;
inline constexpr size_t kTypePopPassLen = 1;
inline constexpr size_t kTypeInputLen = 1;
inline constexpr size_t kTypeKeyInputHintLen = 2;
inline constexpr size_t kTypeSaveLen = 5;
inline constexpr size_t kTypeLoadLen = 5;
inline constexpr size_t kTypeAuxLen = 1;
inline constexpr size_t kTypeClipLen = 19;
inline constexpr size_t kTypePopClipLen = 1;
inline constexpr size_t kTypeCursorLen = 2;
inline constexpr size_t kTypePathLen = 9;
inline constexpr size_t kTypeStrokeLen = 5;
inline constexpr size_t kTypeSemanticLabelLen = 1;
inline constexpr size_t kTypeSemanticDescLen = 1;
inline constexpr size_t kTypeSemanticClassLen = 2;
inline constexpr size_t kTypeSemanticSelectedLen = 2;
inline constexpr size_t kTypeSemanticEnabledLen = 2;
inline constexpr size_t kTypeActionInputLen = 2;

// Size and reference count per type byte; (0, 0) outside 200..228.
struct OpProps {
  uint8_t size;
  uint8_t num_refs;
};

namespace internal {
constexpr std::array<OpProps, 256> MakeOpProps() {
  constexpr OpProps kRows[] = {
      {kTypeMacroLen, 0},
      {kTypeCallLen, 1},
      {kTypeDeferLen, 0},
      {kTypeTransformLen, 0},
      {kTypePopTransformLen, 0},
      {kTypePushOpacityLen, 0},
      {kTypePopOpacityLen, 0},
      {kTypeImageLen, 2},
      {kTypePaintLen, 0},
      {kTypeColorLen, 0},
      {kTypeLinearGradientLen, 0},
      {kTypePassLen, 0},
      {kTypePopPassLen, 0},
      {kTypeInputLen, 1},
      {kTypeKeyInputHintLen, 1},
      {kTypeSaveLen, 0},
      {kTypeLoadLen, 0},
      {kTypeAuxLen, 0},
      {kTypeClipLen, 0},
      {kTypePopClipLen, 0},
      {kTypeCursorLen, 0},
      {kTypePathLen, 0},
      {kTypeStrokeLen, 0},
      {kTypeSemanticLabelLen, 1},
      {kTypeSemanticDescLen, 1},
      {kTypeSemanticClassLen, 0},
      {kTypeSemanticSelectedLen, 0},
      {kTypeSemanticEnabledLen, 0},
      {kTypeActionInputLen, 0},
  };
  std::array<OpProps, 256> t{};
  for (size_t i = 0; i < std::size(kRows); ++i) t[kFirstOpIndex + i] = kRows[i];
  return t;
}
}  // namespace internal

inline constexpr std::array<OpProps, 256> kOpProps = internal::MakeOpProps();

constexpr size_t Size(OpType t) { return kOpProps[static_cast<uint8_t>(t)].size; }
constexpr size_t NumRefs(OpType t) { return kOpProps[static_cast<uint8_t>(t)].num_refs; }
// The type's name without its prefix ("Macro", "PopClip"); stops with "unknown OpType" for a
// value that is no operation type.
std::string_view String(OpType t);

enum class StackKind : uint8_t { kClip = 0, kTransform = 1, kPass = 2, kOpacity = 3 };

// The shape of a clip: a path, an ellipse or a plain rectangle (then its bounds say it all).
enum class Shape : uint8_t { kPath = 0, kEllipse = 1, kRect = 2 };

// One push on a stack: its identifier (from 1, per kind, until the list is reset) and the
// identifier that was innermost before it.
struct StackID {
  uint32_t id = 0;
  uint32_t prev = 0;
  friend constexpr bool operator==(StackID, StackID) = default;
};

// A position in a list: a byte offset into its data and an index into its references.
struct PC {
  uint32_t data = 0;
  uint32_t refs = 0;

  // The position after one operation of type t.
  constexpr PC Add(OpType t) const {
    return {data + static_cast<uint32_t>(Size(t)), refs + static_cast<uint32_t>(NumRefs(t))};
  }
  friend constexpr bool operator==(PC, PC) = default;
};

class Ops;

// The identity of one image for the renderer's texture cache: a process-unique serial, never an
// address (which a freed object hands on). Each image operation made gets a new one.
struct ImageHandle {
  uint64_t serial;
};
std::shared_ptr<const ImageHandle> NewImageHandle();

// A reference to an operation list. A Call into another list shares ownership of that list when
// it is held by a std::shared_ptr (a cache may drop a recorded path while a frame calling it is
// drawn); a Call into the list being written owns nothing.
struct ListRef {
  const Ops* ops = nullptr;
  std::shared_ptr<const Ops> owner;
};

// What an operation's reference can be: a handler tag, a list, an image, an image handle, or a
// string stored in the list (valid until the list is reset).
using Ref = std::variant<io::event::Tag, ListRef, std::shared_ptr<const image::RGBAImage>,
                         std::shared_ptr<const ImageHandle>, const std::string*>;

// What PushOp returns: the push's identifier and the macro recording innermost at the push.
struct Pushed {
  StackID id;
  uint32_t macro_id;
};

class Ops : public std::enable_shared_from_this<Ops> {
 public:
  Ops();
  // Calls, keys and paths refer to a list by address and serial: it neither copies nor moves.
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  // Empties the list for the next frame, keeping its storage: stacks and recordings are
  // forgotten, references released (the list no longer keeps their objects alive) and the
  // version grows by 1, so no key taken before matches an operation written after.
  void Reset();

  // Appends n zero bytes and returns them for the caller to fill; they stay valid until the next
  // write. Stops with "cannot mix multi ops with single ones" while a path is being built.
  std::span<uint8_t> Write(size_t n) {
    if (multi_) Fatal("cannot mix multi ops with single ones");
    return Append(n);
  }
  // Like Write, then appends one or two references. No multi-part test: a reference-carrying
  // operation may be written while a path is open.
  std::span<uint8_t> Write1(size_t n, Ref ref1);
  std::span<uint8_t> Write2(size_t n, Ref ref1, Ref ref2);
  // Like Write1 with a copy of s kept by the list; the reference is to that copy.
  std::span<uint8_t> Write1String(size_t n, std::string_view s);

  // A multi-part write (the segments of a path): BeginMulti, any number of WriteMulti, EndMulti.
  void BeginMulti();
  std::span<uint8_t> WriteMulti(size_t n) {
    if (!multi_) Fatal("cannot use multi ops in single ops");
    return Append(n);
  }
  void EndMulti();
  bool InMulti() const { return multi_; }

  // The current write position.
  PC PCFor() const { return {static_cast<uint32_t>(size_), static_cast<uint32_t>(refs_.size())}; }

  // The macro stack: open recordings (teglo/op/op.h builds Record and Stop on these). Inline with
  // the Call below: a scrolled list records and calls every element it shows, every frame.
  StackID PushMacro() {
    ++macro_stack_.next_id;
    const StackID id{macro_stack_.next_id, macro_stack_.current_id};
    macro_stack_.current_id = macro_stack_.next_id;
    return id;
  }
  void PopMacro(StackID id) {
    if (macro_stack_.current_id != id.id) Fatal("unbalanced operation");
    macro_stack_.current_id = id.prev;
  }
  uint32_t MacroID() const { return macro_stack_.current_id; }
  // Completes the Macro operation at start with the current write position.
  void FillMacro(PC start) {
    if (start.data > size_ || size_ - start.data < kTypeMacroLen ||
        data_[start.data] != static_cast<uint8_t>(OpType::kMacro)) {
      Fatal("invalid op");
    }
    uint8_t* b = data_.get() + start.data;
    le::PutU32(b + 1, static_cast<uint32_t>(size_));
    le::PutU32(b + 5, static_cast<uint32_t>(refs_.size()));
  }
  // Writes a Call of callee's range [start, end). Always inline: a scrolled list writes one per
  // element in view, every frame.
  [[gnu::always_inline]] void AddCall(const Ops& callee, PC start, PC end) {
    // A list never owns itself; another list is shared when something shares it already.
    if (&callee != this) {
      AddSharedCall(callee, start, end);
      return;
    }
    WriteCall(start, end);
    refs_.emplace_back(std::in_place_type<ListRef>, this, nullptr);
  }
  // Writes a Call of this list's own range [start, end) moved by offset: the same Transform push,
  // Call and PopTransform as an offset's TransformOp::Push, AddCall and the pop, with one room
  // check and no stack walk (the pop undoes the push at once, so only the push's identifier is
  // spent). A scrolled list places every element it shows this way, every frame.
  [[gnu::always_inline]] void AddOffsetCall(image::Point offset, PC start, PC end) {
    if (multi_) Fatal("cannot mix multi ops with single ones");
    constexpr size_t kLen = kTypeTransformLen + kTypeCallLen + kTypePopTransformLen;
    if (kLen > cap_ - size_) Grow(kLen);
    if (refs_.size() >= kMaxBytes) Fatal("operation list too long");
    ++stacks_[static_cast<size_t>(StackKind::kTransform)].next_id;
    uint8_t* b = data_.get() + size_;
    size_ += kLen;
    // The identity moved by offset, as (sx, hx, ox, hy, sy, oy).
    b[0] = static_cast<uint8_t>(OpType::kTransform);
    b[1] = 1;
    le::PutF32(b + 2, 1.0F);
    le::PutF32(b + 6, 0.0F);
    le::PutF32(b + 10, static_cast<float>(offset.X));
    le::PutF32(b + 14, 0.0F);
    le::PutF32(b + 18, 1.0F);
    le::PutF32(b + 22, static_cast<float>(offset.Y));
    b += kTypeTransformLen;
    PutCall(b, start, end);
    b[kTypeCallLen] = static_cast<uint8_t>(OpType::kPopTransform);
    refs_.emplace_back(std::in_place_type<ListRef>, this, nullptr);
  }

  // A push on the stack of kind; writes nothing (the caller writes its push operation).
  Pushed PushOp(StackKind kind);
  // The matching pop: stops with "stack push and pop must not cross macro boundary" when another
  // recording is innermost than at the push, with "unbalanced operation" when sid is not the
  // innermost push of its kind; then writes the kind's pop operation.
  void PopOp(StackKind kind, StackID sid, uint32_t macro_id);

  // Grows by 1 at every Reset; 0 for a new list.
  uint32_t Version() const { return version_; }
  // Process-unique, given at creation.
  uint64_t Serial() const { return serial_; }
  std::span<const uint8_t> Data() const { return {data_.get(), size_}; }
  std::span<const Ref> Refs() const { return refs_; }

 private:
  struct Stack {
    uint32_t current_id = 0;
    uint32_t next_id = 0;
  };
  static StackID Push(Stack& s);
  static void Pop(Stack& s, StackID id);

  std::span<uint8_t> Append(size_t n) {
    if (n > cap_ - size_) Grow(n);
    uint8_t* p = data_.get() + size_;
    std::memset(p, 0, n);
    size_ += n;
    return {p, n};
  }
  void Grow(size_t n);
  void AppendRef(Ref ref);
  // The Call operation itself, whose reference the caller appends next; every byte of it is
  // written, so it is not cleared first. Like the other reference-carrying writes it may come
  // while a path is open.
  void WriteCall(PC start, PC end) {
    if (kTypeCallLen > cap_ - size_) Grow(kTypeCallLen);
    if (refs_.size() >= kMaxBytes) Fatal("operation list too long");
    uint8_t* b = data_.get() + size_;
    size_ += kTypeCallLen;
    PutCall(b, start, end);
  }
  static void PutCall(uint8_t* b, PC start, PC end) {
    b[0] = static_cast<uint8_t>(OpType::kCall);
    le::PutU32(b + 1, start.data);
    le::PutU32(b + 5, start.refs);
    le::PutU32(b + 9, end.data);
    le::PutU32(b + 13, end.refs);
  }
  void AddSharedCall(const Ops& callee, PC start, PC end);

  static constexpr size_t kMaxBytes = UINT32_MAX;

  uint64_t serial_;
  uint32_t version_ = 0;
  bool multi_ = false;
  // The encoded operations: grows by doubling and keeps its storage across resets.
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
  std::vector<Ref> refs_;
  // Stored strings; entries past num_strings_ are kept for their storage. A deque never moves its
  // elements, so references to earlier strings stay valid while later ones are added.
  std::deque<std::string> strings_;
  size_t num_strings_ = 0;
  Stack macro_stack_;
  std::array<Stack, 4> stacks_;
};

// A push on the stack of kind K (a transform, a clip, a pass), to pop later: Pop checks the
// nesting and writes the kind's pop operation. The zero value was never pushed; popping it stops.
template <StackKind K>
class PushedStack {
 public:
  PushedStack() = default;
  PushedStack(Ops& o, Pushed p) : ops_(&o), id_(p.id), macro_id_(p.macro_id) {}

  void Pop() const {
    if (ops_ == nullptr) Fatal("pop of a stack that was never pushed");
    ops_->PopOp(K, id_, macro_id_);
  }

 private:
  Ops* ops_ = nullptr;
  StackID id_;
  uint32_t macro_id_ = 0;
};

}  // namespace teglo::op
