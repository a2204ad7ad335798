// A shared-socket stand-in for tests whose lanes are fed by hand: writes succeed and are
// counted, reads wait until Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "src/net/packet_conn.h"

namespace zorvik::net {

class NullSocket final : public PacketConn {
 public:
  std::atomic<int> writes{0};
  Result<ReadFromResult> ReadFrom(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(ClosedConnError("read"));
  }
  Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr&) override {
    ++writes;
    return data.size();
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  UdpAddr LocalAddr() const override { return *UdpAddr::Parse("127.0.0.1:4444"); }
  Status SetReadDeadline(std::optional<SteadyTime>) override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace zorvik::net
