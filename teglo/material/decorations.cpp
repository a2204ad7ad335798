#include "teglo/material/decorations.h"

#include <algorithm>
#include <memory>

#include "teglo/app/titlebar.h"
#include "teglo/f32/f32.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/io/semantic.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/button.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"

namespace teglo::material {

using io::system::Action;

namespace {

constexpr unit::Dp kIconSize{20};
constexpr unit::Dp kIconMargin{4};
constexpr unit::Dp kIconStroke{2};
constexpr unit::Dp kBarInset{10};

struct IconMetrics {
  int64_t size, margin, width;
};
IconMetrics Metrics(const layout::Context& gtx) {
  return {gtx.Dp(kIconSize), gtx.Dp(kIconMargin), gtx.Dp(kIconStroke)};
}

f32::Point Pt(int64_t x, int64_t y) { return {static_cast<float>(x), static_cast<float>(y)}; }

// Paints the current colour into the stroke of path.
void PaintStroke(op::Ops& o, const op::clip::PathSpec& path, int64_t width) {
  op::clip::Stack s = op::clip::Stroke{path, static_cast<float>(width)}.Op().Push(o);
  op::paint::PaintOp{}.Add(o);
  s.Pop();
}

// The outline of the rectangle with corners a and b, in either order.
void PaintRectStroke(op::Ops& o, image::Point a, image::Point b, int64_t width) {
  const image::Rectangle r{{std::min(a.X, b.X), std::min(a.Y, b.Y)}, {std::max(a.X, b.X), std::max(a.Y, b.Y)}};
  PaintStroke(o, op::clip::Rect{r}.Path(), width);
}

}  // namespace

DecorationsStyle Decorations(const Theme& th, widget::Decorations& deco, Action actions, std::string title) {
  DecorationsStyle d;
  d.Decorations = &deco;
  d.Actions = actions;
  d.Title = Body1(th, std::move(title));
  d.Title.Color = th.Palette.ContrastFg;
  d.Background = th.Palette.ContrastBg;
  d.Foreground = th.Palette.ContrastFg;
  return d;
}

layout::Dimensions DecorationsStyle::Layout(const layout::Context& gtx) const {
  op::MacroOp m = op::Record(*gtx.Ops);
  const layout::Dimensions dims = LayoutDecorations(gtx);
  const op::CallOp content = m.Stop();
  op::paint::FillShape(*gtx.Ops, Background, op::clip::Rect{{{0, 0}, dims.Size}}.Op());
  content.Add(*gtx.Ops);
  return dims;
}

layout::Dimensions DecorationsStyle::LayoutDecorations(const layout::Context& gtx_in) const {
  layout::Context gtx = gtx_in;
  gtx.Constraints.Min.Y = 0;
  const layout::Inset inset = layout::Inset::Uniform(kBarInset);
  widget::Decorations& deco = *Decorations;

  const auto title = [&](layout::Context g) {
    return deco.LayoutMove(g, [&](layout::Context g) { return inset.Layout(g, Title); });
  };
  const auto buttons = [&](layout::Context g) {
    // Maximise and restore share one button.
    auto actions = static_cast<uint64_t>(Actions & ~Action::kUnmaximize);
    image::Point size{};
    for (uint64_t bit = 1; actions != 0; bit <<= 1) {
      if ((actions & bit) == 0) continue;
      actions &= ~bit;
      const auto a = static_cast<Action>(bit);
      layout::Dimensions (*icon)(const layout::Context&) = nullptr;
      switch (a) {
        case Action::kMinimize:
          icon = &MinimizeWindowIcon;
          break;
        case Action::kMaximize:
          icon = deco.Maximized ? &MaximizedWindowIcon : &MaximizeWindowIcon;
          break;
        case Action::kClose:
          icon = &CloseWindowIcon;
          break;
        default:
          continue;  // no button
      }
      widget::Clickable& click = deco.Clickable(a);
      const layout::Dimensions dims = click.Layout(g, [&](layout::Context g) {
        io::semantic::Add(*g.Ops, io::semantic::ClassOp::kButton);
        return layout::Background{}.Layout(
            g,
            [&](layout::Context g) {
              // Ripples only: the buttons have no fill and no hover look of their own.
              op::clip::Stack area = op::clip::Rect{{{0, 0}, g.Constraints.Min}}.Push(*g.Ops);
              for (const widget::Press& p : click.History()) DrawInk(g, p);
              area.Pop();
              return layout::Dimensions{g.Constraints.Min, 0};
            },
            [&](layout::Context g) {
              op::paint::ColorOp{Foreground}.Add(*g.Ops);
              return inset.Layout(g, [&](layout::Context g) { return icon(g); });
            });
      });
      size.X += dims.Size.X;
      size.Y = std::max(size.Y, dims.Size.Y);
      // The next button to the right of this one (the child's placement pops the offset).
      op::Offset({dims.Size.X, 0}).Add(*g.Ops);
    }
    return layout::Dimensions{size, 0};
  };
  return layout::Flex{.Spacing = layout::Spacing::kSpaceBetween, .Alignment = layout::Alignment::kMiddle}.Layout(
      gtx, {layout::Flexed(1, title), layout::Rigid(buttons)});
}

layout::Dimensions MinimizeWindowIcon(const layout::Context& gtx) {
  const auto [s, m, w] = Metrics(gtx);
  op::clip::Path p;
  p.Begin(*gtx.Ops);
  p.MoveTo(Pt(m, s - m));
  p.LineTo(Pt(s - 2 * m, s - m));
  PaintStroke(*gtx.Ops, p.End(), w);
  return {{s, s}, 0};
}

layout::Dimensions MaximizeWindowIcon(const layout::Context& gtx) {
  const auto [s, m, w] = Metrics(gtx);
  PaintRectStroke(*gtx.Ops, {m, m}, {s - m, s - m}, w);
  // A thick top edge, like a window's title bar; its corners are used as they are.
  op::clip::Stack top = op::clip::Rect{{{m, m}, {s - m, 2 * m}}}.Push(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  top.Pop();
  return {{s, s}, 0};
}

layout::Dimensions MaximizedWindowIcon(const layout::Context& gtx) {
  const auto [s, m, w] = Metrics(gtx);
  PaintRectStroke(*gtx.Ops, {m, m}, {s - 2 * m, s - 2 * m}, w);
  PaintRectStroke(*gtx.Ops, {2 * m, 2 * m}, {s - m, s - m}, w);
  return {{s, s}, 0};
}

layout::Dimensions CloseWindowIcon(const layout::Context& gtx) {
  const auto [s, m, w] = Metrics(gtx);
  op::clip::Path p;
  p.Begin(*gtx.Ops);
  p.MoveTo(Pt(m, m));
  p.LineTo(Pt(s - m, s - m));
  p.MoveTo(Pt(s - m, m));
  p.LineTo(Pt(m, s - m));
  PaintStroke(*gtx.Ops, p.End(), w);
  return {{s, s}, 0};
}

namespace {

// The window's own title bar: the material bar on a theme of the built-in regular face.
class MaterialTitleBar final : public app::TitleBar {
 public:
  MaterialTitleBar() {
    const text::ShaperOption opts[] = {text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())};
    theme_ = NewTheme(opts);
  }

  // Measured with the buttons of the actions every window passes: a bar measured without them
  // (as high as the title line and its insets, 39 dp with the built-in face) would be drawn 1 dp
  // higher than the space the window keeps for it, over the content's top row.
  unit::Dp Measure() override {
    constexpr Action kWindowActions =
        Action::kMinimize | Action::kMaximize | Action::kUnmaximize | Action::kClose | Action::kMove;
    op::Ops ops;
    layout::Context gtx;
    gtx.Ops = &ops;
    gtx.Constraints = {{0, 0}, {0, 200}};
    const layout::Dimensions d = Decorations(theme_, deco_, kWindowActions, "").Layout(gtx);
    return unit::Dp(static_cast<float>(d.Size.Y));
  }

  void SetColors(const app::BarColors& c) override {
    theme_.Palette.ContrastBg = c.Bg;
    theme_.Palette.ContrastFg = c.Fg;
  }

  Action Update(const layout::Context& gtx) override { return deco_.Update(gtx); }

  layout::Dimensions Layout(const layout::Context& gtx, Action actions, std::string_view title,
                            bool maximized) override {
    deco_.Maximized = maximized;
    return Decorations(theme_, deco_, actions, std::string(title)).Layout(gtx);
  }

 private:
  Theme theme_;
  widget::Decorations deco_;
};

}  // namespace

std::unique_ptr<app::TitleBar> NewTitleBar() { return std::make_unique<MaterialTitleBar>(); }

void RegisterTitleBar() { app::SetTitleBar(&NewTitleBar); }

}  // namespace teglo::material
