// Reading and steering the fake_uinput shim from a test that runs under it (LD_PRELOAD; see
// fake_uinput.cpp for the rule syntax and testing/fake_uinput/README.md for running programs).
//
//   FakeUinput shim;                       // records to a fresh temp file, no failure rules
//   shim.Start("ioctl:5:UI_DEV_CREATE=EIO");
//   ... code under test ...
//   auto calls = shim.Calls();             // every call on a /dev/uinput descriptor, in order
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::testing {

// One input event as written to a device.
struct UinputEvent {
  uint16_t type = 0;
  uint16_t code = 0;
  int32_t value = 0;
  int64_t sec = 0;
  int64_t usec = 0;
  friend bool operator==(const UinputEvent& a, const UinputEvent& b) {
    return a.type == b.type && a.code == b.code && a.value == b.value;  // time stamps aside
  }
};

// One line of the shim's log.
struct UinputCall {
  uint64_t seq = 0;
  int fd = -1;
  int dev = 0;           // the device's number, by order of opens from 1
  std::string call;      // "open", "ioctl", "write", "close"
  std::map<std::string, std::string> fields;  // the key=value details ("name", "arg", "code", ...)
  long ret = 0;
  std::string err;       // errno name when ret < 0
  bool injected = false; // failed by a rule
  std::vector<UinputEvent> events;  // of a write

  std::string Field(std::string_view key) const;   // "" when absent
  long long Int(std::string_view key) const;       // the field as a number (0x.. too)
  bool Is(std::string_view what) const;            // call or ioctl name equals `what`
};

std::vector<UinputCall> ParseUinputLog(std::string_view text);

// "type code value" form of an event for readable failures: "EV_KEY 0x14a 1".
std::string DescribeEvent(const UinputEvent& e);

class FakeUinput {
 public:
  // Fails the current test (ADD_FAILURE) when the process does not run under the shim.
  FakeUinput();
  ~FakeUinput();
  FakeUinput(const FakeUinput&) = delete;
  FakeUinput& operator=(const FakeUinput&) = delete;

  static bool Loaded();

  // Restarts the log (empty) and the shim's counters with these failure rules.
  void Start(std::string_view rules = "");
  // Turns recording off (the counters restart too).
  void StopRecording();
  std::vector<UinputCall> Calls() const;
  // Key events (EV_KEY) written to device `dev` so far, in order: (code, value).
  std::vector<std::pair<int, int>> KeysWritten(int dev) const;
  // /dev/uinput descriptors open right now in this process.
  int OpenDescriptors() const;
  const std::filesystem::path& LogPath() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace zorvik::testing
