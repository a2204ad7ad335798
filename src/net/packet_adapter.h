// The DTLS lane as one packet connection per remote address.
//
// PacketListenerAdapter reads the DTLS lane on a thread of its own and gives every remote address
// its own PeerConn. A new address is admitted only by a handshake record (first byte 22); other
// datagrams from unknown addresses are dropped. Until the DTLS code reports HandshakeDone, a peer
// counts as a pending handshake; at most 32 may be pending in all and 8 per source network (an
// IPv4 /24 or an IPv6 /64), and a newcomer past either limit evicts the oldest pending peer of its
// network, else the oldest of all. New peers wait in an accept queue of 128.
//
// The lane needs to carry only what may open a new peer: PeerRoute, given to the demultiplexer
// (MuxListener::SetDtlsPeerRoute), hands the datagrams of every peer the adapter knows straight
// to that peer from the demultiplexer's reader, one hand-off short of the lane and this reader.
//
// Once accepted, a peer can take a socket of its own (TakeOwnSocket), connected to
// its address on the shared port: the kernel then hands its datagrams straight to that socket and
// the peer's reader reads them without any other thread in between, while whatever was already
// on its way through the shared socket still arrives through the peer's queue. A datagram on the
// peer's own socket that is not a DTLS record (a new key exchange from the same address) goes
// back through the demultiplexer's route. A peer that writes to another of the host's addresses
// than the one the kernel's route back to it starts from keeps reading through the shared socket:
// a socket of its own would be connected from that other address and get none of its datagrams.
//
// A peer's writes leave from the host's address its first datagram came to, whichever address the
// route back to the peer would prefer (packet_conn.h).
//
// Once the peer's handshake is done, its reader waits for the next datagram inside the kernel's
// receive call on its own socket: one system call, ended directly by the datagram or by Close,
// where a poll and a second call to fetch the datagram cost a pen sample several microseconds
// more. That wait cannot also watch for the rare wake-ups from other threads (a read deadline
// changed by another thread, a late handshake datagram still coming through the shared socket),
// so it lasts at most kOwnSocketWaitSlice at a time and those are seen within that.
//
//   auto adapter = net::PacketListenerAdapter::Create(mux.DtlsLane());
//   adapter->ShareSocket(socket, mux.Router());        // optional: peers may take own sockets
//   ZORVIK_TRY_ASSIGN(auto peer, adapter->Accept());  // a shared_ptr<PeerConn>
//   peer->TakeOwnSocket();
//   ... handshake over *peer ...; adapter->HandshakeDone(peer->RemoteAddr());
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/bounded_queue.h"
#include "src/base/mutex.h"
#include "src/base/once.h"
#include "src/base/unique_fd.h"
#include "src/net/packet_conn.h"
#include "src/net/udp_socket.h"

namespace zorvik::net {

inline constexpr int kMaxPendingHandshakes = 32;
inline constexpr size_t kPeerQueueSize = 256;
inline constexpr size_t kAcceptQueueSize = 128;
inline constexpr uint8_t kDtlsHandshakeRecord = 22;
// The longest an established peer's reader waits in the kernel before it looks at its state again.
inline constexpr Duration kOwnSocketWaitSlice = std::chrono::milliseconds(250);

// The network a source belongs to for the per-prefix limit: "192.0.2.0/24", "2001:db8::/64".
// IPv4-mapped IPv6 sources count as IPv4.
std::string SourcePrefix(const UdpAddr& addr);

class PeerConn;

namespace internal {
struct AdapterCore;
}

class PacketListenerAdapter {
 public:
  // Starts the reading thread over `src`. Limits of zero or less select the defaults (32, and a
  // quarter of the pending limit but at least 1).
  static std::unique_ptr<PacketListenerAdapter> Create(std::shared_ptr<PacketConn> src, int max_pending = 0,
                                                       int max_per_prefix = 0);
  // Closes the adapter and src, then joins the reading thread.
  ~PacketListenerAdapter();
  PacketListenerAdapter(const PacketListenerAdapter&) = delete;
  PacketListenerAdapter& operator=(const PacketListenerAdapter&) = delete;

  // The next new peer; kClosed once the adapter is closed (or src ended) and no peer waits.
  Result<std::shared_ptr<PeerConn>> Accept(std::stop_token st = {});
  // Closes every peer; Accept fails from then on. Always succeeds. src stays open.
  Status Close();
  UdpAddr Addr() const;
  // The handshake with addr has ended, one way or the other: it no longer counts as pending.
  void HandshakeDone(const UdpAddr& addr);
  // Lets established peers take sockets of their own on `socket`'s port (which must be shared,
  // UdpSocket::ShareWithPeerSockets); what arrives there that is not DTLS goes to `route`.
  void ShareSocket(std::shared_ptr<UdpSocket> socket, PacketRoute route);
  // For the demultiplexer's reader: delivers a datagram from an address that has a peer to that
  // peer (true; a full peer queue drops it, as ever) and leaves any other to the lane (false).
  // Never waits for a reader. Usable for as long as its holder keeps it.
  PacketTaker PeerRoute() const;

 private:
  friend class PacketAdapterTesting;  // packet_adapter_testing.h

  // How many peers are pending in all, and under one prefix; how many there are.
  size_t Pending() const;
  size_t PendingUnder(const std::string& prefix) const;
  size_t Peers() const;

  PacketListenerAdapter() = default;
  std::shared_ptr<internal::AdapterCore> core_;
  std::jthread reader_;
};

// The packets of one remote address. Reading waits on its own queue (and on its own socket once
// it has one); writing goes straight to the shared socket.
class PeerConn final : public PacketConn {
 public:
  // `local`: the host's address the peer writes to, where known.
  PeerConn(std::shared_ptr<internal::AdapterCore> core, UdpAddr raddr, IpAddr local, std::string prefix);

  ~PeerConn() override;

  Result<ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) override;
  Result<size_t> TryWriteTo(std::span<const uint8_t> data, const UdpAddr& addr) override;
  // Waits for room in the shared socket's send buffer; kClosed once this peer is closed.
  Status WaitWritable(std::optional<SteadyTime> deadline) override;
  // Once: no longer pending, wakes readers, leaves the adapter's table (a new handshake record
  // from the same address then starts a new peer), gives up its own socket.
  Status Close() override;
  UdpAddr LocalAddr() const override;
  Status SetReadDeadline(std::optional<SteadyTime> deadline) override;

  // From now on reads this peer's datagrams from a socket of its own (see above). Fails where
  // the adapter's socket is not shared, where that socket would be connected from another address
  // than the one the peer writes to, or where the kernel refuses; the peer then goes on as before.
  Status TakeOwnSocket();

  // For a reader that waits elsewhere (the DTLS session): the next datagram without waiting,
  // copied into buf (cut to its size), and a wait until one is there (kClosed once closed,
  // kTimeout at the deadline). The wait also ends, successfully, when the read deadline is
  // changed, so its waiter can pick up the new one. One reader at a time.
  std::optional<size_t> TryRead(std::span<uint8_t> buf);
  // `since` is a DeadlineChanges() value read before the deadline was; a change after it ends the
  // wait at once.
  Status WaitReadable(std::optional<SteadyTime> deadline, std::optional<uint64_t> since = std::nullopt);
  uint64_t DeadlineChanges() const;
  // Sends one datagram to the peer's own address.
  Result<size_t> Send(std::span<const uint8_t> data) { return WriteTo(data, raddr_); }
  // The same without waiting: kWouldBlock while the send buffer is full.
  Result<size_t> TrySend(std::span<const uint8_t> data) { return TryWriteTo(data, raddr_); }
  // This peer's handshake is over (HandshakeDone of its address).
  void HandshakeDone();

  const UdpAddr& RemoteAddr() const { return raddr_; }
  const std::string& Prefix() const { return prefix_; }
  bool Closed() const;

 private:
  friend struct internal::AdapterCore;
  friend class PacketListenerAdapter;
  void Deliver(std::span<const uint8_t> data, const UdpAddr& from);
  // Closes under the shared once-guard; `remove` also takes it out of the adapter's table.
  void CloseImpl(bool remove);
  // Wakes a reader waiting in poll on the own socket.
  void WakeLocked() ZORVIK_REQUIRES(mu_);
  // Waits for the own socket with mu_ let go during the wait: in poll, beside the wake eventfd,
  // until the handshake is done; after it in the receive call itself (into stash_).
  Status WaitOwnSocket(std::optional<SteadyTime> deadline, uint64_t changes) ZORVIK_REQUIRES(mu_);

  const std::shared_ptr<internal::AdapterCore> core_;
  const UdpAddr raddr_;
  const IpAddr local_;
  const std::string prefix_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> ch_ ZORVIK_GUARDED_BY(mu_);
  bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
  std::optional<SteadyTime> deadline_ ZORVIK_GUARDED_BY(mu_);
  uint64_t deadline_changes_ ZORVIK_GUARDED_BY(mu_) = 0;
  Once close_once_;
  std::shared_ptr<UdpSocket> own_ ZORVIK_GUARDED_BY(mu_);  // its own socket, once taken
  UniqueFd wake_fd_ ZORVIK_GUARDED_BY(mu_);                // an eventfd beside own_ for the reader's poll
  bool polling_ ZORVIK_GUARDED_BY(mu_) = false;            // a reader waits in that poll
  bool established_ ZORVIK_GUARDED_BY(mu_) = false;        // HandshakeDone was called
  bool recv_failed_ ZORVIK_GUARDED_BY(mu_) = false;        // a waiting receive failed: poll instead
  uint32_t own_dropped_ = 0;  // the kernel's drop count last logged; only the reader uses it
  // The datagram the reader's wait received, until its next TryRead; only the reader uses these.
  std::vector<uint8_t> stash_;
  std::optional<size_t> stash_len_;
  // Its place in the adapter's pending list; guarded by the adapter's mutex (AdapterCore::mu,
  // a type this header does not see, so the analysis cannot check it here).
  std::optional<std::list<PeerConn*>::iterator> pending_elem_;
};

}  // namespace zorvik::net
