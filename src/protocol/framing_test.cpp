/*
 * Tests the framing over real socket pairs (Unix and loopback TCP, as test parameters) and over an
 * in-memory stream. They check the size limits and header bytes, that concurrent writers never
 * interleave frames, and that a stalled peer makes Write time out, close the stream and log a
 * warning. They also check that failed deadlines are logged but tolerated, how each way of ending
 * the read loop is logged, that dispatch returning false stops reading, and the error texts of
 * ReadOneFrame.
 */
#include "src/protocol/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "src/net/loopback_tcp_testing.h"
#include "src/net/socket_stream.h"
#include "src/protocol/command.h"
#include "testing/log_capture.h"

namespace zorvik::protocol {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using net::SocketStream;
using StreamPtr = std::shared_ptr<SocketStream>;

enum class Kind { kUnix, kTcp };
// Gives each test parameter a readable name in gtest failure output.
void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::kUnix ? "Unix" : "Tcp"); }

// The results are dereferenced without a check, so a pair that fails to open ends the test.
std::pair<StreamPtr, StreamPtr> MakePair(Kind kind) {
  if (kind == Kind::kUnix) return *net::SocketPair();
  auto [a, b] = net::testing::TcpLoopbackPair();
  return {*SocketStream::Adopt(a), *SocketStream::Adopt(b)};
}

// Byte i is tag + i, wrapping mod 256. Every position has a known value, so a misplaced chunk
// fails the comparison.
Bytes Message(size_t n, uint8_t opcode, uint8_t tag = 0) {
  Bytes m(n);
  m[0] = opcode;
  for (size_t i = 1; i < n; ++i) m[i] = static_cast<uint8_t>(tag + i);
  return m;
}

// Reads whatever arrives until the peer closes (or `limit` bytes).
Bytes Drain(SocketStream& s) {
  // Collects bytes until Read returns an error, which is EOF once the peer closes.
  Bytes all;
  Bytes buf(1 << 16);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

class FramingTest : public ::testing::TestWithParam<Kind> {};

TEST_P(FramingTest, LargestMessageIsOneFrameAndOneByteMoreIsRefused) {
  auto [a, b] = MakePair(GetParam());
  FramedWriter w(a);
  EXPECT_EQ(w.MaxMessagePayload(), 32768u);
  // The writer can be cross-cast from MessageWriter to PayloadLimiter, which is how users find its
  // limit.
  EXPECT_NE(dynamic_cast<PayloadLimiter*>(static_cast<MessageWriter*>(&w)), nullptr);

  const WriteResult empty = w.Write({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err->Text(), "framing: zero-length frame");
  EXPECT_EQ(empty.n, 0u);
  const Bytes too_big = Message(32769, 16);
  const WriteResult big = w.Write(too_big);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.err->Text(), "framing: frame size 32769 exceeds max 32768");
  EXPECT_EQ(big.n, 0u);

  const Bytes largest = Message(32768, 16, 3);
  // The reader starts before the large write because 32770 bytes may not fit in the socket buffer,
  // and Write would block with nobody reading.
  auto reader = std::async(std::launch::async, [b = b] { return Drain(*b); });
  const WriteResult ok = w.Write(largest);
  ASSERT_TRUE(ok.ok()) << ok.err->Text();
  EXPECT_EQ(ok.n, 32768u);
  // Closing gives Drain its EOF. The refused writes sent nothing, so exactly one 32770-byte frame
  // arrives.
  ASSERT_TRUE(a->Close().has_value());  // the refused writes left nothing on the stream
  const Bytes all = reader.get();
  ASSERT_EQ(all.size(), 32770u);
  // The header {0x00, 0x80} is 32768, low byte first.
  EXPECT_EQ(all[0], 0x00);
  EXPECT_EQ(all[1], 0x80);
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), all.begin() + 2));
}

// The text that writer t sends as its i-th TEXT message: its origin, then filler, so that sizes
// run from a few bytes to many kilobytes and frames straddle socket buffer boundaries.
std::string TextOf(int t, int i) {
  std::string s = std::to_string(t) + ":" + std::to_string(i) + ":";
  // The filler length is (i * 7919 + t * 104729) % 20000. For t = 0, i = 1 that is 7919 'b's.
  // Messages stay under the 32768-byte frame limit.
  s.append(static_cast<size_t>((i * 7919 + t * 104729) % 20000), static_cast<char>('a' + (t + i) % 26));
  return s;
}

TEST_P(FramingTest, EightWritersProduceFramesThatParseBackWhole) {
  auto [a, b] = MakePair(GetParam());
  // A small send buffer forces partial writes, where unguarded frames would interleave.
  const int small = 4096;
  ::setsockopt(a->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto w = std::make_shared<FramedWriter>(a);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // The server's own read loop and decoder on the far end.
  auto reader = std::async(std::launch::async, [b = b] {
    std::vector<std::string> texts;
    FramedReadLoop(*b, [&](Bytes payload) {
      auto cmd = Parse(payload);
      EXPECT_TRUE(cmd.has_value()) << cmd.error().Text();
      if (!cmd) return false;
      texts.push_back(std::get<TextCmd>(*cmd).text);
      return true;
    });
    return texts;
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([w, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text = TextOf(t, i);
        // TEXT layout: the opcode, the text length as 16 bits little-endian, then the text bytes.
        Bytes m = {kOpcodeText, static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)};
        m.insert(m.end(), text.begin(), text.end());
        const WriteResult r = w->Write(m);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.n, m.size());
      }
    });
  }
  // jthread joins in its destructor, so every write has finished before the stream is closed.
  writers.clear();  // joins
  // The stream is closed between frames, so the reader's loop ends quietly.
  ASSERT_TRUE(a->Close().has_value());
  const auto texts = reader.get();
  ASSERT_EQ(texts.size(), size_t{kThreads * kPerThread});
  std::map<int, int> next_index;  // each writer's messages arrive in its own order
  for (const std::string& text : texts) {
    // std::stoi reads the writer index and stops at the first ':'.
    const int t = std::stoi(text);
    ASSERT_TRUE(t >= 0 && t < kThreads) << text.substr(0, 20);
    // Frames from different writers may interleave, but each writer's i values must arrive in
    // order, starting at 0.
    const int i = next_index[t]++;
    ASSERT_EQ(text, TextOf(t, i)) << "writer " << t << " message " << i;
  }
}

// Both socket buffers are shrunk, so a peer that never reads fills them quickly. The loop writes
// until a write fails, or 10000 frames as a cap.
TEST_P(FramingTest, StalledPeerFailsTheWriteClosesAndLogs) {
  auto [a, b] = MakePair(GetParam());
  const int small = 4096;
  ::setsockopt(a->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(b->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  testing::LogCapture logs;
  FramedWriter w(a, FramingOptions{.write_timeout = 150ms});
  // The peer reads nothing: frames go into the socket buffers until they are full.
  const Bytes m = Message(32768, 16);
  WriteResult r;
  size_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  do {
    r = w.Write(m);
    ++frames;
  } while (r.ok() && frames < 10000);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The 150 ms write deadline is what fails the write, and the writer closes the stream.
  EXPECT_TRUE(r.err->Is(kTimeout)) << r.err->Text();
  EXPECT_LT(r.n, 32768u);
  EXPECT_GE(took, 150ms);
  EXPECT_TRUE(a->Closed());

  auto warn = logs.Find("framing: write failed, closing the connection");
  ASSERT_TRUE(warn.has_value()) << logs.Dump();
  EXPECT_EQ(warn->level, log::Level::kWarn);
  EXPECT_EQ(warn->Attr("transport"), "usb");
  // Opcode 16 is logged as "0x10".
  EXPECT_EQ(warn->Attr("opcode"), "0x10");
  EXPECT_EQ(warn->Attr("len"), "32768");
  EXPECT_EQ(warn->Attr("error"), r.err->Text());

  // What the peer finally reads is every earlier frame whole, then exactly r.n bytes of the last.
  const Bytes all = Drain(*b);
  // Every frame before the failing one went out whole, as 32770 bytes each. The rest, tail, is
  // what got through of the failing frame; r.n is that minus the header, so a tail of 1000 means
  // r.n is 998, and a tail of 2 or less means 0.
  const size_t whole = (frames - 1) * 32770;
  ASSERT_GE(all.size(), whole);
  const size_t tail = all.size() - whole;
  EXPECT_EQ(r.n, tail > 2 ? tail - 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Sockets, FramingTest, ::testing::Values(Kind::kUnix, Kind::kTcp),
                         [](const auto& info) { return info.param == Kind::kUnix ? "Unix" : "Tcp"; });

// On a stream that is already closed, the header write fails, so n is 0 and the error is kClosed.
// The warning still names the opcode.
TEST(FramedWriter, FailedHeaderReportsZeroBytes) {
  auto [a, b] = *net::SocketPair();
  testing::LogCapture logs;
  FramedWriter w(a);
  ASSERT_TRUE(a->Close().has_value());
  const Bytes m = {1, 2, 3, 4, 5};
  const WriteResult r = w.Write(m);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(kClosed));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(logs.Find("framing: write failed, closing the connection")->Attr("opcode"), "0x01");
}

TEST(FramedWriter, ScreenConfigIsLoggedAtDebug) {
  auto [a, b] = *net::SocketPair();
  // The capture runs at Debug level, since the SCREEN_CONFIG log is at Debug and would not show up
  // otherwise.
  testing::LogCapture logs(log::Level::kDebug);
  FramedWriter w(a);
  const Bytes config = Message(10, 15);
  ASSERT_TRUE(w.Write(config).ok());
  auto rec = logs.Find("framing: write SCREEN_CONFIG");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("len"), "10");
  // Opcode 16 isn't logged, so the count stays at one.
  ASSERT_TRUE(w.Write(Message(10, 16)).ok());
  EXPECT_EQ(logs.Count("framing: write SCREEN_CONFIG"), 1u);
}

// A stream held in memory whose deadline abilities always fail, to see that framing logs the
// failure and carries on. Without a Closer, a failed write cannot close anything.
class FailingDeadlineStream final : public net::Stream,
                                    public net::ReadDeadliner,
                                    public net::WriteDeadliner {
 public:
  explicit FailingDeadlineStream(Bytes input) : input_(std::move(input)) {}
  // Serves the given input in order, then returns EOF.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == input_.size()) return Fail(Error(kEof));
    const size_t n = std::min(buf.size(), input_.size() - pos_);
    std::copy_n(input_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  net::WriteResult Write(net::ConstBytes data) override {
    output.insert(output.end(), data.begin(), data.end());
    return {data.size(), std::nullopt};
  }
  Status SetReadDeadline(std::optional<SteadyTime>) override { return Fail("no read deadlines here"); }
  Status SetWriteDeadline(std::optional<SteadyTime>) override { return Fail("no write deadlines here"); }
  Bytes output;

 private:
  Bytes input_;
  size_t pos_ = 0;
};

TEST(Framing, DeadlineFailuresAreLoggedAndTheFrameStillGoes) {
  testing::LogCapture logs;
  // The input holds one frame: the length 2, then {6, 1}.
  auto stream = std::make_shared<FailingDeadlineStream>(Bytes{0x02, 0x00, 6, 1});
  FramedWriter w(stream);
  const WriteResult r = w.Write(Bytes{9, 1, 2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 3u);
  // The write goes through even though its deadline failed: header {0x03, 0x00}, then the message.
  EXPECT_EQ(stream->output, (Bytes{0x03, 0x00, 9, 1, 2}));
  auto wrec = logs.Find("framing: failed to set write deadline");
  ASSERT_TRUE(wrec.has_value()) << logs.Dump();
  EXPECT_EQ(wrec->level, log::Level::kWarn);
  EXPECT_EQ(wrec->Attr("transport"), "usb");
  EXPECT_EQ(wrec->Attr("error"), "no write deadlines here");

  std::vector<Bytes> got;
  // One frame is dispatched, then EOF ends the loop quietly. The read-deadline failure is logged
  // along the way.
  FramedReadLoop(*stream, [&](Bytes p) {
    got.push_back(std::move(p));
    return true;
  });
  EXPECT_EQ(got, std::vector<Bytes>{Bytes({6, 1})});
  auto rrec = logs.Find("framing: failed to set read deadline");
  ASSERT_TRUE(rrec.has_value()) << logs.Dump();
  EXPECT_EQ(rrec->Attr("error"), "no read deadlines here");
}

// The read loop over the device's end of a socket pair; the test plays the device.
struct ReadLoopRun {
  std::vector<Bytes> got;
  std::chrono::steady_clock::duration took{};
};

// Dispatch returns false once stop_after payloads have arrived. The default, SIZE_MAX, never stops
// the loop. The run's time is recorded so tests can tell an immediate end from an idle timeout.
ReadLoopRun RunLoop(SocketStream& stream, FramingOptions options = {}, size_t stop_after = SIZE_MAX) {
  ReadLoopRun run;
  const auto start = std::chrono::steady_clock::now();
  FramedReadLoop(
      stream,
      [&](Bytes payload) {
        run.got.push_back(std::move(payload));
        return run.got.size() < stop_after;
      },
      options);
  run.took = std::chrono::steady_clock::now() - start;
  return run;
}

// The ASSERT only returns from this helper; the test itself keeps running.
void Send(SocketStream& s, const Bytes& bytes) { ASSERT_TRUE(s.Write(bytes).ok()); }

TEST(FramedReadLoop, DispatchesFramesAndAcceptsTheLargestLength) {
  auto [dev, srv] = *net::SocketPair();
  testing::LogCapture logs;
  Bytes largest = Message(32768, 16, 5);
  // Three frames: {9, 9}, then the length bytes 0x00 0x80 (32768) followed by the largest message,
  // then {36}. They are written from another thread so the large write can't block before the loop
  // starts reading.
  Bytes wire = {0x02, 0x00, 9, 9, 0x00, 0x80};
  wire.insert(wire.end(), largest.begin(), largest.end());
  wire.insert(wire.end(), {0x01, 0x00, 36});
  auto writer = std::async(std::launch::async, [dev = dev, wire] {
    EXPECT_TRUE(dev->Write(wire).ok());
    EXPECT_TRUE(dev->Close().has_value());
  });
  const auto run = RunLoop(*srv);
  writer.get();
  ASSERT_EQ(run.got.size(), 3u);
  EXPECT_EQ(run.got[0], (Bytes{9, 9}));
  EXPECT_EQ(run.got[1], largest);
  EXPECT_EQ(run.got[2], (Bytes{36}));
  // The device closed the stream between frames: no log at all.
  EXPECT_TRUE(logs.Records().empty()) << logs.Dump();
}

TEST(FramedReadLoop, BadHeadersEndTheLoopWithAWarn) {
  const struct {
    Bytes header;
    const char* msg;
    std::optional<std::string> size;
  } cases[] = {
      {{0x00, 0x00}, "framing: zero-length frame, closing connection", std::nullopt},
      {{0x01, 0x80}, "framing: frame size exceeds max, closing connection", "32769"},
      {{0xFF, 0xFF}, "framing: frame size exceeds max, closing connection", "65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto [dev, srv] = *net::SocketPair();
    testing::LogCapture logs;
    // A good 1-byte frame comes before the bad header. That shows the loop was working, and that
    // it stops at the bad header instead of skipping it.
    Bytes wire = {0x01, 0x00, 42};
    wire.insert(wire.end(), c.header.begin(), c.header.end());
    wire.insert(wire.end(), {0x01, 0x00, 43});  // never reached
    Send(*dev, wire);
    const auto run = RunLoop(*srv, FramingOptions{.idle_timeout = 5s});
    ASSERT_EQ(run.got.size(), 1u);
    auto rec = logs.Find(c.msg);
    ASSERT_TRUE(rec.has_value()) << logs.Dump();
    EXPECT_EQ(rec->level, log::Level::kWarn);
    // The zero-length warning carries no size or max attributes.
    EXPECT_EQ(rec->Attr("size"), c.size);
    EXPECT_EQ(rec->Attr("max"), c.size ? std::optional<std::string>("32768") : std::nullopt);
    // Finishing well under 2 s shows the bad header ended the loop right away, not the 5 s idle
    // limit.
    EXPECT_LT(run.took, 2s);  // it did not wait for the idle limit
  }
}

TEST(FramedReadLoop, IdleLimitEndsTheLoopWithInfo) {
  auto [dev, srv] = *net::SocketPair();
  testing::LogCapture logs;
  Send(*dev, {0x01, 0x00, 7});
  // After one frame the device stays silent, so the loop ends at the 120 ms deadline with a single
  // Info record.
  const auto run = RunLoop(*srv, FramingOptions{.idle_timeout = 120ms});
  EXPECT_EQ(run.got.size(), 1u);
  EXPECT_GE(run.took, 120ms);
  EXPECT_LT(run.took, 3s);
  auto rec = logs.Find("device idle timeout, disconnecting");
  ASSERT_TRUE(rec.has_value()) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kInfo);
  EXPECT_EQ(rec->Attr("transport"), "usb");
  EXPECT_EQ(rec->Attr("timeout"), "120ms");
  EXPECT_EQ(logs.Records().size(), 1u) << logs.Dump();
}

TEST(FramedReadLoop, QuietEndingsAndPayloadErrors) {
  {
    SCOPED_TRACE("header cut short");
    auto [dev, srv] = *net::SocketPair();
    testing::LogCapture logs;
    // One header byte, then the peer goes away: the read ends at unexpected EOF, with no log.
    Send(*dev, {0x05});
    dev.reset();
    EXPECT_TRUE(RunLoop(*srv).got.empty());
    EXPECT_TRUE(logs.Records().empty()) << logs.Dump();
  }
  {
    SCOPED_TRACE("payload cut short");
    auto [dev, srv] = *net::SocketPair();
    testing::LogCapture logs;
    Send(*dev, {0x05, 0x00, 1, 2});
    dev.reset();
    EXPECT_TRUE(RunLoop(*srv).got.empty());
    EXPECT_TRUE(logs.Records().empty()) << logs.Dump();
  }
  {
    SCOPED_TRACE("payload stalls past the idle limit");
    auto [dev, srv] = *net::SocketPair();
    testing::LogCapture logs;
    // The device keeps its end open, so the deadline set before the header expires during the
    // payload read, and that is logged as a warning.
    Send(*dev, {0x05, 0x00, 1, 2});
    EXPECT_TRUE(RunLoop(*srv, FramingOptions{.idle_timeout = 100ms}).got.empty());
    auto rec = logs.Find("framing: payload read error");
    ASSERT_TRUE(rec.has_value()) << logs.Dump();
    EXPECT_EQ(rec->Attr("error"), "read: i/o timeout");
  }
  {
    SCOPED_TRACE("stream closed by another thread");
    auto [dev, srv] = *net::SocketPair();
    testing::LogCapture logs;
    auto closer = std::async(std::launch::async, [srv = srv] {
      std::this_thread::sleep_for(50ms);
      return srv->Close().has_value();
    });
    EXPECT_TRUE(RunLoop(*srv).got.empty());
    EXPECT_TRUE(closer.get());
    // Closing the stream from another thread fails the blocked header read, and that is logged as
    // a warning, not treated as a quiet EOF.
    auto rec = logs.Find("framing: header read error");
    ASSERT_TRUE(rec.has_value()) << logs.Dump();
    EXPECT_EQ(rec->Attr("error"), "read: use of closed connection");
  }
}

TEST(FramedReadLoop, DispatchFalseStopsReading) {
  auto [dev, srv] = *net::SocketPair();
  // Three 1-byte frames. The loop is told to stop after two.
  Send(*dev, {0x01, 0x00, 1, 0x01, 0x00, 2, 0x01, 0x00, 3});
  const auto run = RunLoop(*srv, {}, 2);
  ASSERT_EQ(run.got.size(), 2u);
  // The third frame is still unread on the stream.
  auto frame = ReadOneFrame(*srv);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, Bytes{3});
}

TEST(ReadOneFrame, Errors) {
  const struct {
    Bytes wire;
    const char* want;
  } cases[] = {
      {{0x00, 0x00}, "invalid frame size: 0"},
      {{0x40, 0x9C}, "invalid frame size: 40000"},
      {{0x03}, "frame header: unexpected EOF"},
      {{0x03, 0x00, 1}, "frame payload: unexpected EOF"},
      {{}, "frame header: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [dev, srv] = *net::SocketPair();
    if (!c.wire.empty()) Send(*dev, c.wire);
    // Dropping dev ends the other side, so reads past the sent bytes see EOF.
    dev.reset();
    auto got = ReadOneFrame(*srv);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zorvik::protocol
