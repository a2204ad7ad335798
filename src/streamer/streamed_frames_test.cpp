// What a device sees of a fixed sequence of frames, pinned by a digest: which tiles each frame
// carries and in what order, how each is encoded, the fragment limit it was cut to, and the pixels
// the device decodes from it. Work on the encoder's speed may change the bytes of an encoding,
// never any of this; a change here that is meant must come with a new digest, and the record
// printed on a mismatch shows what moved.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/protocol/messages.h"
#include "src/streamer/shot_testing.h"
#include "src/streamer/tile_encoder.h"
#include "src/streamer/tile_streamer.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/device_sim/wire.h"
#include "testing/manual_clock.h"
#include "testing/recording_writer.h"
#include "testing/test_images.h"

namespace zorvik::streamer {
namespace streamed_frames {
namespace {

using Bytes = std::vector<uint8_t>;
using testimages::TestImage;

void Paste(TestImage& dst, const TestImage& src, int x0, int y0) {
  for (int y = 0; y < src.height && y0 + y < dst.height; ++y) {
    for (int x = 0; x < src.width && x0 + x < dst.width; ++x) {
      std::memcpy(dst.Px(x0 + x, y0 + y), src.Px(x, y), 4);
    }
  }
}

// 1000 × 700, so the tiles at the right edge are 104 pixels wide and those at the bottom 60
// high: a desktop with a photograph (JPEG, or LZ4 once refined), lighter grain that LZ4 packs
// between 11264 and 16384 bytes (LZ4 on a fast link, JPEG at quality 90 under the slow link's
// cap), noise, and text.
// `step` moves the photograph and rewrites the text.
TestImage Screen(int step) {
  TestImage img = testimages::Desktop(1000, 700, 11);
  Paste(img, testimages::Photo(300, 260, 21 + step), 130 + 40 * step, 140);
  Paste(img, testimages::Photo(256, 128, 5, 24), 640, 0);
  Paste(img, testimages::Noise(150, 150, 3), 600, 300);
  Paste(img, testimages::TextStrokes(380, 120, 7 + step), 40, 520);
  Paste(img, testimages::UniqueShading(128, 128), 896, 512);  // a refinement that cannot fit
  return img;
}

// The device's view of every message, one line per tile, frame end and configuration.
class DeviceView {
 public:
  explicit DeviceView(size_t frag_cap) : frag_cap_(frag_cap) {}

  void Take(const std::vector<Bytes>& messages) {
    for (const Bytes& m : messages) {
      ASSERT_FALSE(m.empty());
      if (m[0] == protocol::kOpcodeScreenTile) {
        Result<device_sim::wire::ScreenTile> t = device_sim::wire::ParseScreenTile(m);
        ASSERT_TRUE(t.has_value()) << t.error().Text();
        // Every fragment but a tile's last carries exactly the cap; the last at most the cap.
        ASSERT_LE(t->data.size(), frag_cap_);
        if (t->index + 1 < t->count) {
          ASSERT_EQ(t->data.size(), frag_cap_);
        }
        fragments_ += t->count > 1 && t->index == 0 ? 1 : 0;
      }
      const Status st = dec_.Receive(m);
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      if (m[0] == protocol::kOpcodeScreenConfig) {
        const auto& c = *dec_.Config();  // the grid id is random: not part of the record
        Line("config %ux%u levels %u", c.width, c.height, c.levels);
      }
      for (const device_sim::TileDecoder::Decoded& d : dec_.TakeDecoded()) Tile(d);
      for (const device_sim::wire::FrameEnd& e : dec_.TakeFrameEnds()) {
        std::string tiles;
        for (const auto& t : e.tiles)
          tiles += " " + std::to_string(t.level) + "/" + std::to_string(t.x) + "," + std::to_string(t.y);
        Line("end seq %u tiles%s", e.seq, tiles.c_str());
        ASSERT_TRUE(dec_.Lacking(e).empty()) << "a frame end names a tile that did not arrive";
      }
    }
  }

  const std::string& Record() const { return record_; }
  uint64_t Digest() const { return XXH64(record_.data(), record_.size(), 0); }
  int lz4 = 0, jpeg = 0;
  int Fragmented() const { return fragments_; }

 private:
  void Tile(const device_sim::TileDecoder::Decoded& d) {
    const auto& canvas = dec_.CanvasAt(d.tile.level);
    XXH64_state_t* h = XXH64_createState();
    XXH64_reset(h, 0);
    const int x0 = d.tile.x * kTileSize, y0 = d.tile.y * kTileSize;
    for (int y = y0; y < y0 + d.height; ++y) {
      XXH64_update(h, canvas.bgra.data() + (static_cast<size_t>(y) * canvas.width + x0) * 4,
                   static_cast<size_t>(d.width) * 4);
    }
    const uint64_t pixels = XXH64_digest(h);
    XXH64_freeState(h);
    (d.encoding == protocol::kEncodingLz4 ? lz4 : jpeg) += 1;
    Line("tile seq %u %u/%u,%u %s %dx%d pixels %016llx", d.seq, d.tile.level, d.tile.x, d.tile.y,
         d.encoding == protocol::kEncodingLz4 ? "lz4" : "jpeg", d.width, d.height,
         static_cast<unsigned long long>(pixels));  // NOLINT(runtime/int)
  }

  template <class... A>
  void Line(const char* fmt, A... a) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a...);
    record_ += buf;
    record_ += '\n';
  }

  size_t frag_cap_;
  device_sim::TileDecoder dec_;
  std::string record_;
  int fragments_ = 0;
};

struct Link {
  const char* name;
  size_t max_payload;  // 0: a datagram link without a payload limit
  uint32_t rtt_us;     // 0: none observed (no budget)
  uint64_t digest;
};

// A fast datagram link: every changed tile in one frame, fragments of 1198 bytes, idle refinement.
// A slow USB link: a 65536-byte budget spreads a change over frames, the lowered LZ4 cap sends
// middling tiles as JPEG at quality 90, and 32753-byte fragments.
const Link kLinks[] = {
    {"datagram", 0, 0, 0xe434c7206830a3d8ull},
    {"usb_slow", 32768, 400000, 0x6b8dad19f3c4bef9ull},
};

TEST(StreamedFrames, WhatTheDeviceSeesOfAFixedSequenceStaysTheSame) {
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.name);
    testing::ManualClock clock;
    auto s = std::make_shared<TileStreamer>(nullptr, StreamerOptions{.clock = &clock});
    std::shared_ptr<testing::RecordingWriter> w =
        link.max_payload > 0 ? std::make_shared<testing::LimitedRecordingWriter>(link.max_payload)
                             : std::make_shared<testing::RecordingWriter>();
    ASSERT_TRUE(s->Start(w, 75, 60, true).has_value());
    if (link.rtt_us > 0) s->ObserveRtt(link.rtt_us);
    const size_t cap = TileFragmentCap(*w);
    DeviceView view(cap);
    auto frame = [&](const Shot& shot) {
      ASSERT_TRUE(s->OnFrame(shot.frame).has_value());
      std::vector<Bytes> sent;
      {
        std::lock_guard lock(w->mu);
        sent = std::exchange(w->messages, {});
      }
      view.Take(sent);
    };

    std::vector<std::unique_ptr<Shot>> shots;
    for (int step = 0; step < 3; ++step) shots.push_back(Capture(Screen(step), 2));
    s->Watch(0, 0, 0, 0, 8, 6);
    s->Watch(1, 1, 0, 0, 4, 3);
    frame(*shots[0]);
    clock.Advance(std::chrono::milliseconds(20));
    frame(*shots[0]);  // what a budget left behind
    // The pen draws over the photograph: the tiles around it go first, as a frame of their own.
    s->PenAt(20000, 30000);
    frame(*shots[1]);
    clock.Advance(std::chrono::milliseconds(20));
    frame(*shots[2]);
    for (int i = 0; i < 12; ++i) {
      clock.Advance(std::chrono::milliseconds(400));
      frame(*shots[2]);  // the rest under a budget, then idle refinement on a fast link
    }
    if (::testing::Test::HasFatalFailure()) return;

    // The sequence shows what it is meant to: both encodings, tiles cut into fragments.
    EXPECT_GT(view.lz4, 20);
    EXPECT_GT(view.jpeg, 5);
    if (cap < 2000) {
      EXPECT_GT(view.Fragmented(), 5);
    }
    EXPECT_EQ(view.Digest(), link.digest) << "digest 0x" << std::hex << view.Digest() << " of\n"
                                          << view.Record();
  }
}

}  // namespace
}  // namespace streamed_frames
}  // namespace zorvik::streamer
