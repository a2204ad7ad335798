#include "src/ui/update_bar.h"

namespace zorvik::ui {

bool UpdateBarState::Requested(const teglo::layout::Context& gtx, teglo::FunctionRef<bool()> busy) {
  // All three are read every frame so that no click waits for a later one.
  const bool cancel = CancelClick.Clicked(gtx);
  const bool anyway = AnywayClick.Clicked(gtx);
  const bool now = NowClick.Clicked(gtx);
  if (cancel) confirming_ = false;
  if (anyway) {
    confirming_ = false;
    return true;
  }
  if (!now) return false;
  if (!busy()) return true;
  confirming_ = true;
  return false;
}

}  // namespace zorvik::ui
