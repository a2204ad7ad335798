// The on-screen-keyboard suppression against a stand-in KWin /VirtualKeyboard on a private bus,
// checked by the calls the stand-in saw.
#include "src/screen/kde_osk.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "testing/compositor_standins.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace zorvik::screen {
namespace {

// Each test gets its own bus daemon, and DBUS_SESSION_BUS_ADDRESS points at it, so every
// connection the code opens lands there. The process-wide state is reset at both ends so that a
// test which leaves it suppressed cannot carry over into the next.
class KdeOskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    env_.emplace(std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress()}});
    ResetVirtualKeyboardStateForTesting();
  }
  void TearDown() override {
    ResetVirtualKeyboardStateForTesting();
    env_.reset();
  }
  testing::DbusDaemon bus_;
  std::optional<testing::ScopedEnv> env_;
};

TEST_F(KdeOskTest, SuppressTwiceRestoreOnceEndsAsBefore) {
  testing::KwinServicesStandin kb(bus_);
  testing::LogCapture logs;
  SuppressVirtualKeyboard();
  SuppressVirtualKeyboard();
  EXPECT_FALSE(kb.KeyboardEnabled());
  // Calls() gives the calls made since the previous Calls(), as this expectation and the one after
  // Restore show; the second Suppress added nothing.
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"get enabled", "set enabled false"}));
  EXPECT_EQ(logs.Count("screen: native virtual keyboard suppressed"), 1u);
  RestoreVirtualKeyboard();
  RestoreVirtualKeyboard();
  EXPECT_TRUE(kb.KeyboardEnabled());
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"set enabled true"}));
  auto restored = logs.Find("screen: native virtual keyboard restored");
  ASSERT_TRUE(restored) << logs.Dump();
  // The keyboard was on when it was first suppressed, so true is what goes back.
  EXPECT_EQ(restored->Attr("enabled"), "true");
}

TEST_F(KdeOskTest, RestoreWithoutSuppressCallsNothing) {
  testing::KwinServicesStandin kb(bus_);
  RestoreVirtualKeyboard();
  EXPECT_TRUE(kb.Calls().empty());
}

TEST_F(KdeOskTest, AKeyboardAlreadyOffIsWrittenOffAgainAndRestoredOff) {
  testing::KwinServicesStandin kb(bus_);
  kb.SetKeyboard(false);
  SuppressVirtualKeyboard();
  RestoreVirtualKeyboard();
  // Both writes are false: the first switches the keyboard off, and the second restores the false
  // read by the get.
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"get enabled", "set enabled false", "set enabled false"}));
}

// No KWin object is on the bus, so the read fails, nothing is marked suppressed and Restore stays
// silent.
TEST_F(KdeOskTest, WithoutKWinNothingChanges) {
  testing::LogCapture logs;
  SuppressVirtualKeyboard();
  auto skipped = logs.Find("screen: cannot read virtual keyboard state, skipping suppression");
  ASSERT_TRUE(skipped) << logs.Dump();
  EXPECT_NE(skipped->Attr("error")->find("get enabled: "), std::string::npos) << *skipped->Attr("error");
  RestoreVirtualKeyboard();
  EXPECT_EQ(logs.Count("screen: failed to restore virtual keyboard"), 0u);

  // No bus at all.
  env::Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  // The address names no socket, so the connection itself fails before any KWin call.
  auto got = KwinVirtualKeyboardEnabled();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("session bus: ")) << got.error().Text();
}

TEST_F(KdeOskTest, FailuresLeaveTheStateAsItWas) {
  testing::KwinServicesStandin kb(bus_);
  testing::LogCapture logs;
  // A failed write during Suppress: not suppressed, so Restore makes no call.
  kb.SetKeyboard(true, false, true);
  SuppressVirtualKeyboard();
  auto failed = logs.Find("screen: failed to suppress virtual keyboard");
  ASSERT_TRUE(failed) << logs.Dump();
  EXPECT_NE(failed->Attr("error")->find("set enabled=false: "), std::string::npos) << *failed->Attr("error");
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"get enabled", "set enabled false"}));
  RestoreVirtualKeyboard();
  EXPECT_TRUE(kb.Calls().empty());

  // A value of another type is no state to restore.
  kb.SetKeyboard(true, false, false, true);
  auto got = KwinVirtualKeyboardEnabled();
  ASSERT_FALSE(got);
  // The error ends with the value's printed form, quotes included.
  EXPECT_EQ(got.error().Text(), "enabled property is not bool: \"yes\"");

  // A failed restore is not tried again.
  kb.SetKeyboard(true);
  SuppressVirtualKeyboard();
  kb.SetKeyboard(false, false, true);
  (void)kb.Calls();
  RestoreVirtualKeyboard();
  EXPECT_EQ(logs.Count("screen: failed to restore virtual keyboard"), 1u);
  // The failed restore already cleared the flag, so this call makes no bus call and the list holds
  // one write.
  RestoreVirtualKeyboard();
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"set enabled true"}));
}

}  // namespace
}  // namespace zorvik::screen
