// The on-screen-keyboard suppression against a stand-in KWin /VirtualKeyboard on a private bus.
#include "src/screen/kde_osk.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrand/conn.h"
#include "src/base/env.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"

namespace zorvik::screen {
namespace {

using ostrand::Reply;
using ostrand::Value;
using ostrand::Variant;

// KWin's keyboard object: "enabled" read and written through the standard property calls, each
// call recorded ("get", "set true", "set false"); reads and writes fail on demand, and the value
// may come back as another type.
class StandinKeyboard {
 public:
  explicit StandinKeyboard(const testing::DbusDaemon& bus) {
    auto c = ostrand::Connect(bus.UnixAddress());
    if (!c) return;
    conn_ = *c;
    (void)conn_->RequestName("org.kde.KWin", ostrand::kNameFlagDoNotQueue);
    ostrand::MethodTable t;
    t.Add("Get", [this](std::string iface, std::string name) -> Reply<Variant> {
      std::lock_guard lock(mu_);
      calls_.push_back("get");
      if (fail_get_ || iface != "org.kde.kwin.VirtualKeyboard" || name != "enabled") {
        return std::unexpected(ostrand::NewError("org.freedesktop.DBus.Error.Failed", {Value("no keyboard")}));
      }
      if (as_text_) return ostrand::ReplyOf(ostrand::MakeVariant(std::string("yes")));
      return ostrand::ReplyOf(ostrand::MakeVariant(enabled_));
    });
    t.Add("Set", [this](std::string iface, std::string name, Variant v) -> Reply<> {
      std::lock_guard lock(mu_);
      const bool* b = v.Content().If<bool>();
      calls_.push_back(b == nullptr ? "set ?" : (*b ? "set true" : "set false"));
      if (fail_set_ || b == nullptr || iface != "org.kde.kwin.VirtualKeyboard" || name != "enabled") {
        return std::unexpected(ostrand::NewError("org.freedesktop.DBus.Error.AccessDenied", {Value("read only")}));
      }
      enabled_ = *b;
      return ostrand::ReplyOf();
    });
    (void)conn_->ExportMethodTable(t, ostrand::ObjectPath("/VirtualKeyboard"), "org.freedesktop.DBus.Properties");
  }
  ~StandinKeyboard() {
    if (conn_) (void)conn_->Close();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  bool Enabled() {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  void Set(bool enabled, bool fail_get = false, bool fail_set = false, bool as_text = false) {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
    fail_get_ = fail_get;
    fail_set_ = fail_set;
    as_text_ = as_text;
  }

 private:
  std::shared_ptr<ostrand::Conn> conn_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool enabled_ = true, fail_get_ = false, fail_set_ = false, as_text_ = false;
};

class KdeOskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    old_bus_ = env::Lookup("DBUS_SESSION_BUS_ADDRESS");
    env::Set("DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress());
    ResetVirtualKeyboardStateForTesting();
  }
  void TearDown() override {
    ResetVirtualKeyboardStateForTesting();
    old_bus_ ? env::Set("DBUS_SESSION_BUS_ADDRESS", *old_bus_) : env::Unset("DBUS_SESSION_BUS_ADDRESS");
  }
  testing::DbusDaemon bus_;
  std::optional<std::string> old_bus_;
};

TEST_F(KdeOskTest, SuppressTwiceRestoreOnceEndsAsBefore) {
  StandinKeyboard kb(bus_);
  testing::LogCapture logs;
  SuppressVirtualKeyboard();
  SuppressVirtualKeyboard();
  EXPECT_FALSE(kb.Enabled());
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"get", "set false"}));
  EXPECT_EQ(logs.Count("screen: native virtual keyboard suppressed"), 1u);
  RestoreVirtualKeyboard();
  RestoreVirtualKeyboard();
  EXPECT_TRUE(kb.Enabled());
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"set true"}));
  auto restored = logs.Find("screen: native virtual keyboard restored");
  ASSERT_TRUE(restored) << logs.Dump();
  EXPECT_EQ(restored->Attr("enabled"), "true");
}

TEST_F(KdeOskTest, RestoreWithoutSuppressCallsNothing) {
  StandinKeyboard kb(bus_);
  RestoreVirtualKeyboard();
  EXPECT_TRUE(kb.Calls().empty());
}

TEST_F(KdeOskTest, AKeyboardAlreadyOffIsWrittenOffAgainAndRestoredOff) {
  StandinKeyboard kb(bus_);
  kb.Set(false);
  SuppressVirtualKeyboard();
  RestoreVirtualKeyboard();
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"get", "set false", "set false"}));
}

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
  auto got = KwinVirtualKeyboardEnabled();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("session bus: ")) << got.error().Text();
}

TEST_F(KdeOskTest, FailuresLeaveTheStateAsItWas) {
  StandinKeyboard kb(bus_);
  testing::LogCapture logs;
  // A failed write during Suppress: not suppressed, so Restore makes no call.
  kb.Set(true, false, true);
  SuppressVirtualKeyboard();
  auto failed = logs.Find("screen: failed to suppress virtual keyboard");
  ASSERT_TRUE(failed) << logs.Dump();
  EXPECT_NE(failed->Attr("error")->find("set enabled=false: "), std::string::npos) << *failed->Attr("error");
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"get", "set false"}));
  RestoreVirtualKeyboard();
  EXPECT_TRUE(kb.Calls().empty());

  // A value of another type is no state to restore.
  kb.Set(true, false, false, true);
  auto got = KwinVirtualKeyboardEnabled();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "enabled property is not bool: \"yes\"");

  // A failed restore is not tried again.
  kb.Set(true);
  SuppressVirtualKeyboard();
  kb.Set(false, false, true);
  (void)kb.Calls();
  RestoreVirtualKeyboard();
  EXPECT_EQ(logs.Count("screen: failed to restore virtual keyboard"), 1u);
  RestoreVirtualKeyboard();
  EXPECT_EQ(kb.Calls(), (std::vector<std::string>{"set true"}));
}

}  // namespace
}  // namespace zorvik::screen
