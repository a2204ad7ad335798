#include "teglo/layout/list.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "teglo/base/fatal.h"
#include "teglo/base/saturate.h"
#include "teglo/op/clip/clip.h"

namespace teglo::layout {

Dimensions List::Layout(Context gtx, int64_t len, ListElement w) {
  if (dir_ != IterationDir::kNone) Fatal("unfinished child");
  cs_ = gtx.Constraints;
  max_size_ = 0;
  children_.clear();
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
  const op::MacroOp content = op::Record(*gtx.Ops);
  int64_t total = 0;
  int64_t count = 0;
  for (Next(); More(); Next()) {
    const int64_t index = Index();
    const op::MacroOp m = op::Record(*gtx.Ops);
    const Dimensions d = w(egtx, index);
    End(d, m.Stop());
    total += MainOf(d.Size);
    ++count;
  }
  Position.Length = count > 0 ? total * len / count : 0;
  return Finish(*gtx.Ops, content);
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

int64_t List::Index() const {
  switch (dir_) {
    case IterationDir::kBackward:
      return Position.First - 1;
    case IterationDir::kForward:
      return Position.First + static_cast<int64_t>(children_.size());
    default:
      Fatal("Index called before Next");
  }
}

List::IterationDir List::NextDir() {
  const int64_t vsize = MainConstraint(Axis, cs_).second;
  const int64_t last = Position.First + static_cast<int64_t>(children_.size());
  // Not past the end.
  if (max_size_ - Position.Offset < vsize && last == len_) Position.Offset = max_size_ - vsize;
  // Not before the start.
  if (Position.Offset < 0 && Position.First == 0) Position.Offset = 0;
  const int64_t first_size = !children_.empty() && Position.First > 0 ? MainOf(children_.front().size) : 0;
  const int64_t last_size = !children_.empty() && last < len_ ? MainOf(children_.back().size) : 0;
  // Forward until the last element laid out lies wholly beyond the viewport, backward until the
  // first lies wholly before it.
  if (len_ == static_cast<int64_t>(children_.size())) return IterationDir::kNone;
  if (max_size_ - Position.Offset - last_size < vsize) return IterationDir::kForward;
  if (Position.Offset - first_size < 0) return IterationDir::kBackward;
  return IterationDir::kNone;
}

void List::Next() {
  dir_ = NextDir();
  // The user scrolled toward the start while the list stuck to its end: release it.
  if (StickingToEnd() && !More() && scroll_delta_ < 0) {
    Position.BeforeEnd = true;
    Position.Offset += scroll_delta_;
    dir_ = NextDir();
  }
}

void List::End(const Dimensions& d, const op::CallOp& call) {
  const ScrollChild child{d.Size, call};
  const int64_t main = MainOf(d.Size);
  max_size_ += main;
  switch (dir_) {
    case IterationDir::kForward:
      children_.push_back(child);
      break;
    case IterationDir::kBackward:
      children_.insert(children_.begin(), child);
      --Position.First;
      Position.Offset += main;
      break;
    default:
      Fatal("call Next before End");
  }
  dir_ = IterationDir::kNone;
}

Dimensions List::Finish(op::Ops& o, const op::MacroOp& content) {
  if (dir_ != IterationDir::kNone) Fatal("unfinished child");
  const auto [main_min, main_max] = MainConstraint(Axis, cs_);
  std::span<const ScrollChild> children(children_);
  // Elements scrolled wholly out at the start; the last one dropped is still drawn just before
  // the viewport.
  std::optional<ScrollChild> first;
  while (!children.empty() && Position.Offset >= MainOf(children.front().size)) {
    ++Position.First;
    Position.Offset -= MainOf(children.front().size);
    first = children.front();
    children = children.subspan(1);
  }
  int64_t size = -Position.Offset;
  int64_t max_cross = 0;
  std::optional<ScrollChild> last;
  for (size_t i = 0; i < children.size(); ++i) {
    const image::Point sz = Convert(Axis, children[i].size);
    max_cross = std::max(max_cross, sz.Y);
    size += sz.X;
    if (size >= main_max) {
      if (i + 1 < children.size()) last = children[i + 1];
      children = children.first(i + 1);
      break;
    }
  }
  Position.Count = static_cast<int64_t>(children.size());
  Position.OffsetLast = main_max - size;
  if (ScrollToEnd && Position.OffsetLast > 0) Position.Offset -= Position.OffsetLast;
  int64_t pos = -Position.Offset;
  auto place = [&](const ScrollChild& c) {
    const image::Point sz = Convert(Axis, c.size);
    int64_t cross = 0;
    if (Alignment == Alignment::kEnd) cross = max_cross - sz.Y;
    if (Alignment == Alignment::kMiddle) cross = (max_cross - sz.Y) / 2;
    op::TransformStack t = op::Offset(Convert(Axis, {pos, cross})).Push(o);
    c.call.Add(o);
    t.Pop();
    pos += sz.X;
  };
  if (first) {
    pos -= MainOf(first->size);
    place(*first);
  }
  for (const ScrollChild& c : children) place(c);
  if (last) place(*last);
  const bool at_start = Position.First == 0 && Position.Offset <= 0;
  const bool at_end = Position.First + static_cast<int64_t>(children.size()) == len_ && pos <= main_max;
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
