// The receiving side of signals. The read loop hands every incoming signal to the connection's
// SignalHandler; the default one offers it to every queue registered with Conn::Signal (or
// Conn::SignalFrom, which filters first).
//
// Delivery never makes the read loop wait and never loses a signal while the queue stays
// registered: a signal goes straight onto the reader's queue while nothing is pending for it and
// the queue has room; otherwise it joins the registration's overflow FIFO, which one delivery
// thread per registration drains in order. Arrival order always holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/value.h"
#include "src/base/bounded_queue.h"
#include "src/base/mutex.h"

namespace ostrand {

using Sequence = uint64_t;

// One received signal.
struct Signal {
  std::string sender;  // empty when absent
  ObjectPath path;
  std::string name;  // interface "." member
  std::vector<Value> body;
  Sequence sequence = 0;  // compare with a Call's response_sequence to order the two
};

using SignalQueue = zorvik::BoundedQueue<std::shared_ptr<Signal>>;

// Decides, on the read loop, whether a registration takes a signal. Must not block.
using SignalPredicate = std::function<bool(const Signal&)>;

class SignalHandler {
 public:
  virtual ~SignalHandler() = default;
  virtual void DeliverSignal(std::string_view iface, std::string_view member, std::shared_ptr<Signal> sig) = 0;
  // Registration; false when this handler cannot register queues.
  virtual bool AddSignal(std::shared_ptr<SignalQueue> ch, SignalPredicate pred = nullptr) = 0;
  virtual bool RemoveSignal(const std::shared_ptr<SignalQueue>& ch) = 0;
  virtual void Terminate() = 0;
};

// The connection's default signal handler.
class DefaultSignalHandler final : public SignalHandler {
 public:
  // A Warn is logged when one registration's overflow first passes this many signals.
  static constexpr size_t kOverflowWarn = 10000;

  DefaultSignalHandler();
  ~DefaultSignalHandler() override;
  void DeliverSignal(std::string_view iface, std::string_view member, std::shared_ptr<Signal> sig) override;
  bool AddSignal(std::shared_ptr<SignalQueue> ch, SignalPredicate pred = nullptr) override;
  bool RemoveSignal(const std::shared_ptr<SignalQueue>& ch) override;
  void Terminate() override;

 private:
  friend class SignalHandlerTesting;  // signal_testing.h
  class Registration;
  mutable zorvik::SharedMutex mu_;
  bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Registration>> regs_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace ostrand
