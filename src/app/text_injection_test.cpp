#include "src/app/text_injection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using input::textroute::Change;
using zorvik::testing::LogCapture;
using zorvik::testing::WaitFor;
namespace fs = std::filesystem;

struct TextInjectionTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  std::vector<Duration> delays;
  int releases = 0;
  bool release_fails = false;

  void Load() {
    auto m = config::Load(config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
    ASSERT_TRUE(m.has_value());
    cfg = std::move(*m);
  }
  void SetUp() override { Load(); }
  std::unique_ptr<TextInjection> Make() {
    TextInjectionEnv env;
    env.routes = std::make_shared<input::textroute::Routes>();
    env.set_chord_delay = [this](Duration d) { delays.push_back(d); };
    env.release_routes = [this]() -> Result<void> {
      ++releases;
      if (release_fails) return Fail("engine busy");
      return {};
    };
    return std::make_unique<TextInjection>(*cfg, std::move(env));
  }
  // Writes type_key_delay_ms into server.json by hand and loads it again.
  void StoreDelayByHand(int64_t ms) {
    ASSERT_TRUE(cfg->SetTypeKeyDelayMs(5));  // the key is in the file
    cfg.reset();
    std::ifstream in(dir / "server.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto at = text.find("\"type_key_delay_ms\"");
    ASSERT_NE(at, std::string::npos) << text;
    auto end = text.find_first_of(",\n}", at + 20);
    text.replace(at, end - at, "\"type_key_delay_ms\": " + std::to_string(ms));
    std::ofstream(dir / "server.json") << text;
    Load();
  }
};

// Many texts that need consent at once open one window, and none of them waits for it; once the
// window closed without an answer the next text asks again.
TEST(ConsentGateTest, ConcurrentAsksOpenOneWindowAndNoneWaits) {
  LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  int closable = 0;  // windows the user may close so far
  std::atomic<int> shown{0};
  std::vector<Change> changes;
  auto gate = std::make_shared<ConsentGate>([] { return std::optional<bool>(); }, [&](Change c) {
    std::unique_lock lock(mu);
    const int n = ++shown;
    changes.push_back(c);
    cv.wait(lock, [&] { return closable >= n; });
  });
  {
    std::vector<std::jthread> texts;
    for (int i = 0; i < 16; ++i) texts.emplace_back([&] { gate->Ask(Change::kRegisterInputMethod); });
  }  // every Ask returned while the window is still open
  ASSERT_TRUE(WaitFor([&] { return shown.load() == 1; }));
  EXPECT_EQ(logs.Count("text injection needs permission, asking the user"), 1u);
  EXPECT_EQ(logs.Find("text injection needs permission, asking the user")->Attr("change"), "register an input method");
  EXPECT_EQ(gate->Allowed().answered, false);
  {
    std::lock_guard lock(mu);
    closable = 1;
  }
  cv.notify_all();
  // After the window closed, a new request asks again (and that window stays open).
  ASSERT_TRUE(WaitFor([&] {
    gate->Ask(Change::kRegisterInputMethod);
    return shown.load() == 2;
  }));
  gate->Ask(Change::kRegisterInputMethod);
  EXPECT_EQ(shown.load(), 2);
  {
    std::lock_guard lock(mu);
    closable = 2;
  }
  cv.notify_all();
  gate.reset();  // joins the second window's task
  std::lock_guard lock(mu);
  EXPECT_EQ(changes, (std::vector<Change>{Change::kRegisterInputMethod, Change::kRegisterInputMethod}));
}

// With no consent window given (as in tests), a text that needs consent is logged and left
// unanswered: nothing is stored, the text is refused as unanswered, and the next one asks again.
TEST_F(TextInjectionTest, WithoutAConsentWindowARequestIsLoggedAndLeftUnanswered) {
  LogCapture logs;
  constexpr char kNoWindow[] = "text injection consent asked with no consent window; nothing was answered";
  // A session where only IBus could type the text, which needs consent.
  input::textroute::Options only_ibus;
  only_ibus.probe = [] {
    input::textroute::Capabilities caps;
    caps.ibus = true;
    return caps;
  };
  auto routes = std::make_shared<input::textroute::Routes>(std::move(only_ibus));
  TextInjectionEnv env;
  env.routes = routes;
  env.set_chord_delay = [](Duration) {};
  env.release_routes = []() -> Result<void> { return {}; };
  TextInjection ti(*cfg, std::move(env));
  ti.InstallGate();
  auto typed = routes->Type("été");
  ASSERT_FALSE(typed);
  const auto* refused = typed.error().As<input::textroute::ConsentError>();
  ASSERT_NE(refused, nullptr) << typed.error().Text();
  EXPECT_FALSE(refused->asked);
  ASSERT_TRUE(WaitFor([&] { return logs.Count(kNoWindow) == 1; })) << logs.Dump();
  EXPECT_FALSE(cfg->Get().text_injection.has_value());
  // The request ended without an answer, so a later text asks again.
  ASSERT_TRUE(WaitFor([&] {
    (void)routes->Type("été");
    return logs.Count(kNoWindow) >= 2;
  })) << logs.Dump();
  EXPECT_FALSE(cfg->Get().text_injection.has_value());
}

TEST_F(TextInjectionTest, AllowedFollowsTheStoredAnswerAtEveryCall) {
  ConsentGate gate([&] { return cfg->Get().text_injection; }, [](Change) {});
  EXPECT_EQ(gate.Allowed().answered, false);
  EXPECT_EQ(gate.Allowed().allowed, false);
  ASSERT_TRUE(cfg->SetTextInjection(true));
  EXPECT_TRUE(gate.Allowed().answered);
  EXPECT_TRUE(gate.Allowed().allowed);
  ASSERT_TRUE(cfg->SetTextInjection(false));
  EXPECT_TRUE(gate.Allowed().answered);
  EXPECT_FALSE(gate.Allowed().allowed);
}

// The switch both ways: unset counts as not allowed, so the first toggle allows; withdrawing
// releases the routes, and a release failure is only a warning.
TEST_F(TextInjectionTest, TheSwitchStoresTheOppositeAndWithdrawingReleasesTheRoutes) {
  LogCapture logs;
  auto text = Make();
  text->Toggle();
  EXPECT_EQ(cfg->Get().text_injection, true);
  EXPECT_EQ(logs.Find("text injection permission changed")->Attr("allowed"), "true");
  EXPECT_EQ(releases, 0) << "allowing registers nothing until a text needs it";

  text->Toggle();
  EXPECT_EQ(cfg->Get().text_injection, false);
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(logs.Find("cannot release the text-injection routes"));

  release_fails = true;
  text->Toggle();  // allow
  text->Toggle();  // withdraw, and the release fails
  EXPECT_EQ(releases, 2);
  auto warn = logs.Find("cannot release the text-injection routes");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Attr("error"), "engine busy");
  EXPECT_EQ(cfg->Get().text_injection, false);

  // A save that fails is logged, not reported as a change; allowing still registers nothing.
  fs::create_directory(dir / "server.json.tmp");
  logs.Clear();
  text->Toggle();
  EXPECT_TRUE(logs.Find("text injection consent save failed"));
  EXPECT_FALSE(logs.Find("text injection permission changed"));
  EXPECT_EQ(releases, 2);
}

TEST_F(TextInjectionTest, TheTypingDelayIsClampedAndAnUnchangedOneWritesNothing) {
  {
    auto text = Make();
    text->ApplyTypeKeyDelay();  // unset
  }
  StoreDelayByHand(0);
  {
    auto text = Make();
    text->ApplyTypeKeyDelay();
  }
  StoreDelayByHand(80);
  auto text = Make();
  text->ApplyTypeKeyDelay();
  EXPECT_EQ(delays, (std::vector<Duration>{2ms, 1ms, 50ms}));

  // 50 is in effect: setting it writes nothing and applies nothing.
  auto before = fs::last_write_time(dir / "server.json");
  std::ifstream in(dir / "server.json");
  std::string was((std::istreambuf_iterator<char>(in)), {});
  text->SetTypeKeyDelay(50);
  std::ifstream again(dir / "server.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), was);
  EXPECT_EQ(fs::last_write_time(dir / "server.json"), before);
  EXPECT_EQ(delays.size(), 3u);

  text->SetTypeKeyDelay(12);
  EXPECT_EQ(cfg->Get().type_key_delay_ms, 12);
  EXPECT_EQ(delays.back(), 12ms);

  LogCapture logs;
  fs::create_directory(dir / "server.json.tmp");
  text->SetTypeKeyDelay(20);
  auto err = logs.Find("typing delay config save failed");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Attr("value"), "20");
  EXPECT_EQ(cfg->Get().type_key_delay_ms, 20) << "kept in memory";
  EXPECT_EQ(delays.back(), 20ms) << "the delay in use is the one kept for this run";
}

}  // namespace
}  // namespace zorvik::app
