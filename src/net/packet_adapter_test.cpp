#include "src/net/packet_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "src/net/mux.h"
#include "src/net/null_socket_testing.h"
#include "src/net/packet_adapter_testing.h"
#include "src/net/udp_socket.h"
#include "testing/log_capture.h"

namespace zorvik::net {
namespace {

using namespace std::chrono_literals;

UdpAddr AddrOf(const std::string& text) { return *UdpAddr::Parse(text); }

// Waits (briefly, in real time) for the adapter's reader to catch up.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The DTLS lane fed by hand with any source addresses: a scripted source for the adapter.
struct Fixture {
  explicit Fixture(int max_pending = 0, int max_per_prefix = 0)
      : lane(std::make_shared<VirtualConn>(std::make_shared<NullSocket>())),
        adapter(PacketListenerAdapter::Create(lane, max_pending, max_per_prefix)) {}
  void Send(const std::string& from, std::vector<uint8_t> d) {
    ++sent;
    lane->Deliver(d, AddrOf(from));
  }
  void Handshake(const std::string& from) { Send(from, {22, 0xFE, 0xFD}); }
  std::shared_ptr<VirtualConn> lane;
  std::unique_ptr<PacketListenerAdapter> adapter;
  int sent = 0;
};

std::shared_ptr<PeerConn> AcceptNow(PacketListenerAdapter& a) {
  auto p = a.Accept();
  EXPECT_TRUE(p.has_value());
  return p ? *p : nullptr;
}

std::vector<uint8_t> ReadPeer(PeerConn& p) {
  EXPECT_TRUE(p.SetReadDeadline(std::chrono::steady_clock::now() + 2s).has_value());
  std::vector<uint8_t> buf(64);
  auto r = p.ReadFrom(buf);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  if (!r) return {};
  buf.resize(r->n);
  return buf;
}

// A peer whose handshake is done, reading from a socket of its own on a shared loopback port;
// `device` is a plain socket of its own on loopback, the peer's remote end. Set up in place with
// ASSERT_NO_FATAL_FAILURE(Establish()).
struct OwnSocketPeer {
  void Establish() {
    auto s = UdpSocket::Bind(AddrOf("127.0.0.1:0"));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    shared = *s;
    ASSERT_TRUE(shared->ShareWithPeerSockets().has_value());
    f.adapter->ShareSocket(shared, [](std::span<const uint8_t>, const UdpAddr&, const IpAddr&) {});
    auto d = UdpSocket::Bind(AddrOf("127.0.0.1:0"));
    ASSERT_TRUE(d.has_value());
    device = *d;
    from = device->LocalAddr().String();
    f.Handshake(from);
    peer = AcceptNow(*f.adapter);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->TakeOwnSocket().has_value());
    peer->HandshakeDone();
  }
  // Sends d from the device to the shared port: the kernel hands it to the peer's own socket.
  void SendFromDevice(std::vector<uint8_t> d) {
    ASSERT_TRUE(device->WriteTo(d, shared->LocalAddr()).has_value());
  }
  Fixture f;
  std::shared_ptr<UdpSocket> shared;
  std::shared_ptr<UdpSocket> device;
  std::string from;
  std::shared_ptr<PeerConn> peer;
};

TEST(SourcePrefix, Networks) {
  struct Case {
    const char* addr;
    const char* prefix;
  } cases[] = {
      {"192.0.2.77:1", "192.0.2.0/24"},
      {"[::ffff:192.0.2.9]:1", "192.0.2.0/24"},  // IPv4-mapped counts as IPv4
      {"[2001:db8:1:2:aaaa::1]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb::9]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:1", "2001:db8:1:3::/64"},
      {"[::1]:4", "::/64"},
  };
  for (const Case& c : cases) EXPECT_EQ(SourcePrefix(AddrOf(c.addr)), c.prefix) << c.addr;
}

TEST(Adapter, OnlyAHandshakeRecordOpensAPeer) {
  zorvik::testing::LogCapture logs;
  Fixture f;
  f.Send("192.0.2.1:1000", {23, 1});  // application data from a stranger: dropped silently
  f.Handshake("192.0.2.1:1000");
  auto peer = AcceptNow(*f.adapter);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->RemoteAddr(), AddrOf("192.0.2.1:1000"));
  EXPECT_EQ(ReadPeer(*peer), (std::vector<uint8_t>{22, 0xFE, 0xFD}));
  // Once the peer exists every datagram from its address reaches it, whatever its type.
  f.Send("192.0.2.1:1000", {23, 2});
  EXPECT_EQ(ReadPeer(*peer), (std::vector<uint8_t>{23, 2}));
  EXPECT_EQ(PacketAdapterTesting::Peers(*f.adapter), 1u);
  EXPECT_EQ(logs.Records().size(), 0u) << logs.Dump();

  // Writes go straight to the shared socket, to the peer's own address.
  ASSERT_TRUE(peer->Send(std::vector<uint8_t>{1}).has_value());
  // After the peer closes, the next handshake from that address is a new peer.
  peer->Close();
  EXPECT_EQ(PacketAdapterTesting::Peers(*f.adapter), 0u);
  f.Handshake("192.0.2.1:1000");
  auto again = AcceptNow(*f.adapter);
  ASSERT_TRUE(again);
  EXPECT_NE(again.get(), peer.get());
  std::array<uint8_t, 4> buf{};
  auto r = peer->ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kClosed));
}

TEST(Adapter, PendingLimitEvictsTheOldest) {
  zorvik::testing::LogCapture logs;
  Fixture f;
  std::vector<std::shared_ptr<PeerConn>> peers;
  for (int i = 0; i < 32; ++i) f.Handshake("198.51." + std::to_string(i) + ".1:500");
  for (int i = 0; i < 32; ++i) peers.push_back(AcceptNow(*f.adapter));
  EXPECT_EQ(PacketAdapterTesting::Pending(*f.adapter), 32u);
  EXPECT_FALSE(logs.Find("mux: pending handshake evicted under pressure"));

  f.Handshake("198.51.99.1:500");  // the 33rd, from a 33rd network
  auto newcomer = AcceptNow(*f.adapter);
  ASSERT_TRUE(Eventually([&] { return peers[0]->Closed(); }));
  EXPECT_EQ(PacketAdapterTesting::Pending(*f.adapter), 32u);
  auto rec = logs.Find("mux: pending handshake evicted under pressure");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("evicted"), "198.51.0.1:500");
  EXPECT_EQ(rec->Attr("admitted"), "198.51.99.1:500");
  EXPECT_EQ(rec->Attr("limit"), "32");
  EXPECT_EQ(rec->Attr("per_prefix_limit"), "8");
  for (size_t i = 1; i < peers.size(); ++i) EXPECT_FALSE(peers[i]->Closed());
}

TEST(Adapter, PerPrefixLimitEvictsTheOldestOfTheNetwork) {
  zorvik::testing::LogCapture logs;
  Fixture f;
  auto other = (f.Handshake("203.0.113.200:9"), AcceptNow(*f.adapter));
  std::vector<std::shared_ptr<PeerConn>> peers;
  // IPv4 and IPv4-mapped sources of one /24 count together.
  for (int i = 0; i < 8; ++i) {
    f.Handshake(i % 2 ? "[::ffff:192.0.2." + std::to_string(i) + "]:7"
                      : "192.0.2." + std::to_string(i) + ":7");
    peers.push_back(AcceptNow(*f.adapter));
  }
  EXPECT_EQ(PacketAdapterTesting::PendingUnder(*f.adapter, "192.0.2.0/24"), 8u);
  f.Handshake("192.0.2.200:7");
  AcceptNow(*f.adapter);
  ASSERT_TRUE(Eventually([&] { return peers[0]->Closed(); }));
  EXPECT_FALSE(other->Closed());  // older, but of another network
  EXPECT_EQ(PacketAdapterTesting::PendingUnder(*f.adapter, "192.0.2.0/24"), 8u);
  EXPECT_EQ(PacketAdapterTesting::Pending(*f.adapter), 9u);
  EXPECT_EQ(logs.Find("mux: pending handshake evicted under pressure")->Attr("evicted"), "192.0.2.0:7");
}

TEST(Adapter, Ipv6SourcesShareTheirSlash64) {
  Fixture f;
  std::vector<std::shared_ptr<PeerConn>> peers;
  for (int i = 1; i <= 8; ++i) {
    f.Handshake("[2001:db8:0:1:" + std::to_string(i) + "::1]:7");
    peers.push_back(AcceptNow(*f.adapter));
  }
  f.Handshake("[2001:db8:0:2::1]:7");  // another /64: no eviction
  AcceptNow(*f.adapter);
  EXPECT_EQ(PacketAdapterTesting::Pending(*f.adapter), 9u);
  f.Handshake("[2001:db8:0:1:ffff::1]:7");
  AcceptNow(*f.adapter);
  ASSERT_TRUE(Eventually([&] { return peers[0]->Closed(); }));
  EXPECT_EQ(PacketAdapterTesting::PendingUnder(*f.adapter, "2001:db8:0:1::/64"), 8u);
}

TEST(Adapter, HandshakeDoneStopsCountingButKeepsDelivering) {
  Fixture f;
  std::vector<std::shared_ptr<PeerConn>> peers;
  for (int i = 0; i < 8; ++i) {
    f.Handshake("192.0.2." + std::to_string(i) + ":7");
    peers.push_back(AcceptNow(*f.adapter));
  }
  f.adapter->HandshakeDone(AddrOf("192.0.2.0:7"));
  peers[1]->HandshakeDone();
  EXPECT_EQ(PacketAdapterTesting::Pending(*f.adapter), 6u);
  EXPECT_EQ(PacketAdapterTesting::PendingUnder(*f.adapter, "192.0.2.0/24"), 6u);
  f.Handshake("192.0.2.100:7");
  f.Handshake("192.0.2.101:7");
  AcceptNow(*f.adapter);
  AcceptNow(*f.adapter);
  EXPECT_EQ(PacketAdapterTesting::PendingUnder(*f.adapter, "192.0.2.0/24"), 8u);
  // The finished ones were not evicted and still get their datagrams.
  EXPECT_FALSE(peers[0]->Closed());
  EXPECT_FALSE(peers[1]->Closed());
  f.Send("192.0.2.0:7", {23, 9});
  EXPECT_EQ(ReadPeer(*peers[0])[0], 22);  // the handshake record first
  EXPECT_EQ(ReadPeer(*peers[0]), (std::vector<uint8_t>{23, 9}));
  // Only pending peers can be displaced.
  f.Handshake("192.0.2.102:7");
  AcceptNow(*f.adapter);
  EXPECT_TRUE(Eventually([&] { return peers[2]->Closed(); }));
}

TEST(Adapter, FullAcceptQueueDropsTheNewcomer) {
  Fixture f(1000, 1000);
  for (int i = 0; i < 129; ++i)
    f.Handshake("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ":1");
  ASSERT_TRUE(Eventually([&] { return f.lane->Queued() == 0; }));
  ASSERT_TRUE(Eventually([&] { return PacketAdapterTesting::Peers(*f.adapter) == 128u; }));
  EXPECT_EQ(PacketAdapterTesting::Pending(*f.adapter), 128u);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(AcceptNow(*f.adapter));
  EXPECT_EQ(PacketAdapterTesting::Peers(*f.adapter), 128u);
}

TEST(Adapter, FullPeerQueueDropsWithALog) {
  zorvik::testing::LogCapture logs;
  Fixture f;
  f.Handshake("192.0.2.1:1");
  auto peer = AcceptNow(*f.adapter);
  for (int i = 0; i < 256; ++i) f.Send("192.0.2.1:1", {23, static_cast<uint8_t>(i)});
  ASSERT_TRUE(Eventually([&] { return logs.Find("peer conn buffer full, dropping packet").has_value(); }));
  EXPECT_EQ(logs.Find("peer conn buffer full, dropping packet")->Attr("addr"), "192.0.2.1:1");
  EXPECT_EQ(ReadPeer(*peer), (std::vector<uint8_t>{22, 0xFE, 0xFD}));
}

TEST(Adapter, CloseEndsAcceptAndEveryPeer) {
  Fixture f;
  f.Handshake("192.0.2.1:1");
  auto peer = AcceptNow(*f.adapter);
  auto blocked = std::async(std::launch::async, [&] { return f.adapter->Accept(); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(f.adapter->Close().has_value());
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kClosed));
  EXPECT_TRUE(peer->Closed());
  std::array<uint8_t, 4> buf{};
  EXPECT_TRUE(peer->ReadFrom(buf).error().Is(kClosed));
  EXPECT_EQ(f.adapter->Addr(), AddrOf("127.0.0.1:4444"));
}

// A peer nobody accepted holds the adapter's state; closing the adapter lets go of it, so the
// port's socket is freed with its last user (a restart on the same port needs it gone).
TEST(Adapter, CloseLetsGoOfPeersNobodyAccepted) {
  auto socket = std::make_shared<NullSocket>();
  std::weak_ptr<NullSocket> watch = socket;
  {
    auto lane = std::make_shared<VirtualConn>(socket);
    auto adapter = PacketListenerAdapter::Create(lane);
    lane->Deliver(std::vector<uint8_t>{22, 0xFE, 0xFD}, AddrOf("192.0.2.1:1000"));
    ASSERT_TRUE(Eventually([&] { return PacketAdapterTesting::Peers(*adapter) == 1; }));
  }
  socket.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Adapter, PeerReadDeadline) {
  Fixture f;
  f.Handshake("192.0.2.1:1");
  auto peer = AcceptNow(*f.adapter);
  EXPECT_EQ(ReadPeer(*peer).size(), 3u);
  ASSERT_TRUE(peer->SetReadDeadline(std::chrono::steady_clock::now() + 30ms).has_value());
  std::array<uint8_t, 2> buf{};
  auto r = peer->ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimeout));
  // A deadline set while a read waits applies to that read.
  ASSERT_TRUE(peer->SetReadDeadline(std::nullopt).has_value());
  std::jthread setter([&] {
    std::this_thread::sleep_for(50ms);
    peer->SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
  });
  r = peer->ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimeout));
  setter.join();
  // Truncated to the buffer.
  f.Send("192.0.2.1:1", {23, 1, 2, 3});
  ASSERT_TRUE(peer->SetReadDeadline(std::nullopt).has_value());
  r = peer->ReadFrom(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->n, 2u);
}

// Once its handshake is done a peer with a socket of its own waits inside the kernel's receive
// call. What still reaches it from elsewhere (a late datagram through the shared socket's road)
// is read all the same, and Close ends the wait.
TEST(Adapter, EstablishedPeerWaitingInTheKernelStillSeesWhatComesFromElsewhere) {
  OwnSocketPeer o;
  ASSERT_NO_FATAL_FAILURE(o.Establish());
  auto& peer = o.peer;
  auto send = [&](std::vector<uint8_t> d) { o.SendFromDevice(std::move(d)); };

  std::mutex mu;
  std::vector<std::vector<uint8_t>> read;
  std::optional<Error> ended;
  std::jthread reader([&] {
    for (;;) {
      std::vector<uint8_t> buf(64);
      auto r = peer->ReadFrom(buf);
      std::lock_guard lock(mu);
      if (!r) {
        ended = r.error();
        return;
      }
      buf.resize(r->n);
      read.push_back(buf);
    }
  });
  // Ends the reader, also when an assertion returns early.
  const std::unique_ptr<PeerConn, void (*)(PeerConn*)> stop(peer.get(), [](PeerConn* p) { p->Close(); });
  auto count = [&] {
    std::lock_guard lock(mu);
    return read.size();
  };
  send({23, 1});
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));  // the handshake record, then this
  o.f.Send(o.from, {23, 2});  // through the lane, while the reader waits in the kernel
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  send({23, 3});
  ASSERT_TRUE(Eventually([&] { return count() == 4; }));
  peer->Close();
  reader.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Is(kClosed)) << ended->Text();
  EXPECT_EQ(read, (std::vector<std::vector<uint8_t>>{{22, 0xFE, 0xFD}, {23, 1}, {23, 2}, {23, 3}}));
}

// An established peer's datagrams already queued on its own socket are still read when the read
// deadline has passed; only then does the read time out.
TEST(Adapter, EstablishedPeerReadsWhatIsQueuedEvenPastItsDeadline) {
  OwnSocketPeer o;
  ASSERT_NO_FATAL_FAILURE(o.Establish());
  auto& peer = o.peer;
  EXPECT_EQ(ReadPeer(*peer).size(), 3u);  // the handshake record

  for (uint8_t i = 1; i <= 2; ++i) ASSERT_NO_FATAL_FAILURE(o.SendFromDevice({23, i}));
  // Both are queued on the peer's socket before the deadline passes (loopback delivers within the
  // send); the deadline is already over when the reads start.
  ASSERT_TRUE(peer->SetReadDeadline(std::chrono::steady_clock::now() - 1ms).has_value());
  std::array<uint8_t, 8> buf{};
  for (uint8_t i = 1; i <= 2; ++i) {
    auto r = peer->ReadFrom(buf);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->n, 2u);
    EXPECT_EQ(buf[1], i);
  }
  auto r = peer->ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error().Text();
  EXPECT_TRUE(peer->Close().has_value());
}

// Given the adapter's peer route, the demultiplexer's reader hands a known peer's records straight
// to that peer: with the DTLS lane (and so the adapter's reader) gone they still arrive, in order.
// This is the road wherever the port cannot give peers sockets of their own.
TEST(Adapter, KnownPeersRecordsSkipTheLaneAndTheAdaptersReader) {
  auto socket = UdpSocket::Bind(AddrOf("127.0.0.1:0"));
  ASSERT_TRUE(socket.has_value()) << socket.error().Text();
  MuxListener mux(*socket, nullptr);
  auto adapter = PacketListenerAdapter::Create(mux.DtlsLane());
  mux.SetDtlsPeerRoute(adapter->PeerRoute());
  std::jthread reader([&] { mux.Run(); });
  // Ends the reader, also when an assertion returns early.
  const std::unique_ptr<MuxListener, void (*)(MuxListener*)> stop(&mux, [](MuxListener* m) { m->Close(); });
  auto device = UdpSocket::Bind(AddrOf("127.0.0.1:0"));
  ASSERT_TRUE(device.has_value());
  auto send = [&](std::vector<uint8_t> d) {
    ASSERT_TRUE((*device)->WriteTo(d, (*socket)->LocalAddr()).has_value());
  };

  send({22, 0xFE, 0xFD});  // opens the peer, through the lane
  auto peer = AcceptNow(*adapter);
  ASSERT_TRUE(peer);
  EXPECT_EQ(ReadPeer(*peer), (std::vector<uint8_t>{22, 0xFE, 0xFD}));
  ASSERT_TRUE(mux.DtlsConn().Close().has_value());
  send({23, 1});
  send({22, 2});  // a handshake record of the known peer too
  EXPECT_EQ(ReadPeer(*peer), (std::vector<uint8_t>{23, 1}));
  EXPECT_EQ(ReadPeer(*peer), (std::vector<uint8_t>{22, 2}));
  // A closed peer leaves the table: its address's datagrams are the lane's again.
  peer->Close();
  EXPECT_FALSE(adapter->PeerRoute()(std::vector<uint8_t>{23, 3}, (*device)->LocalAddr()));
}

// The port's socket listens on every address, and a device takes answers only from the address it
// writes to. Each peer is answered from there, whichever address the kernel's route back to it
// starts from; where that is another one, a socket of the peer's own would be connected from it
// and get nothing, so the peer keeps reading through the shared socket. A key exchange from a
// known peer reaches the key-exchange lane with the address it was sent to, on either road.
TEST(Adapter, PeersAreAnsweredFromTheAddressTheyWriteTo) {
  auto socket = UdpSocket::Listen(0);
  ASSERT_TRUE(socket.has_value()) << socket.error().Text();
  ASSERT_TRUE((*socket)->ShareWithPeerSockets().has_value());
  MuxListener mux(*socket, nullptr);
  auto adapter = PacketListenerAdapter::Create(mux.DtlsLane());
  mux.SetDtlsPeerRoute(adapter->PeerRoute());
  adapter->ShareSocket(*socket, mux.Router());
  std::jthread reader([&] { mux.Run(); });
  // Ends the reader, also when an assertion returns early.
  const std::unique_ptr<MuxListener, void (*)(MuxListener*)> stop(&mux, [](MuxListener* m) { m->Close(); });

  struct Case {
    const char* device;
    const char* server;
    bool own_socket;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", true},
      {"127.0.5.1:0", "127.0.0.1", true},
      {"[::1]:0", "::1", true},
      {"127.0.0.1:0", "127.0.3.1", false},  // the way back to 127.0.0.1 starts from 127.0.0.1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " to " + c.server);
    auto device = UdpSocket::Bind(AddrOf(c.device));
    ASSERT_TRUE(device.has_value()) << device.error().Text();
    const UdpAddr server{*IpAddr::Parse(c.server), (*socket)->LocalAddr().port};
    auto send = [&](std::vector<uint8_t> d) { ASSERT_TRUE((*device)->WriteTo(d, server).has_value()); };

    send({22, 0xFE, 0xFD});
    auto peer = AcceptNow(*adapter);
    ASSERT_TRUE(peer);
    EXPECT_EQ(ReadPeer(*peer), (std::vector<uint8_t>{22, 0xFE, 0xFD}));
    auto own = peer->TakeOwnSocket();
    EXPECT_EQ(own.has_value(), c.own_socket) << (own ? "" : own.error().Text());
    peer->HandshakeDone();
    send({0xFE, 1});
    send({23, 2});
    EXPECT_EQ(ReadPeer(*peer), (std::vector<uint8_t>{23, 2}));
    std::vector<uint8_t> buf(64);
    ASSERT_TRUE(mux.KexConn().SetReadDeadline(std::chrono::steady_clock::now() + 2s).has_value());
    auto kex = mux.KexConn().ReadFrom(buf);
    ASSERT_TRUE(kex.has_value()) << kex.error().Text();
    EXPECT_EQ(kex->addr.String(), (*device)->LocalAddr().String());
    EXPECT_EQ(kex->local.String(), server.ip.String());

    ASSERT_TRUE(peer->Send(std::vector<uint8_t>{23, 3}).has_value());
    ASSERT_TRUE((*device)->SetReadDeadline(std::chrono::steady_clock::now() + 2s).has_value());
    auto back = (*device)->ReadFrom(buf);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->addr.String(), server.String());
    EXPECT_EQ(back->n, 2u);
    peer->Close();
  }
}

}  // namespace
}  // namespace zorvik::net
