// A scripted bus for the tests of authentication and of the handshake: on the far end of a socket
// it answers the client's lines one by one with the given replies, records everything the client
// says, and after the replies says nothing more. Over a socket pair (TakeClientFd), or listening
// at a path, where it serves the first connection:
//
//   FakeSaslServer bus({"REJECTED EXTERNAL", "OK 0123", "AGREE_UNIX_FD"}, dir / "bus");
//   auto conn = Connect("unix:path=" + (dir / "bus").string());   // Hello is never answered
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrand::testing {

class FakeSaslServer {
 public:
  // Over a socket pair whose other end TakeClientFd hands out.
  explicit FakeSaslServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_fd_ = sv[0];
    server_fd_ = sv[1];
    thread_ = std::thread([this] { Run(); });
  }
  // Listening at path.
  FakeSaslServer(std::vector<std::string> replies, const std::string& path) : replies_(std::move(replies)) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listen_fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        server_fd_ = fd;
      }
      Run();
    });
  }
  ~FakeSaslServer() {
    HangUp();
    if (thread_.joinable()) thread_.join();
    if (server_fd_ >= 0) close(server_fd_);
    if (client_fd_ >= 0) close(client_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  FakeSaslServer(const FakeSaslServer&) = delete;
  FakeSaslServer& operator=(const FakeSaslServer&) = delete;

  int TakeClientFd() {
    const int fd = client_fd_;
    client_fd_ = -1;
    return fd;
  }
  // Waits for the client to hang up and returns its lines.
  std::vector<std::string> Lines() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool GotNullByte() const {
    std::lock_guard lock(mu_);
    return null_byte_;
  }
  // Whether, within limit, the client has said `line`; with "" whether it has sent bytes after its
  // BEGIN (the first message).
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      if (line.empty()) return after_begin_ > 0;
      for (const std::string& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  // Ends both directions of its end (the client reads the end of the stream) and stops waiting
  // for a connection.
  void HangUp() {
    std::lock_guard lock(mu_);
    if (server_fd_ >= 0) shutdown(server_fd_, SHUT_RDWR);
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  }

 private:
  void Run() {
    char c;
    if (read(server_fd_, &c, 1) != 1) return;
    {
      std::lock_guard lock(mu_);
      null_byte_ = c == 0;
    }
    std::string buf;
    size_t next = 0;
    bool begun = false;
    for (;;) {
      size_t nl;
      while (!begun && (nl = buf.find("\r\n")) != std::string::npos) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        begun = line == "BEGIN";
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
          if (begun) after_begin_ = buf.size();
        }
        cv_.notify_all();
        if (next < replies_.size()) {
          std::string r = replies_[next++] + "\r\n";
          (void)!write(server_fd_, r.data(), r.size());
        }
      }
      char tmp[512];
      ssize_t n = read(server_fd_, tmp, sizeof(tmp));
      if (n <= 0) return;
      if (begun) {
        {
          std::lock_guard lock(mu_);
          after_begin_ += static_cast<size_t>(n);
        }
        cv_.notify_all();
      } else {
        buf.append(tmp, static_cast<size_t>(n));
      }
    }
  }

  std::vector<std::string> replies_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t after_begin_ = 0;
  bool null_byte_ = false;
  int client_fd_ = -1, server_fd_ = -1, listen_fd_ = -1;
  std::thread thread_;
};

}  // namespace ostrand::testing
