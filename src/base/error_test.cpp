/*
 * Tests that wrapping an error keeps its kind, payload and errno through any number of layers,
 * that the TRY macros pass failures up with or without a prefix, and that a failed check ends the
 * process with its message. Parse, Twice and Check form a three-level call chain. Parse fails with
 * kNotFound, Twice adds the "parse" prefix through ZORVIK_TRY_WRAP, and Check passes the error on
 * unchanged with ZORVIK_TRY.
 */
#include "src/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zorvik {
namespace {

inline constexpr ErrorKind kNotFound{"not found"};

struct Reason {
  std::string text;
};

Result<int> Parse(bool ok) {
  if (!ok) return Fail(Error(kNotFound, "device not found: abc"));
  return 7;
}

Result<int> Twice(bool ok) {
  // On success v is 7 and Twice returns 14. On failure Twice returns at once with Parse's error
  // prefixed by "parse: ".
  int v = ZORVIK_TRY_WRAP("parse", Parse(ok));
  return v * 2;
}

Status Check(bool ok) {
  // ZORVIK_TRY adds no text, so Check(false) fails with exactly Twice's error, "parse: device not
  // found: abc".
  ZORVIK_TRY(Twice(ok));
  return {};
}

TEST(ErrorTest, WrapKeepsKindPayloadAndErrnoThroughAnyDepth) {
  Error base = Error::WithPayload("no rights", Reason{"Ask your administrator."});
  Error inner = Wrap("open /dev/uinput", Error::FromErrno(EACCES, "open"));
  Error e = Wrap("input backend", Wrap("create", Wrap("probe", base)));
  EXPECT_EQ(e.Text(), "input backend: create: probe: no rights");
  ASSERT_NE(e.As<Reason>(), nullptr);
  EXPECT_EQ(e.As<Reason>()->text, "Ask your administrator.");
  EXPECT_EQ(e.As<int>(), nullptr);
  EXPECT_EQ(inner.Text(), "open /dev/uinput: open: permission denied");
  EXPECT_EQ(Wrap("x", inner).Errno(), EACCES);
  EXPECT_FALSE(e.Errno().has_value());

  // The kind survives both the WrapAs relabel and a further Wrap, so Is matches kTimeout and not
  // kEof.
  Error timeout = WrapAs("read 1.2.3.4: i/o timeout", Error(kTimeout));
  EXPECT_TRUE(Wrap("usb", timeout).Is(kTimeout));
  EXPECT_FALSE(Wrap("usb", timeout).Is(kEof));
  EXPECT_EQ(Error(kTimeout).Text(), "i/o timeout");
}

TEST(ErrorTest, TryMacrosPropagateAndWrap) {
  ASSERT_TRUE(Twice(true).has_value());
  EXPECT_EQ(*Twice(true), 14);
  auto r = Check(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "parse: device not found: abc");
  EXPECT_TRUE(r.error().Is(kNotFound));
  EXPECT_TRUE(Check(true).has_value());
}

TEST(ErrorTest, AStepOfItsOwnKeepsItsPayloadAndKindAboveTheCause) {
  auto step = [] { return Error::WithPayload("USB_HELLO read error", Reason{"step"}); };
  auto read = []() -> Result<int> { return Fail(Error(kTimeout)); };
  // The step here is a whole Error rather than a string. The result's text joins step and cause,
  // its payload is the step's, the cause stays reachable through Cause(), and Is still finds the
  // cause's kind.
  auto run = [&]() -> Result<int> { return ZORVIK_TRY_WRAP(step(), read()); };
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "USB_HELLO read error: i/o timeout");
  ASSERT_NE(r.error().As<Reason>(), nullptr);
  EXPECT_EQ(r.error().As<Reason>()->text, "step");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "i/o timeout");
  EXPECT_TRUE(r.error().Is(kTimeout));
  // A wrapping step that has a kind of its own is matched by Is even when the cause has none.
  EXPECT_TRUE(Wrap(Error(kEof), Error("cut")).Is(kEof));
}

TEST(ErrorDeathTest, CheckStopsWithMessage) {
  // EXPECT_DEATH matches the regex against what the dying process writes to stderr.
  EXPECT_DEATH(ZORVIK_CHECK(1 + 1 == 3, "arithmetic broke"), "check failed.*arithmetic broke");
}

}  // namespace
}  // namespace zorvik
