#include "src/net/packet_adapter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/logging/log.h"
#include "src/net/deadline.h"

namespace zorvik::net {
namespace {

constexpr size_t kLargestDatagram = 65536;

}  // namespace

namespace internal {

struct AcceptResult {
  std::shared_ptr<PeerConn> conn;
};

struct AdapterCore {
  AdapterCore(std::shared_ptr<PacketConn> s, int max_pending, int max_per_prefix)
      : src(std::move(s)),
        pending_limit(max_pending > 0 ? max_pending : kMaxPendingHandshakes),
        per_prefix_limit(max_per_prefix > 0 ? max_per_prefix : std::max(1, pending_limit / 4)) {}

  const std::shared_ptr<PacketConn> src;
  const int pending_limit;
  const int per_prefix_limit;
  BoundedQueue<AcceptResult> accept_ch{kAcceptQueueSize};

  mutable Mutex mu;
  std::map<std::string, std::shared_ptr<PeerConn>> conns ZORVIK_GUARDED_BY(mu);  // by "ip:port"
  bool closed ZORVIK_GUARDED_BY(mu) = false;
  std::list<PeerConn*> pending ZORVIK_GUARDED_BY(mu);  // oldest first
  std::map<std::string, int> pending_by_prefix ZORVIK_GUARDED_BY(mu);
  // Set by ShareSocket: peers may take own sockets.
  std::shared_ptr<UdpSocket> shared ZORVIK_GUARDED_BY(mu);
  PacketRoute route ZORVIK_GUARDED_BY(mu);

  // The peer leaves the pending list and its prefix count.
  void ReleaseLocked(PeerConn& peer) ZORVIK_REQUIRES(mu) {
    if (!peer.pending_elem_) return;
    pending.erase(*peer.pending_elem_);
    peer.pending_elem_.reset();
    auto it = pending_by_prefix.find(peer.prefix_);
    if (it != pending_by_prefix.end()) {
      if (it->second <= 1) {
        pending_by_prefix.erase(it);
      } else {
        --it->second;
      }
    }
  }

  void Release(PeerConn& peer) {
    MutexLock lock(mu);
    ReleaseLocked(peer);
  }

  // Removes the peer from conns if the table still maps its address to it.
  void RemoveLocked(const PeerConn& peer) ZORVIK_REQUIRES(mu) {
    auto it = conns.find(peer.raddr_.String());
    if (it != conns.end() && it->second.get() == &peer) conns.erase(it);
  }

  // Picks and unlinks the peer a newcomer of `prefix` displaces, if any.
  std::shared_ptr<PeerConn> MakeRoomLocked(const std::string& prefix) ZORVIK_REQUIRES(mu) {
    PeerConn* victim = nullptr;
    auto count = pending_by_prefix.find(prefix);
    if (count != pending_by_prefix.end() && count->second >= per_prefix_limit) {
      for (PeerConn* p : pending) {
        if (p->prefix_ == prefix) {
          victim = p;
          break;
        }
      }
    } else if (static_cast<int>(pending.size()) >= pending_limit) {
      victim = pending.front();
    }
    if (victim == nullptr) return nullptr;
    std::shared_ptr<PeerConn> held;
    auto it = conns.find(victim->raddr_.String());
    if (it != conns.end() && it->second.get() == victim) {
      held = it->second;
      conns.erase(it);
    }
    ReleaseLocked(*victim);
    return held;
  }

  void ReadLoop(const std::shared_ptr<AdapterCore>& self);
};

void AdapterCore::ReadLoop(const std::shared_ptr<AdapterCore>& self) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto got = src->ReadFrom(buf);
    if (!got) break;
    if (got->n == 0) continue;
    const std::span<const uint8_t> datagram(buf.data(), got->n);
    const UdpAddr& from = got->addr;
    const std::string key = from.String();

    MutexLock lock(mu);
    if (closed) break;
    if (auto it = conns.find(key); it != conns.end()) {
      auto peer = it->second;
      lock.Unlock();
      peer->Deliver(datagram, from);
      continue;
    }
    if (datagram[0] != kDtlsHandshakeRecord) continue;  // only a handshake opens a peer

    const std::string prefix = SourcePrefix(from);
    std::shared_ptr<PeerConn> evicted = MakeRoomLocked(prefix);
    auto peer = std::make_shared<PeerConn>(self, from, got->local, prefix);
    // The datagram that opened the peer goes into its queue before any other thread can reach the
    // peer: the demultiplexer's route may hand it the device's next datagram as soon as it is in
    // the table, and an accepted peer may take a socket of its own at once; neither may overtake
    // this one. (The peer is still this thread's alone, so taking its lock here orders nothing.)
    peer->Deliver(datagram, from);
    conns[key] = peer;
    pending.push_back(peer.get());
    peer->pending_elem_ = std::prev(pending.end());
    ++pending_by_prefix[prefix];
    lock.Unlock();

    if (evicted) {
      log::Debug("mux: pending handshake evicted under pressure", {{"evicted", evicted->raddr_.String()},
                                                                   {"admitted", key},
                                                                   {"limit", pending_limit},
                                                                   {"per_prefix_limit", per_prefix_limit}});
      evicted->CloseImpl(false);
    }
    if (!accept_ch.TryPush(AcceptResult{peer})) peer->Close();
  }
  accept_ch.Close();
}

}  // namespace internal

std::string SourcePrefix(const UdpAddr& addr) {
  if (!addr.ip.Valid()) return addr.String();
  if (addr.ip.Is4()) {
    auto b = addr.ip.Bytes();
    return IpAddr::V4({b[0], b[1], b[2], 0}).String() + "/24";
  }
  std::array<uint8_t, 16> b = addr.ip.As16();
  std::fill(b.begin() + 8, b.end(), 0);
  return IpAddr::V6(b).String() + "/64";
}

std::unique_ptr<PacketListenerAdapter> PacketListenerAdapter::Create(std::shared_ptr<PacketConn> src,
                                                                     int max_pending, int max_per_prefix) {
  std::unique_ptr<PacketListenerAdapter> a(new PacketListenerAdapter());
  a->core_ = std::make_shared<internal::AdapterCore>(std::move(src), max_pending, max_per_prefix);
  a->reader_ = std::jthread([core = a->core_] { core->ReadLoop(core); });
  return a;
}

PacketListenerAdapter::~PacketListenerAdapter() {
  Close();
  // The reader ends at its next datagram or when src closes; nobody else reads the DTLS lane
  // once its adapter is gone, so close it to end the reader now.
  core_->src->Close();
  if (reader_.joinable()) reader_.join();
}

Result<std::shared_ptr<PeerConn>> PacketListenerAdapter::Accept(std::stop_token st) {
  auto r = core_->accept_ch.Pop(st);
  if (!r) {
    if (r.error().Is(kCanceled)) return Fail(r.error());
    return Fail(ClosedConnError("accept"));
  }
  return std::move(r->conn);
}

Status PacketListenerAdapter::Close() {
  std::vector<std::shared_ptr<PeerConn>> peers;
  {
    MutexLock lock(core_->mu);
    core_->closed = true;
    for (auto& [key, peer] : core_->conns) peers.push_back(std::move(peer));
    core_->conns.clear();
  }
  for (auto& peer : peers) peer->CloseImpl(false);
  // Accept ends now rather than at the reader's next datagram. Peers nobody accepted are let go:
  // each holds the adapter's state, which would otherwise keep them (and the port's socket) alive.
  core_->accept_ch.Close();
  while (auto left = core_->accept_ch.Pop()) left->conn->CloseImpl(false);
  return {};
}

UdpAddr PacketListenerAdapter::Addr() const { return core_->src->LocalAddr(); }

void PacketListenerAdapter::HandshakeDone(const UdpAddr& addr) {
  std::shared_ptr<PeerConn> peer;
  {
    MutexLock lock(core_->mu);
    auto it = core_->conns.find(addr.String());
    if (it != core_->conns.end()) peer = it->second;
  }
  if (peer) core_->Release(*peer);
}

PacketTaker PacketListenerAdapter::PeerRoute() const {
  return [core = core_](std::span<const uint8_t> datagram, const UdpAddr& from) {
    std::shared_ptr<PeerConn> peer;
    {
      MutexLock lock(core->mu);
      auto it = core->conns.find(from.String());
      if (it == core->conns.end()) return false;
      peer = it->second;
    }
    peer->Deliver(datagram, from);
    return true;
  };
}

void PacketListenerAdapter::ShareSocket(std::shared_ptr<UdpSocket> socket, PacketRoute route) {
  MutexLock lock(core_->mu);
  core_->shared = std::move(socket);
  core_->route = std::move(route);
}

size_t PacketListenerAdapter::Pending() const {
  MutexLock lock(core_->mu);
  return core_->pending.size();
}

size_t PacketListenerAdapter::PendingUnder(const std::string& prefix) const {
  MutexLock lock(core_->mu);
  auto it = core_->pending_by_prefix.find(prefix);
  return it == core_->pending_by_prefix.end() ? 0 : static_cast<size_t>(it->second);
}

size_t PacketListenerAdapter::Peers() const {
  MutexLock lock(core_->mu);
  return core_->conns.size();
}

PeerConn::PeerConn(std::shared_ptr<internal::AdapterCore> core, UdpAddr raddr, IpAddr local,
                   std::string prefix)
    : core_(std::move(core)), raddr_(raddr), local_(local), prefix_(std::move(prefix)) {}

PeerConn::~PeerConn() = default;

void PeerConn::WakeLocked() {
  cv_.notify_all();
  if (polling_) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_.Get(), &one, sizeof one);
  }
}

void PeerConn::Deliver(std::span<const uint8_t> data, const UdpAddr& from) {
  MutexLock lock(mu_);
  if (closed_) return;
  if (ch_.size() >= kPeerQueueSize) {
    lock.Unlock();
    log::Debug("peer conn buffer full, dropping packet", {{"addr", raddr_.String()}});
    return;
  }
  ch_.push_back(Packet{std::vector<uint8_t>(data.begin(), data.end()), from, local_});
  if (own_) {
    WakeLocked();
  } else {
    cv_.notify_one();
  }
}

Status PeerConn::TakeOwnSocket() {
  std::shared_ptr<UdpSocket> shared;
  {
    MutexLock lock(core_->mu);
    shared = core_->shared;
  }
  if (!shared) return Fail("peer socket: the port is not shared");
  ZORVIK_TRY_ASSIGN(auto own, shared->OpenPeerSocket(raddr_, local_));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    const int err = errno;
    own->Release();
    return FailErrno(err, "peer socket: eventfd");
  }
  MutexLock lock(mu_);
  if (closed_ || own_) {
    own->Release();
    return closed_ ? Fail(ClosedConnError("read")) : Status{};
  }
  own_ = std::move(own);
  wake_fd_ = std::move(wake);
  stash_.resize(kLargestDatagram);
  cv_.notify_all();  // a reader waiting on the queue alone moves over to the socket
  return {};
}

Result<ReadFromResult> PeerConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    std::optional<SteadyTime> deadline;
    uint64_t changes = 0;
    {
      MutexLock lock(mu_);
      if (closed_) return Fail(ClosedConnError("read"));
      deadline = deadline_;
      changes = deadline_changes_;
    }
    if (auto n = TryRead(buf)) return ReadFromResult{*n, raddr_, local_};
    ZORVIK_TRY(WaitReadable(deadline, changes));
  }
}

std::optional<size_t> PeerConn::TryRead(std::span<uint8_t> buf) {
  std::shared_ptr<UdpSocket> own;
  {
    MutexLock lock(mu_);
    if (closed_) return std::nullopt;
    if (!ch_.empty()) {
      Packet p = std::move(ch_.front());
      ch_.pop_front();
      const size_t n = std::min(buf.size(), p.data.size());
      std::copy_n(p.data.begin(), n, buf.begin());
      return n;
    }
    own = own_;
  }
  if (!own) return std::nullopt;
  for (;;) {
    Result<size_t> n = 0;
    if (stash_len_) {
      n = std::min(buf.size(), *stash_len_);
      std::copy_n(stash_.begin(), *n, buf.begin());
      stash_len_.reset();
    } else {
      n = own->TryRecv(buf);
    }
    if (!n) return std::nullopt;
    if (const uint32_t dropped = own->Dropped(); dropped != own_dropped_) {
      own_dropped_ = dropped;
      log::Debug("peer conn buffer full, dropping packet", {{"addr", raddr_.String()}});
    }
    if (*n == 0) continue;
    const uint8_t first = buf[0];
    if (first >= kDtlsFirstRecord && first <= kDtlsLastRecord) return *n;
    // The same address speaking another protocol of the port (a new key exchange).
    PacketRoute route;
    {
      MutexLock lock(core_->mu);
      route = core_->route;
    }
    if (route) route(buf.first(*n), raddr_, local_);
  }
}

uint64_t PeerConn::DeadlineChanges() const {
  MutexLock lock(mu_);
  return deadline_changes_;
}

Status PeerConn::WaitReadable(std::optional<SteadyTime> deadline, std::optional<uint64_t> since) {
  MutexLock lock(mu_);
  const uint64_t changes = since.value_or(deadline_changes_);
  if (own_) return WaitOwnSocket(deadline, changes);
  auto ready = [&]() ZORVIK_REQUIRES(mu_) {
    return closed_ || !ch_.empty() || deadline_changes_ != changes || own_ != nullptr;
  };
  if (deadline) {
    lock.WaitUntil(cv_, *deadline, ready);
  } else {
    lock.Wait(cv_, ready);
  }
  if (closed_) return Fail(ClosedConnError("read"));
  if (ch_.empty() && deadline_changes_ == changes && !own_) return Fail(ReadTimeoutError());
  return {};
}

Status PeerConn::WaitOwnSocket(std::optional<SteadyTime> deadline, uint64_t changes) {
  const std::shared_ptr<UdpSocket> own = own_;
  const int wake = wake_fd_.Get();
  const int64_t deadline_ns = internal::DeadlineNs(deadline);
  for (;;) {
    if (closed_) return Fail(ClosedConnError("read"));
    if (!ch_.empty() || deadline_changes_ != changes || stash_len_) return {};
    const std::optional<int> timeout_ms = internal::PollTimeoutMs(deadline_ns);
    if (!timeout_ms) return Fail(ReadTimeoutError());
    if (established_ && !recv_failed_) {
      Duration limit = kOwnSocketWaitSlice;
      if (deadline) limit = std::min<Duration>(limit, *deadline - std::chrono::steady_clock::now());
      mu_.Unlock();  // the caller's lock is taken again below, before it returns
      auto n = own->Recv(stash_, limit);
      mu_.Lock();
      if (n) {
        stash_len_ = *n;
        return {};
      }
      if (!n.error().Is(kTimeout) && !closed_) {
        // Not seen in practice; polling from here on keeps the reader from spinning on it.
        log::Debug("peer socket: waiting receive failed, polling instead", {{"addr", raddr_.String()}, {"error", n.error()}});
        recv_failed_ = true;
      }
      continue;
    }
    polling_ = true;  // from here on a change of state is signalled on the eventfd as well
    mu_.Unlock();     // the caller's lock is taken again below, before it returns
    std::array<pollfd, 2> fds{{{own->fd(), POLLIN, 0}, {wake, POLLIN, 0}}};
    const int r = ::poll(fds.data(), fds.size(), *timeout_ms);
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
    }
    mu_.Lock();
    polling_ = false;
    if (r > 0 && fds[0].revents != 0 && !closed_) return {};
  }
}

Result<size_t> PeerConn::WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) {
  return core_->src->ReplyTo(data, addr, local_);
}

Result<size_t> PeerConn::TryWriteTo(std::span<const uint8_t> data, const UdpAddr& addr) {
  if (Closed()) return Fail(ClosedConnError("write"));
  return core_->src->TryReplyTo(data, addr, local_);
}

Status PeerConn::WaitWritable(std::optional<SteadyTime> deadline) {
  // The shared socket's wait does not see this peer's close, so it waits in short slices.
  constexpr Duration kSlice = std::chrono::milliseconds(20);
  for (;;) {
    if (Closed()) return Fail(ClosedConnError("write"));
    const SteadyTime slice = std::chrono::steady_clock::now() + kSlice;
    const bool last = deadline && *deadline <= slice;
    auto r = core_->src->WaitWritable(last ? *deadline : slice);
    if (r || !r.error().Is(kTimeout) || last) return r;
  }
}

void PeerConn::CloseImpl(bool remove) {
  close_once_.Do([&] {
    {
      MutexLock lock(core_->mu);
      core_->ReleaseLocked(*this);
      if (remove) core_->RemoveLocked(*this);
    }
    std::shared_ptr<UdpSocket> own;
    {
      MutexLock lock(mu_);
      closed_ = true;
      ch_.clear();
      own = own_;
      WakeLocked();
    }
    // The address's datagrams reach the shared socket again, where a new handshake starts a
    // new peer.
    if (own) own->Release();
  });
}

Status PeerConn::Close() {
  CloseImpl(true);
  return {};
}

void PeerConn::HandshakeDone() {
  core_->Release(*this);
  MutexLock lock(mu_);
  established_ = true;
}

UdpAddr PeerConn::LocalAddr() const { return core_->src->LocalAddr(); }

Status PeerConn::SetReadDeadline(std::optional<SteadyTime> deadline) {
  MutexLock lock(mu_);
  deadline_ = deadline;
  ++deadline_changes_;
  WakeLocked();
  return {};
}

bool PeerConn::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

}  // namespace zorvik::net
