// The list area of the main window: one row per paired device in the order the window sorted,
// separated by thin lines, or, with no device at all, an empty state that invites the user to add
// one and shows a QR code of the app's download page.
//
//   list.SyncRows(data.devices);                       // every frame, before anything reads rows
//   ui::DeviceListStyle{&theme, &list, data.devices, &tooltip, origin_y}.Layout(gtx);
//
// The per-row state (click tracker, re-pair hover) follows its device by id, so hover and press
// survive re-sorting. Everything here runs on the main window's event-loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/ui/config_data.h"
#include "src/ui/device_row.h"
#include "src/ui/device_row_click.h"
#include "src/ui/download_qr.h"
#include "src/ui/hover.h"
#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/clickable.h"
#include "teglo/widget/scrollbar.h"

namespace zorvik::ui {

// One row's state that lives as long as its device stays in the list. Its trackers' addresses are
// input tags, so the list holds it by pointer and moves only the pointer.
struct DeviceRowState {
  DeviceRowClick ActionClick;
  HoverArea RepairHover;
  std::string DeviceID;
};

struct DeviceListState {
  DeviceListState();

  teglo::widget::List List;  // vertical
  std::vector<std::unique_ptr<DeviceRowState>> Rows;  // one per device, in the devices' order
  teglo::widget::Clickable AddClick;  // the empty state's "Add Device"; the application reads it
  HoverArea Cursor;  // over the rows: the last pointer position, in the list area's pixels

  // Makes Rows match devices one to one by id. A device that had a row keeps that row's state;
  // any other gets a fresh one; rows of devices that are gone are dropped. When Rows already
  // matches, nothing is touched.
  void SyncRows(std::span<const ConfigDevice> devices);
};

// The texts and flags of the row of device at now.
DeviceRowInfo BuildRowInfo(WallTime now, const ConfigDevice& device);

// The tooltip the re-pair mark publishes at the pointer.
inline constexpr char kRepairTooltip[] = "Cannot connect \u2014 re-pair this device";

struct DeviceListStyle {
  const ui::Theme* Theme = nullptr;
  DeviceListState* State = nullptr;
  std::span<const ConfigDevice> Devices;  // sorted, and the rows synced with them
  TooltipState* Tooltip = nullptr;        // may be absent: then no re-pair tooltip
  int64_t OriginY = 0;                    // the window y of the list area's top edge, in pixels
  WallTime Now{};                         // the one time every row's subtitle is read at
  // The empty state's download code; when it gives none, the empty state ends with its button.
  const teglo::op::paint::ImageOp* (*DownloadCode)() = &DownloadQR;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// The phone drawn in the empty state, as rectangles in pixels of an icon size_px square.
struct PhoneIconShapes {
  teglo::image::Rectangle top_cap, bottom_cap, left_side, right_side;
  int64_t cap_radius = 0;
  teglo::image::Point button_centre{};
  int64_t button_radius = 0;
  teglo::image::Rectangle earpiece;
  int64_t earpiece_radius = 0;
};
PhoneIconShapes PhoneIconGeometry(int64_t size_px);

// The phone outline at size in color; returns its square.
teglo::layout::Dimensions LayoutPhoneIcon(const teglo::layout::Context& gtx, teglo::unit::Dp size,
                                          teglo::image::NRGBA color);

}  // namespace zorvik::ui
