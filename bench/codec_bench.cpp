// Device codec and USB framing benchmarks. Each case runs beside a floor measured in the same
// run (a memcpy of the same bytes into a preallocated buffer for the codec, a raw write(2) of
// the same bytes for the framed writer); the summary at the end gives each case as a ratio to
// its floor, which reads the same on any machine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "src/net/socket_stream.h"
#include "src/protocol/command.h"
#include "src/protocol/framing.h"
#include "src/protocol/messages.h"

namespace {

using namespace zorvik;
using Bytes = std::vector<uint8_t>;

Bytes PenMessage() {
  return {12, 0x03, 0x34, 0x12, 0xFF, 0x7F, 0x00, 0x80, 0xD8, 0xDC, 0x94, 0x11, 0x9F, 0x8C};
}
Bytes MoveMessage() { return {1, 0xFE, 0xFF, 0x10, 0x00}; }
Bytes TextMessage() {  // 256 bytes of text
  Bytes m = {26, 0x00, 0x01};
  for (int i = 0; i < 256; ++i) m.push_back(static_cast<uint8_t>('a' + i % 26));
  return m;
}
// Each step is three bytes and the step kind follows i % 8, so 128 steps make 16 full cycles and a
// message of 2 + 128 × 3 = 386 bytes.
Bytes ShortcutMessage() {  // 128 valid steps: chords of four keys, a click, a short wait
  Bytes m = {37, 128};
  for (int i = 0; i < 128; ++i) {
    const int phase = i % 8;
    if (phase < 4)
      m.insert(m.end(), {1, static_cast<uint8_t>(29 + phase), 0});
    else if (phase == 4)
      m.insert(m.end(), {3, 0, 0});
    else if (phase == 5)
      m.insert(m.end(), {2, 1, 0});
    else
      m.insert(m.end(), {4, 10, 0});
  }
  return m;
}
std::vector<protocol::FrameTile> Tiles239() {
  std::vector<protocol::FrameTile> tiles;
  // Level i % 4, column i % 40, row i / 40: tile 85 becomes level 1 at (5, 2).
  for (uint16_t i = 0; i < protocol::kMaxFrameEndTiles; ++i) {
    tiles.push_back(
        {static_cast<uint8_t>(i % 4), static_cast<uint16_t>(i % 40), static_cast<uint16_t>(i / 40)});
  }
  return tiles;
}
Bytes TileNackMessage() {
  const auto tiles = Tiles239();
  // The tile count goes low byte first, and so does each coordinate below, five bytes a tile after
  // the three-byte head.
  Bytes m = {protocol::kOpcodeTileNack, static_cast<uint8_t>(tiles.size()),
             static_cast<uint8_t>(tiles.size() >> 8)};
  for (const auto& t : tiles) {
    m.insert(m.end(), {t.level, static_cast<uint8_t>(t.tile_x), static_cast<uint8_t>(t.tile_x >> 8),
                       static_cast<uint8_t>(t.tile_y), static_cast<uint8_t>(t.tile_y >> 8)});
  }
  return m;
}

void Parse(benchmark::State& state, const Bytes& msg) {
  // Checked once before timing, so a message that fails to parse reports an error instead of
  // timing the rejection path.
  if (!protocol::Parse(msg)) state.SkipWithError("message does not parse");
  for (auto _ : state) {
    auto cmd = protocol::Parse(msg);
    benchmark::DoNotOptimize(cmd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void Memcpy(benchmark::State& state, size_t size) {
  const Bytes src(size, 0x5A);
  Bytes dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    // dst is never read, so DoNotOptimize and ClobberMemory keep the compiler from dropping the
    // copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Bytes per second on the same sizes as Parse, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void EncodeFrameEnd(benchmark::State& state) {
  const auto tiles = Tiles239();
  for (auto _ : state) {
    auto msg = protocol::EncodeFrameEnd(42, tiles);
    benchmark::DoNotOptimize(msg.data());
  }
}

constexpr std::string_view kTitle = "main.cpp - zorvik - Visual Studio Code";
constexpr std::string_view kAppId = "code-url-handler";
void EncodeActiveWindow(benchmark::State& state) {
  for (auto _ : state) {
    auto msg = protocol::EncodeActiveWindow(kTitle, kAppId, "1.95", "linux");
    benchmark::DoNotOptimize(msg.data());
  }
}
// Encodes once, outside any timing, with the loop's arguments, to size the memcpy floor for this
// case.
size_t ActiveWindowSize() { return protocol::EncodeActiveWindow(kTitle, kAppId, "1.95", "linux").size(); }

// A socket pair whose far end another thread drains with plain reads.
class DrainedPair {
 public:
  DrainedPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    near_ = fds[0];
    far_ = fds[1];
    // Reads until read returns zero or fails; the destructor's shutdown of this end is what makes
    // it return.
    drain_ = std::thread([fd = far_] {
      std::vector<uint8_t> buf(1 << 16);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    });
  }
  ~DrainedPair() {
    ::shutdown(far_, SHUT_RDWR);
    drain_.join();
    ::close(far_);
    // near_ is -1 once TakeStream has handed it over, so a descriptor the stream owns is not
    // closed here.
    if (near_ >= 0) ::close(near_);
  }
  // Hands the near end to a stream, which owns it from then on.
  std::shared_ptr<net::SocketStream> TakeStream() {
    auto s = net::SocketStream::Adopt(std::exchange(near_, -1));
    if (!s) std::abort();
    return *s;
  }
  int near_fd() const { return near_; }

 private:
  int near_ = -1;
  int far_ = -1;
  std::thread drain_;
};

void FramedWrite(benchmark::State& state, size_t size) {
  DrainedPair pair;
  protocol::FramedWriter writer(pair.TakeStream());
  Bytes msg(size, 0x5A);
  // The first byte marks the message as a screen tile for the writer; the rest is filler.
  msg[0] = protocol::kOpcodeScreenTile;
  for (auto _ : state) {
    const auto r = writer.Write(msg);
    if (!r.ok()) state.SkipWithError(r.err->Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void RawWrite(benchmark::State& state, size_t size) {
  DrainedPair pair;
  const Bytes msg(size, 0x5A);
  for (auto _ : state) {
    size_t done = 0;
    while (done < size) {
      // A stream socket may take fewer bytes than asked, so the loop writes the rest until the
      // whole message is out.
      const ssize_t n = ::write(pair.near_fd(), msg.data() + done, size - done);
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The message is handed to RegisterBenchmark as an argument, and its size is taken first for the
  // matching memcpy floor.
  const auto parse_case = [&](const std::string& name, Bytes msg) {
    const size_t size = msg.size();
    benchmark::RegisterBenchmark(("Parse/" + name).c_str(), Parse, msg);
    benchmark::RegisterBenchmark(("Memcpy/" + name).c_str(), Memcpy, size);
    // The reporter matches these names against the run names, so they must be spelt exactly as
    // registered.
    pairs.emplace_back("Parse/" + name, "Memcpy/" + name);
  };
  parse_case("PEN", PenMessage());
  parse_case("MOVE", MoveMessage());
  parse_case("TEXT_256", TextMessage());
  parse_case("SHORTCUT_128", ShortcutMessage());
  parse_case("TILE_NACK_239", TileNackMessage());
  benchmark::RegisterBenchmark("EncodeFrameEnd/239", EncodeFrameEnd);
  benchmark::RegisterBenchmark("Memcpy/FRAME_END_239", Memcpy,
                               protocol::EncodeFrameEnd(0, Tiles239()).size());
  pairs.emplace_back("EncodeFrameEnd/239", "Memcpy/FRAME_END_239");
  benchmark::RegisterBenchmark("EncodeActiveWindow", EncodeActiveWindow);
  benchmark::RegisterBenchmark("Memcpy/ACTIVE_WINDOW", Memcpy, ActiveWindowSize());
  pairs.emplace_back("EncodeActiveWindow", "Memcpy/ACTIVE_WINDOW");
  for (const size_t size : {size_t{1024}, size_t{32768}}) {
    // 1024 gives "1KiB" and 32768 "32KiB".
    const std::string label = std::to_string(size / 1024) + "KiB";
    // Wall time, so the time write spends blocked while the drain thread catches up is counted.
    benchmark::RegisterBenchmark(("FramedWrite/" + label).c_str(), FramedWrite, size)->UseRealTime();
    benchmark::RegisterBenchmark(("RawWrite/" + label).c_str(), RawWrite, size)->UseRealTime();
    // With UseRealTime the runs carry a "/real_time" suffix, so the pair names must include it to
    // match.
    pairs.emplace_back("FramedWrite/" + label + "/real_time", "RawWrite/" + label + "/real_time");
  }

  benchmark::Initialize(&argc, argv);
  // Arguments left over after Initialize end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints the ratio of each case to its floor once every run is done.
  reporter.PrintRatios(pairs);
  benchmark::Shutdown();
  return 0;
}
