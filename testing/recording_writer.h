// Message writers for tests that record every message a component writes to a device.
//
//   testing::RecordingWriter w;                      // a DTLS-like writer: no payload limit
//   testing::LimitedRecordingWriter usb(32768);      // also a PayloadLimiter, like the USB writer
//   w.fail = true;                                   // every write fails from now on
//   auto sent = w.Messages();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "src/base/error.h"
#include "src/protocol/message_writer.h"

namespace zorvik::testing {

// Records every message; fails every write while `fail` is set.
class RecordingWriter : public protocol::MessageWriter {
 public:
  protocol::WriteResult Write(std::span<const uint8_t> m) override {
    std::lock_guard lock(mu);
    if (fail) return {0, Error("write failed")};
    messages.emplace_back(m.begin(), m.end());
    return {m.size(), std::nullopt};
  }
  std::vector<std::vector<uint8_t>> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::mutex mu;
  std::atomic<bool> fail = false;  // set by a test while other threads write
  std::vector<std::vector<uint8_t>> messages;
};

// A recording writer that announces the largest message it carries.
class LimitedRecordingWriter : public RecordingWriter, public protocol::PayloadLimiter {
 public:
  explicit LimitedRecordingWriter(size_t max_payload) : max_payload_(max_payload) {}
  size_t MaxMessagePayload() const override { return max_payload_; }

 private:
  size_t max_payload_;
};

}  // namespace zorvik::testing
