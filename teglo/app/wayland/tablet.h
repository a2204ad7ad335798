// Tablet pens on Wayland: the tablet seat of a seat, one tool record per tool the compositor
// announces (owned here until the tool's removed event or the seat's teardown), each tool's events
// collected between two frame events and every frame turned into toolkit pointer events with
// Source Pen (pen_tool.h) for the window the tool is over. Tablets and pads (the buttons, rings
// and strips beside a tablet's surface) are not used, but libwayland makes a proxy for each one
// announced, and for each group, ring and strip of a pad: every one is owned until its tablet's or
// pad's removed event or the seat's teardown.
//
// Made by the display once both a seat and the tablet manager are bound; listener user data is
// the tablet seat and each tool's record. Used only on the window's event-loop thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "teglo/app/wayland/pen_tool.h"

struct zwp_tablet_pad_group_v2;
struct zwp_tablet_pad_ring_v2;
struct zwp_tablet_pad_strip_v2;
struct zwp_tablet_pad_v2;
struct zwp_tablet_seat_v2;
struct zwp_tablet_tool_v2;
struct zwp_tablet_v2;

namespace teglo::app::wayland {

class Seat;
class SeatWindow;

class TabletSeat {
 public:
  // Adds the tablet seat's listener; the object is owned from here on.
  TabletSeat(Seat& seat, zwp_tablet_seat_v2* tablet_seat);
  // Destroys every tool, tablet and pad (with its groups, rings and strips), then the tablet seat.
  ~TabletSeat();
  TabletSeat(const TabletSeat&) = delete;
  TabletSeat& operator=(const TabletSeat&) = delete;

  // The window goes away: no tool keeps it as its focus.
  void Forget(SeatWindow* w);
  size_t tools() const { return tools_.size(); }

  struct Tool {
    TabletSeat* owner = nullptr;
    zwp_tablet_tool_v2* tool = nullptr;
    SeatWindow* focus = nullptr;
    PenTool pen;
  };

  // A pad and the objects the compositor made under it; the groups' rings and strips are kept
  // with the pad, as they all go with it.
  struct Pad {
    TabletSeat* owner = nullptr;
    zwp_tablet_pad_v2* pad = nullptr;
    std::vector<zwp_tablet_pad_group_v2*> groups;
    std::vector<zwp_tablet_pad_ring_v2*> rings;
    std::vector<zwp_tablet_pad_strip_v2*> strips;
  };

  // For the listeners.
  Seat& seat() const { return seat_; }
  void AddTool(zwp_tablet_tool_v2* tool);
  // Destroys the tool's proxy and drops its record.
  void RemoveTool(Tool* t);
  void AddTablet(zwp_tablet_v2* tablet);
  // Destroys the tablet's proxy.
  void RemoveTablet(zwp_tablet_v2* tablet);
  void AddPad(zwp_tablet_pad_v2* pad);
  // Destroys the pad's proxy and those of its groups, rings and strips, and drops its record.
  void RemovePad(Pad* p);

 private:
  Seat& seat_;
  zwp_tablet_seat_v2* tablet_seat_;
  std::vector<std::unique_ptr<Tool>> tools_;
  std::vector<zwp_tablet_v2*> tablets_;
  std::vector<std::unique_ptr<Pad>> pads_;
};

}  // namespace teglo::app::wayland
