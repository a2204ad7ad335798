#include "src/server/device_session.h"

#include "src/base/time_slice.h"
#include "src/server/caps.h"
#include "src/server/core.h"
#include "src/server/dispatch.h"
#include "src/server/pen.h"
#include "src/server/window_reports.h"

namespace zorvik::server {

Error Refused(std::string message, std::vector<Refusal::Field> fields, log::Level level) {
  std::string text = message;
  return Error::WithPayload(std::move(text), Refusal{std::move(message), level, std::move(fields)});
}

void LogRefusal(std::string_view transport, std::string_view device, const Error& err) {
  const Refusal* refusal = err.As<Refusal>();
  std::vector<log::Attr> attrs;
  attrs.push_back({"transport", transport});
  if (!device.empty()) attrs.push_back({"device", device});
  if (refusal != nullptr) {
    for (const auto& f : refusal->fields) {
      attrs.push_back({f.key, std::visit([](const auto& v) { return log::Value(v); }, f.value)});
    }
  }
  if (err.Cause() != nullptr) attrs.push_back({"error", *err.Cause()});
  log::Log(refusal != nullptr ? refusal->level : log::Level::kWarn,
           refusal != nullptr ? std::string_view(refusal->message) : std::string_view(err.Text()), attrs);
}

void DeviceSession::Run(const Bind& bind) {
  auto bound = bind();
  if (!bound) {
    LogRefusal(link_->Transport(), device_, bound.error());
    link_->Close();
    return;
  }
  if (bound->previous) {
    // The device's older connection (DTLS or USB) finds itself superseded and ends without a
    // teardown; wait for a command it still has in flight so that this one's commands follow it.
    bound->previous->Close();
    bound->previous->Gate().Close();
  }
  gen_ = bound->gen;

  parts_.pen.Reset(device_);
  if (parts_.core.events.OnDeviceConnected) parts_.core.events.OnDeviceConnected(device_);
  parts_.caps.SendServerCaps(*writer_);
  parts_.windows.SendLast(*writer_);

  // With a slice of the default length the reader, woken by a sample while every core is busy
  // (a flood of handshakes on the port, other programs), waits for a running thread's slice to
  // end: milliseconds, a visible stutter in a stroke. A short one puts it first.
  if (auto r = RequestTimeSlice(kSessionReaderSlice); !r) {
    log::Debug("session reader keeps the default time slice", {{"device", device_}, {"error", r.error()}});
  }
  link_->ReadMessages([this](std::span<const uint8_t> message) { return Deliver(message); });

  auto removed = parts_.core.tracker.RemoveIfCurrent(device_, gen_);
  if (removed.removed) parts_.end_removed(device_, removed);
  link_->Close();
}

bool DeviceSession::Deliver(std::span<const uint8_t> message) {
  auto pass = link_->Gate().Enter();
  if (!pass) return false;
  if (!parts_.core.tracker.NoteDatagram(device_, gen_)) {
    log::Info("connection superseded, ending read loop", {{"transport", link_->Transport()}, {"device", device_}});
    return false;
  }
  parts_.dispatcher.Dispatch(*writer_, device_, message);
  return true;
}

}  // namespace zorvik::server
