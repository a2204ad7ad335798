/*
 * Drives UpdateFlow against a local HTTPS server that serves a signed manifest, with a manual
 * clock for the day rule and the start-up delay. The fixture builds a fresh configuration, a
 * checker pointed at the server that trusts the test signer's key, and options that collect
 * notices and count redraws. Each test then builds one or more flows from those options.
 * UpdateNowTest also redirects TMPDIR so the cleanup of ApplyUpdate's working directory can be
 * checked. Manifest hits on the server show whether a check reached the network.
 */
#include "src/app/update_flow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "src/base/env.h"
#include "src/config/config.h"
#include "src/update/gated_source_testing.h"
#include "src/update/manifest_signer_testing.h"
#include "testing/https_server.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using update::testing::ManifestJson;
using update::testing::ManifestSigner;
using zorvik::testing::CapturedRecord;
using zorvik::testing::HttpRoute;
using zorvik::testing::HttpTestServer;

// 2026-03-01T12:00:00Z.
const WallTime kNow = WallTime(std::chrono::seconds(1772366400));
// Below the 1.1.1 and 1.2.0 releases the tests publish, and equal to the 1.1.0 used for the
// already-current case.
constexpr char kRunning[] = "1.1.0";

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ is the first member, so it exists before Load runs.
    auto m = config::Load({});
    ASSERT_TRUE(m) << m.error().Text();
    manager_ = std::move(*m);
    // The wall time is fixed before anything reads it, so stored check times compare equal to
    // kNow.
    clock_.SetWall(kNow);
    server_ = HttpTestServer::StartHttps(tmp_.path());
    client_ =
        update::NewHttpClient({.timeout = update::kRequestTimeout, .ca_file = server_->CaFile().string()});
    auto checker = std::make_shared<update::Checker>();
    checker->manifest_url = server_->Url("/version.json");
    checker->signature_url = server_->Url("/version.json.sig");
    checker->keys = {signer_.PublicKey()};
    checker->client = client_;
    // Publish stamps manifests with this clock's wall time, which is the same clock the checker is
    // given.
    checker->clock = &clock_;
    checker_ = checker;
    // The how-to sources point at paths under tmp_ that no test creates.
    how_to_ = std::make_unique<UpdateHowTo>(
        HowToSources{tmp_ / "package", tmp_ / "os-release", "zorvik.invalid", nullptr});
  }

  UpdateFlowOptions Options() {
    UpdateFlowOptions o;
    o.config = manager_.get();
    o.running_version = kRunning;
    o.checker = checker_;
    // Notices may arrive from the start-up or About threads, so the list is guarded by mu_. For
    // the same reason the redraw count below is atomic.
    o.notify = [this](const std::string& summary, const std::string& body) {
      std::lock_guard lock(mu_);
      notices_.emplace_back(summary, body);
    };
    o.refresh_main_window = [this] { ++refreshes_; };
    o.download_client = client_.get();
    o.clock = &clock_;
    o.how_to = how_to_.get();
    return o;
  }

  // Publishes a manifest generated at the clock's current wall time.
  void Publish(std::string_view version, std::string_view extra = "") {
    std::string body = ManifestJson(version, clock_.WallNow(), extra);
    server_->Route("/version.json", {.body = body});
    server_->Route("/version.json.sig", {.body = signer_.Sign(body) + "\n"});
  }

  // Each request for the manifest counts once, so a difference of zero shows the flow stopped
  // before the network.
  int ManifestFetches() { return server_->Hits("/version.json"); }
  std::vector<std::pair<std::string, std::string>> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  WallTime StoredCheckTime() { return manager_->Get().last_update_check.ToWall(); }

  zorvik::testing::ScopedHome home_;
  zorvik::testing::TempDir tmp_;
  // Declared before checker_, clock_ is destroyed after the checker that holds its address.
  zorvik::testing::ManualClock clock_;
  std::unique_ptr<config::Manager> manager_;
  std::unique_ptr<HttpTestServer> server_;
  std::shared_ptr<update::HttpClient> client_;
  std::shared_ptr<update::ManifestSource> checker_;
  std::unique_ptr<UpdateHowTo> how_to_;
  ManifestSigner signer_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::atomic<int> refreshes_{0};
};

TEST_F(UpdateFlowTest, SwitchedOffMeansNoCheckAndNoBar) {
  ASSERT_TRUE(manager_->SetUpdateCheck(false));
  ASSERT_TRUE(manager_->SetLatestVersion("9.9.9"));  // an older run found a newer release
  zorvik::testing::LogCapture logs;
  UpdateFlow flow(Options());
  Publish("1.2.0");
  flow.CheckForUpdate(Context::Background(), "startup");
  EXPECT_EQ(ManifestFetches(), 0);
  auto rec = logs.Find("update check: switched off");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("reason"), "startup");
  // Even with a newer 9.9.9 stored, the off switch hides the bar.
  EXPECT_EQ(flow.Bar(), UpdateBar{});
}

TEST_F(UpdateFlowTest, TheDayRule) {
  struct Case {
    std::optional<Duration> stored_ago;  // nullopt: never checked
    bool checks;
    std::string ago_text;  // of the "checked recently" record
  } cases[] = {
      {std::nullopt, true, ""},
      {1h, false, "1h0m0s"},
      {23h + 59min + 40s, false, "24h0m0s"},
      {24h, true, ""},
      {25h, true, ""},
      {-1h, false, "-1h0m0s"},                     // a little ahead: still recent
      {-24h, false, "-24h0m0s"},                   // up to a day ahead: still recent
      {-(24h + 1min), true, ""},                   // further ahead: due, not silenced until then
      {-std::chrono::hours(24 * 3650), true, ""},  // ten years ahead
  };
  // 1.0.0 is older than kRunning, so due checks log already current and produce no notices.
  Publish("1.0.0");
  for (const auto& c : cases) {
    if (c.stored_ago) {
      // Stored as a local timestamp, the same way RecordCheckTime stores it.
      ASSERT_TRUE(manager_->SetLastUpdateCheck(Timestamp::Local(kNow - *c.stored_ago)));
    } else {
      ASSERT_TRUE(manager_->SetLastUpdateCheck(Timestamp::Zero()));
    }
    zorvik::testing::LogCapture logs;
    // A fresh flow for each case, so running_ and told_ start clear and only the stored time
    // differs.
    UpdateFlow flow(Options());
    int before = ManifestFetches();
    flow.CheckForUpdate(Context::Background(), "about window");
    std::string label = c.stored_ago ? FormatDuration(*c.stored_ago) : "never";
    // The fetch difference is taken per case because the server's count accumulates across the
    // loop.
    EXPECT_EQ(ManifestFetches() - before, c.checks ? 1 : 0) << label;
    if (!c.checks) {
      auto rec = logs.Find("update check: checked recently");
      ASSERT_TRUE(rec) << label << "\n" << logs.Dump();
      EXPECT_EQ(rec->Attr("reason"), "about window");
      // The 23h59m40s case shows the rounding: its age is logged as 24h0m0s, though it is still
      // under the day.
      EXPECT_EQ(rec->Attr("ago"), c.ago_text);
    } else {
      // A due check overwrites the stored time, and the next case replaces it again.
      EXPECT_EQ(StoredCheckTime(), kNow) << label;
    }
  }
}

TEST_F(UpdateFlowTest, OneCheckAtATime) {
  std::string body = ManifestJson("1.0.0", kNow);
  // The one-second delay keeps the first check in flight while the second call runs.
  server_->Route("/version.json", {.body = body, .delay = 1s});
  server_->Route("/version.json.sig", {.body = signer_.Sign(body)});
  UpdateFlow flow(Options());
  std::jthread first([&] { flow.CheckForUpdate(Context::Background(), "startup"); });
  while (ManifestFetches() == 0) std::this_thread::sleep_for(1ms);
  // Once the first fetch is counted, running_ is already set, so the second call must return
  // without fetching.
  auto start = std::chrono::steady_clock::now();
  flow.CheckForUpdate(Context::Background(), "about window");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // returned at once
  first.join();
  EXPECT_EQ(ManifestFetches(), 1);
  // running is cleared again: a check after the day has passed goes through.
  clock_.SetWall(kNow + 25h);
  Publish("1.0.0");
  flow.CheckForUpdate(Context::Background(), "about window");
  // The second fetch shows ClearRunning reset the flag when the first check ended.
  EXPECT_EQ(ManifestFetches(), 2);
}

TEST_F(UpdateFlowTest, AFailedCheckStoresTheTimeAndNothingElse) {
  ASSERT_TRUE(manager_->SetLatestVersion("1.0.5"));
  // A 500 makes Ask fail after the flow has taken running_.
  server_->Route("/version.json", {.status = 500});
  zorvik::testing::LogCapture logs;
  UpdateFlow flow(Options());
  flow.CheckForUpdate(Context::Background(), "startup");
  // The time is stored even though the check failed.
  EXPECT_EQ(StoredCheckTime(), kNow);
  EXPECT_EQ(manager_->Get().latest_version, "1.0.5");
  EXPECT_TRUE(Notices().empty());
  // No redraw happens, because Refresh only follows a stored version.
  EXPECT_EQ(refreshes_.load(), 0);
  auto rec = logs.Find("update check failed");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("reason"), "startup");
  EXPECT_EQ(rec->Attr("error"),
            "fetch manifest: " + server_->Url("/version.json") + ": 500 Internal Server Error");
  // The failure also waits a day.
  flow.CheckForUpdate(Context::Background(), "about window");
  // Still one fetch, because the failed check's stored time triggers the day rule.
  EXPECT_EQ(ManifestFetches(), 1);
}

TEST_F(UpdateFlowTest, ANewerReleaseIsStoredAndAnnouncedOncePerRun) {
  // The summary becomes the notice body, while notes_url only reaches Available().
  Publish("1.1.1", R"(,"summary":"Smoother strokes.","notes_url":"https://zorvik.invalid/1.1.1")");
  zorvik::testing::LogCapture logs;
  UpdateFlow flow(Options());
  // A fresh configuration has no stored version, so there is no bar before the check.
  EXPECT_EQ(flow.Bar(), UpdateBar{});
  flow.CheckForUpdate(Context::Background(), "startup");
  EXPECT_EQ(StoredCheckTime(), kNow);
  EXPECT_EQ(manager_->Get().latest_version, "1.1.1");
  // One redraw, which follows storing 1.1.1.
  EXPECT_EQ(refreshes_.load(), 1);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].first, "Zorvik 1.1.1 is available");
  EXPECT_EQ(Notices()[0].second, "Smoother strokes.\n\nUpdate Zorvik through your package manager.");
  auto rec = logs.Find("update available");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("reason"), "startup");
  EXPECT_EQ(rec->Attr("running"), "1.1.0");
  EXPECT_EQ(rec->Attr("published"), "1.1.1");
  EXPECT_EQ(rec->Attr("security"), "false");
  auto available = flow.Available();
  ASSERT_TRUE(available);
  EXPECT_EQ(available->version, "1.1.1");
  EXPECT_EQ(available->notes_url, "https://zorvik.invalid/1.1.1");
  // The bar follows the stored version, with the how-to text of this installation.
  EXPECT_EQ(flow.Bar(), (UpdateBar{how_to_->Text(), false, false}));
  // The how-to paths under tmp_ do not exist, and this text is what the test expects from that.
  EXPECT_TRUE(flow.Bar().how_to.starts_with("Zorvik was installed manually")) << flow.Bar().how_to;

  // Within the day nothing happens; after it, the same release is not announced again.
  clock_.SetWall(kNow + 2h);
  flow.CheckForUpdate(Context::Background(), "about window");
  EXPECT_EQ(ManifestFetches(), 1);
  clock_.SetWall(kNow + 25h);
  Publish("1.1.2");
  flow.CheckForUpdate(Context::Background(), "about window");
  EXPECT_EQ(ManifestFetches(), 2);
  // Still one notice: told_ stays set for the whole run, even for the newer 1.1.2.
  EXPECT_EQ(Notices().size(), 1u);
  // Available follows the latest newer answer, not the announced one.
  EXPECT_EQ(flow.Available()->version, "1.1.2");
  EXPECT_EQ(manager_->Get().latest_version, "1.1.2");

  // A later run reads the stored version: the bar shows before any check.
  UpdateFlow next_run(Options());
  EXPECT_EQ(next_run.Bar().how_to, how_to_->Text());
  // latest_ belongs to each flow, so the new flow has nothing available until it checks.
  EXPECT_FALSE(next_run.Available());
}

TEST_F(UpdateFlowTest, ASecurityReleaseWithoutSummary) {
  Publish("1.2.0", R"(,"security":true)");
  UpdateFlow flow(Options());
  flow.CheckForUpdate(Context::Background(), "startup");
  ASSERT_EQ(Notices().size(), 1u);
  // Without a summary the body is the instruction alone, and the security flag changes only the
  // headline.
  EXPECT_EQ(Notices()[0].first, "Zorvik 1.2.0 is a security update");
  EXPECT_EQ(Notices()[0].second, "Update Zorvik through your package manager.");
}

TEST_F(UpdateFlowTest, ACurrentOrUnreadableVersionIsAlreadyCurrent) {
  // An equal, an older, a pre-release and an unreadable version all count as not newer than 1.1.0.
  for (std::string version : {"1.1.0", "1.0.9", "1.2.0-rc1", "nightly"}) {
    // Clearing the stored time each round keeps the day rule from skipping the later versions.
    ASSERT_TRUE(manager_->SetLastUpdateCheck(Timestamp::Zero()));
    Publish(version);
    zorvik::testing::LogCapture logs;
    UpdateFlow flow(Options());
    flow.CheckForUpdate(Context::Background(), "startup");
    auto rec = logs.Find("update check: already current");
    ASSERT_TRUE(rec) << version << "\n" << logs.Dump();
    EXPECT_EQ(rec->level, log::Level::kInfo);
    EXPECT_EQ(rec->Attr("published"), version);
    EXPECT_EQ(rec->Attr("running"), "1.1.0");
    // The published version is stored even when it is not newer or cannot be read.
    EXPECT_EQ(manager_->Get().latest_version, version);
    EXPECT_FALSE(flow.Available());
    EXPECT_EQ(flow.Bar(), UpdateBar{});
  }
  EXPECT_TRUE(Notices().empty());
}

TEST_F(UpdateFlowTest, BarNeedsANewerStoredVersion) {
  UpdateFlow flow(Options());
  // The bar needs a stored version that update::Newer ranks above 1.1.0. Empty, equal, older and
  // unreadable versions hide it; a suffixed 1.1.0 and 2.0 show it.
  for (auto [stored, shown] : std::vector<std::pair<std::string, bool>>{{"", false},
                                                                        {"1.1.0", false},
                                                                        {"1.0.0", false},
                                                                        {"garbage", false},
                                                                        {"1.1.0-1-gabc", true},
                                                                        {"2.0", true}}) {
    // The same flow is reused, since Bar reads the configuration on each call.
    ASSERT_TRUE(manager_->SetLatestVersion(stored));
    EXPECT_EQ(!flow.Bar().how_to.empty(), shown) << stored;
  }
  ASSERT_TRUE(manager_->SetUpdateCheck(false));
  // Turning checks off hides the bar despite the newer stored 2.0, and turning them back on
  // restores it.
  EXPECT_EQ(flow.Bar(), UpdateBar{});
  ASSERT_TRUE(manager_->SetUpdateCheck(true));
  EXPECT_FALSE(flow.Bar().how_to.empty());
}

TEST_F(UpdateFlowTest, Busy) {
  {
    UpdateFlow flow(Options());
    EXPECT_FALSE(flow.Busy());  // no device server yet
  }
  std::atomic<size_t> devices{0};
  UpdateFlowOptions o = Options();
  // The count is read on each Busy call, so changing devices changes the answer without a new
  // flow.
  o.connected_devices = [&devices] { return devices.load(); };
  UpdateFlow flow(o);
  EXPECT_FALSE(flow.Busy());
  devices = 2;
  EXPECT_TRUE(flow.Busy());
  o.busy = [] { return false; };  // an explicit test wins
  UpdateFlow overridden(o);
  EXPECT_FALSE(overridden.Busy());
}

class UpdateNowTest : public UpdateFlowTest {
 protected:
  void SetUp() override {
    UpdateFlowTest::SetUp();
    // The previous value is kept so TearDown can restore or unset it for the tests that follow.
    old_tmpdir_ = env::Lookup("TMPDIR");
    // ApplyUpdate makes its working directory under TempDir(), so WorkDirEmpty can tell whether it
    // was removed.
    env::Set("TMPDIR", work_.path().string());
  }
  void TearDown() override {
    if (old_tmpdir_)
      env::Set("TMPDIR", *old_tmpdir_);
    else
      env::Unset("TMPDIR");
  }
  bool WorkDirEmpty() { return std::filesystem::is_empty(work_.path()); }

  zorvik::testing::TempDir work_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(UpdateNowTest, RefusedOnThisPlatformAfterTheDownload) {
  // 5000 bytes, matching the size the manifest below declares.
  std::string artifact(5000, 'z');
  server_->Route("/zorvik.deb", {.body = artifact});
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(artifact.data()), artifact.size(), sum);
  std::string sha;
  // The digest is written as lowercase hex, two digits per byte.
  for (unsigned char b : sum) sha += fmt::format("{:02x}", b);
  // The artifact sits under the key ApplyUpdate looks up, so the download runs and only the apply
  // step refuses.
  Publish("1.2.0", fmt::format(R"(,"artifacts":{{"":{{"url":"{}","sha256":"{}","size":5000}}}})",
                               server_->Url("/zorvik.deb"), sha));
  zorvik::testing::LogCapture logs;
  UpdateFlow flow(Options());
  flow.UpdateNow();
  EXPECT_TRUE(flow.Failed());
  EXPECT_FALSE(flow.Installing());
  EXPECT_EQ(server_->Hits("/zorvik.deb"), 1);  // downloaded and verified, then refused
  EXPECT_TRUE(WorkDirEmpty());                 // the working directory is gone
  auto rec = logs.Find("update now failed");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kError);
  EXPECT_EQ(rec->Attr("running"), "1.1.0");
  // The "install: " prefix comes from ApplyUpdate's Wrap around the apply error.
  EXPECT_EQ(
      rec->Attr("error"),
      "install: this platform does not install updates itself: update Zorvik through your package manager");
  EXPECT_EQ(StoredCheckTime(), kNow);
  EXPECT_EQ(manager_->Get().latest_version, "1.2.0");
  EXPECT_EQ(flow.Available()->version, "1.2.0");
  // Two redraws, the ones UpdateNow makes before and after the attempt; InstallNow adds none.
  EXPECT_EQ(refreshes_.load(), 2);
  // No notice: InstallNow never announces, and FinishInstall is not reached.
  EXPECT_TRUE(Notices().empty());
}

TEST_F(UpdateNowTest, NothingForThisPlatformOrABadDownload) {
  struct Case {
    std::string extra;
    std::string want;
  } cases[] = {
      {R"(,"artifacts":{"linux-x86_64":{"url":"https://x.invalid/a.deb","sha256":"00","size":1}})",
       R"(the manifest for 1.2.0 offers nothing for "")"},
      {"", R"(the manifest for 1.2.0 offers nothing for "")"},
      {fmt::format(R"(,"artifacts":{{"":{{"url":"{}","sha256":"{}","size":1}}}})",
                   server_->Url("/missing.deb"), std::string(64, 'a')),
       "download " + server_->Url("/missing.deb") + ": " + server_->Url("/missing.deb") + ": 404 Not Found"},
  };
  // The first case offers only another key, the second no artifacts at all, and the third the
  // right key with a URL the server does not route.
  for (const auto& c : cases) {
    Publish("1.2.0", c.extra);
    zorvik::testing::LogCapture logs;
    UpdateFlow flow(Options());
    flow.UpdateNow();
    EXPECT_TRUE(flow.Failed());
    auto rec = logs.Find("update now failed");
    ASSERT_TRUE(rec) << logs.Dump();
    EXPECT_EQ(rec->Attr("error"), c.want);
    // The first two cases fail before mkdtemp; the third must remove the directory it made.
    EXPECT_TRUE(WorkDirEmpty());
  }
}

TEST_F(UpdateNowTest, ACheckFailureOrACurrentRelease) {
  // A 404 manifest makes InstallNow fail at Ask.
  server_->Route("/version.json", {.status = 404});
  {
    zorvik::testing::LogCapture logs;
    UpdateFlow flow(Options());
    flow.UpdateNow();
    EXPECT_TRUE(flow.Failed());
    auto rec = logs.Find("update now failed");
    ASSERT_TRUE(rec) << logs.Dump();
    // The "check: " prefix is InstallNow's Wrap around Ask's error.
    EXPECT_EQ(rec->Attr("error"),
              "check: fetch manifest: " + server_->Url("/version.json") + ": 404 Not Found");
    // The time is recorded even though the check failed.
    EXPECT_EQ(StoredCheckTime(), kNow);
  }
  // An equal version makes InstallNow return false, so the flow ends neither failed nor
  // installing.
  Publish("1.1.0");
  zorvik::testing::LogCapture logs;
  UpdateFlow flow(Options());
  flow.UpdateNow();
  EXPECT_FALSE(flow.Failed());
  EXPECT_FALSE(flow.Installing());
  EXPECT_EQ(logs.Count("update now failed"), 0u);
  auto rec = logs.Find("update now: already current");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("published"), "1.1.0");
}

TEST_F(UpdateNowTest, AnInstallThatStartsQuitsAndASecondRequestWaitsForNothing) {
  Publish("1.2.0");
  // entered tells the test the install is in flight, and release lets it finish.
  std::latch entered(1), release(1);
  std::atomic<int> quits{0};
  UpdateFlowOptions o = Options();
  o.install = [&](const Context&, const update::Manifest& m) -> Status {
    EXPECT_EQ(m.version, "1.2.0");
    entered.count_down();
    release.wait();
    return {};
  };
  o.request_quit = [&] { ++quits; };
  zorvik::testing::LogCapture logs;
  UpdateFlow flow(o);
  std::jthread first([&] { flow.UpdateNow(); });
  entered.wait();
  EXPECT_TRUE(flow.Installing());
  flow.UpdateNow();  // returns at once: one install at a time
  // One fetch: the second request stopped at installing_ before asking.
  EXPECT_EQ(ManifestFetches(), 1);
  release.count_down();
  first.join();
  EXPECT_EQ(quits.load(), 1);
  // installing_ stays set after an install that started, since the application is quitting.
  EXPECT_TRUE(flow.Installing());
  EXPECT_FALSE(flow.Failed());
  // The only notice is FinishInstall's, because InstallNow makes no availability announcement.
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].first, "Zorvik is installing 1.2.0");
  EXPECT_EQ(Notices()[0].second, "Zorvik will close and start again in the new version.");
  auto rec = logs.Find("update: installing and quitting");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("version"), "1.2.0");
}

TEST_F(UpdateFlowTest, StartupCheckWaitsThirtySeconds) {
  Publish("1.1.1");
  UpdateFlow flow(Options());
  Context quit = Context::WithCancel(Context::Background());
  std::jthread timer = flow.StartupCheck(quit);
  // Waits until the thread sleeps on the manual clock, so the advances below reach that sleep.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(29s);
  // A short real pause gives the thread a chance to fetch if 29 s had wrongly ended its sleep.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ManifestFetches(), 0);
  zorvik::testing::LogCapture logs;
  // The thirtieth second ends the sleep, and join waits for the check that follows.
  clock_.Advance(1s);
  timer.join();
  EXPECT_EQ(ManifestFetches(), 1);
  auto rec = logs.Find("update available");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("reason"), "startup");
}

TEST_F(UpdateFlowTest, StartupCheckEndsWithTheRun) {
  Publish("1.1.1");
  UpdateFlow flow(Options());
  Context quit = Context::WithCancel(Context::Background());
  std::jthread timer = flow.StartupCheck(quit);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Cancelling quit ends the sleep, and the thread returns without checking.
  quit.Cancel();
  timer.join();
  std::jthread stopped = flow.StartupCheck(Context::Background());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // A stop request on the jthread ends it the same way, through the stop callback.
  stopped.request_stop();
  stopped.join();
  // Advancing past the delay afterwards shows that no sleeper was left to check.
  clock_.Advance(1min);
  EXPECT_EQ(ManifestFetches(), 0);
}

TEST_F(UpdateFlowTest, AboutWindowCheck) {
  Publish("1.1.1");
  zorvik::testing::LogCapture logs;
  UpdateFlow flow(Options());
  flow.CheckFromAboutWindow(Context::Background());
  auto rec = logs.Find("update available");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("reason"), "about window");
}

// The About window's check runs on the flow's own thread: the opener returns at once, the result
// reaches Available() later, and a second opening while it runs starts no second thread.
TEST_F(UpdateFlowTest, AboutCheckRunsBesideTheWindowAndOnlyOnce) {
  Publish("1.2.0");
  // The gate wraps the real checker, so the manifest still comes from the test server.
  auto gate = std::make_shared<update::testing::GatedSource>(checker_);
  UpdateFlowOptions options = Options();
  options.checker = gate;
  std::atomic<int> afters{0};
  zorvik::testing::LogCapture logs;
  UpdateFlow flow(options);
  // Both return while the check is held: the opener never waits for the network.
  flow.StartAboutCheck(Context::Background(), [&] { ++afters; });
  // The second call finds about_running_ set and starts nothing, so its after never runs.
  flow.StartAboutCheck(Context::Background(), [&] { ++afters; });
  EXPECT_TRUE(flow.AboutCheckRunning());
  EXPECT_FALSE(flow.Available().has_value());
  gate->Open();
  // AboutCheckRunning turns false only after after has run.
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return !flow.AboutCheckRunning(); }));
  ASSERT_TRUE(flow.Available().has_value());
  EXPECT_EQ(flow.Available()->version, "1.2.0");
  EXPECT_EQ(ManifestFetches(), 1);
  EXPECT_EQ(afters.load(), 1) << "the second opening started a check of its own";
  auto rec = logs.Find("update available");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("reason"), "about window");
  // Once it has ended, a later opening starts one again (which the day rule then skips).
  flow.StartAboutCheck(Context::Background(), [&] { ++afters; });
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return afters.load() == 2; }));
  // The day rule stops the third check before the network, yet its after still runs.
  EXPECT_EQ(ManifestFetches(), 1);
}

// A check that hangs on the network ends with quit, with StopAboutCheck (which also keeps later
// openings from starting one) and with the flow's end, each long before the request's own limit.
TEST_F(UpdateFlowTest, AboutCheckEndsWithQuitStopOrTheFlow) {
  std::string body = ManifestJson("1.2.0", kNow);
  // The 60 s delay keeps the request hanging far beyond the test's 10 s bound.
  server_->Route("/version.json", {.body = body, .delay = 60s});
  enum class End { kQuit, kStop, kFlowGoes };
  for (End end : {End::kQuit, End::kStop, End::kFlowGoes}) {
    SCOPED_TRACE(static_cast<int>(end));
    clock_.SetWall(clock_.WallNow() + 25h);  // past the day rule the round before recorded
    const int fetches = ManifestFetches();
    Context quit = Context::WithCancel(Context::Background());
    auto flow = std::make_unique<UpdateFlow>(Options());
    flow->StartAboutCheck(quit);
    // The fetch shows the request is in flight before the check is ended.
    ASSERT_TRUE(zorvik::testing::WaitFor([&] { return ManifestFetches() == fetches + 1; }));
    const auto start = std::chrono::steady_clock::now();
    switch (end) {
      case End::kQuit:
        quit.Cancel();
        ASSERT_TRUE(zorvik::testing::WaitFor([&] { return !flow->AboutCheckRunning(); }));
        break;
      case End::kStop:
        // StopAboutCheck joins the thread before returning, so AboutCheckRunning is already false.
        flow->StopAboutCheck();
        EXPECT_FALSE(flow->AboutCheckRunning());
        clock_.SetWall(clock_.WallNow() + 25h);
        // Past the day rule again, yet the stopped flow starts nothing.
        flow->StartAboutCheck(quit);
        EXPECT_FALSE(flow->AboutCheckRunning());
        break;
      case End::kFlowGoes:
        break;
    }
    // For kFlowGoes this is the only ending: the destructor of about_check_ stops and joins the
    // check.
    flow.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // One fetch per round, so nothing started a check again after the ending.
    EXPECT_EQ(ManifestFetches(), fetches + 1);
  }
}

}  // namespace
}  // namespace zorvik::app
