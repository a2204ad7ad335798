// A scrolling list: lays out a long sequence of elements along one axis and scrolls it with touch
// drags (and their flings), mouse wheels and touchpads. It asks for elements by index and lays out
// only those in view plus at most one beyond each edge, so a list of thousands costs what a
// screenful costs. Its state between frames is its Position and its scroll gesture.
//
//   layout::List list{.Axis = layout::Axis::kVertical};  // kept across frames
//   list.Layout(gtx, rows.size(), [&](layout::Context g, int64_t i) { return RowWidget(g, rows[i]); });
#pragma once

#include <cstdint>
#include <vector>

#include "teglo/gesture/gesture.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/op/op.h"

namespace teglo::layout {

// Where a list is scrolled.
struct Position {
  bool BeforeEnd = false;  // not scrolled to its very end
  int64_t First = 0;       // the first element in view
  int64_t Offset = 0;      // pixels of the first element before the start of the viewport
  // Space after the end of the last visible element (viewport length - content end); negative
  // when that element is cut off.
  int64_t OffsetLast = 0;
  int64_t Count = 0;   // elements in view
  int64_t Length = 0;  // estimated length of all elements in pixels
  friend bool operator==(const Position&, const Position&) = default;
};

// Lays out element index.
using ListElement = FunctionRef<Dimensions(Context, int64_t)>;

class List {
 public:
  // The main-axis maximum of every element, and the scroll bound on a side whose end was not in
  // view in the last frame.
  static constexpr int64_t kInf = 1'000'000;

  layout::Axis Axis = Axis::kHorizontal;
  // Sticks to the end: when first shown and while the user has not scrolled away from it, the
  // last element is in view, and content shorter than the viewport is aligned to the end.
  bool ScrollToEnd = false;
  // Cross-axis placement; kBaseline places like kStart.
  layout::Alignment Alignment = Alignment::kStart;
  // Scrolling along either axis moves the list.
  bool ScrollAnyAxis = false;
  // Kept across frames; callers may read it and set First and Offset.
  layout::Position Position{};

  // Once per frame. Calls w once per element laid out, moving outward from the first in view.
  Dimensions Layout(Context gtx, int64_t len, ListElement w);
  // Scrolls by num elements (negative toward the start) at the next layout. Before any element
  // was counted only the whole part moves.
  void ScrollBy(float num);
  // The scroll gesture's state (dragging, flinging or idle).
  gesture::ScrollState State() const { return scroll_.State(); }

 private:
  enum class IterationDir : uint8_t { kNone = 0, kForward = 1, kBackward = 2 };
  // An element laid out this frame: its size along the main axis (X) and across it (Y), and where
  // its recording lies in the frame's list.
  struct ScrollChild {
    image::Point extent;
    op::PC start;
    op::PC end;
  };

  void Update(const Context& gtx);
  bool StickingToEnd() const { return ScrollToEnd && !Position.BeforeEnd; }
  IterationDir NextDir();
  void Next();
  bool More() const { return dir_ != IterationDir::kNone; }
  int64_t Index() const;
  void End(image::Point size, const op::CallOp& call);
  Dimensions Finish(op::Ops& o, const op::MacroOp& content, uint32_t version);
  int64_t NumChildren() const { return static_cast<int64_t>(tail_ - head_); }

  Constraints cs_{};
  int64_t vsize_ = 0;  // the main-axis maximum of cs_
  gesture::Scroll scroll_;
  int64_t scroll_delta_ = 0;  // scrolled this frame, positive toward the end
  int64_t len_ = 0;
  int64_t max_size_ = 0;  // main-axis sizes of the elements laid out this frame
  // Laid out this frame, in index order: children_[head_, tail_). Elements laid out toward the
  // start go before head_, so room is kept there (as much as the frames so far needed) and a
  // list that lays out backward, as one stuck to its end does, never moves the others. The
  // storage is kept across frames.
  std::vector<ScrollChild> children_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t front_room_ = 1;
  IterationDir dir_ = IterationDir::kNone;
};

}  // namespace teglo::layout
