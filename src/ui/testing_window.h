// The Input Testing window: a tab bar (Mouse, Keys, Gamepad, Pencil) over the active tab's
// content. The application keeps the Keys, Pencil and Gamepad states for the whole run and hands
// them to every window it opens; the Mouse state lives and dies with the window.
//
//   TestingWindowState st(app.Ui().KeysTest(), app.Ui().PencilTest(), app.Ui().GamepadTest());
//   st.SetTab(InitialTestingTab(modes));
//   // every frame:
//   st.Update(gtx);
//   TestingWindowStyle{.Theme = &th, .State = &st}.Layout(gtx);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/ui/mouse_tab.h"
#include "src/ui/testing_state.h"
#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

inline constexpr std::array<std::string_view, 4> kTestingTabLabels{"Mouse", "Keys", "Gamepad", "Pencil"};

// The tab to open on, from the input modes of the devices connected now: Gamepad or Pencil when
// exactly one device is connected and in that mode, else Mouse.
TestingTab InitialTestingTab(std::span<const uint8_t> modes);

class TestingWindowState {
 public:
  TestingWindowState(KeysTestState& keys, PencilTestState& pencil, GamepadTestState& gamepad)
      : Keys(keys), Pencil(pencil), Gamepad(gamepad) {}
  TestingWindowState(const TestingWindowState&) = delete;
  TestingWindowState& operator=(const TestingWindowState&) = delete;

  void SetTab(TestingTab t) { ActiveTab = t; }
  // Tab clicks (the highest-numbered click of the frame wins), then the active tab's own input.
  void Update(const teglo::layout::Context& gtx);

  TestingTab ActiveTab = TestingTab::kMouse;
  std::array<teglo::widget::Clickable, 4> TabClicks;
  MouseTestState Mouse;
  KeysTestState& Keys;
  PencilTestState& Pencil;
  GamepadTestState& Gamepad;
};

struct TestingWindowStyle {
  const ui::Theme* Theme = nullptr;
  TestingWindowState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
