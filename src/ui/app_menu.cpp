#include "src/ui/app_menu.h"

#include <algorithm>

namespace zorvik::ui {

using teglo::image::Point;

void AppMenuState::Update(const teglo::layout::Context& gtx) {
  action_ = AppMenuAction::kNone;
  if (ButtonClick.Clicked(gtx)) Open = !Open;
  if (!Open) return;
  // Every entry is asked, so its click is taken in this frame; the last one asked decides.
  const std::pair<teglo::widget::Clickable*, AppMenuAction> entries[] = {{&AboutClick, AppMenuAction::kAbout},
                                                                         {&SettingsClick, AppMenuAction::kSettings},
                                                                         {&TestingClick, AppMenuAction::kTesting},
                                                                         {&QuitClick, AppMenuAction::kQuit}};
  for (const auto& [click, code] : entries) {
    if (!click->Clicked(gtx)) continue;
    action_ = code;
    Open = false;
  }
  if (DismissClick.Clicked(gtx)) Open = false;
}

Point AppMenuCardOrigin(Point anchor, Point card) { return {std::max<int64_t>(0, anchor.X - card.X), anchor.Y}; }

}  // namespace zorvik::ui
