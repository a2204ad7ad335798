// What the connection's tests use: ConnTesting, which sets what a program's options do not, and
// helpers for connections to a private bus with a test call handler.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrand/conn.h"
#include "testing/dbus_daemon.h"

namespace ostrand {

class ConnTesting {
 public:
  // The first serial the connection hands out (to see it wrap past the largest).
  static ConnOption WithFirstSerial(uint32_t serial) {
    return [serial](Conn& c) -> zorvik::Status {
      c.next_serial_ = serial;
      return {};
    };
  }
  // The clock on which Connect's handshake runs out.
  static ConnOption WithHandshakeClock(zorvik::Clock& clock) {
    return [&clock](Conn& c) -> zorvik::Status {
      c.handshake_clock_ = &clock;
      return {};
    };
  }
};

}  // namespace ostrand

namespace ostrand::testing {

// Answers incoming method calls with a function of the test's (or an empty reply).
class TestHandler final : public MethodCallHandler {
 public:
  using Fn = std::function<void(Conn&, const Message&)>;
  explicit TestHandler(Fn fn = nullptr) : fn_(std::move(fn)) {}
  void HandleCall(Conn& conn, const Message& call) override {
    calls_.fetch_add(1);
    if (fn_) {
      fn_(conn, call);
    } else if ((call.flags & kFlagNoReplyExpected) == 0) {
      const std::string* sender = call.headers.String(HeaderField::kSender);
      conn.SendReply(sender ? *sender : "", call.Serial(), {});
    }
  }
  int Calls() const { return calls_.load(); }

 private:
  Fn fn_;
  std::atomic<int> calls_ = 0;
};

inline std::shared_ptr<Conn> MustConnect(const std::string& address, std::vector<ConnOption> opts = {}) {
  auto c = Connect(address, std::move(opts));
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

// Polls cond for up to limit.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The number of this process's threads.
inline size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

inline std::string SenderOf(const Message& m) {
  const std::string* s = m.headers.String(HeaderField::kSender);
  return s ? *s : "";
}

}  // namespace ostrand::testing
