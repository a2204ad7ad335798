// The seam of the toolkit's own title bar, drawn across the top of a window when the platform
// draws no decorations. The material bar is the program's default; tests use a bar of their own.
//
//   app::SetTitleBar([] { return std::make_unique<MaterialBar>(); });  // at program start
//
// A window makes its bar when it is created and uses it only on its event-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "teglo/app/config.h"
#include "teglo/io/system.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace teglo::app {

class TitleBar {
 public:
  virtual ~TitleBar() = default;

  // The bar's height: laid out with no actions and an empty title, at 1 pixel per dp, with
  // constraints from 0×0 to a width of 0 and a height of 200.
  virtual unit::Dp Measure() = 0;
  // Colours for the bar's background and text, replacing the theme's contrast colours.
  virtual void SetColors(const BarColors& c) = 0;
  // The window actions clicked since the last call. Called before each Layout, and again when
  // the frame is handed to the application (for input that came after the frame), then with a
  // context without an operation list.
  virtual io::system::Action Update(const layout::Context& gtx) = 0;
  // Lays the bar out across the top of gtx's exact constraints.
  virtual layout::Dimensions Layout(const layout::Context& gtx, io::system::Action actions, std::string_view title,
                                    bool maximized) = 0;
};

using TitleBarFactory = std::function<std::unique_ptr<TitleBar>()>;

// Registers the bar windows created from now on use; without one they draw no bar.
void SetTitleBar(TitleBarFactory factory);

}  // namespace teglo::app
