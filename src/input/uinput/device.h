// One virtual device on its own open file of /dev/uinput (internal to the uinput back-end).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::input::uinput {

struct DeviceId {
  uint16_t bus = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;
};

class Device {
 public:
  explicit Device(Clock& clock) : clock_(clock) {}
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens /dev/uinput write-only, non-blocking and close-on-exec.
  Result<void> Open();
  // One kernel request with an integer or a record argument; the error carries the errno.
  Result<void> Ioctl(unsigned long request, int arg);
  Result<void> IoctlPtr(unsigned long request, const void* arg);
  // Fills the device's identity and name (at most 80 bytes) and creates it.
  Result<void> Create(DeviceId id, std::string_view name);

  // Writes one 24-byte event stamped with the wall-clock time; "device is closed" after
  // destruction, "short write" when the kernel takes less.
  Result<void> WriteEvent(uint16_t type, uint16_t code, int32_t value);
  struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
  };
  // Writes events in order, all with the one time stamp of the report they make up (as the kernel
  // stamps a report), in as few writes as the kernel takes them: one for a report of up to
  // kReportBatch events. A failed write ends the report; the events before it stay written.
  Result<void> WriteReport(std::span<const Event> events);
  static constexpr size_t kReportBatch = 16;
  // EV_SYN / SYN_REPORT.
  Result<void> Sync();

  bool Closed();
  // Closes the file of a device that was never created (its set-up failed).
  void CloseUncreated();
  // Destroys the device and closes its file, ignoring both results; nothing when closed already.
  void DestroyAndClose();
  // The shutdown form: marks the device closed, destroys it and closes the file; the first
  // failure is kept in *first unless it already holds one.
  void Shutdown(std::optional<Error>* first);

 private:
  struct Stamp {
    int64_t sec;
    int64_t usec;
  };
  Stamp Now() const;
  Result<void> WriteLocked(const Event& ev, Stamp at);
  // Writes whole 24-byte events from `bytes`, again from where the kernel stopped when it takes
  // fewer; "short write" when it takes nothing or part of an event.
  Result<void> WriteAllLocked(std::span<const std::byte> bytes);

  std::mutex mu_;  // one event write (or report), or the destruction
  Clock& clock_;
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace zorvik::input::uinput
