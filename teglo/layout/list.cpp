#include "teglo/layout/list.h"

#include <algorithm>
#include <cmath>

#include "teglo/base/fatal.h"
#include "teglo/base/saturate.h"
#include "teglo/op/clip/clip.h"

namespace teglo::layout {

// The steps of Layout, run once per element laid out.
inline int64_t List::Index() const {
  switch (dir_) {
    case IterationDir::kBackward:
      return Position.First - 1;
    case IterationDir::kForward:
      return Position.First + NumChildren();
    default:
      Fatal("Index called before Next");
  }
}

inline List::IterationDir List::NextDir() {
  const int64_t n = NumChildren();
  const int64_t last = Position.First + n;
  // Not past the end.
  if (max_size_ - Position.Offset < vsize_ && last == len_) Position.Offset = max_size_ - vsize_;
  // Not before the start.
  if (Position.Offset < 0 && Position.First == 0) Position.Offset = 0;
  // Forward until the last element laid out lies wholly beyond the viewport, backward until the
  // first lies wholly before it.
  if (len_ == n) return IterationDir::kNone;
  const int64_t last_size = n > 0 && last < len_ ? children_[tail_ - 1].extent.X : 0;
  if (max_size_ - Position.Offset - last_size < vsize_) return IterationDir::kForward;
  const int64_t first_size = n > 0 && Position.First > 0 ? children_[head_].extent.X : 0;
  if (Position.Offset - first_size < 0) return IterationDir::kBackward;
  return IterationDir::kNone;
}

inline void List::Next() {
  dir_ = NextDir();
  // The user scrolled toward the start while the list stuck to its end: release it.
  if (StickingToEnd() && !More() && scroll_delta_ < 0) {
    Position.BeforeEnd = true;
    Position.Offset += scroll_delta_;
    dir_ = NextDir();
  }
}

inline void List::End(image::Point size, const op::CallOp& call) {
  const image::Point extent = Convert(Axis, size);
  const int64_t main = extent.X;
  switch (dir_) {
    case IterationDir::kForward:
      if (tail_ == children_.size()) children_.resize(tail_ + tail_ / 2 + 8);
      children_[tail_++] = {extent, call.Start(), call.End()};
      break;
    case IterationDir::kBackward:
      if (head_ == 0) {
        // Out of room before the first: make as much again as is in use, and keep it for the
        // frames to come.
        const size_t room = std::max<size_t>(tail_, 8);
        children_.insert(children_.begin(), room, ScrollChild{});
        head_ += room;
        tail_ += room;
        front_room_ += room;
      }
      children_[--head_] = {extent, call.Start(), call.End()};
      --Position.First;
      Position.Offset += main;
      break;
    default:
      Fatal("call Next before End");
  }
  max_size_ += main;
  dir_ = IterationDir::kNone;
}

Dimensions List::Layout(Context gtx, int64_t len, ListElement w) {
  if (dir_ != IterationDir::kNone) Fatal("unfinished child");
  cs_ = gtx.Constraints;
  vsize_ = MainConstraint(Axis, cs_).second;
  max_size_ = 0;
  if (children_.size() < front_room_) children_.resize(front_room_);
  head_ = tail_ = front_room_;
  len_ = len;
  Update(gtx);
  if (Position.First < 0) {
    Position.First = 0;
    Position.Offset = 0;
  }
  // Sticking to the end (or elements removed): work backward from the end.
  if (StickingToEnd() || Position.First > len) {
    Position.First = len;
    Position.Offset = 0;
  }
  const auto [cross_min, cross_max] = CrossConstraint(Axis, gtx.Constraints);
  Context egtx = gtx;
  egtx.Constraints = AxisConstraints(Axis, 0, kInf, cross_min, cross_max);
  op::Ops& o = *gtx.Ops;
  // Every element is recorded into this list during this frame and called from it in Finish.
  const uint32_t version = o.Version();
  const op::MacroOp content = op::Record(o);
  for (;;) {
    Next();
    if (!More()) break;
    const int64_t index = Index();
    const op::MacroOp m = op::Record(o);
    const Dimensions d = w(egtx, index);
    End(d.Size, m.Stop());
  }
  // max_size_ is the sum of the main-axis sizes of the elements laid out.
  const int64_t count = NumChildren();
  Position.Length = count > 0 ? max_size_ * len / count : 0;
  return Finish(o, content, version);
}

void List::Update(const Context& gtx) {
  int64_t lo = -kInf;
  int64_t hi = kInf;
  if (Position.First == 0) lo = std::min<int64_t>(-Position.Offset, 0);
  // The last element was in view last frame.
  if (Position.First == len_ - Position.Count) hi = std::max<int64_t>(-Position.OffsetLast, 0);
  const io::pointer::ScrollRange bounds{lo, hi};
  io::pointer::ScrollRange xr{};
  io::pointer::ScrollRange yr{};
  gesture::Axis axis = gesture::Axis::kBoth;
  if (ScrollAnyAxis) {
    xr = yr = bounds;
  } else if (Axis == Axis::kHorizontal) {
    axis = gesture::Axis::kHorizontal;
    xr = bounds;
  } else {
    axis = gesture::Axis::kVertical;
    yr = bounds;
  }
  const int d = scroll_.Update(gtx.Metric, gtx.Source, gtx.Now, axis, xr, yr);
  scroll_delta_ = d;
  Position.Offset += d;
}

Dimensions List::Finish(op::Ops& o, const op::MacroOp& content, uint32_t version) {
  if (dir_ != IterationDir::kNone) Fatal("unfinished child");
  if (o.Version() != version) Fatal("call of a recording whose list was reset");
  const auto [main_min, main_max] = MainConstraint(Axis, cs_);
  const ScrollChild* const begin = children_.data() + head_;
  const ScrollChild* const end = children_.data() + tail_;
  // Elements scrolled wholly out at the start; the last one dropped is still drawn just before
  // the viewport.
  const ScrollChild* first = begin;
  while (first != end && Position.Offset >= first->extent.X) {
    ++Position.First;
    Position.Offset -= first->extent.X;
    ++first;
  }
  // The elements in view are [first, last); the one after the last in view is drawn too.
  int64_t size = -Position.Offset;
  int64_t max_cross = 0;
  const ScrollChild* last = first;
  while (last != end) {
    const image::Point sz = last->extent;
    max_cross = std::max(max_cross, sz.Y);
    size += sz.X;
    ++last;
    if (size >= main_max) break;
  }
  const int64_t in_view = last - first;
  Position.Count = in_view;
  Position.OffsetLast = main_max - size;
  if (ScrollToEnd && Position.OffsetLast > 0) Position.Offset -= Position.OffsetLast;
  int64_t pos = -Position.Offset;
  const ScrollChild* const draw_begin = first != begin ? first - 1 : first;
  const ScrollChild* const draw_end = last != end ? last + 1 : last;
  if (draw_begin != first) pos -= draw_begin->extent.X;
  // Read once: nothing the loop writes changes them.
  const layout::Axis axis = Axis;
  const layout::Alignment align = Alignment;
  for (const ScrollChild* c = draw_begin; c != draw_end; ++c) {
    const image::Point sz = c->extent;
    int64_t cross = 0;
    if (align == Alignment::kEnd) cross = max_cross - sz.Y;
    if (align == Alignment::kMiddle) cross = (max_cross - sz.Y) / 2;
    o.AddOffsetCall(Convert(axis, {pos, cross}), c->start, c->end);
    pos += sz.X;
  }
  const bool at_start = Position.First == 0 && Position.Offset <= 0;
  const bool at_end = Position.First + in_view == len_ && pos <= main_max;
  // A fling ends at the edge it runs into.
  if ((at_start && scroll_delta_ < 0) || (at_end && scroll_delta_ > 0)) scroll_.Stop();
  Position.BeforeEnd = !at_end;
  pos = std::min(std::max(pos, main_min), main_max);
  const auto [cross_min, cross_max] = CrossConstraint(Axis, cs_);
  if (max_cross < cross_min) {
    max_cross = cross_min;
  } else if (max_cross > cross_max) {
    max_cross = cross_max;
  }
  const image::Point dims = Convert(Axis, {pos, max_cross});
  const op::CallOp call = content.Stop();
  // The list's visible rectangle is where it catches scrolling and dragging.
  const op::clip::Stack clip = op::clip::Rect{{{0, 0}, dims}}.Push(o);
  scroll_.Add(o);
  call.Add(o);
  clip.Pop();
  return {dims, 0};
}

void List::ScrollBy(float num) {
  const double n = num;
  const double whole = std::trunc(n);
  const double frac = n - whole;
  const auto step = SaturateCast<int64_t>(whole);
  // Saturating: a huge request pins the list to an end instead of wrapping around.
  int64_t first = 0;
  if (__builtin_add_overflow(Position.First, step, &first)) {
    first = step < 0 ? INT64_MIN : INT64_MAX;
  }
  Position.First = first;
  if (len_ > 0) {
    Position.Offset += RoundToInt<int64_t>(frac * (static_cast<double>(Position.Length) / static_cast<double>(len_)));
  }
  Position.BeforeEnd = true;
}

}  // namespace teglo::layout
