/*
 * Checks event tags, text direction values and byte streams. Tags must differ by pointed-to type
 * as well as by address, and must agree across the bases of a polymorphic object, including in
 * hashing. The null tag must stand apart. BytesReader and ReadAll are held to their end-of-file,
 * close and error behaviour.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "teglo/io/event.h"
#include "teglo/io/stream.h"
#include "teglo/io/system.h"

namespace teglo::io {
namespace {

// Gesture sits first in Widget, so both share one address, which lets the test show that a tag
// depends on the type as well as the address.
struct Gesture {
  int state = 0;
};
struct Widget {
  Gesture gesture;  // first member: same address as the widget
  int more = 0;
};

struct Handler {
  virtual ~Handler() = default;
};
struct Base2 {
  virtual ~Base2() = default;
  int x = 0;
};
// Editor has two polymorphic bases. The test expects the same tag through an Editor, Handler or
// Base2 pointer, even though those base pointers need not hold the same address.
struct Editor : Handler, Base2 {};

TEST(TagTest, SameKindAndSameObject) {
  Widget w;
  Widget other;
  event::Tag wt = event::TagOf(&w);
  event::Tag gt = event::TagOf(&w.gesture);
  ASSERT_EQ(static_cast<const void*>(&w), static_cast<const void*>(&w.gesture));
  EXPECT_NE(wt, gt);  // same address, different kind
  EXPECT_EQ(wt, event::TagOf(&w));
  EXPECT_EQ(wt, event::TagOf(static_cast<const Widget*>(&w)));
  EXPECT_NE(wt, event::TagOf(&other));

  // A polymorphic handler gives one tag through any of its bases.
  Editor e;
  EXPECT_EQ(event::TagOf(&e), event::TagOf(static_cast<Handler*>(&e)));
  EXPECT_EQ(event::TagOf(&e), event::TagOf(static_cast<Base2*>(&e)));

  // The null tag is distinguishable and equal only to itself.
  EXPECT_TRUE(event::Tag().IsNull());
  EXPECT_TRUE(event::TagOf(static_cast<Widget*>(nullptr)).IsNull());
  EXPECT_EQ(event::Tag(), event::TagOf(static_cast<Gesture*>(nullptr)));
  EXPECT_NE(event::Tag(), wt);
  EXPECT_FALSE(wt.IsNull());

  // Four distinct tags, the null tag among them, stay distinct in the set. A lookup through Base2
  // finds the Editor's tag, so hashing agrees with equality across bases.
  std::unordered_set<event::Tag> set = {wt, gt, event::TagOf(&e), event::Tag()};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(event::TagOf(static_cast<Base2*>(&e))));
}

TEST(TextDirectionTest, Bits) {
  using system::TextAxis;
  using system::TextDirection;
  using system::TextProgression;
  EXPECT_EQ(system::kLTR.Axis(), TextAxis::kHorizontal);
  EXPECT_EQ(system::kRTL.Progression(), TextProgression::kTowardOrigin);
  EXPECT_EQ(system::kRTL.String(), "RTL");
  EXPECT_EQ(system::kLTR.String(), "LTR");
  TextDirection three{3};
  EXPECT_EQ(three.Axis(), TextAxis::kVertical);
  EXPECT_EQ(three.Progression(), TextProgression::kTowardOrigin);
  EXPECT_EQ(three.String(), "LTR");
  system::Locale loc{"ar", system::kRTL};
  EXPECT_EQ(loc, (system::Locale{"ar", TextDirection{2}}));
}

// The 11-byte text is read as 4 bytes, then the remaining 7 by ReadAll. A zero-length read gives 0
// rather than end of file.
TEST(StreamTest, BytesReaderReadsToEofAndClosesOnce) {
  BytesReader r("hello world");
  uint8_t buf[4];
  EXPECT_EQ(r.Read(std::span<uint8_t>(buf, 0)).value(), 0u);
  ASSERT_EQ(r.Read(buf).value(), 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "hell");
  Result<std::string> rest = ReadAll(r);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "o world");
  Result<size_t> end = r.Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kEof));
  EXPECT_TRUE(r.Close().has_value());
  EXPECT_EQ(r.Read(buf).error().Text(), "read of a closed stream");
  EXPECT_EQ(r.Close().error().Text(), "stream closed twice");
}

// The first call yields one byte and the second fails, so ReadAll returns the failure, not the
// partial "x".
TEST(StreamTest, ReadAllPassesOtherErrors) {
  struct Broken : Reader {
    int calls = 0;
    Result<size_t> Read(std::span<uint8_t> buf) override {
      if (calls++ == 0) {
        buf[0] = 'x';
        return 1;
      }
      return Fail("pipe broke");
    }
  } b;
  Result<std::string> r = ReadAll(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "pipe broke");
}

}  // namespace
}  // namespace teglo::io
