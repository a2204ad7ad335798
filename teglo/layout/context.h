// The layout vocabulary: a widget is a function from a Context to the Dimensions it took.
// Constraints travel down (the smallest and largest size a widget may take), sizes travel up, and
// a parent places a child by recording the child into a macro of the operation list and replaying
// it under an offset once the child's size is known.
//
//   layout::Dimensions Row(layout::Context gtx) {
//     return layout::Flex{.Axis = layout::Axis::kHorizontal}.Layout(gtx, {
//         layout::Rigid([&](layout::Context g) { return label.Layout(g); }),
//         layout::Flexed(1, [&](layout::Context g) { return field.Layout(g); })});
//   }
//
// A Context is small and copied by value into every widget: it carries the constraints, the
// window's metric, the frame time, the locale and free-form values (both shared, immutable and
// copied without allocating), the input Source and the operation list everything records into.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "teglo/base/function_ref.h"
#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/event.h"
#include "teglo/io/input/router.h"
#include "teglo/io/system.h"
#include "teglo/op/ops.h"
#include "teglo/unit/unit.h"

namespace teglo::layout {

// The size range a widget may take. Nothing enforces Min <= Max; each operation says what it does
// when they cross.
struct Constraints {
  image::Point Min{};
  image::Point Max{};

  // Exactly size.
  static constexpr Constraints Exact(image::Point size) { return {size, size}; }
  // Per coordinate, size raised to Min and then lowered to Max (Max wins when they cross).
  image::Point Constrain(image::Point size) const;
  // Min + delta, each coordinate floored at 0 and then capped at Max.
  Constraints AddMin(image::Point delta) const;
  // Max - delta, each coordinate floored at 0; Min capped at the new Max.
  Constraints SubMax(image::Point delta) const;
  friend bool operator==(const Constraints&, const Constraints&) = default;
};

// What a widget took: its size and the distance from its bottom edge up to its text baseline
// (0 when it has none).
struct Dimensions {
  image::Point Size{};
  int64_t Baseline = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// The window's locale as handed down the tree: one shared immutable value, so copying a context
// allocates nothing. The empty reference reads as the empty locale.
class SharedLocale {
 public:
  SharedLocale() = default;
  explicit SharedLocale(io::system::Locale l) : p_(std::make_shared<const io::system::Locale>(std::move(l))) {}
  const io::system::Locale& Get() const;
  const io::system::Locale* operator->() const { return &Get(); }

 private:
  std::shared_ptr<const io::system::Locale> p_;
};

// Free-form values a window hands down the tree; nothing in the toolkit reads them. Immutable and
// shared: a widget that adds one makes a new map for its own subtree.
using ValueMap = std::map<std::string, std::any, std::less<>>;
using Values = std::shared_ptr<const ValueMap>;

struct Context {
  layout::Constraints Constraints{};
  unit::Metric Metric{};
  std::chrono::steady_clock::time_point Now{};
  SharedLocale Locale{};
  layout::Values Values{};
  io::input::Source Source{};
  op::Ops* Ops = nullptr;

  // Whole pixels of v with the context's metric (halves away from zero; a factor of 0 counts as 1).
  int64_t Dp(unit::Dp v) const { return Metric.Dp(v); }
  int64_t Sp(unit::Sp v) const { return Metric.Sp(v); }
  // A copy whose source gives no events and ignores commands: what it lays out draws normally but
  // receives no input.
  Context Disabled() const {
    Context c = *this;
    c.Source = Source.Disabled();
    return c;
  }

  // The carried source's and list's operations.
  bool Enabled() const { return Source.Enabled(); }
  template <class... F>
  std::optional<io::event::Event> Event(const F&... filters) const {
    return Source.Event(filters...);
  }
  void Execute(io::input::Command c) const { Source.Execute(std::move(c)); }
  bool Focused(io::event::Tag tag) const { return Source.Focused(tag); }
  void Reset() const { Ops->Reset(); }
};

// A widget: lays itself out with its origin at (0, 0) and returns what it took. A reference, valid
// only during the call it is passed to.
using Widget = FunctionRef<Dimensions(Context)>;

enum class Axis : uint8_t { kHorizontal = 0, kVertical = 1 };

// Placement on the cross axis.
enum class Alignment : uint8_t { kStart = 0, kEnd = 1, kMiddle = 2, kBaseline = 3 };

// (main, cross) into (X, Y) and back: unchanged for a row, swapped for a column.
constexpr image::Point Convert(Axis a, image::Point p) { return a == Axis::kHorizontal ? p : image::Point{p.Y, p.X}; }
constexpr f32::Point FConvert(Axis a, f32::Point p) { return a == Axis::kHorizontal ? p : f32::Point{p.Y, p.X}; }
// The (min, max) along the main axis and along the other.
constexpr std::pair<int64_t, int64_t> MainConstraint(Axis a, const Constraints& cs) {
  return a == Axis::kHorizontal ? std::pair{cs.Min.X, cs.Max.X} : std::pair{cs.Min.Y, cs.Max.Y};
}
constexpr std::pair<int64_t, int64_t> CrossConstraint(Axis a, const Constraints& cs) {
  return a == Axis::kHorizontal ? std::pair{cs.Min.Y, cs.Max.Y} : std::pair{cs.Min.X, cs.Max.X};
}
constexpr Constraints AxisConstraints(Axis a, int64_t main_min, int64_t main_max, int64_t cross_min,
                                      int64_t cross_max) {
  return {Convert(a, {main_min, cross_min}), Convert(a, {main_max, cross_max})};
}
constexpr f32::Point FPt(image::Point p) { return {static_cast<float>(p.X), static_cast<float>(p.Y)}; }

}  // namespace teglo::layout
