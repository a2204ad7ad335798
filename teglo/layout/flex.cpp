/*
 * Lays out several children in two phases. RecordChild records each child into a macro under its
 * own constraints and keeps its size in a Slot; once every size is known, Place replays each
 * recording under an offset, in list order. Flex measures the rigid children, splits the leftover
 * main-axis space among the flexed ones by weight, spreads any shortfall below the minimum, and
 * aligns children on the cross axis. Stack measures stacked children before expanded ones.
 * Background lays the background out beneath a recorded widget.
 */
#include "teglo/layout/flex.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "teglo/base/saturate.h"
#include "teglo/op/op.h"

namespace teglo::layout {
namespace {

// One child's recording and what it took.
struct Slot {
  op::CallOp call;
  Dimensions dims;
};

// Scratch slots for a layout: fixed storage for up to 32 children, a list beyond.
class Slots {
 public:
  static constexpr size_t kFixed = 32;
  // The fixed buffer is never destroyed, which is only sound while Slot has no destructor to run.
  static_assert(std::is_trivially_destructible_v<Slot>);

  explicit Slots(size_t n) {
    if (n <= kFixed) {
      // Only the slots in use are made: a steady frame pays for its children, not for 32.
      Slot* p = reinterpret_cast<Slot*>(buf_);
      std::uninitialized_value_construct_n(p, n);
      slots_ = std::span<Slot>(p, n);
    } else {
      heap_.resize(n);
      slots_ = heap_;
    }
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  Slot& operator[](size_t i) { return slots_[i]; }

 private:
  alignas(Slot) std::byte buf_[kFixed * sizeof(Slot)];
  std::vector<Slot> heap_;
  std::span<Slot> slots_;
};

// gtx is a copy, so the new constraints reach only this child; the macro holds the child's
// operations until Place replays them.
Slot RecordChild(Context gtx, const Constraints& cs, Widget w) {
  op::MacroOp m = op::Record(*gtx.Ops);
  gtx.Constraints = cs;
  Dimensions d = w(gtx);
  return {m.Stop(), d};
}

void Place(op::Ops& o, image::Point at, const op::CallOp& call) {
  op::TransformStack t = op::Offset(at).Push(o);
  call.Add(o);
  t.Pop();
}

// The leftover space before the first child (start) or after the last.
int64_t EdgeSpace(Spacing spacing, int64_t space, int64_t n, bool start) {
  switch (spacing) {
    case Spacing::kSpaceStart:
      return start ? space : 0;
    case Spacing::kSpaceEnd:
      return start ? 0 : space;
    case Spacing::kSpaceSides:
      return space / 2;
    case Spacing::kSpaceAround:
      // Space 70 with 3 children gives 70 / 6 = 11 at each end.
      return n > 0 ? space / (n * 2) : 0;
    case Spacing::kSpaceEvenly:
      return space / (n + 1);
    case Spacing::kSpaceBetween:
      break;
  }
  return 0;
}

}  // namespace

Dimensions Flex::Layout(Context gtx, std::span<const FlexChild> children) const {
  const auto n = static_cast<int64_t>(children.size());
  Slots slots(children.size());
  const Constraints cs = gtx.Constraints;
  const auto [main_min, main_max] = MainConstraint(Axis, cs);
  const auto [cross_min, cross_max] = CrossConstraint(Axis, cs);
  // Floored at 0 in take, so children that overflow leave later ones a bound of 0 rather than a
  // negative one.
  int64_t remaining = main_max;
  int64_t size = 0;
  float total_weight = 0;
  auto take = [&](size_t i, const Slot& s) {
    slots[i] = s;
    const int64_t sz = Convert(Axis, s.dims.Size).X;
    size += sz;
    remaining = std::max<int64_t>(remaining - sz, 0);
  };
  // Rigid children take their natural size first.
  for (size_t i = 0; i < children.size(); ++i) {
    const FlexChild& c = children[i];
    // Flexed children only add their weight here; they are laid out after every rigid child,
    // wherever they sit in the list.
    if (c.flex) {
      total_weight += c.weight;
      continue;
    }
    take(i, RecordChild(gtx, AxisConstraints(Axis, 0, remaining, cross_min, cross_max), c.widget));
  }
  const float weight_sum = WeightSum == 0 ? total_weight : WeightSum;
  // Flexed children share what is left; the rounding error is carried to the next share.
  const int64_t flex_total = remaining;
  float fraction = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const FlexChild& c = children[i];
    if (!c.flex) continue;
    int64_t share = 0;
    // With nothing left or no weight, the child is still called, with an exact 0.
    if (remaining > 0 && weight_sum > 0) {
      const float child_size = static_cast<float>(flex_total) * c.weight / weight_sum;
      // 100 split three ways (33.33 each): 0 + 33.33 + 0.5 converts to 33 (error 0.33), then 0.33
      // + 33.33 + 0.5 to 34 (error -0.67), then 33. Only the previous share's error is carried.
      share = SaturateCast<int64_t>(fraction + child_size + 0.5F);
      fraction = child_size - static_cast<float>(share);
      // Rounding can overshoot: 7 split four ways gives 2, 2, 2, and the cap leaves 1 for the
      // last.
      share = std::min(share, remaining);
    }
    take(i, RecordChild(gtx, AxisConstraints(Axis, share, share, cross_min, cross_max), c.widget));
  }
  int64_t max_cross = cross_min;
  int64_t max_baseline = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const Dimensions& d = slots[i].dims;
    max_cross = std::max(max_cross, Convert(Axis, d.Size).Y);
    max_baseline = std::max(max_baseline, d.Size.Y - d.Baseline);
  }
  // Spacing matters only when the children fall short of main_min: three 10-wide children with
  // main_min 100 leave 70.
  const int64_t space = size < main_min ? main_min - size : 0;
  int64_t pos = EdgeSpace(Spacing, space, n, true);
  for (int64_t i = 0; i < n; ++i) {
    const Slot& s = slots[static_cast<size_t>(i)];
    const image::Point sz = Convert(Axis, s.dims.Size);
    int64_t cross = 0;
    switch (Alignment) {
      case Alignment::kEnd:
        cross = max_cross - sz.Y;
        break;
      case Alignment::kMiddle:
        cross = (max_cross - sz.Y) / 2;
        break;
      case Alignment::kBaseline:
        // With a deepest top-to-baseline distance of 20, a child 20 high with baseline 4 moves 20
        // - 16 = 4 down; a column leaves these children at 0.
        if (Axis == Axis::kHorizontal) cross = max_baseline - (s.dims.Size.Y - s.dims.Baseline);
        break;
      default:
        break;
    }
    Place(*gtx.Ops, Convert(Axis, {pos, cross}), s.call);
    pos += sz.X;
    if (i < n - 1) {
      switch (Spacing) {
        case Spacing::kSpaceEvenly:
          pos += space / (n + 1);
          break;
        case Spacing::kSpaceAround:
          pos += space / n;
          break;
        case Spacing::kSpaceBetween:
          pos += space / (n - 1);
          break;
        default:
          break;
      }
    }
  }
  pos += EdgeSpace(Spacing, space, n, false);
  const image::Point sz = cs.Constrain(Convert(Axis, {pos, max_cross}));
  // Turns the top-to-baseline distance back into a distance from the bottom: 30 high with 20 above
  // the baseline gives 10.
  return {sz, sz.Y - max_baseline};
}

Dimensions Stack::Layout(Context gtx, std::span<const StackChild> children) const {
  Slots slots(children.size());
  Constraints cs{{0, 0}, gtx.Constraints.Max};
  image::Point max_sz{};
  auto grow = [&](image::Point s) {
    max_sz.X = std::max(max_sz.X, s.X);
    max_sz.Y = std::max(max_sz.Y, s.Y);
  };
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].expanded) continue;
    slots[i] = RecordChild(gtx, cs, children[i].widget);
    grow(slots[i].dims.Size);
  }
  // Expanded children see the stacked children's box, and each the growth of the ones before it.
  for (size_t i = 0; i < children.size(); ++i) {
    if (!children[i].expanded) continue;
    // Each expanded child's minimum is the box so far, including the growth from earlier expanded
    // children.
    cs.Min = max_sz;
    slots[i] = RecordChild(gtx, cs, children[i].widget);
    grow(slots[i].dims.Size);
  }
  max_sz = gtx.Constraints.Constrain(max_sz);
  int64_t baseline = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const Dimensions& d = slots[i].dims;
    const image::Point p = Alignment.Position(d.Size, max_sz);
    Place(*gtx.Ops, p, slots[i].call);
    // Only the first nonzero baseline counts (0 reads as none), re-measured from the box's bottom
    // as the child's baseline plus the gap below it.
    if (baseline == 0 && d.Baseline != 0) baseline = d.Baseline + max_sz.Y - d.Size.Y - p.Y;
  }
  return {max_sz, baseline};
}

Dimensions Background::Layout(Context gtx, Widget background, Widget widget) const {
  // Recorded first because the background's minimum is the widget's size; the background goes
  // straight into the list, so the widget replayed after it draws on top.
  op::MacroOp m = op::Record(*gtx.Ops);
  const Dimensions wd = widget(gtx);
  const op::CallOp call = m.Stop();
  Context bgtx = gtx;
  bgtx.Constraints.Min = gtx.Constraints.Constrain(wd.Size);
  const Dimensions bd = background(bgtx);
  int64_t baseline = wd.Baseline;
  if (bd.Size != wd.Size) {
    // A 40x26 background under a 30x20 widget gives (5, 3) and raises a baseline of 5 to 8.
    const image::Point off{(bd.Size.X - wd.Size.X) / 2, (bd.Size.Y - wd.Size.Y) / 2};
    baseline += off.Y;
    Place(*gtx.Ops, off, call);
  } else {
    call.Add(*gtx.Ops);
  }
  return {bd.Size, baseline};
}

}  // namespace teglo::layout
