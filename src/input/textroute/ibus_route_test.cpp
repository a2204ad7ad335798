// The IBus route end to end: the probe finds a real ibus-daemon on the session bus, and with
// consent a text reaches a GDBus input-method client through the program's own engine.
#include <gtest/gtest.h>

#include "testing/ibus_daemon.h"
#include "src/input/textroute/textroute.h"
#include "testing/log_capture.h"

namespace zorvik::input::textroute {
namespace {

class Consent final : public Gate {
 public:
  explicit Consent(bool allowed) : allowed_(allowed) {}
  Answer Allowed() override { return {.allowed = allowed_, .answered = allowed_}; }
  void Ask(Change change) override { asks.push_back(change); }
  std::vector<Change> asks;

 private:
  bool allowed_;
};

Options NoHelpers() {
  Options o;
  o.look_path = [](std::string_view) -> Result<std::string> { return Fail("not here"); };
  o.libei_globs = std::vector<std::string>{};
  return o;
}

TEST(IBusRouteEndToEndTest, TypesThroughTheRealDaemonOnceAllowed) {
  std::string err;
  auto daemon = ibus::testing::TestDaemon::Start(&err);
  ASSERT_NE(daemon, nullptr) << err;
  ASSERT_TRUE(daemon->SelectKeyboardEngine());
  ASSERT_TRUE(daemon->StartClient(&err)) << err;

  testing::LogCapture logs;
  Routes routes(NoHelpers());
  EXPECT_EQ(routes.Detect(), (Capabilities{.ibus = true}));
  EXPECT_EQ(routes.Detect().ConsentWouldUnlock(), Change::kRegisterInputMethod);

  // Not yet allowed: asked, and nothing is registered.
  auto asking = std::make_shared<Consent>(false);
  routes.SetGate(asking);
  auto refused = routes.Type("\xF0\x9F\x98\x80");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().As<ConsentError>(), nullptr);
  EXPECT_EQ(asking->asks, (std::vector<Change>{Change::kRegisterInputMethod}));
  EXPECT_EQ(logs.Count("ibus: registered the Zorvik input-method engine"), 0u);

  routes.SetGate(std::make_shared<Consent>(true));
  const std::string text = "\xF0\x9F\x98\x80 \xCE\xB1\xCE\xB2\xCE\xB3";
  auto typed = routes.Type(text);
  ASSERT_TRUE(typed.has_value()) << typed.error().Text() << "\n" << logs.Dump();
  ASSERT_TRUE(routes.Type("\xE2\x9C\x93").has_value());
  EXPECT_EQ(daemon->WaitCommitted(2), "IBusText|" + text + "\nIBusText|\xE2\x9C\x93\n");
  EXPECT_EQ(logs.Count("ibus: registered the Zorvik input-method engine"), 1u);  // kept between texts
  EXPECT_EQ(daemon->GlobalEngine(), "xkb:us::eng");

  ASSERT_TRUE(routes.Close().has_value());
  EXPECT_EQ(logs.Count("ibus: put the session's input method back after unregistering"), 1u) << logs.Dump();
  EXPECT_EQ(daemon->GlobalEngine(), "xkb:us::eng");
}

}  // namespace
}  // namespace zorvik::input::textroute
