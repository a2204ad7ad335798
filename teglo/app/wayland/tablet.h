// Tablet pens on Wayland: the tablet seat of a seat, one tool record per tool the compositor
// announces (owned here until the tool's removed event or the seat's teardown), each tool's events
// collected between two frame events and every frame turned into toolkit pointer events with
// Source Pen (pen_tool.h) for the window the tool is over. Tablets are not used, but each
// announced one is owned until its removed event or the seat's teardown, as its proxy was made
// for it. Pads are not used.
//
// Made by the display once both a seat and the tablet manager are bound; listener user data is
// the tablet seat and each tool's record. Used only on the window's event-loop thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "teglo/app/wayland/pen_tool.h"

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
  // Destroys every tool and tablet, then the tablet seat.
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

  // For the listeners.
  Seat& seat() const { return seat_; }
  void AddTool(zwp_tablet_tool_v2* tool);
  // Destroys the tool's proxy and drops its record.
  void RemoveTool(Tool* t);
  void AddTablet(zwp_tablet_v2* tablet);
  // Destroys the tablet's proxy.
  void RemoveTablet(zwp_tablet_v2* tablet);

 private:
  Seat& seat_;
  zwp_tablet_seat_v2* tablet_seat_;
  std::vector<std::unique_ptr<Tool>> tools_;
  std::vector<zwp_tablet_v2*> tablets_;
};

}  // namespace teglo::app::wayland
