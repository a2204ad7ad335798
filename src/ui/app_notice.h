// The notice that a program on this computer cannot see the pen: the program's name, what the
// user can do about it, and a check box to stop hearing about that program. "Close" sets Closed;
// only the check box's value at that moment counts, so ticking and unticking before it changes
// nothing.
//
//   ui::AppNoticeState st(app_name, remedy);
//   st.Update(gtx);
//   if (st.Closed() && !acted) { acted = true; if (st.Suppressed()) remember(); close(); }
//   ui::AppNoticeStyle{&th, &st}.Layout(gtx);
//
// The window is sized before it opens: 440 dp wide and AppNoticeHeight tall.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

// "<app> cannot see your pen"
std::string AppNoticeHeading(std::string_view app);
// "Don't tell me about <app> again"
std::string AppNoticeSuppressLabel(std::string_view app);

class AppNoticeState {
 public:
  teglo::widget::Clickable CloseClick;
  teglo::widget::Bool Suppress;  // toggled by the check box as it is laid out

  AppNoticeState(std::string app, std::string remedy) : app_(std::move(app)), remedy_(std::move(remedy)) {}
  AppNoticeState(const AppNoticeState&) = delete;
  AppNoticeState& operator=(const AppNoticeState&) = delete;

  void Update(const teglo::layout::Context& gtx);
  bool Closed() const { return closed_; }
  bool Suppressed() const { return Suppress.Value; }
  const std::string& App() const { return app_; }
  const std::string& Remedy() const { return remedy_; }

 private:
  std::string app_;
  std::string remedy_;
  bool closed_ = false;
};

struct AppNoticeStyle {
  const ui::Theme* Theme = nullptr;
  AppNoticeState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// The notice window's height in dp for app and remedy: laid out off-screen, 440 dp wide, with a
// fresh dark theme at one pixel per dp and per sp. Grows with the remedy without a cap. Safe from
// any thread.
int64_t AppNoticeHeight(std::string_view app, std::string_view remedy);

}  // namespace zorvik::ui
