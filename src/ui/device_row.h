// One row of the paired-device list: a status dot (with a USB mark while the device is connected
// by cable), the icon of the device's input mode, its name with an amber mark when it must be
// paired again, a subtitle and a latency badge. The row only draws and reports hover; the list
// keeps the per-row state (the click tracker and the hover area of the re-pair mark), stacks the
// rows, reacts to clicks and shows the re-pair tooltip.
//
//   ui::DeviceRowStyle row = ui::DeviceRow(theme, info, state.ActionClick);
//   row.RepairHover = &state.RepairHover;
//   row.Layout(gtx);
#pragma once

#include <cstdint>
#include <string>

#include "src/ui/device_row_click.h"
#include "src/ui/hover.h"
#include "src/ui/theme.h"
#include "teglo/layout/context.h"

namespace zorvik::ui {

// The texts and flags of one row, built by the list every frame.
struct DeviceRowInfo {
  std::string Name;
  std::string Subtitle;
  bool Online = false;
  std::string Latency;    // the badge's text; empty: no badge
  uint8_t InputMode = 0;  // 0 touchpad, 1 pointer, 2 gamepad, 3 pencil
  bool ViaUSB = false;
  bool NeedsRepair = false;  // the stored key is unusable: the device must be paired again
};

struct DeviceRowStyle {
  const ui::Theme* Theme = nullptr;
  DeviceRowInfo Info;
  DeviceRowClick* ActionClick = nullptr;  // the tracker of the whole row
  HoverArea* RepairHover = nullptr;       // around the re-pair mark; may be absent

  // The whole row, insets included, is the tracker's area and turns BgLight while hovered.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
  // The re-pair mark 8 dp after the name, inside RepairHover when there is one; zero when the
  // device needs no re-pairing.
  teglo::layout::Dimensions LayoutRepairBadge(const teglo::layout::Context& gtx) const;
};

// A row without a re-pair hover area.
DeviceRowStyle DeviceRow(const Theme& th, DeviceRowInfo info, DeviceRowClick& click);

}  // namespace zorvik::ui
