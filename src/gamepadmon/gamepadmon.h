// The game controllers this computer sees, for the Gamepad tab of the Input Testing window.
//
// A Monitor scans a device directory for joystick nodes (js0, js1, ...) at Start and then every
// scan interval, opens each one read-only, asks the kernel for its name, axis and button counts
// and maps, and reports the controller and every axis and button event through callbacks.
//
//   gamepadmon::Monitor mon("/dev/input", std::chrono::seconds(2), callbacks);
//   mon.Start();
//   ...
//   mon.Stop();  // before the device server closes; no removal is reported for it
//
// Callbacks run on the monitor's threads: additions and the scan's removals on the scan thread,
// events and a reader's own removal on that controller's reader thread, so the receiver guards
// its own state. They must not call Stop.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::gamepadmon {

inline constexpr Duration kDefaultScanInterval = std::chrono::seconds(2);

struct ControllerInfo {
  std::string id;  // the device path
  std::string name;
  int axis_count = 0;
  int button_count = 0;
  // One per axis or button number; empty when the kernel did not give the maps.
  std::vector<std::string> axis_names;
  std::vector<std::string> button_names;
};

// Each may be left empty.
struct Callbacks {
  std::function<void(const ControllerInfo&)> on_controller_added;
  std::function<void(const std::string& id)> on_controller_removed;
  std::function<void(const std::string& id, uint8_t axis, int16_t value)> on_axis;
  std::function<void(const std::string& id, uint8_t button, bool pressed)> on_button;
};

// The kernel's joystick queries on an open node (JSIOCGNAME(128), JSIOCGAXES, JSIOCGBUTTONS,
// JSIOCGAXMAP, JSIOCGBTNMAP). A failed request is an error.
class JoystickQueries {
 public:
  virtual ~JoystickQueries() = default;
  virtual Result<std::array<char, 128>> Name(int fd) = 0;
  virtual Result<uint8_t> Axes(int fd) = 0;
  virtual Result<uint8_t> Buttons(int fd) = 0;
  virtual Result<std::array<uint8_t, 64>> AxisMap(int fd) = 0;
  virtual Result<std::array<uint16_t, 512>> ButtonMap(int fd) = 0;
};
// The production form: the ioctls.
std::shared_ptr<JoystickQueries> KernelQueries();

class Monitor {
 public:
  // queries null: KernelQueries().
  Monitor(std::string dir, Duration scan_interval, Callbacks callbacks,
          std::shared_ptr<JoystickQueries> queries = nullptr);
  ~Monitor();  // Stop
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the scan thread and returns.
  void Start();
  // Ends the scan thread and every reader, closes every node and forgets them; reports no
  // removal. Returns once no callback can run any more. A second call does nothing.
  void Stop();

 private:
  struct Device;

  void ScanLoop(std::stop_token st);
  void Scan();
  void OpenDevice(const std::string& path);
  void ReadDevice(const std::shared_ptr<Device>& dev);
  void ReleaseDevice(const std::shared_ptr<Device>& dev);
  void ReportOpenFailure(const std::string& path, int err);
  void ReapReaders();

  const std::string dir_;
  const Duration interval_;
  const Callbacks cb_;
  const std::shared_ptr<JoystickQueries> queries_;

  std::mutex mu_;  // guards everything below
  std::condition_variable_any wake_;
  bool started_ = false;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::set<std::string> open_failed_;
  // Nodes whose reader saw them end while they were still in the directory, by path. An unplugged
  // controller's node can outlive the controller for a moment; opening it again would report the
  // same controller added and removed once more. A node with another identity at the same path is
  // a new controller (the change time tells a reused inode number apart).
  struct NodeId {
    uint64_t dev = 0, ino = 0;
    int64_t ctime_ns = 0;
    bool operator==(const NodeId&) const = default;
  };
  std::map<std::string, NodeId> ended_;
  // Every reader started and not yet joined, finished ones included.
  std::vector<std::pair<std::shared_ptr<Device>, std::jthread>> readers_;
  std::jthread scanner_;
};

// Display names of the axes (by ABS code) and the buttons (by key code), in number order.
std::vector<std::string> AxisNamesFromCodes(const std::vector<uint8_t>& codes);
std::vector<std::string> ButtonNamesFromCodes(const std::vector<uint16_t>& codes);
// "sudo usermod -aG <group of the node> <user>, then log out and back in", or empty text when
// the node, its group or the user cannot be found.
std::string PermissionFix(const std::string& path);

}  // namespace zorvik::gamepadmon
