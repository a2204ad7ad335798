// Test stand-in for a running instance: holds instance.lock with a holder record of the test's
// choosing and answers instance.sock from a script, so that a later start can meet a holder of
// another version, one that is quitting, one that answers wrongly or not at all.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "testing/manual_clock.h"

namespace zorvik::singleinstance::testing {

struct FakeReply {
  FakeReply(std::optional<std::string> reply_bytes = std::nullopt, bool let_go_after = false)  // NOLINT
      : bytes(std::move(reply_bytes)), let_go(let_go_after) {}
  // Bytes to write; nullopt says nothing and keeps the connection open until the peer closes.
  std::optional<std::string> bytes;
  // Let the claim go right after replying (a quitting holder that finishes).
  bool let_go = false;
  // Called once the reply is written (before letting go).
  std::function<void()> after;
};

class FakeHolder {
 public:
  // request: the line as read (its "\n" included); index: 0 for the first connection.
  using Script = std::function<FakeReply(const std::string& request, int index)>;

  // Takes the flock on dir/instance.lock and writes `record` into the file as it is.
  FakeHolder(const std::filesystem::path& dir, const std::string& record);
  ~FakeHolder();

  // Starts answering on dir/instance.sock.
  void Serve(Script script);
  // Unlocks and closes the lock file; the socket keeps answering.
  void LetGo();
  std::vector<std::string> Requests() const;

 private:
  void Loop();

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  Script script_;
  Context stop_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// Moves a manual clock on in small steps, once started, so that the 2 s and 10 s waits pass
// quickly. Until Start the clock stands still and no deadline can pass by accident.
class ClockPump {
 public:
  explicit ClockPump(zorvik::testing::ManualClock& clock) : clock_(clock) {}
  ~ClockPump() { Stop(); }
  void Start();
  void Stop();

 private:
  zorvik::testing::ManualClock& clock_;
  std::mutex mu_;
  std::jthread thread_;
};

}  // namespace zorvik::singleinstance::testing
