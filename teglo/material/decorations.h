// DecorationsStyle: the title bar a window draws when the platform leaves decorations to it. A
// strip in the accent colour with the title on the left over the area that moves the window, and
// buttons on the right for minimise, maximise (restore while maximised) and close, each a 40 dp
// square with a line icon and press ripples. Its state is a widget::Decorations.
//
//   widget::Decorations deco;   // kept for the window's life
//   window.Perform(deco.Update(gtx));
//   material::Decorations(th, deco, Action::kMinimize | Action::kMaximize | Action::kClose, title).Layout(gtx);
//
// RegisterTitleBar makes this bar the title bar of every window created afterwards; the program
// calls it where it registers the window drivers.
#pragma once

#include <string>

#include <memory>

#include "teglo/app/titlebar.h"
#include "teglo/image/image.h"
#include "teglo/io/system.h"
#include "teglo/layout/context.h"
#include "teglo/material/label.h"
#include "teglo/material/theme.h"
#include "teglo/widget/border.h"

namespace teglo::material {

struct DecorationsStyle {
  widget::Decorations* Decorations = nullptr;
  io::system::Action Actions{};  // those with a button get one; the others add nothing
  LabelStyle Title{};
  image::NRGBA Background{};
  image::NRGBA Foreground{};  // of the icons

  // The bar: its content over a fill of Background, exactly as large as the content. The width
  // is the incoming minimum's (or what the content needs); the height is the content's.
  layout::Dimensions Layout(const layout::Context& gtx) const;
  // The content without the background.
  layout::Dimensions LayoutDecorations(const layout::Context& gtx) const;
};

// The title in ContrastFg at the theme's text size on ContrastBg, icons in ContrastFg.
DecorationsStyle Decorations(const Theme& th, widget::Decorations& deco, io::system::Action actions,
                             std::string title);

// The icons of the buttons: 20 dp squares drawn in the current colour with 2 dp lines 4 dp from
// the edges.
layout::Dimensions MinimizeWindowIcon(const layout::Context& gtx);
layout::Dimensions MaximizeWindowIcon(const layout::Context& gtx);
layout::Dimensions MaximizedWindowIcon(const layout::Context& gtx);  // restore: two squares
layout::Dimensions CloseWindowIcon(const layout::Context& gtx);

// The material title bar for one window: a theme of the built-in regular face only (no system
// fonts), its Decorations state, its height measured with the buttons windows show.
std::unique_ptr<app::TitleBar> NewTitleBar();
// Registers NewTitleBar as the bar of the windows created from now on.
void RegisterTitleBar();

}  // namespace teglo::material
