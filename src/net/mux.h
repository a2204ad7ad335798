// The demultiplexer of the shared UDP port.
//
// Two protocols share the port: the key exchange, whose datagrams start with 0xFE, and DTLS 1.2,
// whose records start with a content type in 20..25. MuxListener reads every datagram from the
// socket (Run, on a thread of its own) and files it into one of two lanes, each a PacketConn that
// reads like a socket of its own. A lane has a standard queue (256) and a priority queue (64)
// under one mutex and condition variable; a reader takes priority datagrams first. The
// key-exchange lane's classifier decides which datagrams are priority; it runs on the socket
// reader with the lane's mutex held, so it must be quick and must not call back into the lane.
// Nothing the socket reader does ever waits for a consumer: a full queue drops the datagram.
//
// A DTLS record from a peer the DTLS side already knows need not take the DTLS lane and the
// adapter's thread behind it: SetDtlsPeerRoute gives the reader a route that hands such records
// straight to their peer, so the peer's own reader is the only thread they wake. The lane then
// carries only what may open a new peer.
//
//   net::MuxListener mux(socket, handler.Priority());
//   std::jthread reader([&] { mux.Run(); });
//   ... mux.KexConn().ReadFrom(buf) ... / adapter over mux.DtlsConn() ...
//   mux.Close();  // Run returns; lanes give back queued priority datagrams, then kClosed
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/base/mutex.h"
#include "src/base/once.h"
#include "src/net/packet_conn.h"
#include "src/net/udp_socket.h"

namespace zorvik::net {

inline constexpr size_t kLaneQueueSize = 256;
inline constexpr size_t kLanePriorityQueueSize = 64;
inline constexpr size_t kMuxReadBufferSize = 65536;

// Says whether a datagram goes to a lane's priority queue.
using PacketClassifier = std::function<bool(std::span<const uint8_t> datagram, const UdpAddr& from)>;

// One lane: reads what the demultiplexer delivered, writes straight to the shared socket.
class VirtualConn final : public PacketConn {
 public:
  VirtualConn(std::shared_ptr<PacketConn> real, PacketClassifier priority = nullptr)
      : real_(std::move(real)), priority_(std::move(priority)) {}

  // Priority datagrams first. Once closed: the priority datagrams still queued, then kClosed.
  Result<ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) override;
  Result<size_t> TryWriteTo(std::span<const uint8_t> data, const UdpAddr& addr) override;
  Result<size_t> ReplyTo(std::span<const uint8_t> data, const UdpAddr& addr, const IpAddr& local) override;
  Result<size_t> TryReplyTo(std::span<const uint8_t> data, const UdpAddr& addr, const IpAddr& local) override;
  Status WaitWritable(std::optional<SteadyTime> deadline) override;
  // Always succeeds; later deliveries are dropped silently.
  Status Close() override;
  UdpAddr LocalAddr() const override { return real_->LocalAddr(); }
  Status SetReadDeadline(std::optional<SteadyTime> deadline) override;

  // Files one datagram (copied once into an exact-size buffer) without waiting; `local` is the
  // host's address it was sent to, where known.
  void Deliver(std::span<const uint8_t> datagram, const UdpAddr& from, const IpAddr& local = {});

  size_t Queued() const;          // standard queue
  size_t QueuedPriority() const;  // priority queue

 private:
  const std::shared_ptr<PacketConn> real_;
  const PacketClassifier priority_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> ch_ ZORVIK_GUARDED_BY(mu_);
  std::deque<Packet> hi_ ZORVIK_GUARDED_BY(mu_);
  bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
  std::optional<SteadyTime> deadline_ ZORVIK_GUARDED_BY(mu_);
};

class MuxListener {
 public:
  // The key-exchange lane gets `kex_priority` as its classifier; the DTLS lane has none.
  MuxListener(std::shared_ptr<PacketConn> socket, PacketClassifier kex_priority);
  ~MuxListener() { Close(); }
  MuxListener(const MuxListener&) = delete;
  MuxListener& operator=(const MuxListener&) = delete;

  // The reading task's body: returns, without logging, when a socket read fails (as it does
  // once the socket is closed).
  void Run();
  // Once: closes the socket, then the key-exchange lane, then the DTLS lane.
  void Close();

  VirtualConn& KexConn() { return *kex_; }
  VirtualConn& DtlsConn() { return *dtls_; }
  std::shared_ptr<VirtualConn> KexLane() { return kex_; }
  std::shared_ptr<VirtualConn> DtlsLane() { return dtls_; }

  // Files datagrams read elsewhere (a peer's own socket); usable from any thread, and for
  // as long as its holder keeps it (it holds the lanes).
  PacketRoute Router() const;
  // Before Run starts: the reader offers every DTLS record to `take` first (see above).
  void SetDtlsPeerRoute(PacketTaker take) { dtls_peers_ = std::move(take); }

 private:
  friend class MuxTesting;  // mux_testing.h

  // Files one datagram in its lane.
  void Dispatch(std::span<const uint8_t> datagram, const UdpAddr& from, const IpAddr& local);

  const std::shared_ptr<PacketConn> socket_;
  const std::shared_ptr<VirtualConn> kex_;
  const std::shared_ptr<VirtualConn> dtls_;
  PacketTaker dtls_peers_;  // set before Run, read only by it
  Once close_once_;
};

}  // namespace zorvik::net
