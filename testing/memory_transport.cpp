/*
 * Connects device-server tests to fake devices through memory. Each connection is a MemoryPipe
 * shared by the device's MemoryDevice and the server's MemoryConn: Send pushes onto to_server and
 * ReadRecord pops from it, Write pushes onto to_device and Receive pops from it. One mutex and
 * condition variable guard both queues and flags. Every Factory call makes a Transport listed in
 * the shared State; Connect offers a new pipe to the newest open one, whose Accept hands it to the
 * server. Closing a transport marks every pipe it accepted as closed by the server.
 */
#include "testing/memory_transport.h"

#include <list>

#include "src/logging/log.h"
#include "src/net/udp_socket.h"

namespace zorvik::testing {

struct MemoryPipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> to_server, to_device;
  bool server_closed = false;  // the server closed the connection
  bool device_closed = false;  // the device closed its side
  // Read by the handshake: the identity it returns, or a failure when absent.
  std::optional<std::string> identity;
  bool silent = false;
  // An absolute deadline for ReadRecord; nullopt waits without limit.
  std::optional<SteadyTime> read_deadline;
};

MemoryDevice::~MemoryDevice() = default;

// Refused once either side has closed; each call queues one whole record.
bool MemoryDevice::Send(std::vector<uint8_t> record) {
  std::lock_guard lock(pipe_->mu);
  if (pipe_->server_closed || pipe_->device_closed) return false;
  pipe_->to_server.push_back(std::move(record));
  pipe_->cv.notify_all();
  return true;
}

// Records queued before the server closed are still handed out; nullopt only once the queue is
// empty. Closing the device side does not wake this wait.
std::optional<std::vector<uint8_t>> MemoryDevice::Receive(Duration limit) {
  std::unique_lock lock(pipe_->mu);
  pipe_->cv.wait_for(lock, limit, [&] { return !pipe_->to_device.empty() || pipe_->server_closed; });
  if (pipe_->to_device.empty()) return std::nullopt;
  auto out = std::move(pipe_->to_device.front());
  pipe_->to_device.pop_front();
  return out;
}

void MemoryDevice::Close() {
  std::lock_guard lock(pipe_->mu);
  pipe_->device_closed = true;
  pipe_->cv.notify_all();
}

bool MemoryDevice::WaitClosedByServer(Duration limit) {
  std::unique_lock lock(pipe_->mu);
  return pipe_->cv.wait_for(lock, limit, [&] { return pipe_->server_closed; });
}

namespace {

class MemoryConn final : public server::IncomingConn {
 public:
  explicit MemoryConn(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}

  Result<std::string> Handshake(Duration limit) override {
    auto r = Run(limit);
    if (!r) log::Debug("DTLS handshake failed", {{"transport", "dtls"}, {"error", r.error()}});
    return r;
  }

  // A server close wins over queued records; an empty queue after the device closed reads as end
  // of stream. A record longer than buf is cut to buf.size() and the rest is lost: 10 bytes into
  // an 8-byte buffer returns 8.
  Result<size_t> ReadRecord(std::span<uint8_t> buf) override {
    std::unique_lock lock(pipe_->mu);
    auto ready = [&] { return !pipe_->to_server.empty() || pipe_->server_closed || pipe_->device_closed; };
    if (pipe_->read_deadline) {
      // wait_until gives false only if, at the deadline, nothing is queued and neither side has
      // closed.
      if (!pipe_->cv.wait_until(lock, *pipe_->read_deadline, ready)) return Fail(kTimeout);
    } else {
      pipe_->cv.wait(lock, ready);
    }
    if (pipe_->server_closed) return Fail(kClosed);
    if (pipe_->to_server.empty()) return Fail(kEof);
    auto rec = std::move(pipe_->to_server.front());
    pipe_->to_server.pop_front();
    size_t n = std::min(rec.size(), buf.size());
    std::copy_n(rec.begin(), n, buf.begin());
    return n;
  }

  Status SetReadDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lock(pipe_->mu);
    pipe_->read_deadline = deadline;
    return {};
  }

  // Only a server-side close refuses; after the device closed, records still queue up.
  protocol::WriteResult Write(std::span<const uint8_t> message) override {
    std::lock_guard lock(pipe_->mu);
    if (pipe_->server_closed) return {0, Error(kClosed)};
    pipe_->to_device.emplace_back(message.begin(), message.end());
    pipe_->cv.notify_all();
    return {message.size(), std::nullopt};
  }

  void Close() override {
    std::lock_guard lock(pipe_->mu);
    pipe_->server_closed = true;
    pipe_->cv.notify_all();
  }

 private:
  Result<std::string> Run(Duration limit) {
    std::unique_lock lock(pipe_->mu);
    // A silent device waits out the whole limit, or until the server closes, and times out either
    // way.
    if (pipe_->silent) {
      pipe_->cv.wait_for(lock, limit, [&] { return pipe_->server_closed; });
      return Fail(Error(kTimeout, "handshake timeout"));
    }
    if (!pipe_->identity) return Fail("handshake failed");
    return *pipe_->identity;
  }

  std::shared_ptr<MemoryPipe> pipe_;
};

}  // namespace

struct MemoryNetwork::State {
  std::mutex mu;
  std::optional<Error> fail_next;
  std::list<Transport*> open;
};

class MemoryNetwork::Transport final : public server::DeviceTransport {
 public:
  Transport(std::shared_ptr<State> state, std::shared_ptr<net::UdpSocket> socket)
      : state_(std::move(state)), socket_(std::move(socket)) {}
  ~Transport() override { Close(); }

  Result<std::unique_ptr<server::IncomingConn>> Accept() override {
    std::unique_lock lock(mu_);
    // Blocks until a device is offered or the transport closes; close wins even with pipes
    // pending.
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return Fail(kClosed);
    auto pipe = std::move(pending_.front());
    pending_.pop_front();
    // Kept so Close can end this connection too.
    accepted_.push_back(pipe);
    return std::make_unique<MemoryConn>(std::move(pipe));
  }

  // One period loop that stands in for the demultiplexer's reader: it lives until Close.
  std::vector<std::function<void()>> Loops() override {
    return {[this] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
    }};
  }

  // Closing the socket ends every connection that came through it.
  void Close() override {
    std::vector<std::shared_ptr<MemoryPipe>> pipes;
    {
      std::lock_guard lock(mu_);
      // A second call returns at once, so an explicit Close followed by the destructor's does
      // nothing more.
      if (closed_) return;
      closed_ = true;
      (void)socket_->Close();
      socket_.reset();
      pipes.swap(accepted_);
    }
    // Pipes are marked after mu_ is released, so this thread never holds the transport's lock and
    // a pipe's lock together.
    for (auto& pipe : pipes) {
      std::lock_guard lock(pipe->mu);
      pipe->server_closed = true;
      pipe->cv.notify_all();
    }
    cv_.notify_all();
    std::lock_guard lock(state_->mu);
    state_->open.remove(this);
  }

  void Offer(std::shared_ptr<MemoryPipe> pipe) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(pipe));
    cv_.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::shared_ptr<net::UdpSocket> socket_;
  std::deque<std::shared_ptr<MemoryPipe>> pending_;
  std::vector<std::shared_ptr<MemoryPipe>> accepted_;
};

MemoryNetwork::MemoryNetwork() : state_(std::make_shared<State>()) {}
MemoryNetwork::~MemoryNetwork() = default;

server::TransportFactory MemoryNetwork::Factory() {
  return [state = state_](server::TransportSetup setup) -> Result<std::unique_ptr<server::DeviceTransport>> {
    std::lock_guard lock(state->mu);
    // The stored error fails exactly one call and is then cleared.
    if (state->fail_next) {
      Error err = *state->fail_next;
      state->fail_next.reset();
      return Fail(err);
    }
    auto t = std::make_unique<Transport>(state, std::move(setup.socket));
    state->open.push_back(t.get());
    return std::unique_ptr<server::DeviceTransport>(std::move(t));
  };
}

std::shared_ptr<MemoryDevice> MemoryNetwork::Connect(std::optional<std::string> identity, bool silent) {
  auto pipe = std::make_shared<MemoryPipe>();
  pipe->identity = std::move(identity);
  pipe->silent = silent;
  std::lock_guard lock(state_->mu);
  // Only the most recently opened transport gets the pipe; with none open it reaches no server,
  // and the device's records just queue.
  if (!state_->open.empty()) state_->open.back()->Offer(pipe);
  return std::make_shared<MemoryDevice>(pipe);
}

void MemoryNetwork::FailNextTransport(Error err) {
  std::lock_guard lock(state_->mu);
  state_->fail_next = std::move(err);
}

// Counts transports created and not yet closed.
int MemoryNetwork::OpenTransports() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->open.size());
}

}  // namespace zorvik::testing
