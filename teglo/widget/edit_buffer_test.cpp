// The edit buffer as a table of edits (storage sizes, when the storage is replaced, where the gap
// lies, the content), UTF-8 repair, deletions past either end, the change flag and reading.
#include "teglo/widget/edit_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "teglo/io/stream.h"
#include "teglo/widget/edit_buffer_testing.h"
#include "teglo/widget/mask_reader.h"

namespace teglo::widget {
namespace {

using EB = EditBufferTesting;

std::string Content(EditBuffer& b) {
  std::string out(static_cast<size_t>(b.Size()), '\0');
  if (!out.empty()) {
    auto n = b.ReadAt(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), 0);
    EXPECT_TRUE(n.has_value());
    EXPECT_EQ(n.value_or(0), out.size());
  }
  return out;
}

// Each step edits the buffer of the steps before it.
TEST(EditBufferTest, StorageGapAndContentStepByStep) {
  struct Step {
    const char* what;
    int64_t byte_offset, runes;  // runes < 0: deletes before the offset (only through DeleteRunes)
    std::string insert;
    int64_t storage, gap_start, gap_end;
    bool replaced;  // the storage was replaced by a new one
    std::string content;
  };
  const Step steps[] = {
      {"first byte: 5 bytes, gap 4", 0, 0, "a", 5, 1, 5, true, "a"},
      {"at the end: the gap suffices", 1, 0, "b", 5, 2, 5, false, "ab"},
      {"three more fill the gap", 2, 0, "cde", 5, 5, 5, false, "abcde"},
      {"the sixth byte: content + 5", 5, 0, "f", 10, 6, 10, true, "abcdef"},
      {"a seventh leaves a gap of 3", 6, 0, "g", 10, 7, 10, false, "abcdefg"},
      {"12 bytes into a gap of 3: content + 12, gap 0", 3, 0, "0123456789AB", 19, 15, 15, true,
       "abc0123456789ABdefg"},
      {"removing moves the gap without replacing", 0, 2, "", 19, 0, 2, false, "c0123456789ABdefg"},
      {"the gap moves down inside the storage", 15, 1, "", 19, 15, 18, false, "c0123456789ABdeg"},
      {"and up again, the freed bytes kept", 1, 0, "x", 19, 2, 4, false, "cx0123456789ABdeg"},
      {"a gap too small: content + 5 at the caret", 17, 0, "0123", 22, 21, 22, true, "cx0123456789ABdeg0123"},
  };
  EditBuffer b;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const void* before = EB::Data(b);
    b.ReplaceRunes(s.byte_offset, s.runes, s.insert);
    EXPECT_EQ(EB::Storage(b), s.storage);
    EXPECT_EQ(EB::GapStart(b), s.gap_start);
    EXPECT_EQ(EB::GapEnd(b), s.gap_end);
    EXPECT_EQ(EB::Data(b) != before, s.replaced);
    EXPECT_EQ(Content(b), s.content);
    EXPECT_EQ(b.Size(), static_cast<int64_t>(s.content.size()));
  }
}

TEST(EditBufferTest, RepairReplaceAndDeletePastTheEnds) {
  struct Case {
    const char* what;
    std::string text;
    int64_t at, count;  // DeleteRunes at a byte offset; count < 0 removes before it
    std::string insert;
    std::string want;
  };
  const Case cases[] = {
      {"an invalid byte becomes U+FFFD", "", 0, 0, "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"a truncated sequence: one U+FFFD per byte", "", 0, 0, "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a two-byte character replaced by one byte", "h\xc3\xa9llo", 1, 1, "e", "hello"},
      {"three back from offset 1 removes only the first", "hello", 1, -3, "", "ello"},
      {"ten forward from offset 3 removes the rest", "hello", 3, 10, "", "hel"},
      {"backward over multi-byte characters", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10, -3, "", "a"},
      {"forward over multi-byte characters", "\xf0\x9f\x98\x80\xe2\x82\xac" "b", 0, 2, "", "b"},
      {"at the end nothing is left to remove", "ab", 2, 5, "", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditBuffer b;
    b.ReplaceRunes(0, 0, c.text);
    if (c.count < 0) {
      EB::DeleteRunes(b, c.at, c.count);
    } else {
      b.ReplaceRunes(c.at, c.count, c.insert);
    }
    EXPECT_EQ(Content(b), c.want);
  }
}

TEST(EditBufferTest, TheChangeFlag) {
  EditBuffer b;
  EXPECT_FALSE(b.Changed());
  b.ReplaceRunes(0, 0, "");
  EXPECT_FALSE(b.Changed()) << "inserting nothing";
  b.ReplaceRunes(0, 0, "abc");
  EXPECT_TRUE(b.Changed());
  EXPECT_FALSE(b.Changed()) << "reported once";
  b.ReplaceRunes(1, 0, "");
  EB::DeleteRunes(b, 0, -1);
  EB::DeleteRunes(b, 3, 2);
  EXPECT_FALSE(b.Changed()) << "removing 0 characters, or none left to remove";
  EB::DeleteRunes(b, 3, -1);
  EXPECT_TRUE(b.Changed());
  EXPECT_EQ(Content(b), "ab");
}

TEST(EditBufferTest, ReadAt) {
  EditBuffer b;
  b.ReplaceRunes(0, 0, "hello!");
  b.ReplaceRunes(5, 1, "");
  EB::DeleteRunes(b, 2, 0);  // a gap of one byte after "he": reads cross it
  ASSERT_EQ(EB::GapStart(b), 2);
  ASSERT_EQ(EB::GapEnd(b), 3);
  struct Case {
    size_t buf;
    int64_t offset;
    Result<size_t> want;
    std::string bytes;
  };
  const Case cases[] = {
      {4, 3, 2, "lo"},               // short: no end of input
      {4, 0, 4, "hell"},             // across the gap
      {1, 2, 1, "l"},                // right after the gap
      {4, 5, Fail(kEof), ""},        // at the end
      {4, 7, Fail(kEof), ""},        // past it
      {0, 0, 0, ""},                 // an empty buffer anywhere
      {0, 5, 0, ""},
      {0, 100, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.buf << " at " << c.offset);
    std::vector<uint8_t> buf(c.buf);
    Result<size_t> got = b.ReadAt(buf, c.offset);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*got)), c.bytes);
    } else {
      EXPECT_TRUE(got.error().Is(kEof));
    }
  }
  // Outside the text nothing is read: a negative offset is an error, whatever the buffer.
  for (size_t n : {0u, 4u}) {
    std::vector<uint8_t> buf(n);
    Result<size_t> got = b.ReadAt(buf, -1);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().Is(kEof));
    EXPECT_EQ(got.error().Text(), "negative offset");
  }
}

// The view of a masked editor reads the buffer through the mask reader; a buffer smaller than
// one mask character gets it in pieces.
TEST(EditBufferTest, MaskedThroughSmallBuffers) {
  EditBuffer b;
  b.ReplaceRunes(0, 0, "a\n\xc3\xa9");
  struct Over final : io::Reader {
    EditBuffer& b;
    int64_t off = 0;
    explicit Over(EditBuffer& eb) : b(eb) {}
    Result<size_t> Read(std::span<uint8_t> buf) override {
      auto n = b.ReadAt(buf, off);
      if (n) off += static_cast<int64_t>(*n);
      return n;
    }
  };
  for (size_t chunk : {1u, 2u, 3u}) {
    SCOPED_TRACE(chunk);
    Over src(b);
    MaskReader m;
    m.Reset(&src, U'\U0001F600');  // four bytes
    std::string got;
    std::vector<uint8_t> buf(chunk);
    while (auto n = m.Read(buf)) got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    EXPECT_EQ(got, "\xf0\x9f\x98\x80\n\xf0\x9f\x98\x80");
  }
}

}  // namespace
}  // namespace teglo::widget
