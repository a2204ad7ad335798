/*
 * Builds the notice that a program cannot see the pen. The heading and check-box label are made
 * from the program's name. The state latches Closed when Close is clicked. The style lays the
 * notice out from that state as a centred dialog with a warning icon, a 360 dp remedy paragraph,
 * the check-box row and one Close button. AppNoticeHeight lays the same style out off-screen with
 * a throwaway state to learn the window's height.
 */
#include "src/ui/app_notice.h"

#include "src/ui/dialog_frame.h"
#include "src/ui/measure.h"
#include "src/ui/menu_icons.h"
#include "src/ui/notice_frame.h"
#include "teglo/material/checkbox.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

std::string AppNoticeHeading(std::string_view app) { return std::string(app) + " cannot see your pen"; }

std::string AppNoticeSuppressLabel(std::string_view app) {
  return "Don't tell me about " + std::string(app) + " again";
}

void AppNoticeState::Update(const layout::Context& gtx) {
  // closed_ only ever goes from false to true, so once Close is clicked every later frame still
  // reports Closed.
  if (CloseClick.Clicked(gtx)) closed_ = true;
}

layout::Dimensions AppNoticeStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  const DialogParagraph body[] = {{State->Remedy(), Dp{360}, Dp{20}}};
  teglo::material::CheckBoxStyle box =
      teglo::material::CheckBox(th.Material, State->Suppress, AppNoticeSuppressLabel(State->App()));
  box.TextSize = TextCaption;
  box.Color = th.Palette.TextSecondary;
  box.IconColor = th.Palette.Primary;
  box.Size = Dp{26};
  const auto check_row = [&](layout::Context g) {
    // The row keeps its width in any window; the box sits at its left end.
    return LayoutExactWidth(g, Dp{360}, [&](layout::Context c) {
      // Clearing the minimum width lets the check box keep its natural width at the row's left end
      // instead of stretching across it. The row still reports the full maximum width, so it
      // occupies all 360 dp.
      layout::Context at_start = c;
      at_start.Constraints.Min.X = 0;
      const layout::Dimensions d = box.Layout(at_start);
      return layout::Dimensions{.Size = {c.Constraints.Max.X, d.Size.Y}, .Baseline = d.Baseline};
    });
  };
  const DialogRow extra[] = {{check_row, Dp{20}}};
  const auto button = [&](layout::Context g) {
    return LayoutNoticeButton(g, th, State->CloseClick, "Close", Dp{160});
  };
  return LayoutCenteredDialog(gtx, th,
                              {.icon = &DialogWarningIcon,
                               .icon_color = th.Palette.Primary,
                               .heading = AppNoticeHeading(State->App()),
                               .body = body,
                               .extra = extra,
                               .buttons = button});
}

int64_t AppNoticeHeight(std::string_view app, std::string_view remedy) {
  // A fresh theme and state are used so that measuring never touches a live window's clicks or
  // check box.
  const Theme th = NewThemeMode(ThemeMode::kDark);
  AppNoticeState state{std::string(app), std::string(remedy)};
  return MeasureDialogHeight(440, [&](const layout::Context& gtx) {
    return AppNoticeStyle{.Theme = &th, .State = &state}.Layout(gtx);
  });
}

}  // namespace zorvik::ui
