// The bar at the bottom of the main window that tells of a newer version: a title, the
// application's how-to text (selectable, so it can be copied) and, when the application can install
// the update itself, "Update Now". Installing restarts the server, so "Update Now" with devices
// connected first asks: the text turns into a warning and the buttons into "Cancel" and
// "Update Anyway". The bar holds only that confirmation; the application decides what it offers.
//
//   if (state.UpdateBar.Requested(gtx, [&] { return AnyConnected(); })) StartUpdate();
//   ui::LayoutUpdateBar(gtx, theme, state.UpdateBar, data.update);
//
// Everything runs on the main window's event-loop thread.
#pragma once

#include "src/ui/config_data.h"
#include "src/ui/theme.h"
#include "teglo/base/function_ref.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"
#include "teglo/widget/selectable.h"

namespace zorvik::ui {

inline constexpr char kUpdateTitle[] = "There is a new version available.";
inline constexpr char kUpdateWarning[] = "Your connected devices disconnect while Zorvik updates.";

class UpdateBarState {
 public:
  teglo::widget::Clickable NowClick;     // "Update Now" / "Updating…"
  teglo::widget::Clickable AnywayClick;  // "Update Anyway"
  teglo::widget::Clickable CancelClick;  // "Cancel"
  teglo::widget::Selectable HowTo;       // the second line, how-to or warning

  // Whether the update is to start now, from this frame's clicks: Cancel ends the confirmation;
  // Update Anyway ends it and starts; Update Now starts at once when busy() says no device is
  // connected, and otherwise asks for confirmation.
  bool Requested(const teglo::layout::Context& gtx, teglo::FunctionRef<bool()> busy);
  // Kept while the bar hides the confirmation (installing, or nothing to install), so it shows
  // again when they change back.
  bool Confirming() const { return confirming_; }

 private:
  bool confirming_ = false;
};

// The bar for bar, spanning the width; nothing at all, not even its top line, while how_to is empty.
teglo::layout::Dimensions LayoutUpdateBar(const teglo::layout::Context& gtx, const Theme& th, UpdateBarState& state,
                                          const UpdateBar& bar);

}  // namespace zorvik::ui
