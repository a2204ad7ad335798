// The COSMIC display picker's pick in the application: stored, then written into COSMIC's file even
// when storing failed; each failure logged and told by a desktop notification with its own texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/app/app.h"
#include "src/app/desktop_ui.h"
#include "src/config/config.h"
#include "testing/log_capture.h"
#include "testing/recording_backend.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::app::cosmicmaptest {
namespace {

constexpr char kSaveSummary[] = "Zorvik could not save the display selection";
constexpr char kSaveBody[] =
    "The display you picked is in use now, but it will be forgotten when Zorvik restarts.";
constexpr char kWriteSummary[] = "Zorvik could not map the pen to that display";
constexpr char kWriteBody[] =
    "COSMIC keeps the mapping in its input_devices config file, and Zorvik could not write it. The pen stays "
    "on "
    "the display that COSMIC used before.";

class NoWindows final : public DesktopUi {
 public:
  void OpenMainWindow() override {}
  void ShowMessage(const MessageDialog&) override {}
  bool TrayAvailable() override { return false; }
  std::unique_ptr<SchemeDetector> NewSchemeDetector() override { return nullptr; }
};

TEST(CosmicPickTest, EachFailureIsToldAndTheOtherStepStillRuns) {
  struct Case {
    std::string name;
    bool save_fails, write_fails;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"BothWork", false, false, {}},
      {"SaveFails", true, false, {std::string(kSaveSummary) + " / " + kSaveBody}},
      {"WriteFails", false, true, {std::string(kWriteSummary) + " / " + kWriteBody}},
      {"BothFail",
       true,
       true,
       {std::string(kSaveSummary) + " / " + kSaveBody, std::string(kWriteSummary) + " / " + kWriteBody}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto m = config::Load(
        config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
    ASSERT_TRUE(m);
    std::mutex mu;
    std::vector<std::string> notices, writes;
    NoWindows ui;
    AppDeps deps;
    deps.ui = &ui;
    deps.send_notice = [&](const std::string& summary, const std::string& body) {
      std::lock_guard l(mu);
      notices.push_back(summary + " / " + body);
    };
    deps.write_cosmic_map = [&](const std::string& output) -> Status {
      std::lock_guard l(mu);
      writes.push_back(output);
      if (c.write_fails) return std::unexpected(Error("cosmic config dir: permission denied"));
      return {};
    };
    // A directory where the save's temporary file goes makes every save fail, even as root.
    if (c.save_fails) std::filesystem::create_directory(dir / "server.json.tmp");
    testing::LogCapture logs(log::Level::kInfo);
    {
      App app(**m, std::make_unique<testing::RecordingBackend>(), deps);
      app.Desktop().SetCosmicDisplayMap("DP-1");
      app.Desktop().StopBackgroundWork();  // the notices go out on the background worker
    }
    std::lock_guard l(mu);
    EXPECT_EQ(writes, std::vector<std::string>{"DP-1"});
    EXPECT_EQ(notices, c.notices);
    // The pick is in use either way; only a save that worked keeps it for the next start.
    EXPECT_EQ((*m)->Get().cosmic_display_map, "DP-1");
    EXPECT_EQ(testing::ReadFile(dir / "server.json").find("DP-1") != std::string::npos, !c.save_fails);
    EXPECT_EQ(logs.Count("could not save the display selection"), c.save_fails ? 1u : 0u) << logs.Dump();
    EXPECT_EQ(logs.Count("could not write the COSMIC tablet mapping"), c.write_fails ? 1u : 0u)
        << logs.Dump();
  }
}

}  // namespace
}  // namespace zorvik::app::cosmicmaptest
