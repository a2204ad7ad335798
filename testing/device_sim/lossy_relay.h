// A loopback UDP relay between one device simulator and the server that loses DTLS application
// records on their way to the device, as a busy Wi-Fi link does. Handshake, alert and
// key-exchange datagrams always pass, and nothing going to the server is lost, so sessions come up
// and only the stream (and the messages beside it) suffers.
//
// The losses are drawn from a seeded generator: the n-th application record is lost or not the
// same way in every run (which records a frame produces still depends on timing).
//
//   auto relay = device_sim::LossyRelay::Start(server->Port(), {.loss = 0.05, .seed = 7});
//   auto sim = device_sim::DeviceSim::Create(dev, key, {"127.0.0.1", (*relay)->Port(), "127.0.5.1"});
//   ...
//   (*relay)->Dropped();  // how many records were lost so far
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace zorvik::device_sim {

struct LossOptions {
  double loss = 0.05;  // share of application records to the device that are lost
  uint32_t seed = 1;
  std::string upstream_ip = "127.0.0.1";  // the source address the server sees
};

class LossyRelay {
 public:
  static Result<std::unique_ptr<LossyRelay>> Start(uint16_t server_port, LossOptions options);
  ~LossyRelay();  // stops and joins the relay thread
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // The port on 127.0.0.1 the device talks to.
  uint16_t Port() const { return port_; }
  // Changes the share of lost records from the next datagram on (0 lets everything through).
  void SetLoss(double loss) { loss_.store(loss); }
  size_t Dropped() const { return dropped_.load(); }
  size_t Passed() const { return passed_.load(); }

 private:
  LossyRelay(LossOptions options) : options_(std::move(options)), loss_(options_.loss) {}
  void Run(std::stop_token stop);

  const LossOptions options_;
  std::atomic<double> loss_;
  std::atomic<size_t> dropped_{0};
  std::atomic<size_t> passed_{0};
  UniqueFd device_side_;  // bound on 127.0.0.1:port_, talks to the device
  UniqueFd server_side_;  // connected to the server
  UniqueFd wake_;         // eventfd that ends the relay's wait
  uint16_t port_ = 0;
  std::jthread thread_;
};

}  // namespace zorvik::device_sim
