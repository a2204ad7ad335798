/*
 * Implements the lanes and the socket reader declared in mux.h. Run reads each datagram into one
 * reused buffer, and Dispatch hands it to Route, which picks a lane by its first byte. Deliver
 * copies the datagram into that lane's priority or standard queue under the lane's mutex and wakes
 * one reader. ReadFrom waits on the same condition variable and serves the priority queue first.
 * Writes skip the lanes entirely and go straight to the shared socket.
 */
#include "src/net/mux.h"

#include <algorithm>
#include <vector>

#include "src/logging/log.h"

namespace zorvik::net {
namespace {

void Route(VirtualConn& kex, VirtualConn& dtls, std::span<const uint8_t> datagram, const UdpAddr& from,
           const IpAddr& local) {
  // An empty datagram has no first byte to classify; it is dropped without a log line.
  if (datagram.empty()) return;
  const uint8_t first = datagram[0];
  if (first == kKexMagic) {
    kex.Deliver(datagram, from, local);
  } else if (first >= kDtlsFirstRecord && first <= kDtlsLastRecord) {
    dtls.Deliver(datagram, from, local);
  } else {
    log::Debug("mux: dropping unknown packet", {{"first_byte", first}, {"from", from.String()}});
  }
}

// Copies at most buf.size() bytes, and n reports only what was copied. A 100-byte datagram read
// into 16 bytes returns n = 16, and the other 84 bytes are lost.
ReadFromResult CopyOut(const Packet& p, std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), p.data.size());
  std::copy_n(p.data.begin(), n, buf.begin());
  return ReadFromResult{n, p.addr, p.local};
}

}  // namespace

Result<ReadFromResult> VirtualConn::ReadFrom(std::span<uint8_t> buf) {
  MutexLock lock(mu_);
  // The deadline is read once, before waiting. A SetReadDeadline during the wait neither wakes
  // this reader nor moves its end.
  const std::optional<SteadyTime> deadline = deadline_;
  auto ready = [&]() ZORVIK_REQUIRES(mu_) { return closed_ || !hi_.empty() || !ch_.empty(); };
  // When something is already queued no wait happens, so a datagram is returned even with the
  // deadline in the past.
  if (!ready()) {
    if (deadline) {
      lock.WaitUntil(cv_, *deadline, ready);
    } else {
      lock.Wait(cv_, ready);
    }
  }
  if (!hi_.empty()) {
    Packet p = std::move(hi_.front());
    hi_.pop_front();
    // The packet was moved out of the queue, so the copy runs without the lock.
    lock.Unlock();
    return CopyOut(p, buf);
  }
  // Standard datagrams still queued at the close are not handed out.
  if (closed_) return Fail(ClosedConnError("read"));
  if (!ch_.empty()) {
    Packet p = std::move(ch_.front());
    ch_.pop_front();
    lock.Unlock();
    return CopyOut(p, buf);
  }
  // Reached only when a wait with a deadline ended with both queues empty and the lane still open.
  return Fail(ReadTimeoutError());
}

Result<size_t> VirtualConn::WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) {
  return real_->WriteTo(data, addr);
}

Result<size_t> VirtualConn::TryWriteTo(std::span<const uint8_t> data, const UdpAddr& addr) {
  return real_->TryWriteTo(data, addr);
}

Result<size_t> VirtualConn::ReplyTo(std::span<const uint8_t> data, const UdpAddr& addr, const IpAddr& local) {
  return real_->ReplyTo(data, addr, local);
}

Result<size_t> VirtualConn::TryReplyTo(std::span<const uint8_t> data, const UdpAddr& addr,
                                       const IpAddr& local) {
  return real_->TryReplyTo(data, addr, local);
}

Status VirtualConn::WaitWritable(std::optional<SteadyTime> deadline) { return real_->WaitWritable(deadline); }

// The priority queue is left intact for readers to drain. notify_all wakes every blocked reader,
// and each then sees closed_.
Status VirtualConn::Close() {
  MutexLock lock(mu_);
  if (!closed_) {
    closed_ = true;
    ch_.clear();  // never handed out; free them now
    cv_.notify_all();
  }
  return {};
}

Status VirtualConn::SetReadDeadline(std::optional<SteadyTime> deadline) {
  MutexLock lock(mu_);
  deadline_ = deadline;
  return {};
}

void VirtualConn::Deliver(std::span<const uint8_t> datagram, const UdpAddr& from, const IpAddr& local) {
  MutexLock lock(mu_);
  if (closed_) return;
  // The classifier runs on the socket reader's thread with mu_ held. A lane without a classifier
  // files everything in the standard queue.
  const bool priority = priority_ && priority_(datagram, from);
  auto& queue = priority ? hi_ : ch_;
  const size_t cap = priority ? kLanePriorityQueueSize : kLaneQueueSize;
  if (queue.size() >= cap) {
    // The lock is released before logging, so readers are not held up by the log call.
    lock.Unlock();
    log::Debug("mux: virtual conn buffer full, dropping packet",
               {{"lane", priority ? "priority" : "standard"}});
    return;
  }
  queue.push_back(Packet{std::vector<uint8_t>(datagram.begin(), datagram.end()), from, local});
  // One new datagram can satisfy only one reader, so a single wake is enough.
  cv_.notify_one();
}

size_t VirtualConn::Queued() const {
  MutexLock lock(mu_);
  return ch_.size();
}

size_t VirtualConn::QueuedPriority() const {
  MutexLock lock(mu_);
  return hi_.size();
}

MuxListener::MuxListener(std::shared_ptr<PacketConn> socket, PacketClassifier kex_priority)
    : socket_(std::move(socket)),
      kex_(std::make_shared<VirtualConn>(socket_, std::move(kex_priority))),
      dtls_(std::make_shared<VirtualConn>(socket_)) {}

void MuxListener::Run() {
  // A single buffer is reused for every read. Deliver copies what it keeps, so the next read may
  // overwrite it.
  std::vector<uint8_t> buf(kMuxReadBufferSize);
  for (;;) {
    auto got = socket_->ReadFrom(buf);
    // Any read error ends the loop, including the one a closed socket returns.
    if (!got) return;
    if (got->n == 0) continue;
    Dispatch(std::span<const uint8_t>(buf.data(), got->n), got->addr, got->local);
  }
}

void MuxListener::Dispatch(std::span<const uint8_t> datagram, const UdpAddr& from, const IpAddr& local) {
  // A DTLS record the peer route takes never reaches the DTLS lane. Records it refuses, and every
  // other datagram, go on to Route.
  if (dtls_peers_ && !datagram.empty() && datagram[0] >= kDtlsFirstRecord && datagram[0] <= kDtlsLastRecord &&
      dtls_peers_(datagram, from))
    return;
  Route(*kex_, *dtls_, datagram, from, local);
}

PacketRoute MuxListener::Router() const {
  // The lane pointers are captured by value, so the route keeps both lanes alive even after the
  // MuxListener is destroyed.
  return [kex = kex_, dtls = dtls_](std::span<const uint8_t> datagram, const UdpAddr& from,
                                    const IpAddr& local) { Route(*kex, *dtls, datagram, from, local); };
}

void MuxListener::Close() {
  // The socket closes first, so Run's pending read fails and its loop ends; then each lane wakes
  // its readers. Later calls, including the destructor's, do nothing.
  close_once_.Do([&] {
    socket_->Close();
    kex_->Close();
    dtls_->Close();
  });
}

}  // namespace zorvik::net
