// The pointer tracker of one row of the paired-device list: whether the pointer is over the row
// (the row highlights itself while it is) and whether the row was clicked (the main window then
// opens the device's menu at the pointer). A left or a right click counts, as does a tap or a pen
// tap; a middle-button press or a press of two buttons at once starts nothing. A mouse or pen
// release after the pointer left the row is no click, while a finger lifted anywhere is one.
//
//   if (row.Update(gtx)) OpenDeviceMenu(device);  // before the frame is laid out
//   row.Layout(gtx, content);                      // the content's area is the row's input area
//
// The device list keeps one per row across frames. Its address is its input tag, so it is neither
// copied nor moved.
#pragma once

#include "teglo/layout/context.h"

namespace zorvik::ui {

class DeviceRowClick {
 public:
  DeviceRowClick() = default;
  DeviceRowClick(const DeviceRowClick&) = delete;
  DeviceRowClick& operator=(const DeviceRowClick&) = delete;

  // Takes the pending pointer events, then reports a click that has not been read yet, once.
  bool Update(const teglo::layout::Context& gtx);
  bool Hovered() const { return hovered_; }
  // Takes the pending pointer events (so Hovered is current while w draws), then lays w out and
  // makes its area the tracker's. Never reads a click: one that arrived meanwhile waits for the
  // next Update.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx, teglo::layout::Widget w);

 private:
  void ProcessEvents(const teglo::layout::Context& gtx);

  bool hovered_ = false;
  bool pressed_ = false;
  bool pending_click_ = false;
};

}  // namespace zorvik::ui
