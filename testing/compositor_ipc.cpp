#include "testing/compositor_ipc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorvik::testing {

// ---- UnixSocketServer ----

UnixSocketServer::UnixSocketServer(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path_.string();
  // sun_path needs room for the terminating NUL that the zeroed addr supplies; a longer path
  // leaves the server without a listening socket, and Stop then does nothing.
  if (p.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, p.data(), p.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  // The eventfd wakes the acceptor out of its endless poll when Stop writes to it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

UnixSocketServer::~UnixSocketServer() { Stop(); }

void UnixSocketServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake from Stop ends the loop even when a connection is also waiting.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Checking stopping_ under mu_ after accept closes a connection that arrived once Stop began,
    // so no handler thread starts after that.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto& c = connections_.emplace_back();
    c.fd = fd;
    // The handler closes its descriptor under mu_ and marks it -1, so Stop never shuts down a
    // descriptor number already closed and perhaps reused.
    c.thread = std::thread([this, &c, fd] {
      handler_(fd);
      std::lock_guard done(mu_);
      ::close(fd);
      c.fd = -1;
    });
  }
}

void UnixSocketServer::Stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) {
      // Shutting live connections down makes their blocked reads return 0, so handlers such as
      // DrainUntilEnd finish and the joins below return.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // The handlers close their own descriptors as they finish; nothing is added any more.
  for (auto& c : connections_) c.thread.join();
  connections_.clear();
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  std::error_code ec;
  // Removing the socket file lets a later server bind the same path; a failure is ignored.
  std::filesystem::remove(path_, ec);
}

bool UnixSocketServer::ReadExactly(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // A zero read means the peer left before n bytes arrived: false, with the bytes read so far
    // already consumed.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool UnixSocketServer::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a departed peer into an EPIPE failure instead of SIGPIPE.
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

namespace {

// Reads until the peer leaves or the server stops.
void DrainUntilEnd(int fd) {
  char buf[256];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

void Erase(std::vector<int>& fds, int fd) { fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end()); }

}  // namespace

// ---- Sway ----

SwayIpcStandIn::SwayIpcStandIn(std::filesystem::path path)
    : server_(std::move(path), [this](int fd) { Serve(fd); }) {}

SwayIpcStandIn::~SwayIpcStandIn() { server_.Stop(); }

std::string SwayIpcStandIn::Message(uint32_t type, const std::string& payload) {
  // The 6-byte magic, then the payload length and the type, 4 bytes each in host byte order, then
  // the payload: a 17-byte payload makes 31 bytes in all.
  std::string m = "i3-ipc";
  auto length = static_cast<uint32_t>(payload.size());
  m.append(reinterpret_cast<const char*>(&length), 4);
  m.append(reinterpret_cast<const char*>(&type), 4);
  return m + payload;
}

void SwayIpcStandIn::Serve(int fd) {
  for (;;) {
    // 6 bytes of magic, then length and type as Message writes them; the magic itself is not
    // checked.
    char header[14];
    if (!UnixSocketServer::ReadExactly(fd, header, sizeof header)) break;
    uint32_t length = 0;
    uint32_t type = 0;
    std::memcpy(&length, header + 6, 4);
    std::memcpy(&type, header + 10, 4);
    std::string payload(length, '\0');
    if (length > 0 && !UnixSocketServer::ReadExactly(fd, payload.data(), length)) break;
    std::unique_lock lock(mu_);
    requests_.push_back(std::string(header, sizeof header) + payload);
    if (type == kGetTree) {
      ++tree_requests_;
      // A withheld reply leaves the connection open and reading, so the client waits for an answer
      // that never comes.
      if (withhold_) continue;
      if (raw_) {
        std::string raw = raw_reply_;
        lock.unlock();
        UnixSocketServer::WriteAll(fd, raw);
        // A raw reply ends the connection once sent: the server closes the descriptor when Serve
        // returns.
        return;
      }
      std::string reply = Message(kGetTree, tree_);
      lock.unlock();
      UnixSocketServer::WriteAll(fd, reply);
    } else if (type == kSubscribe) {
      // The reply goes out before the fd joins subscribers_, so no event reaches the client ahead
      // of its subscribe answer.
      lock.unlock();
      UnixSocketServer::WriteAll(fd, Message(kSubscribe, R"({"success": true})"));
      lock.lock();
      subscribers_.push_back(fd);
      // subscriptions_ only grows, so WaitSubscriptions can succeed after subscribers already
      // left.
      ++subscriptions_;
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Leaving subscribers_ here, before the server closes the fd, keeps SendRaw, which writes while
  // holding mu_, from writing to it afterwards.
  Erase(subscribers_, fd);
}

void SwayIpcStandIn::SetTree(std::string json) {
  std::lock_guard lock(mu_);
  tree_ = std::move(json);
  raw_ = false;
}

void SwayIpcStandIn::SetTreeReplyRaw(std::string bytes) {
  std::lock_guard lock(mu_);
  raw_reply_ = std::move(bytes);
  raw_ = true;
}

void SwayIpcStandIn::WithholdTreeReplies(bool withhold) {
  std::lock_guard lock(mu_);
  withhold_ = withhold;
}

std::vector<std::string> SwayIpcStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int SwayIpcStandIn::TreeRequests() const {
  std::lock_guard lock(mu_);
  return tree_requests_;
}

bool SwayIpcStandIn::WaitSubscriptions(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return subscriptions_ >= n; });
}

void SwayIpcStandIn::SendEvent(const std::string& payload, uint32_t type) { SendRaw(Message(type, payload)); }

void SwayIpcStandIn::SendRaw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  for (int fd : subscribers_) UnixSocketServer::WriteAll(fd, bytes);
}

void SwayIpcStandIn::CloseSubscribers() {
  std::lock_guard lock(mu_);
  // shutdown rather than close: each Serve sees end of input, removes its fd and returns, and the
  // server closes it.
  for (int fd : subscribers_) ::shutdown(fd, SHUT_RDWR);
}

// ---- Hyprland ----

namespace {
std::filesystem::path MakeHyprDir(const std::filesystem::path& runtime_dir, const std::string& signature) {
  auto dir = runtime_dir / "hypr" / signature;
  std::filesystem::create_directories(dir);
  return dir;
}
}  // namespace

HyprlandStandIn::HyprlandStandIn(const std::filesystem::path& runtime_dir, const std::string& signature)
    : dir_(MakeHyprDir(runtime_dir, signature)),
      requests_server_(dir_ / ".socket.sock", [this](int fd) { ServeRequest(fd); }),
      events_server_(dir_ / ".socket2.sock", [this](int fd) { ServeEvents(fd); }) {}

// Both servers stop here, while every member their handlers use still exists.
HyprlandStandIn::~HyprlandStandIn() {
  requests_server_.Stop();
  events_server_.Stop();
}

void HyprlandStandIn::ServeRequest(int fd) {
  // The request is one short command; whatever arrives before the client stops writing counts.
  std::string got;
  char buf[64];
  while (got.size() < 14) {
    // At most 14 bytes in all; it stops earlier only when the client closes or shuts down its
    // writing side, or on an error.
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, 14 - got.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(got);
    reply = reply_;
  }
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    // The pause goes only between pieces, so a reply in three pieces sleeps twice.
    if (i > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
    if (!UnixSocketServer::WriteAll(fd, reply.pieces[i])) return;
  }
  // A stalled reply keeps the connection open until the client leaves or Stop shuts it down.
  if (reply.stall) DrainUntilEnd(fd);
}

void HyprlandStandIn::ServeEvents(int fd) {
  {
    std::lock_guard lock(mu_);
    listeners_.push_back(fd);
    // listeners_seen_ only grows, counting every connection that ever came.
    ++listeners_seen_;
    cv_.notify_all();
  }
  DrainUntilEnd(fd);
  std::lock_guard lock(mu_);
  Erase(listeners_, fd);
}

void HyprlandStandIn::SetReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<std::string> HyprlandStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HyprlandStandIn::WaitEventListeners(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return listeners_seen_ >= n; });
}

void HyprlandStandIn::SendEvents(const std::string& bytes) {
  std::lock_guard lock(mu_);
  for (int fd : listeners_) UnixSocketServer::WriteAll(fd, bytes);
}

void HyprlandStandIn::CloseEventListeners() {
  std::lock_guard lock(mu_);
  for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace zorvik::testing
