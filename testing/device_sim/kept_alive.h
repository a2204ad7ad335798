// A connected device that a test holds while it works elsewhere (windows opened, clicked and read
// back), kept alive as the app keeps its session: a PING whenever it has sent nothing for a while.
// The server ends a session that stays silent for its idle limit, and a few slow steps of a test
// on a busy machine can last that long; a device that is not kept alive is then gone by the time
// the test speaks for it again.
//
// The simulator's DTLS session takes one caller at a time, so the test sends and receives through
// this while it runs. The answers to its own PINGs never reach the test: PING stamps with the top
// bit set are its own.
//
//   device_sim::KeptAlive dev(std::move(sim));
//   ASSERT_TRUE(dev.Send(wire::ModeSwitch(protocol::kModePencil)));
//   ...                                   // steps of any length
//   auto m = dev.Receive(1s);             // the next record the test is meant to see
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "testing/device_sim/device_sim.h"

namespace zorvik::device_sim {

// How long the device stays silent before it pings, as the app does when it has nothing to say;
// well inside the server's idle limit even when this process is slow to be scheduled.
inline constexpr Duration kKeepAliveInterval = std::chrono::seconds(2);
// The mark of the keep-alive's own PING stamps.
inline constexpr uint64_t kKeepAliveStamp = uint64_t{1} << 63;

class KeptAlive {
 public:
  explicit KeptAlive(std::unique_ptr<DeviceSim> sim, Duration interval = kKeepAliveInterval);
  // Stops the pings; the simulator goes with it.
  ~KeptAlive() = default;
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  // One message as one record.
  Status Send(std::span<const uint8_t> message);
  // The next record that is not the answer to a keep-alive PING; kTimeout at the limit, kEof on
  // the server's close_notify.
  Result<std::vector<uint8_t>> Receive(Duration limit = std::chrono::seconds(2));
  // Ends the session as DeviceSim::CloseDtls does; the device says nothing more.
  void CloseDtls(bool notify = true);

 private:
  void Run(std::stop_token st);

  std::unique_ptr<DeviceSim> sim_;
  const Duration interval_;
  // Held around every use of the simulator; a receive holds it a slice of its limit at a time.
  std::mutex mu_;
  std::condition_variable_any cv_;
  SteadyTime last_sent_;
  uint64_t pings_ = 0;
  std::jthread pinger_;  // last: it starts once the rest is set up and stops before the rest goes
};

}  // namespace zorvik::device_sim
