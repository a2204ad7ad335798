/*
 * Checks the segment-record format. Commands built by the constructors must encode to
 * little-endian words and decode back, and the checked decoders must return their points. Segments
 * must yield only whole records. An unknown kind must stop the program when the iterator moves
 * onto it. Records lays out bytes as the path builder does: a u32 contour, then the 36-byte
 * command, per 40-byte record.
 */
#include "teglo/scene/scene.h"

#include <gtest/gtest.h>

#include <vector>

#include "teglo/base/le.h"

namespace teglo::scene {
namespace {

std::vector<uint8_t> Records(std::initializer_list<std::pair<uint32_t, Command>> recs) {
  std::vector<uint8_t> out;
  for (const auto& [contour, cmd] : recs) {
    size_t at = out.size();
    out.resize(at + kRecordSize);
    le::PutU32(&out[at], contour);
    EncodeCommand(std::span<uint8_t, kCommandSize>(&out[at + 4], kCommandSize), cmd);
  }
  return out;
}

TEST(SceneTest, CommandsEncodeLittleEndianWords) {
  Command c = QuadCommand({1, 2}, {3, 4}, {5, -6});
  EXPECT_EQ(c.Op(), SegmentOp::kQuad);
  std::array<uint8_t, kCommandSize> bytes{};
  EncodeCommand(bytes, c);
  // Word 0 holds the kind, 2 for a quadratic; the first point's X lands at byte 4, and the end
  // point's Y, word 6, at byte 24.
  EXPECT_EQ(le::U32(&bytes[0]), 2u);
  EXPECT_EQ(le::F32(&bytes[4]), 1.0f);
  EXPECT_EQ(le::F32(&bytes[24]), -6.0f);
  // A quadratic has no fourth point, so words 7 and 8, at bytes 28 and 32, stay zero.
  EXPECT_EQ(le::U32(&bytes[28]), 0u);  // unused words stay 0
  EXPECT_EQ(le::U32(&bytes[32]), 0u);
  EXPECT_EQ(DecodeCommand(bytes), c);

  Quad q = DecodeQuad(c);
  EXPECT_EQ(q.From, f32::Pt(1, 2));
  EXPECT_EQ(q.Ctrl, f32::Pt(3, 4));
  EXPECT_EQ(q.To, f32::Pt(5, -6));
  Cubic k = DecodeCubic(CubicCommand({1, 1}, {2, 2}, {3, 3}, {4, 4}));
  EXPECT_EQ(k.Ctrl1, f32::Pt(3, 3));
  EXPECT_EQ(k.To, f32::Pt(4, 4));
  EXPECT_EQ(DecodeGap(GapCommand({9, 8}, {0, 0})).From, f32::Pt(9, 8));
  EXPECT_EQ(DecodeLine(LineCommand({0, 0}, {7, 7})).To, f32::Pt(7, 7));
  EXPECT_EQ(GapCommand({}, {}).words[0], 11u);
}

TEST(SceneTest, SegmentsYieldWholeRecordsAndIgnoreATrailingPart) {
  std::vector<uint8_t> data = Records({{1, LineCommand({0, 0}, {1, 0})},
                                       {1, CubicCommand({1, 0}, {2, 1}, {3, 1}, {4, 0})},
                                       {2, GapCommand({4, 0}, {0, 0})}});
  // That gives 120 + 39 = 159 bytes, and the constructor keeps 159 - 159 % 40 = 120, so the
  // unknown-kind tail is never checked.
  data.resize(data.size() + kRecordSize - 1, 0xEE);  // a partial record of an unknown kind
  std::vector<std::pair<uint32_t, SegmentOp>> got;
  for (const Segment& s : Segments(data)) got.emplace_back(s.contour, s.cmd.Op());
  std::vector<std::pair<uint32_t, SegmentOp>> want = {
      {1, SegmentOp::kLine}, {1, SegmentOp::kCubic}, {2, SegmentOp::kGap}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(Segments(data).size(), 3u);
  // Thirty-nine bytes fall short of one record, so nothing is kept.
  EXPECT_EQ(Segments(std::span<const uint8_t>(data.data(), 39)).size(), 0u);
  EXPECT_TRUE(Segments({}).begin() == std::default_sentinel);
}

TEST(SceneTest, SegmentsStopAtAnUnknownKind) {
  Command four;
  four.words[0] = 4;
  std::vector<uint8_t> data = Records({{1, LineCommand({0, 0}, {1, 0})}, {1, four}});
  auto it = Segments(data).begin();
  EXPECT_EQ(it->cmd.Op(), SegmentOp::kLine);
  // Check runs as the iterator moves onto a record, so kind 4 stops the increment itself, not a
  // later dereference.
  EXPECT_DEATH(++it, "^unsupported scene command\n");
}

}  // namespace
}  // namespace teglo::scene
