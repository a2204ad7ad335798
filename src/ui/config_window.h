// The main window: a header with the power button, the server's name and the add, change-screen
// and menu buttons; the "PAIRED DEVICES" band over the device list; the update bar; and above them
// the toast and the device menu (over the list area), the app menu and the hover tooltip.
//
// The application keeps one ConfigWindowState while the window is open and, every frame, builds
// the ConfigData, calls Update, acts on the clicks, calls UpdateDeviceMenu with the list Update
// sorted, acts on the device menu, and only then draws:
//
//   state->Update(data);
//   state->AppMenu.Update(gtx);  ...
//   state->UpdateDeviceMenu(data.devices, gtx);
//   state->DeviceMenu.Update(gtx);  ...
//   ui::ConfigWindowLayout(gtx, theme, *state, data);
//
// So every click is acted on before the frame that shows its effect. All of it runs on the
// window's event-loop thread except the toast, which other threads post to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/base/clock.h"
#include "src/ui/app_menu.h"
#include "src/ui/config_data.h"
#include "src/ui/device_list.h"
#include "src/ui/device_menu.h"
#include "src/ui/hover.h"
#include "src/ui/theme.h"
#include "src/ui/toast.h"
#include "src/ui/update_bar.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/op/ops.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

// Connected devices first in their incoming order, then those seen before, most recent first,
// then those never seen in their incoming order. Stable: ties keep their order.
void SortDevices(std::vector<ConfigDevice>& devices);

struct ConfigWindowState {
  // Toasts are timed on clock; wall times (the rows' "Last seen") are read from it too.
  explicit ConfigWindowState(Clock& clock = RealClock());

  teglo::widget::Clickable ServerNameClick;   // rename the server
  teglo::widget::Clickable PowerClick;        // start or stop listening
  teglo::widget::Clickable AddDeviceClick;
  teglo::widget::Clickable ScreenShareClick;  // change the shared screen
  TooltipState Tooltip;
  DeviceListState DeviceList;
  DeviceMenuState DeviceMenu;
  AppMenuState AppMenu;
  ToastState Toast;  // the only part other threads touch
  UpdateBarState UpdateBar;
  Clock& clock;

  // Sorts data's devices in place and syncs the list's rows with them. Reads no input.
  void Update(ConfigData& data);
  // Asks every row's tracker for a click, in list order; a click opens the device menu for that
  // row's device at the last pointer position over the list. The last clicked row of a frame wins.
  void UpdateDeviceMenu(std::span<const ConfigDevice> devices, const teglo::layout::Context& gtx);
};

// The header tooltips' texts.
inline constexpr char kStopServerTip[] = "Stop the server";
inline constexpr char kStartServerTip[] = "Start the server";
inline constexpr char kChangeScreenTip[] = "Change shared screen";
inline constexpr char kAddDeviceTip[] = "Add a device";
inline constexpr char kMenuTip[] = "Menu";

// The centre x of the k-th header button counted from the right end right of the row (k = 0 the
// rightmost), each button button_w wide with gap between them. The add button is always k = 1,
// whether or not the change-screen button is there.
int64_t HeaderButtonCentreX(int64_t right, int k, int64_t button_w, int64_t gap);

// The pixels a line of the pencil glyph walks from (x0, y0) to (x1, y1), both ends included.
std::vector<teglo::image::Point> IconLinePixels(int64_t x0, int64_t y0, int64_t x1, int64_t y1);
// Fills a thickness-wide square (thickness / 2 each side of the pixel, so 2 and 3 give 3 × 3) at
// every pixel of the line, in device pixels.
void DrawIconLine(teglo::op::Ops& ops, int64_t x0, int64_t y0, int64_t x1, int64_t y1, teglo::image::NRGBA color,
                  int64_t thickness);

// The whole window for one frame: state's clicks must have been taken and data sorted by Update.
teglo::layout::Dimensions ConfigWindowLayout(const teglo::layout::Context& gtx, const Theme& th,
                                             ConfigWindowState& state, const ConfigData& data);

}  // namespace zorvik::ui
