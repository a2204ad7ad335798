/*
 * Checks the tile message encoders against golden bytes and against the device simulator's wire
 * parsers. It also uses the encoders to feed malformed input to the reference TileDecoder. The
 * DecoderRejects fixture announces a 300 × 200 grid with 3 levels before each test. Its helpers
 * build LZ4 blocks, JPEGs and fragment lists, and each case checks the decoder's error text. Those
 * cases also check that rejected or unfinished tiles leave no partial state and decode nothing.
 */
#include "src/streamer/tile_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <numeric>
#include <vector>

#include "src/protocol/messages.h"
#include "src/streamer/pyramid.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/device_sim/wire.h"
#include "testing/recording_streamer.h"

namespace zorvik::streamer {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Payload(size_t n) {
  Bytes b(n);
  // Counts up from 7 and wraps past 255, so each byte's position in the payload shows in its value
  // once fragments are rejoined.
  std::iota(b.begin(), b.end(), uint8_t{7});
  return b;
}

Bytes Of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(ScreenConfig, GoldenBytes) {
  // 1920 is 0x0780 and 1080 is 0x0438, written low byte first. The tile size 128 appears as 0x80
  // 0x00.
  EXPECT_EQ(EncodeScreenConfig(1920, 1080, 5, 0x1234), (Bytes{15, 0x80, 0x07, 0x38, 0x04, 0x80, 0x00, 5, 0x34, 0x12}));
  EXPECT_EQ(EncodeScreenConfig(0xFFFF, 1, 8, 0xFFFF), (Bytes{15, 0xFF, 0xFF, 0x01, 0x00, 0x80, 0x00, 8, 0xFF, 0xFF}));
  // 40000 fits in 16 bits as 0x9C40, so the mask changes nothing.
  EXPECT_EQ(EncodeScreenConfig(40000 & 0xFFFF, 300, 1, 0),
            (Bytes{15, 0x40, 0x9C, 0x2C, 0x01, 0x80, 0x00, 1, 0x00, 0x00}));
}

// The recording streamer's canned SCREEN_CONFIG is one a real streamer could send for 1920 × 1080.
TEST(ScreenConfig, TheRecordingStreamersCannedConfigIsAReal1080pConfig) {
  testing::RecordingStreamer rec;
  // Counts the levels a real 1920 × 1080 pyramid has under kLevelLimit, so the canned config is
  // compared with a derived value rather than a literal.
  const size_t levels = LevelExtents(1920, 1080, kLevelLimit).size();
  ASSERT_EQ(levels, 5u);
  EXPECT_EQ(rec.screen_config, EncodeScreenConfig(1920, 1080, static_cast<uint8_t>(levels), 0x1234));
  auto parsed = device_sim::wire::ParseScreenConfig(rec.screen_config);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->width, 1920);
  EXPECT_EQ(parsed->height, 1080);
  EXPECT_EQ(parsed->tile_size, 128);
  EXPECT_EQ(parsed->levels, 5);
}

TEST(TileFragments, GoldenHeaderAndTilesInFrame) {
  const Bytes payload = {1, 2, 3, 4, 5};
  TileFragments f = FragmentTile(0xBEEF, {3, 0x0102, 0x0304}, protocol::kEncodingLz4, payload, 1198);
  ASSERT_EQ(f.Count(), 1u);
  // The header reads: opcode 16, level 3, sequence 0xBEEF, tiles-in-frame 0, x 0x0102, y 0x0304,
  // encoding, index 0, count 1 and data length 5. The payload follows.
  EXPECT_EQ(Of(f.Message(0)), (Bytes{16, 3, 0xEF, 0xBE, 0, 0, 0x02, 0x01, 0x04, 0x03, 2, 0, 1, 5, 0, 1, 2, 3, 4, 5}));
  f.SetTilesInFrame(0x0A0B);
  EXPECT_EQ(Of(f.Message(0)),
            (Bytes{16, 3, 0xEF, 0xBE, 0x0B, 0x0A, 0x02, 0x01, 0x04, 0x03, 2, 0, 1, 5, 0, 1, 2, 3, 4, 5}));
  // The size is the 15-byte header plus the 5 data bytes.
  EXPECT_EQ(f.Size(), 20u);
}

struct FragCase {
  size_t payload;
  size_t cap;
  std::vector<size_t> data;  // each fragment's data length
};

TEST(TileFragments, CutsAtTheCapacity) {
  const std::vector<FragCase> cases = {
      {2000, 1198, {1198, 802}},
      {1198, 1198, {1198}},
      {1199, 1198, {1198, 1}},
      {0, 1198, {0}},
      {1, 1198, {1}},
      {40000, 32753, {32753, 7247}},
      {65535, 65535, {65535}},
      {65535, 1198, [] {
         // 54 full fragments take 54 × 1198 = 64692 bytes. That leaves 843 for a 55th, well under
         // the 255-fragment limit.
         std::vector<size_t> v(54, 1198);
         v.push_back(65535 - 54 * 1198);
         return v;
       }()},
  };
  for (const FragCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " at " + std::to_string(c.cap));
    const Bytes payload = Payload(c.payload);
    TileFragments f = FragmentTile(77, {1, 9, 4}, protocol::kEncodingJpeg, payload, c.cap);
    // Set before parsing, so each fragment is checked to carry the patched value.
    f.SetTilesInFrame(3);
    ASSERT_EQ(f.Count(), c.data.size());
    Bytes joined;
    size_t total = 0;
    for (size_t i = 0; i < f.Count(); ++i) {
      const std::span<const uint8_t> m = f.Message(i);
      // Each message is exactly the 15-byte header plus its share of the data.
      ASSERT_EQ(m.size(), 15 + c.data[i]);
      total += m.size();
      auto t = device_sim::wire::ParseScreenTile(m);
      ASSERT_TRUE(t.has_value()) << t.error().Text();
      EXPECT_EQ(t->level, 1);
      EXPECT_EQ(t->x, 9);
      EXPECT_EQ(t->y, 4);
      EXPECT_EQ(t->seq, 77);
      EXPECT_EQ(t->tiles_in_frame, 3);
      EXPECT_EQ(t->encoding, protocol::kEncodingJpeg);
      EXPECT_EQ(t->index, i);
      EXPECT_EQ(t->count, c.data.size());
      joined.insert(joined.end(), t->data.begin(), t->data.end());
    }
    EXPECT_EQ(f.Size(), total);
    // Rejoining the data of all fragments in index order must reproduce the payload byte for byte.
    EXPECT_EQ(joined, payload);
  }
}

TEST(FrameEnds, RunsOf239WithTheFramesSequence) {
  std::vector<protocol::FrameTile> tiles;
  for (int i = 0; i < 300; ++i) tiles.push_back({static_cast<uint8_t>(i % 3), static_cast<uint16_t>(i), 7});
  const auto ends = EncodeFrameEnds(513, tiles);
  // 300 tiles split into a full run of 239 and a remainder of 61.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0], protocol::EncodeFrameEnd(513, std::span(tiles).first(239)));
  EXPECT_EQ(ends[1], protocol::EncodeFrameEnd(513, std::span(tiles).subspan(239)));
  EXPECT_EQ(ends[0].size(), 1200u);
  auto second = device_sim::wire::ParseFrameEnd(ends[1]);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->seq, 513);
  EXPECT_EQ(second->tiles.size(), 61u);
  // Exactly 239 tiles fit one message, and no tiles give no message.
  EXPECT_EQ(EncodeFrameEnds(1, std::span(tiles).first(239)).size(), 1u);
  EXPECT_TRUE(EncodeFrameEnds(1, {}).empty());
}

// The reference decoder refuses what breaks the format, naming the message and the field.
class DecoderRejects : public ::testing::Test {
 protected:
  // At level 0, 300 × 200 makes a 3 × 2 tile grid whose last column is 300 − 256 = 44 wide and
  // last row 200 − 128 = 72 tall.
  void SetUp() override { ASSERT_TRUE(dec.Receive(EncodeScreenConfig(300, 200, 3, 1)).has_value()); }

  // Tile (0, 0) of level 0 is 128 × 128; (2, 1) is 44 × 72.
  static Bytes Block(size_t pixel_bytes) {
    Bytes pixels(pixel_bytes);
    // Deterministic pixel bytes, 4 per pixel, so a test picks the decoded size by choosing
    // pixel_bytes.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 / 5);
    Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(pixels.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(pixels.data()), reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(pixels.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  static Bytes Jpeg(int w, int h, int flags) {
    // A uniform mid-grey BGRX image. Only its dimensions and the flags vary.
    Bytes pixels(static_cast<size_t>(w) * h * 4, 0x80);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;  // NOLINT(runtime/int)
    EXPECT_EQ(tjCompress2(tj, pixels.data(), w, w * 4, h, TJPF_BGRX, &out, &size, TJSAMP_420, 80, flags), 0);
    Bytes b(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return b;
  }
  // Uses sequence 1, which is why the error texts say "frame 1", and a default capacity of 1198.
  static std::vector<Bytes> Frags(protocol::FrameTile tile, uint8_t encoding, const Bytes& payload, size_t cap = 1198) {
    TileFragments f = FragmentTile(1, tile, encoding, payload, cap);
    std::vector<Bytes> out;
    for (size_t i = 0; i < f.Count(); ++i) out.push_back(Of(f.Message(i)));
    return out;
  }
  std::string Error(const Bytes& m) {
    auto r = dec.Receive(m);
    return r ? "accepted" : r.error().Text();
  }

  device_sim::TileDecoder dec;
};

TEST_F(DecoderRejects, MalformedFragments) {
  // One fragment of a valid LZ4 edge tile (2, 1), 44 × 72 pixels, that each case corrupts.
  const Bytes good = Frags({0, 2, 1}, protocol::kEncodingLz4, Block(44 * 72 * 4))[0];
  struct Case {
    const char* name;
    Bytes message;
    const char* error;
  };
  // Overwrites bytes starting at a header offset: 1 is the level, 6 is x, 8 is y, 10 is the
  // encoding and 11–12 are the index and count.
  auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes m = good;
    std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<ptrdiff_t>(at));
    return m;
  };
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter = good;
  shorter.pop_back();
  // Patching y with {0, 1} gives row 256 little-endian.
  const Case cases[] = {
      {"truncated header", Bytes(good.begin(), good.begin() + 14), "SCREEN_TILE: truncated header (14 bytes, want 15)"},
      {"index not below the count", patched(11, {1, 1}), "SCREEN_TILE: fragment index 1 is not below the fragment count 1"},
      {"no fragments", patched(11, {0, 0}), "SCREEN_TILE: fragment index 0 is not below the fragment count 0"},
      {"data past the message end", shorter, "runs past the message end"},
      {"bytes after the data", longer, "1 bytes after the data length"},
      {"an unknown encoding", patched(10, {3}), "SCREEN_TILE: encoding 3"},
      {"a level SCREEN_CONFIG did not announce", patched(1, {3}), "SCREEN_TILE: level 3 not below the 3 levels"},
      {"a column outside the level", patched(6, {3, 0}), "SCREEN_TILE: tile (level 0, 3, 1) outside the level's 3 × 2"},
      {"a row outside the level", patched(8, {0, 1}), "tile (level 0, 2, 256) outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Error(c.message), ::testing::HasSubstr(c.error));
  }
  // No rejected message leaves a partly assembled tile or a decoded one behind.
  EXPECT_EQ(dec.Incomplete(), 0u);
  EXPECT_TRUE(dec.TakeDecoded().empty());
  EXPECT_EQ(Error(good), "accepted");
  EXPECT_EQ(dec.TakeDecoded().size(), 1u);
}

TEST_F(DecoderRejects, AFragmentCountThatChangesWithinATile) {
  // A cap of 100 forces several fragments of one tile, so later fragments can contradict the
  // first.
  std::vector<Bytes> frags = Frags({0, 0, 0}, protocol::kEncodingLz4, Block(128 * 128 * 4), 100);
  ASSERT_GT(frags.size(), 2u);
  ASSERT_EQ(Error(frags[0]), "accepted");
  Bytes changed = frags[1];
  // Byte 12 is the fragment count.
  changed[12] = static_cast<uint8_t>(frags.size() - 1);
  EXPECT_THAT(Error(changed), ::testing::HasSubstr("fragment count " + std::to_string(frags.size() - 1) +
                                                   " of tile (level 0, 0, 0) of frame 1 differs from " +
                                                   std::to_string(frags.size())));
  // The first fragment stays recorded after the rejected one, so sending it again is reported as a
  // duplicate.
  EXPECT_THAT(Error(frags[0]), ::testing::HasSubstr("fragment index 0 of tile (level 0, 0, 0) of frame 1 arrived twice"));
  Bytes recoded = frags[1];
  recoded[10] = protocol::kEncodingJpeg;
  EXPECT_THAT(Error(recoded), ::testing::HasSubstr("encoding of tile (level 0, 0, 0) of frame 1 changed"));
  // The rejections did not spoil the tile, and the remaining original fragments complete it.
  for (size_t i = 1; i < frags.size(); ++i) ASSERT_EQ(Error(frags[i]), "accepted");
  EXPECT_EQ(dec.TakeDecoded().size(), 1u);
}

TEST_F(DecoderRejects, PayloadsOfTheWrongSize) {
  struct Case {
    const char* name;
    protocol::FrameTile tile;
    uint8_t encoding;
    Bytes payload;
    const char* error;
  };
  const Case cases[] = {
      {"LZ4 of fewer pixels", {0, 0, 0}, protocol::kEncodingLz4, Block(64 * 64 * 4),
       "LZ4 data of tile (level 0, 0, 0) of frame 1 decodes to 16384 bytes, want 65536"},
      {"LZ4 of more pixels", {0, 2, 1}, protocol::kEncodingLz4, Block(128 * 128 * 4),
       "LZ4 data of tile (level 0, 2, 1) of frame 1 is not a block of at most 12672 bytes"},
      {"LZ4 that is no block", {0, 0, 0}, protocol::kEncodingLz4, Bytes(50, 0xFF), "is not a block"},
      {"a JPEG too small", {0, 0, 0}, protocol::kEncodingJpeg, Jpeg(64, 64, 0),
       "JPEG of tile (level 0, 0, 0) of frame 1 is 64 × 64, want 128 × 128"},
      {"a full-size JPEG for an edge tile", {0, 2, 1}, protocol::kEncodingJpeg, Jpeg(128, 128, 0),
       "is 128 × 128, want 44 × 72"},
      {"a progressive JPEG", {0, 0, 0}, protocol::kEncodingJpeg, Jpeg(128, 128, TJFLAG_PROGRESSIVE),
       "JPEG frame marker 0xFFC2 is not baseline"},
      {"no JPEG at all", {0, 0, 0}, protocol::kEncodingJpeg, Bytes(20, 0), "does not start with SOI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frags = Frags(c.tile, c.encoding, c.payload);
    // Errors in the payload only surface when the last fragment completes the tile.
    for (size_t i = 0; i + 1 < frags.size(); ++i) ASSERT_EQ(Error(frags[i]), "accepted");
    EXPECT_THAT(Error(frags.back()), ::testing::HasSubstr(c.error));
    // The 12672 and 65536 byte counts in the cases are 44 × 72 × 4 and 128 × 128 × 4.
    EXPECT_EQ(dec.Incomplete(), 0u);  // the broken tile is dropped
  }
  EXPECT_TRUE(dec.TakeDecoded().empty());
  // An edge tile JPEG of exactly 44 × 72 is accepted.
  const auto good = Frags({0, 2, 1}, protocol::kEncodingJpeg, Jpeg(44, 72, 0));
  for (const Bytes& m : good) ASSERT_EQ(Error(m), "accepted");
  EXPECT_EQ(dec.TakeDecoded().size(), 1u);
}

TEST_F(DecoderRejects, FragmentsOnlyAfterAConfigAndFrameEndsInsideTheGrid) {
  // A decoder that has seen no SCREEN_CONFIG refuses tiles outright.
  device_sim::TileDecoder fresh;
  const auto frags = Frags({0, 0, 0}, protocol::kEncodingLz4, Block(128 * 128 * 4));
  auto r = fresh.Receive(frags[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "SCREEN_TILE before SCREEN_CONFIG");
  // The expected text gives level 1 of this grid as 2 × 1 tiles, so x = 2 is outside.
  EXPECT_THAT(Error(protocol::EncodeFrameEnd(1, std::vector<protocol::FrameTile>{{1, 2, 0}})),
              ::testing::HasSubstr("FRAME_END: tile (level 1, 2, 0) outside the level's 2 × 1 tiles"));
  Bytes short_config = EncodeScreenConfig(300, 200, 3, 1);
  short_config.pop_back();
  EXPECT_THAT(Error(short_config), ::testing::HasSubstr("SCREEN_CONFIG: size 9"));
  Bytes odd_tile = EncodeScreenConfig(300, 200, 3, 1);
  // Byte 5 is the low byte of the tile size field, after the opcode, width and height.
  odd_tile[5] = 64;
  EXPECT_THAT(Error(odd_tile), ::testing::HasSubstr("SCREEN_CONFIG: tile size 64, want 128"));
  // Opcode 29 is no tile message.
  EXPECT_THAT(Error(Bytes{29, 0}), ::testing::HasSubstr("not a tile message: opcode 29"));
}

TEST_F(DecoderRejects, AReconnectionDropsIncompleteTilesAndFrameEndsNameWhatIsMissing) {
  // A cap of 200 gives several fragments per tile, so tile a can be left half received.
  const auto a = Frags({0, 0, 0}, protocol::kEncodingLz4, Block(128 * 128 * 4), 200);
  const auto b = Frags({0, 1, 0}, protocol::kEncodingLz4, Block(128 * 128 * 4), 200);
  ASSERT_GT(a.size(), 1u);
  ASSERT_EQ(Error(a[0]), "accepted");
  for (const Bytes& m : b) ASSERT_EQ(Error(m), "accepted");
  EXPECT_EQ(dec.Incomplete(), 1u);
  // Dropping incomplete tiles on a connection change discards a[0] but keeps b, which had
  // completed.
  dec.ConnectionChanged();
  EXPECT_EQ(dec.Incomplete(), 0u);
  // Without a[0], tile a stays incomplete even after all its other fragments.
  for (size_t i = 1; i < a.size(); ++i) ASSERT_EQ(Error(a[i]), "accepted");
  EXPECT_EQ(dec.Incomplete(), 1u);  // fragment 0 went with the old connection
  ASSERT_EQ(Error(protocol::EncodeFrameEnd(1, std::vector<protocol::FrameTile>{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}})),
            "accepted");
  const auto ends = dec.TakeFrameEnds();
  ASSERT_EQ(ends.size(), 1u);
  // (0, 0, 0) is lacking because it is incomplete, and (0, 2, 0) because it was never sent. (0, 1,
  // 0) completed in frame 1.
  EXPECT_EQ(dec.Lacking(ends[0]), (std::vector<device_sim::wire::Tile>{{0, 0, 0}, {0, 2, 0}}));
  // A later frame's end does not count tiles of frame 1 as its own.
  EXPECT_EQ(dec.Lacking({2, {{0, 1, 0}}}), (std::vector<device_sim::wire::Tile>{{0, 1, 0}}));
}

}  // namespace
}  // namespace zorvik::streamer
