/*
 * Runs a usbmux-style daemon over a Unix socket for tests. Start binds the socket and starts an
 * accept thread, which gives each client a shared Conn in conns_ and a server thread in servers_
 * running Serve. Serve reads framed property-list requests, records them, and answers Listen,
 * Connect and anything else. Every field the test and the server threads both touch is guarded by
 * mu_, and cv_ wakes TakeTunnel and WaitForSubscribers. A successful Connect queues the client's
 * socket in tunnels_ and ends its server thread without closing the socket. Stop signals the
 * eventfd, joins the acceptor, shuts the connections down and joins the servers.
 */
#include "testing/fake_usbmuxd.h"

#include <plist/plist.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/base/unique_fd.h"

namespace zorvik::testing {
namespace {

constexpr size_t kHeader = 16;

using Plist = CHandle<void, plist_free>;

// Little-endian, as the frame header uses: Put32(p, 0x110) stores 10 01 00 00, and Get32 reads it
// back as 272.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

Plist ResultMessage(int64_t code) {
  Plist d(plist_new_dict());
  plist_dict_set_item(d.get(), "MessageType", plist_new_string("Result"));
  plist_dict_set_item(d.get(), "Number", plist_new_uint(static_cast<uint64_t>(code)));
  return d;
}

Plist AttachedMessage(uint64_t id, const std::string& udid, const std::string& type) {
  Plist d(plist_new_dict());
  plist_dict_set_item(d.get(), "MessageType", plist_new_string("Attached"));
  // The number travels in the properties; the top level carries none of use.
  plist_dict_set_item(d.get(), "DeviceID", plist_new_uint(0));
  plist_t props = plist_new_dict();
  plist_dict_set_item(props, "ConnectionType", plist_new_string(type.c_str()));
  plist_dict_set_item(props, "DeviceID", plist_new_uint(id));
  plist_dict_set_item(props, "SerialNumber", plist_new_string(udid.c_str()));
  plist_dict_set_item(props, "ProductID", plist_new_uint(4776));
  plist_dict_set_item(d.get(), "Properties", props);
  return d;
}

}  // namespace

// One client connection, shared by conns_ and its server thread; fd becomes -1 once Serve has
// closed it, and writers check that under write_mu so no send goes to a closed or reused
// descriptor.
struct FakeUsbmuxd::Conn {
  int fd = -1;
  bool subscribed = false;  // guarded by the daemon's mu_
  std::mutex write_mu;
};

FakeUsbmuxd::FakeUsbmuxd(std::string socket_path, Encoding encoding)
    : path_(std::move(socket_path)), encoding_(encoding) {}

FakeUsbmuxd::~FakeUsbmuxd() {
  Stop();
  // Tunnels still queued were never taken by the test, so the daemon still owns them.
  for (int fd : tunnels_) ::close(fd);
}

Status FakeUsbmuxd::Start() {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return FailErrno(errno, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return FailErrno(err, "bind/listen " + path_);
  }
  // Nothing ever reads this eventfd, so after Stop writes it, it stays readable and every later
  // poll on it wakes at once.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  return {};
}

void FakeUsbmuxd::Stop(bool leave_file) {
  if (listen_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop_fd_, &one, sizeof one);
  // The acceptor is joined before servers_ is taken, so no new server thread can be added behind
  // it.
  acceptor_ = {};  // joins
  // The server threads are joined outside mu_, because each one locks mu_ at its end and would
  // otherwise wait forever.
  std::vector<std::jthread> servers;
  {
    std::lock_guard lock(mu_);
    servers = std::move(servers_);
    servers_.clear();
  }
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      // Shutting the socket down unblocks a server stuck in a send.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  servers.clear();  // joins; each server closes its own connection
  {
    std::lock_guard lock(mu_);
    conns_.clear();
  }
  ::close(listen_fd_);
  ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  if (!leave_file) ::unlink(path_.c_str());
}

void FakeUsbmuxd::AcceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    std::array<pollfd, 2> p{{{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    // A failed poll, such as one broken by a signal, is simply retried.
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    // The new thread waits for mu_ before it touches shared state, which the acceptor holds until
    // this iteration ends.
    servers_.emplace_back([this, conn] { Serve(conn); });
  }
}

namespace {

// Reads exactly n bytes unless the daemon stops or the client goes.
bool ReadAll(int fd, int stop_fd, uint8_t* p, size_t n) {
  // Short reads add up: a 16-byte header that arrives as 10 bytes and then 6 takes two rounds of
  // the loop. A stop signal, end of stream or read error gives false.
  while (n > 0) {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Strings come out as they are and unsigned integers in decimal, so a DeviceID of 7 becomes "7";
// any other node type, a nested dictionary for example, becomes "?".
std::string Text(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string out = s ? s : "";
      std::free(s);
      return out;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return std::to_string(v);
    }
    default:
      return "?";
  }
}

}  // namespace

void FakeUsbmuxd::Serve(std::shared_ptr<Conn> conn) {
  bool handed_over = false;
  for (;;) {
    std::array<uint8_t, kHeader> h;
    if (!ReadAll(conn->fd, stop_fd_, h.data(), h.size())) break;
    // The length word counts the 16 header bytes too, so 16 means an empty body; a length below 16
    // or a body over 1 MiB ends the connection.
    const uint32_t len = Get32(h.data());
    if (len < kHeader || len - kHeader > (1u << 20)) break;
    std::vector<uint8_t> body(len - kHeader);
    if (!ReadAll(conn->fd, stop_fd_, body.data(), body.size())) break;
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &raw);
    Plist dict(raw);
    if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) break;

    // The remaining header words are version, type and tag, in that order; the tag is echoed in
    // the reply.
    Request req{Get32(h.data() + 4), Get32(h.data() + 8), Get32(h.data() + 12), {}};
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict.get(), &it);
    for (;;) {
      char* key = nullptr;
      plist_t val = nullptr;
      plist_dict_next_item(dict.get(), it, &key, &val);
      if (key == nullptr) break;
      req.fields[key] = Text(val);
      std::free(key);
    }
    // The plist iterator and each key are heap allocations the caller frees.
    std::free(it);
    const std::string type = req.fields["MessageType"];
    // mu_ is held until the end of this iteration, so replies and replayed events go out in the
    // same order as the state changes they report.
    std::unique_lock lock(mu_);
    requests_.push_back(req);

    if (type == "Listen") {
      const int64_t code = listen_result_;
      if (!WriteMessage(*conn, req.tag, ResultMessage(code).get())) break;
      // A refused Listen leaves the client connected but unsubscribed, so it can ask again.
      if (code != 0) continue;
      conn->subscribed = true;
      for (const auto& [id, dev] : attached_) {
        // Every device attached so far is replayed with tag 0, as events are; a failed write is
        // ignored here.
        WriteMessage(*conn, 0, AttachedMessage(id, dev.udid, dev.conn_type).get());
      }
      cv_.notify_all();
    } else if (type == "Connect") {
      // A missing or non-numeric DeviceID parses as 0.
      const uint64_t id = std::strtoull(req.fields["DeviceID"].c_str(), nullptr, 10);
      int64_t code = 2;  // no such device
      if (attached_.count(id) != 0) code = connect_results_.count(id) ? connect_results_[id] : 0;
      if (!WriteMessage(*conn, req.tag, ResultMessage(code).get())) break;
      if (code == 0) {
        // The socket now belongs to the test as the tunnel; whatever the client sends after this
        // is tunnel data, not requests.
        tunnels_.push_back(conn->fd);
        handed_over = true;
        cv_.notify_all();
        break;
      }
    } else {
      // Every other message type is answered with result 1.
      if (!WriteMessage(*conn, req.tag, ResultMessage(1).get())) break;
    }
  }
  std::lock_guard lock(mu_);
  conn->subscribed = false;
  // The close happens under mu_ and sets fd to -1, so Broadcast and Subscribers skip this
  // connection from then on.
  if (!handed_over) {
    ::shutdown(conn->fd, SHUT_RDWR);
    ::close(conn->fd);
    conn->fd = -1;
  }
}

bool FakeUsbmuxd::WriteMessage(Conn& c, uint32_t tag, void* dict) {
  char* data = nullptr;
  uint32_t len = 0;
  if (encoding_ == Encoding::kXml) {
    plist_to_xml(dict, &data, &len);
  } else {
    plist_to_bin(dict, &data, &len);
  }
  std::vector<uint8_t> out(kHeader + len);
  // The length covers header and body: a 200-byte body gives 216.
  Put32(out.data(), static_cast<uint32_t>(out.size()));
  Put32(out.data() + 4, 1);
  Put32(out.data() + 8, 8);
  Put32(out.data() + 12, tag);
  std::memcpy(out.data() + kHeader, data, len);
  std::free(data);
  std::lock_guard lock(c.write_mu);
  if (c.fd < 0) return false;
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error, not SIGPIPE, which would end
    // the test process.
    const ssize_t n = ::send(c.fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The caller holds mu_, as every caller shown does; a failed write to one client does not stop the
// others.
void FakeUsbmuxd::Broadcast(void* dict) {
  for (auto& c : conns_) {
    if (c->subscribed && c->fd >= 0) WriteMessage(*c, 0, dict);
  }
}

void FakeUsbmuxd::SetListenResult(int64_t code) {
  std::lock_guard lock(mu_);
  listen_result_ = code;
}

void FakeUsbmuxd::SetConnectResult(uint64_t device_id, int64_t code) {
  std::lock_guard lock(mu_);
  connect_results_[device_id] = code;
}

void FakeUsbmuxd::Attach(uint64_t device_id, const std::string& udid, const std::string& conn_type) {
  std::lock_guard lock(mu_);
  // Attaching an id again replaces its entry, and subscribers hear a second Attached.
  attached_[device_id] = Device{udid, conn_type};
  Broadcast(AttachedMessage(device_id, udid, conn_type).get());
}

void FakeUsbmuxd::Detach(uint64_t device_id) {
  std::lock_guard lock(mu_);
  attached_.erase(device_id);
  Plist d(plist_new_dict());
  plist_dict_set_item(d.get(), "MessageType", plist_new_string("Detached"));
  plist_dict_set_item(d.get(), "DeviceID", plist_new_uint(device_id));
  Broadcast(d.get());
}

void FakeUsbmuxd::SendEvent(const std::string& message_type, uint64_t device_id) {
  std::lock_guard lock(mu_);
  Plist d(plist_new_dict());
  plist_dict_set_item(d.get(), "MessageType", plist_new_string(message_type.c_str()));
  plist_dict_set_item(d.get(), "DeviceID", plist_new_uint(device_id));
  Broadcast(d.get());
}

Result<int> FakeUsbmuxd::TakeTunnel(Duration limit) {
  std::unique_lock lock(mu_);
  // Tunnels come out in the order their Connects succeeded; Serve's notify wakes this wait.
  if (!cv_.wait_for(lock, limit, [&] { return !tunnels_.empty(); })) return Fail(kTimeout);
  const int fd = tunnels_.front();
  tunnels_.pop_front();
  return fd;
}

bool FakeUsbmuxd::WaitForSubscribers(size_t n, Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t k = 0;
    // Only a successful Listen notifies cv_, so this predicate is rechecked as subscribers arrive.
    for (auto& c : conns_) k += c->subscribed ? 1 : 0;
    return k >= n;
  });
}

size_t FakeUsbmuxd::Subscribers() {
  std::lock_guard lock(mu_);
  size_t k = 0;
  for (auto& c : conns_) {
    if (!c->subscribed || c->fd < 0) continue;
    // The client's close shows on our end as soon as it returns; the reader thread may not have
    // seen it yet.
    pollfd p{c->fd, POLLRDHUP, 0};
    const bool closed = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    k += closed ? 0 : 1;
  }
  return k;
}

std::vector<FakeUsbmuxd::Request> FakeUsbmuxd::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeUsbmuxd::ConnectRequests() {
  std::lock_guard lock(mu_);
  size_t k = 0;
  // Refused Connects count too, since every request is recorded before it is answered.
  for (auto& r : requests_) k += r.fields.count("MessageType") && r.fields.at("MessageType") == "Connect";
  return k;
}

}  // namespace zorvik::testing
