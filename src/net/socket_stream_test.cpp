/*
 * Runs each SocketStream test over both a Unix-domain socketpair and a loopback TCP pair. The
 * tests cover gathered writes, end of stream, read and write deadlines, Close waking blocked
 * calls, and repeated Close. Two further tests use Adopt alone: they check close-on-exec, that the
 * descriptor outlives Close until the last shared_ptr owner lets go, and that a bad descriptor is
 * rejected. Blocking cases run their blocked side on std::async threads; multi-megabyte patterns
 * and a shrunken send buffer make writers block quickly.
 */
#include "src/net/socket_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "src/net/loopback_tcp_testing.h"

namespace zorvik::net {
namespace {

using namespace std::chrono_literals;
using Pair = std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>;

enum class Kind { kUnix, kTcp };
// Lets gtest print the parameter by name instead of as raw bytes.
void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::kUnix ? "Unix" : "Tcp"); }

Pair MakePair(Kind kind) {
  if (kind == Kind::kUnix) {
    auto p = SocketPair();
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  auto [a, b] = net::testing::TcpLoopbackPair();
  return {*SocketStream::Adopt(a), *SocketStream::Adopt(b)};
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Adding i / 251 shifts the repeating i * 7 sequence, so a misplaced chunk shows as a mismatch.
  // Byte 1 is 7, and byte 251 is (1757 + 1) mod 256 = 222.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// Keeps the socket's send buffer small so that "the peer stopped reading" happens quickly.
void ShrinkSendBuffer(SocketStream& s) {
  // Only needs to be small; the kernel may adjust the value it stores.
  const int size = 4096;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

class SocketStreamTest : public ::testing::TestWithParam<Kind> {};

TEST_P(SocketStreamTest, GatherWriteArrivesWholeAndInOrder) {
  auto [a, b] = MakePair(GetParam());
  // Large enough that sendmsg returns short counts and the writer has to wait for the reader.
  const auto big = Pattern(3 << 20);
  const std::vector<uint8_t> head = {1, 2, 3};
  // The empty part checks that WriteGather skips it without ending the write early.
  const std::vector<ConstBytes> parts = {head, {}, big, head};
  auto reader = std::async(std::launch::async, [&b] {
    // Sized for the big part plus both 3-byte heads; ReadFull fails unless exactly that many bytes
    // arrive.
    std::vector<uint8_t> got((3 << 20) + 6);
    auto st = ReadFull(*b, got);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return got;
  });
  const WriteResult w = a->WriteGather(parts);
  ASSERT_TRUE(w.ok()) << w.err->Text();
  EXPECT_EQ(w.n, big.size() + 6);
  std::vector<uint8_t> want = head;
  want.insert(want.end(), big.begin(), big.end());
  want.insert(want.end(), head.begin(), head.end());
  EXPECT_EQ(reader.get(), want);
}

TEST_P(SocketStreamTest, EndOfStreamAndShortStream) {
  auto [a, b] = MakePair(GetParam());
  const std::vector<uint8_t> three = {9, 8, 7};
  ASSERT_TRUE(a->Write(three).ok());
  a.reset();  // last owner: the descriptor closes, the peer sees the end of the stream
  std::vector<uint8_t> buf(5);
  // Only 3 of the 5 bytes exist, so ReadFull ends with kUnexpectedEof; a further plain Read then
  // gives kEof with the text "EOF".
  auto st = ReadFull(*b, buf);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kUnexpectedEof)) << st.error().Text();
  auto r = b->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kEof));
  EXPECT_EQ(r.error().Text(), "EOF");
}

TEST_P(SocketStreamTest, ReadDeadlineEndsInIoTimeoutAndCanBeCleared) {
  auto [a, b] = MakePair(GetParam());
  std::vector<uint8_t> buf(4);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->SetReadDeadline(start + 80ms).has_value());
  auto r = b->Read(buf);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimeout));
  EXPECT_TRUE(r.error().Text().ends_with("i/o timeout")) << r.error().Text();
  // The upper bound only catches a read that ignored its deadline.
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 2s);

  // A deadline already past fails at once, without waiting for data.
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() - 1s).has_value());
  EXPECT_TRUE(b->Read(buf).error().Is(kTimeout));

  // Cleared: data that arrives later is read.
  ASSERT_TRUE(b->SetReadDeadline(std::nullopt).has_value());
  // Copies the shared_ptr so that the writer thread holds its own owner.
  auto late = std::async(std::launch::async, [a = a] {
    std::this_thread::sleep_for(50ms);
    const uint8_t x[1] = {42};
    return a->Write(x).ok();
  });
  auto got = b->Read(buf);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(buf[0], 42);
  EXPECT_TRUE(late.get());
}

TEST_P(SocketStreamTest, WriteDeadlineReportsBytesThatGotThrough) {
  auto [a, b] = MakePair(GetParam());
  ShrinkSendBuffer(*a);
  // 8 MiB with a 4096-byte send buffer, so the write blocks long before finishing and hits its 100
  // ms deadline.
  const auto data = Pattern(8 << 20);  // far more than both socket buffers hold
  ASSERT_TRUE(a->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms).has_value());
  const WriteResult w = a->Write(data);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.err->Is(kTimeout));
  EXPECT_EQ(w.err->Text(), "write: i/o timeout");
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, data.size());

  // Exactly the reported bytes reached the peer.
  ASSERT_TRUE(a->Close().has_value());
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto r = b->Read(buf);
    if (!r) {
      EXPECT_TRUE(r.error().Is(kEof)) << r.error().Text();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  ASSERT_EQ(got.size(), w.n);
  // The bytes that arrived must be a prefix of the data, matching the count the write reported.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST_P(SocketStreamTest, CloseWakesBlockedReaderAndWriter) {
  auto [a, b] = MakePair(GetParam());
  // Uses two pairs: b blocks reading because nothing is sent on a, and c blocks writing because d
  // never reads.
  auto [c, d] = MakePair(GetParam());
  ShrinkSendBuffer(*c);
  auto reader = std::async(std::launch::async, [b = b] {
    std::vector<uint8_t> buf(16);
    return b->Read(buf);
  });
  const auto data = Pattern(8 << 20);
  auto writer = std::async(std::launch::async, [c = c, &data] { return c->Write(data); });
  // Wait until the writer's first bytes reach the peer, then give both time to block.
  uint8_t peek;
  while (::recv(d->fd(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) != 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  // Both futures are still pending, confirming that each call blocked.
  ASSERT_EQ(reader.wait_for(0ms), std::future_status::timeout);
  ASSERT_EQ(writer.wait_for(0ms), std::future_status::timeout);

  ASSERT_TRUE(b->Close().has_value());
  ASSERT_TRUE(c->Close().has_value());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kClosed)) << r.error().Text();
  const WriteResult w = writer.get();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.err->Is(kClosed)) << w.err->Text();
  // The writer reports the bytes it sent before Close woke it.
  EXPECT_GT(w.n, 0u);
}

TEST_P(SocketStreamTest, CloseIsIdempotentAndTellsThePeer) {
  auto [a, b] = MakePair(GetParam());
  std::vector<std::thread> closers;
  // Four concurrent Close calls and a fifth one afterwards must all succeed.
  for (int i = 0; i < 4; ++i) closers.emplace_back([a = a] { EXPECT_TRUE(a->Close().has_value()); });
  for (auto& t : closers) t.join();
  EXPECT_TRUE(a->Close().has_value());
  EXPECT_TRUE(a->Closed());

  std::vector<uint8_t> buf(4);
  // After Close, reads and writes fail with kClosed, the write reporting 0 bytes; setting a
  // deadline fails too.
  EXPECT_TRUE(a->Read(buf).error().Is(kClosed));
  const WriteResult w = a->Write(buf);
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err->Is(kClosed));
  EXPECT_FALSE(a->SetReadDeadline(std::nullopt).has_value());
  // The peer sees the end of the stream.
  EXPECT_TRUE(b->Read(buf).error().Is(kEof));
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketStreamTest, ::testing::Values(Kind::kUnix, Kind::kTcp),
                         [](const auto& info) { return info.param == Kind::kUnix ? "Unix" : "Tcp"; });

TEST(SocketStream, DescriptorIsCloseOnExecAndFreedByTheLastOwner) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);  // deliberately without CLOEXEC
  auto s = SocketStream::Adopt(fds[0]);
  ASSERT_TRUE(s.has_value());
  const int fd = (*s)->fd();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  std::shared_ptr<SocketStream> other_owner = *s;
  ASSERT_TRUE((*s)->Close().has_value());
  // Resets the shared_ptr held inside the Result, dropping one of the two owners.
  s->reset();
  // Close only shut the socket down, so the descriptor stays open while other_owner holds the
  // stream.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed while an owner still holds the stream";
  other_owner.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  ::close(fds[1]);
}

TEST(SocketStream, AdoptOfABadDescriptorFails) {
  // fcntl on -1 fails, and Adopt passes its EBADF through in the error.
  auto s = SocketStream::Adopt(-1);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Errno(), EBADF);
}

}  // namespace
}  // namespace zorvik::net
