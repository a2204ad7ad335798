/*
 * Checks how New picks a back-end from WAYLAND_DISPLAY and DISPLAY. Each test sets the variables
 * through ScopedEnv, which restores them when its scope ends. A test either swaps in a counting or
 * stub PipeWire opener or lets the built-in one fail for lack of a portal. X11 paths run against a
 * real Xvfb server, and LogCapture records which decision New logged. NewTest's TearDown puts the
 * built-in opener back, so a stub from one test never reaches the next.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/base/env.h"
#include "src/screen/backends.h"
#include "src/screen/screen.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::screen {
namespace {

// Sets or clears a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is looked up before anything changes, so the destructor can restore a variable
  // that was unset by unsetting it again.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(env::Lookup(name_)) {
    value ? env::Set(name_, *value) : env::Unset(name_);
  }
  ~ScopedEnv() { old_ ? env::Set(name_, *old_) : env::Unset(name_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A display name no server answers on.
constexpr char kNoServer[] = ":4093";

class NewTest : public ::testing::Test {
 protected:
  void TearDown() override { SetPipeWireOpener(nullptr); }
};

// With neither variable set, the opener is never called and the detection line is the only log
// record.
TEST_F(NewTest, NoDisplayServerTriesNothing) {
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt), d("DISPLAY", std::nullopt);
  int opened = 0;
  SetPipeWireOpener([&](const Options&) -> Result<std::unique_ptr<Backend>> {
    ++opened;
    return Fail("unused");
  });
  testing::LogCapture logs;
  auto b = New({});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "screen: no display server found (neither WAYLAND_DISPLAY nor DISPLAY is set)");
  EXPECT_EQ(opened, 0);
  auto detect = logs.Find("screen: detecting display server");
  ASSERT_TRUE(detect);
  EXPECT_EQ(detect->Attr("WAYLAND_DISPLAY"), "");
  EXPECT_EQ(detect->Attr("DISPLAY"), "");
  EXPECT_EQ(logs.Records().size(), 1u) << logs.Dump();
}

// Xvfb's screen is expected at 640x480. The inner blocks let the second part replace DISPLAY with
// an address where nothing listens, which must fail with the X11 error wrapped.
TEST_F(NewTest, X11Session) {
  std::string why;
  auto xvfb = testing::XvfbServer::Start(&why);
  ASSERT_NE(xvfb, nullptr) << why;
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  {
    ScopedEnv d("DISPLAY", xvfb->display());
    testing::LogCapture logs;
    auto b = New({.display_id = "ignored", .whole_frame_copies = true});
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_TRUE(logs.Find("screen: using X11 backend")) << logs.Dump();
    EXPECT_EQ(logs.Find("screen: detecting display server")->Attr("DISPLAY"), xvfb->display());
    auto size = (*b)->ScreenSize();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 640);
    EXPECT_EQ(size->height, 480);
    EXPECT_TRUE((*b)->Close());
  }
  {
    ScopedEnv d("DISPLAY", kNoServer);
    testing::LogCapture logs;
    auto b = New({});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(),
              std::string("screen: X11 backend failed: x11: cannot open display \"") + kNoServer + "\"");
    EXPECT_FALSE(logs.Find("screen: using X11 backend"));
  }
}

// For the unset case, error is only the prefix: the PipeWire error in the middle is read from the
// warning at run time.
struct FallbackCase {
  const char* name;
  enum { kReachable, kUnreachable, kUnset } display;
  const char* error;  // nullptr: the XWayland back-end is returned
};

TEST_F(NewTest, WaylandWithAFailingPortalFallsBackToXWayland) {
  std::string why;
  auto xvfb = testing::XvfbServer::Start(&why);
  ASSERT_NE(xvfb, nullptr) << why;
  const FallbackCase cases[] = {
      {"DISPLAY reachable", FallbackCase::kReachable, nullptr},
      {"DISPLAY unreachable", FallbackCase::kUnreachable,
       "screen: XWayland fallback failed: x11: cannot open display \":4093\""},
      {"DISPLAY unset", FallbackCase::kUnset, "screen: PipeWire failed ("},
  };
  ScopedEnv w("WAYLAND_DISPLAY", "wayland-7");
  // No portal: the session bus does not exist (and no stored token is read).
  testing::ScopedHome home;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> display;
    if (c.display == FallbackCase::kReachable) display = xvfb->display();
    if (c.display == FallbackCase::kUnreachable) display = kNoServer;
    // kUnset leaves display empty, so DISPLAY is unset for this pass; each pass restores it at the
    // end of the loop body.
    ScopedEnv d("DISPLAY", display);
    testing::LogCapture logs;
    auto b = New({});  // the built-in PipeWire opener fails without a portal
    EXPECT_TRUE(logs.Find("screen: Wayland session detected, trying PipeWire capture"));
    auto warn = logs.Find("screen: PipeWire backend failed, trying XWayland fallback");
    ASSERT_TRUE(warn) << logs.Dump();
    EXPECT_EQ(warn->level, log::Level::kWarn);
    // pw_error is taken from the warning so the unset case can rebuild the full expected message
    // around it.
    const std::string pw_error = warn->Attr("error").value_or("");
    EXPECT_TRUE(pw_error.starts_with("pipewire: ")) << pw_error;
    // The attempt is logged only when DISPLAY is set, whether it is reachable or not.
    EXPECT_EQ(logs.Find("screen: attempting XWayland fallback").has_value(), display.has_value());
    if (c.error == nullptr) {
      ASSERT_TRUE(b) << b.error().Text();
      EXPECT_EQ(logs.Find("screen: attempting XWayland fallback")->Attr("DISPLAY"), xvfb->display());
      EXPECT_TRUE(logs.Find("screen: using XWayland backend"));
      (*b)->Close();
    } else {
      ASSERT_FALSE(b);
      if (c.display == FallbackCase::kUnset) {
        EXPECT_EQ(b.error().Text(), std::string(c.error) + pw_error + ") and no DISPLAY set for XWayland fallback");
      } else {
        EXPECT_EQ(b.error().Text(), c.error);
      }
      EXPECT_FALSE(logs.Find("screen: using XWayland backend"));
    }
    // Apart from the one warning, no record is above Info.
    for (const auto& r : logs.Records()) {
      if (r.msg != "screen: PipeWire backend failed, trying XWayland fallback") {
        EXPECT_LE(r.level, log::Level::kInfo) << r.msg;
      }
    }
  }
}

// The stub returns a bare Backend, which captures nothing. That is enough to show that New returns
// the opener's result and passes the Options through whole.
TEST_F(NewTest, WaylandUsesThePipeWireBackendWhenItOpens) {
  ScopedEnv w("WAYLAND_DISPLAY", "wayland-0"), d("DISPLAY", std::nullopt);
  Options seen;
  SetPipeWireOpener([&](const Options& o) -> Result<std::unique_ptr<Backend>> {
    seen = o;
    return std::make_unique<Backend>();
  });
  testing::LogCapture logs;
  auto b = New({.display_id = "DP-1", .whole_frame_copies = true});
  ASSERT_TRUE(b);
  EXPECT_TRUE(seen.whole_frame_copies);
  EXPECT_EQ(seen.display_id, "DP-1");
  EXPECT_TRUE(logs.Find("screen: using PipeWire backend"));
  EXPECT_FALSE(logs.Find("screen: PipeWire backend failed, trying XWayland fallback"));
}

// Warm has nothing to prepare, so it succeeds and holds false.
TEST(WarmTest, NothingToWarm) {
  auto r = Warm();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace zorvik::screen
