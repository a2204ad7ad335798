/*
 * Simulates a running instance for tests: the constructor takes the exclusive flock on the lock
 * file and writes the caller's record into it, Serve binds the socket and starts a thread running
 * Loop, and Loop serves one connection at a time by reading a line, logging it in requests_ under
 * mu_, and answering as the script decides. The destructor cancels stop_, joins that thread, then
 * closes the socket and the lock. ClockPump drives a manual clock from its own thread.
 */
#include "testing/fake_holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "src/base/poll_wait.h"
#include "src/singleinstance/singleinstance.h"

namespace zorvik::singleinstance::testing {

FakeHolder::FakeHolder(const std::filesystem::path& dir, const std::string& record)
    : dir_(dir), stop_(Context::WithCancel(Context::Background())) {
  std::filesystem::create_directories(dir);
  auto path = dir / kLockFile;
  // O_TRUNC drops any earlier record, so the file holds exactly `record`.
  lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(lock_fd_, 0) << "open " << path;
  // LOCK_NB makes this fail at once, not block, when another process already holds the lock.
  EXPECT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0) << "the fake holder could not take the lock";
  EXPECT_EQ(::write(lock_fd_, record.data(), record.size()), static_cast<ssize_t>(record.size()));
}

FakeHolder::~FakeHolder() {
  // Cancel first: Loop's waits watch stop_, so they can end before the join.
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  LetGo();
}

void FakeHolder::LetGo() {
  // Both Loop's thread and the test or destructor may call this; resetting to -1 makes later calls
  // do nothing.
  std::lock_guard lock(mu_);
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

std::vector<std::string> FakeHolder::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHolder::Serve(Script script) {
  script_ = std::move(script);
  auto path = (dir_ / kSocketFile).string();
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listen_fd_, 0);
  ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ASSERT_EQ(::listen(listen_fd_, 8), 0);
  // Started last, once script_ and listen_fd_ are set, because Loop reads them without the mutex.
  thread_ = std::jthread([this] { Loop(); });
}

void FakeHolder::Loop() {
  for (int index = 0;; ++index) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (!PollWait({&p, 1}, stop_)) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    auto line = ReadLine(conn, stop_);
    // A failed read is still logged, as its error text in angle brackets.
    std::string request = line ? *line : "<" + line.error().Text() + ">";
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    FakeReply reply = script_(request, index);
    if (reply.bytes) {
      (void)WriteAll(conn, *reply.bytes, stop_);
    } else {
      // Silence: hold the connection until the asking side gives up and closes it.
      char c;
      while (true) {
        pollfd q{conn, POLLIN, 0};
        if (!PollWait({&q, 1}, stop_) || ::recv(conn, &c, 1, 0) <= 0) break;
      }
    }
    if (reply.after) reply.after();
    if (reply.let_go) LetGo();
    ::close(conn);
  }
}

void ClockPump::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      // 20 ms per 1 ms sleep, so a 2 s wait passes after about 100 turns.
      clock_.Advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void ClockPump::Stop() {
  // Moving the thread out lets t's destructor request stop and join outside mu_.
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
}

}  // namespace zorvik::singleinstance::testing
