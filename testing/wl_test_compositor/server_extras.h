// Globals of the test compositor beyond the desktop: the data-device manager (selection offers
// with MIME types, data sources with their send and cancel events, the pipes handed over as real
// descriptors) and the tablet manager (a tablet seat per seat, tablets, tools, and tool events
// with chosen serials and timestamps, grouped into frames).
//
// Each is made by the server at creation when its option asks for it and runs on the server's
// thread; the test-side calls post their work there and wait for it. Events go to the objects of
// the client that owns the last surface given a role, on that surface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct wl_display;
struct wl_resource;

namespace zorvik::testing::wl {

// What the extra globals use of the server they join.
struct ServerHooks {
  wl_display* display = nullptr;
  // Server thread: records a request line.
  std::function<void(std::string)> record;
  // Server thread: the last surface given a role, or nullptr.
  std::function<wl_resource*()> last_surface;
  // Test thread: runs the closure on the server's thread and waits for it.
  std::function<void(const std::function<void()>&)> post;
};

// wl_data_device_manager version 3. Offers and sources are numbered from 1 in the order they were
// made. Recorded: "wl_data_device_manager.get_data_device", "wl_data_device.release",
// "wl_data_device_manager.create_data_source <source>", "wl_data_source.offer <source> <type>",
// "wl_data_source.destroy <source>", "wl_data_device.set_selection <source or none> <serial>",
// "wl_data_offer.receive <offer> <type>", "wl_data_offer.destroy <offer>".
class DataDeviceServer {
 public:
  explicit DataDeviceServer(ServerHooks hooks);
  ~DataDeviceServer();
  DataDeviceServer(const DataDeviceServer&) = delete;
  DataDeviceServer& operator=(const DataDeviceServer&) = delete;

  // A new offer with the types, announced and made the selection on the client's data devices.
  // Returns the offer's number (0 when the client has no data device).
  int OfferSelection(const std::vector<std::string>& types);
  // The selection is cleared (a selection event without offer).
  void ClearSelection();
  // A drag enters the last surface: a new offer with the types, then an enter with the serial.
  int DragEnter(uint32_t serial, const std::vector<std::string>& types);

  // The receive requests the client made, each with the write end of its pipe (the caller owns
  // and closes it).
  struct Receive {
    int offer = 0;
    std::string type;
    int fd = -1;
  };
  std::vector<Receive> TakeReceives();

  // The source the client made its selection last (0: none, or it was destroyed).
  int SelectionSource();
  // Asks the selection's source for the type, as a pasting program would; returns the read end of
  // the pipe (the caller owns it), -1 without a selection source.
  int RequestSelection(const std::string& type);
  // Tells a source it is cancelled (another program took the selection).
  void CancelSource(int source);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// zwp_tablet_manager_v2 version 1. Tools and pads are numbered from 1 in the order they were
// added. Recorded: "zwp_tablet_manager_v2.get_tablet_seat", "zwp_tablet_seat_v2.destroy",
// "zwp_tablet_v2.destroy", "zwp_tablet_tool_v2.destroy <tool>", and for the objects of a pad
// "zwp_tablet_pad_v2.destroy <pad>", "zwp_tablet_pad_group_v2.destroy <pad>",
// "zwp_tablet_pad_ring_v2.destroy <pad>", "zwp_tablet_pad_strip_v2.destroy <pad>".
class TabletServer {
 public:
  explicit TabletServer(ServerHooks hooks);
  ~TabletServer();
  TabletServer(const TabletServer&) = delete;
  TabletServer& operator=(const TabletServer&) = delete;

  // Tool types of the protocol.
  static constexpr uint32_t kPen = 0x140;
  static constexpr uint32_t kEraser = 0x141;

  // A tool of the type on every tablet seat of the client (with a tablet announced first, once per
  // tablet seat): tool_added, type, capabilities, done. Returns the tool's number.
  int AddTool(uint32_t type);
  // The tool is removed (its removed event); the client destroys it.
  void RemoveTool(int tool);

  // A pad on every tablet seat of the client: pad_added, then per group its group event with
  // buttons, `rings` rings, `strips` strips, modes and done, then the pad's path, buttons and done.
  // Returns the pad's number.
  int AddPad(int groups, int rings, int strips);
  // What a pad in use sends: enter over the last surface, a button pressed and released, every
  // ring and strip turned and stopped (each with its frame), a mode switch of every group, leave.
  void PadInput(int pad);
  // The pad is removed (its removed event); the client destroys it and the objects under it.
  void RemovePad(int pad);

  // One event of a tool. Positions in surface units, tilt and rotation in degrees, pressure
  // 0..65535, times in milliseconds.
  struct Event {
    enum Kind {
      kProximityIn,
      kProximityOut,
      kDown,
      kUp,
      kMotion,
      kPressure,
      kTilt,
      kRotation,
      kButton,
      kFrame
    };
    Kind kind;
    uint32_t serial = 0;
    double x = 0, y = 0;
    uint32_t value = 0;  // pressure, button code, or the frame's time
    bool pressed = false;

    static Event ProximityIn(uint32_t serial) { return {.kind = kProximityIn, .serial = serial}; }
    static Event ProximityOut() { return {.kind = kProximityOut}; }
    static Event Down(uint32_t serial) { return {.kind = kDown, .serial = serial}; }
    static Event Up() { return {.kind = kUp}; }
    static Event Motion(double x, double y) { return {.kind = kMotion, .x = x, .y = y}; }
    static Event Pressure(uint32_t p) { return {.kind = kPressure, .value = p}; }
    static Event Tilt(double x, double y) { return {.kind = kTilt, .x = x, .y = y}; }
    static Event Rotation(double degrees) { return {.kind = kRotation, .x = degrees}; }
    static Event Button(uint32_t serial, uint32_t code, bool pressed) {
      return {.kind = kButton, .serial = serial, .value = code, .pressed = pressed};
    }
    static Event Frame(uint32_t time) { return {.kind = kFrame, .value = time}; }
  };
  // Sends the events of the tool in one go (proximity_in names the last surface).
  void Send(int tool, const std::vector<Event>& events);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace zorvik::testing::wl
