/*
 * Turns the tablet protocol's pen events into toolkit pointer events for the window each pen is
 * over. The tablet seat's listener makes a heap record for each announced tool and pad, and keeps
 * each tablet's proxy; a tool's or pad's record is the listener data of its own proxy. Tool events
 * only set fields of the record's PenTool, and each frame event turns them into pointer events for
 * the focused window. Proximity-in, down and button events also store their serial on the shared
 * Seat. Tablets and pads are only tracked, so their proxies, and a pad's groups, rings and strips,
 * can be destroyed when they are removed or when the tablet seat is torn down.
 */
#include "teglo/app/wayland/tablet.h"

#include <wayland-client.h>

#include "teglo/app/wayland/display.h"
#include "teglo/app/wayland/protocols/tablet-unstable-v2-client-protocol.h"
#include "teglo/app/wayland/seat.h"
#include "teglo/app/xkb/xkb.h"

namespace teglo::app::wayland {

namespace pointer = io::pointer;

namespace {

using Tool = TabletSeat::Tool;
// The data is the Tool record that AddTool registered; records live in unique_ptrs, so the pointer
// stays valid until RemoveTool drops the record.
Tool* ToolOf(void* data) { return static_cast<Tool*>(data); }
// wl_fixed_t is 24.8 fixed point, so the raw value 384 becomes 1.5.
float FromFixed(wl_fixed_t v) { return static_cast<float>(wl_fixed_to_double(v)); }

void OnType(void* data, zwp_tablet_tool_v2*, uint32_t type) {
  // Only the eraser type is kept; any other type sets eraser back to false.
  ToolOf(data)->pen.eraser = type == kToolTypeEraser;
}
void OnHardwareSerial(void*, zwp_tablet_tool_v2*, uint32_t, uint32_t) {}
void OnHardwareIdWacom(void*, zwp_tablet_tool_v2*, uint32_t, uint32_t) {}
void OnCapability(void*, zwp_tablet_tool_v2*, uint32_t) {}
void OnDone(void*, zwp_tablet_tool_v2*) {}
// RemoveTool frees the record, so that call must be the last use of t.
void OnRemoved(void* data, zwp_tablet_tool_v2*) {
  Tool* t = ToolOf(data);
  // A stay that reported anything ends without a release.
  if (t->pen.Remove() && t->focus != nullptr) {
    // The cancel is sent only when the pen's stay reported something and its window is still
    // known, so the window can drop a stroke that never got a release.
    t->focus->PenEvent(pointer::Event{.Kind = pointer::Kind::kCancel, .Source = pointer::Source::kPen});
  }
  t->focus = nullptr;
  t->owner->RemoveTool(t);
}
void OnProximityIn(void* data, zwp_tablet_tool_v2*, uint32_t serial, zwp_tablet_v2*, wl_surface* surface) {
  Tool* t = ToolOf(data);
  t->owner->seat().serial = serial;
  // While focus is null, motion is ignored and frames are discarded, so a tool that comes in over
  // no known window reports nothing until it comes in again.
  t->focus = surface != nullptr ? t->owner->seat().display()->FindWindow(surface) : nullptr;
}
// Only marked here: the next frame still delivers its events, and then clears the focus.
void OnProximityOut(void* data, zwp_tablet_tool_v2*) { ToolOf(data)->pen.out = true; }
void OnDown(void* data, zwp_tablet_tool_v2*, uint32_t serial) {
  Tool* t = ToolOf(data);
  t->owner->seat().serial = serial;
  t->pen.down = true;
}
void OnUp(void* data, zwp_tablet_tool_v2*) { ToolOf(data)->pen.down = false; }
void OnMotion(void* data, zwp_tablet_tool_v2*, wl_fixed_t x, wl_fixed_t y) {
  Tool* t = ToolOf(data);
  // Without a window there is no buffer scale to apply, so the position is left as it was.
  if (t->focus == nullptr) return;
  const auto scale = static_cast<float>(t->focus->BufferScale());
  // Surface coordinates become buffer pixels, e.g. x 10.5 at scale 2 gives 21.
  t->pen.pos = {FromFixed(x) * scale, FromFixed(y) * scale};
  t->pen.changed = true;
}
void OnPressure(void* data, zwp_tablet_tool_v2*, uint32_t p) { ToolOf(data)->pen.SetPressure(p); }
void OnDistance(void*, zwp_tablet_tool_v2*, uint32_t) {}
void OnTilt(void* data, zwp_tablet_tool_v2*, wl_fixed_t x, wl_fixed_t y) {
  ToolOf(data)->pen.SetTilt(FromFixed(x), FromFixed(y));
}
void OnRotation(void* data, zwp_tablet_tool_v2*, wl_fixed_t degrees) {
  ToolOf(data)->pen.SetRotation(FromFixed(degrees));
}
void OnSlider(void*, zwp_tablet_tool_v2*, int32_t) {}
void OnWheel(void*, zwp_tablet_tool_v2*, wl_fixed_t, int32_t) {}
void OnButton(void* data, zwp_tablet_tool_v2*, uint32_t serial, uint32_t button, uint32_t state) {
  Tool* t = ToolOf(data);
  t->owner->seat().serial = serial;
  t->pen.SetButton(button, state == ZWP_TABLET_TOOL_V2_BUTTON_STATE_PRESSED);
}
void OnFrame(void* data, zwp_tablet_tool_v2*, uint32_t time) {
  Tool* t = ToolOf(data);
  // Pending changes and the out mark are dropped, so they cannot leak into the tool's next stay
  // over a window.
  if (t->focus == nullptr) {
    t->pen.changed = false;
    t->pen.out = false;
    return;
  }
  // The out mark is copied before the frame is built, and focus is cleared only after the events
  // are sent, so the last frame still reaches the window.
  const bool out = t->pen.out;
  xkb::Context* kb = t->owner->seat().display()->keyboard();
  // With no keyboard context, pen events carry no modifiers.
  const io::key::Modifiers mods = kb != nullptr ? kb->Modifiers() : io::key::Modifiers{};
  for (const pointer::Event& e : t->pen.Frame(std::chrono::milliseconds(time), mods)) t->focus->PenEvent(e);
  if (out) t->focus = nullptr;
}
const zwp_tablet_tool_v2_listener kToolListener = {
    .type = OnType,
    .hardware_serial = OnHardwareSerial,
    .hardware_id_wacom = OnHardwareIdWacom,
    .capability = OnCapability,
    .done = OnDone,
    .removed = OnRemoved,
    .proximity_in = OnProximityIn,
    .proximity_out = OnProximityOut,
    .down = OnDown,
    .up = OnUp,
    .motion = OnMotion,
    .pressure = OnPressure,
    .distance = OnDistance,
    .tilt = OnTilt,
    .rotation = OnRotation,
    .slider = OnSlider,
    .wheel = OnWheel,
    .button = OnButton,
    .frame = OnFrame,
};

// A tablet's description is not used; only its proxy is kept, to be destroyed once it goes.
void OnTabletName(void*, zwp_tablet_v2*, const char*) {}
void OnTabletId(void*, zwp_tablet_v2*, uint32_t, uint32_t) {}
void OnTabletPath(void*, zwp_tablet_v2*, const char*) {}
void OnTabletDone(void*, zwp_tablet_v2*) {}
// Only the proxy is destroyed; tools are not tied to a tablet here.
void OnTabletRemoved(void* data, zwp_tablet_v2* tablet) { static_cast<TabletSeat*>(data)->RemoveTablet(tablet); }
const zwp_tablet_v2_listener kTabletListener = {
    .name = OnTabletName, .id = OnTabletId, .path = OnTabletPath, .done = OnTabletDone, .removed = OnTabletRemoved};

// A pad's buttons, rings and strips are not used; the objects made for it are kept so they can be
// destroyed when it goes. Rings and strips get no listener: events of an object without one are
// dropped, and theirs make no further objects.
using Pad = TabletSeat::Pad;
Pad* PadOf(void* data) { return static_cast<Pad*>(data); }
void OnGroupButtons(void*, zwp_tablet_pad_group_v2*, wl_array*) {}
// Rings and strips of every group are gathered on the pad, since the group listener's data is the
// pad record.
void OnGroupRing(void* data, zwp_tablet_pad_group_v2*, zwp_tablet_pad_ring_v2* ring) {
  PadOf(data)->rings.push_back(ring);
}
void OnGroupStrip(void* data, zwp_tablet_pad_group_v2*, zwp_tablet_pad_strip_v2* strip) {
  PadOf(data)->strips.push_back(strip);
}
void OnGroupModes(void*, zwp_tablet_pad_group_v2*, uint32_t) {}
void OnGroupDone(void*, zwp_tablet_pad_group_v2*) {}
void OnGroupModeSwitch(void*, zwp_tablet_pad_group_v2*, uint32_t, uint32_t, uint32_t) {}
const zwp_tablet_pad_group_v2_listener kPadGroupListener = {.buttons = OnGroupButtons,
                                                            .ring = OnGroupRing,
                                                            .strip = OnGroupStrip,
                                                            .modes = OnGroupModes,
                                                            .done = OnGroupDone,
                                                            .mode_switch = OnGroupModeSwitch};

void OnPadGroup(void* data, zwp_tablet_pad_v2*, zwp_tablet_pad_group_v2* group) {
  PadOf(data)->groups.push_back(group);
  // The pad record, not the group, is passed as data, so OnGroupRing and OnGroupStrip append to
  // the pad.
  zwp_tablet_pad_group_v2_add_listener(group, &kPadGroupListener, data);
}
void OnPadPath(void*, zwp_tablet_pad_v2*, const char*) {}
void OnPadButtons(void*, zwp_tablet_pad_v2*, uint32_t) {}
void OnPadDone(void*, zwp_tablet_pad_v2*) {}
void OnPadButton(void*, zwp_tablet_pad_v2*, uint32_t, uint32_t, uint32_t) {}
void OnPadEnter(void*, zwp_tablet_pad_v2*, uint32_t, zwp_tablet_v2*, wl_surface*) {}
void OnPadLeave(void*, zwp_tablet_pad_v2*, uint32_t, wl_surface*) {}
void OnPadRemoved(void* data, zwp_tablet_pad_v2*) {
  Pad* p = PadOf(data);
  p->owner->RemovePad(p);
}
const zwp_tablet_pad_v2_listener kPadListener = {.group = OnPadGroup,
                                                 .path = OnPadPath,
                                                 .buttons = OnPadButtons,
                                                 .done = OnPadDone,
                                                 .button = OnPadButton,
                                                 .enter = OnPadEnter,
                                                 .leave = OnPadLeave,
                                                 .removed = OnPadRemoved};

void OnTabletAdded(void* data, zwp_tablet_seat_v2*, zwp_tablet_v2* tablet) {
  static_cast<TabletSeat*>(data)->AddTablet(tablet);
}
void OnToolAdded(void* data, zwp_tablet_seat_v2*, zwp_tablet_tool_v2* tool) {
  static_cast<TabletSeat*>(data)->AddTool(tool);
}
void OnPadAdded(void* data, zwp_tablet_seat_v2*, zwp_tablet_pad_v2* pad) {
  static_cast<TabletSeat*>(data)->AddPad(pad);
}
const zwp_tablet_seat_v2_listener kTabletSeatListener = {
    .tablet_added = OnTabletAdded, .tool_added = OnToolAdded, .pad_added = OnPadAdded};

}  // namespace

// The listener gets this as its data, so the object must not move; its copy is deleted.
TabletSeat::TabletSeat(Seat& seat, zwp_tablet_seat_v2* tablet_seat) : seat_(seat), tablet_seat_(tablet_seat) {
  zwp_tablet_seat_v2_add_listener(tablet_seat_, &kTabletSeatListener, this);
}

TabletSeat::~TabletSeat() {
  // Tools are destroyed without sending cancels to their windows.
  for (auto& t : tools_) zwp_tablet_tool_v2_destroy(t->tool);
  tools_.clear();
  for (zwp_tablet_v2* tablet : tablets_) zwp_tablet_v2_destroy(tablet);
  tablets_.clear();
  while (!pads_.empty()) RemovePad(pads_.back().get());
  zwp_tablet_seat_v2_destroy(tablet_seat_);
}

void TabletSeat::AddTablet(zwp_tablet_v2* tablet) {
  zwp_tablet_v2_add_listener(tablet, &kTabletListener, this);
  tablets_.push_back(tablet);
}

void TabletSeat::RemoveTablet(zwp_tablet_v2* tablet) {
  zwp_tablet_v2_destroy(tablet);
  std::erase(tablets_, tablet);
}

void TabletSeat::AddPad(zwp_tablet_pad_v2* pad) {
  auto p = std::make_unique<Pad>();
  p->owner = this;
  p->pad = pad;
  zwp_tablet_pad_v2_add_listener(pad, &kPadListener, p.get());
  pads_.push_back(std::move(p));
}

void TabletSeat::RemovePad(Pad* p) {
  // Destroying a pad leaves the objects made under it; each is destroyed on its own.
  for (zwp_tablet_pad_ring_v2* ring : p->rings) zwp_tablet_pad_ring_v2_destroy(ring);
  for (zwp_tablet_pad_strip_v2* strip : p->strips) zwp_tablet_pad_strip_v2_destroy(strip);
  for (zwp_tablet_pad_group_v2* group : p->groups) zwp_tablet_pad_group_v2_destroy(group);
  zwp_tablet_pad_v2_destroy(p->pad);
  std::erase_if(pads_, [p](const std::unique_ptr<Pad>& q) { return q.get() == p; });
}

void TabletSeat::AddTool(zwp_tablet_tool_v2* tool) {
  auto t = std::make_unique<Tool>();
  t->owner = this;
  t->tool = tool;
  zwp_tablet_tool_v2_add_listener(tool, &kToolListener, t.get());
  tools_.push_back(std::move(t));
}

void TabletSeat::RemoveTool(Tool* t) {
  zwp_tablet_tool_v2_destroy(t->tool);
  // The record is freed here; a caller holding t must not use it afterwards.
  std::erase_if(tools_, [t](const std::unique_ptr<Tool>& p) { return p.get() == t; });
}

// Only the focus is cleared; the pen's state stays, and a later frame without focus discards it.
void TabletSeat::Forget(SeatWindow* w) {
  for (auto& t : tools_) {
    if (t->focus == w) t->focus = nullptr;
  }
}

}  // namespace teglo::app::wayland
