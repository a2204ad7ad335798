/*
 * Checks that a converted toolkit error keeps its text, and keeps its toolkit kinds and errno
 * through the payload. Only an end-of-stream cause also gains the program's own kEof kind. Toolkit
 * results cross over as either a value or an error.
 */
#include "src/ui/teglo_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zorvik::ui {
namespace {

TEST(FromTegloTest, KeepsTextKindsAndErrno) {
  teglo::Error lost = teglo::Wrap("draw frame", teglo::kDeviceLost);
  Error e = FromTeglo(lost);
  EXPECT_EQ(e.Text(), "draw frame: GPU device lost");
  ASSERT_NE(e.As<teglo::Error>(), nullptr);
  EXPECT_TRUE(e.As<teglo::Error>()->Is(teglo::kDeviceLost));
  // A toolkit kind other than end of stream does not become a program kind.
  EXPECT_FALSE(e.Is(kEof));

  Error eof = FromTeglo(teglo::Wrap("read clipboard", teglo::kEof));
  EXPECT_EQ(eof.Text(), "read clipboard: EOF");
  EXPECT_TRUE(eof.Is(kEof));

  Error sys = FromTeglo(teglo::Error::FromErrno(ENOENT, "open font"));
  EXPECT_EQ(sys.Text(), "open font: no such file or directory");
  EXPECT_EQ(sys.As<teglo::Error>()->Errno(), ENOENT);
}

TEST(FromTegloTest, Results) {
  teglo::Result<int> ok = 7;
  Result<int> r = FromTeglo(std::move(ok));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  // A failed void toolkit status converts to a failed program Status with the same text.
  Status s = FromTeglo(teglo::Status(teglo::Fail("no surface")));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "no surface");
}

}  // namespace
}  // namespace zorvik::ui
