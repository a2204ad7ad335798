/*
 * Builds the material button from a theme and draws it each frame. ButtonStyle::Layout nests a
 * centred label in an inset inside ButtonLayoutStyle::Layout. That layout runs inside the
 * Clickable's own layout, marks the area as a button, and fills a rounded background that is
 * tinted when disabled, hovered or focused. It then draws one ink ripple per press in the
 * Clickable's history and centres the content. DrawInk derives each ripple's size and alpha from
 * gtx.Now and the press times. The Clickable is read for hover and history on every call, so it
 * must outlive the frame.
 */
#include "teglo/material/button.h"

#include <algorithm>
#include <chrono>

#include "teglo/f32/color.h"
#include "teglo/io/semantic.h"
#include "teglo/layout/flex.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/label.h"

namespace teglo::material {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds as a 32-bit float: whole seconds plus the nanoseconds left over, so long spans keep
// their fraction.
float Seconds(Clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// The smoothstep curve.
float Ease(float x) { return x * x * (3 - 2 * x); }

}  // namespace

ButtonStyle Button(const Theme& th, widget::Clickable& button, std::string text) {
  ButtonStyle b;
  b.Text = std::move(text);
  b.Color = th.Palette.ContrastFg;
  b.Font.Typeface = th.Face;
  // A theme text size of 16 sp gives 14 sp.
  b.TextSize = th.TextSize * 14.0f / 16.0f;
  b.Background = th.Palette.ContrastBg;
  b.CornerRadius = unit::Dp(4);
  b.Inset = {.Top = unit::Dp(10), .Bottom = unit::Dp(10), .Left = unit::Dp(12), .Right = unit::Dp(12)};
  b.Button = &button;
  b.Shaper = th.Shaper.get();
  return b;
}

layout::Dimensions ButtonStyle::Layout(const layout::Context& gtx) const {
  return ButtonLayoutStyle{Background, CornerRadius, Button}.Layout(gtx, [&](layout::Context g) {
    return Inset.Layout(g, [&](layout::Context g) {
      const op::CallOp color = ColorMaterial(*g.Ops, Color);
      return widget::Label{.Alignment = text::Alignment::kMiddle}.Layout(g, *Shaper, Font, TextSize, Text, color);
    });
  });
}

layout::Dimensions ButtonLayoutStyle::Layout(const layout::Context& gtx, layout::Widget w) const {
  // Saved here because the content callback below restores it, so the content is centred in at
  // least the incoming minimum.
  const image::Point min = gtx.Constraints.Min;
  widget::Clickable& button = *Button;
  return button.Layout(gtx, [&](layout::Context g) {
    io::semantic::Add(*g.Ops, io::semantic::ClassOp::kButton);
    return layout::Background{}.Layout(
        g,
        [&](layout::Context g) {
          const int64_t rr = g.Dp(CornerRadius);
          op::clip::Stack area =
              op::clip::UniformRRect({{0, 0}, g.Constraints.Min}, rr).Push(*g.Ops);
          image::NRGBA bg = Background;
          // Disabled wins over hover and focus; focus gets the same look as hover.
          if (!g.Enabled()) {
            bg = f32::Disabled(bg);
          } else if (button.Hovered() || g.Focused(io::event::TagOf(&button))) {
            bg = f32::Hovered(bg);
          }
          op::paint::Fill(*g.Ops, bg);
          for (const widget::Press& p : button.History()) DrawInk(g, p);
          area.Pop();
          // The background reports exactly the minimum it was given, so the content alone decides
          // the button's size.
          return layout::Dimensions{g.Constraints.Min, 0};
        },
        [&](layout::Context g) {
          g.Constraints.Min = min;
          return layout::Direction(layout::Direction::kCenter).Layout(g, w);
        });
  });
}

void DrawInk(const layout::Context& gtx, const widget::Press& press) {
  // Seconds the ripple takes to grow to its full size, and to fade in and out again.
  constexpr float kExpandDuration = 0.5f;
  constexpr float kFadeDuration = 0.9f;

  const Clock::time_point now = gtx.Now;
  const float t = Seconds(now - press.Start);
  // A default end time means the press has not ended yet; the ripple then uses now as its end.
  const bool held = press.End == Clock::time_point{};
  const Clock::time_point end = held ? now : press.End;
  const float endt = Seconds(end - press.Start);

  // A press cancelled before it had faded in fades out sooner.
  float haste = 0;
  // Only a press cancelled before half its fade-in gets a head start. With endt = 0.18 s, haste =
  // 0.5 - 0.2 = 0.3. The fade-out then finishes once now - end exceeds 0.18 s instead of 0.45 s.
  if (press.Cancelled) haste = std::max(0.5f - endt / kFadeDuration, 0.0f);

  const float half1 = std::min(t / kFadeDuration + haste, 0.5f);
  const float half2 = Seconds(now - end) / kFadeDuration + haste;
  if (half2 > 0.5f) return;  // faded out
  float alphat = half1 + half2;

  // A cancelled ripple stops growing at the size it had when the press ended.
  float sizet = (press.Cancelled ? endt : t) / kExpandDuration;
  // Still changing: growing, or fading out after its end.
  if (!held || sizet <= 1.0f) gtx.Execute(op::InvalidateCmd{});
  sizet = std::min(sizet, 1.0f);
  if (alphat > 0.5f) alphat = 1.0f - alphat;
  // The peak, alphat = 0.5, gives Ease(1) = 1, so the alpha byte is 0.7 × 255 = 178. A held press
  // at 0.3 s gives alphat ≈ 0.333 and alpha_curve ≈ 0.74.
  const float alpha_curve = Ease(2 * alphat);
  const float size_curve = Ease(sizet);

  // Fully grown, the disc covers the area whichever corner it started at.
  float size = static_cast<float>(std::max(gtx.Constraints.Min.X, gtx.Constraints.Min.Y));
  // The radius is side × √2, enough to reach the far corner from any press point. For a 40 × 40
  // area the full diameter is 113.
  size *= 2.0f * 1.4142135f;
  size *= size_curve;
  const auto diameter = static_cast<int64_t>(size);
  const image::NRGBA color{204, 204, 204, static_cast<uint8_t>(0.7f * alpha_curve * 255.0f)};
  const int64_t rr = diameter / 2;
  // Shifts the origin by half the diameter so that the disc is centred on the press position.
  op::TransformStack off = op::Offset(press.Position.Sub({rr, rr})).Push(*gtx.Ops);
  op::clip::Stack disc = op::clip::UniformRRect({{0, 0}, {diameter, diameter}}, rr).Push(*gtx.Ops);
  op::paint::ColorOp{color}.Add(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  disc.Pop();
  off.Pop();
}

}  // namespace teglo::material
