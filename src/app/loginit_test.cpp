/*
 * Tests VersionText and InitLogging: the no-directory path at Info and at Debug, the routing of
 * toolkit lines into the file log, and, for each combination of a blocked server.log and
 * crash.log, the error records, the single notification and the crash log's banner. InitLogging
 * changes process-wide logging state, so the fixture resets filelog before and after each test and
 * restores the toolkit sink and the Info level. Notifications are collected in sent_ rather than
 * sent.
 */
#include "src/app/loginit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/assets/assets.h"
#include "src/logging/filelog.h"
#include "src/logging/filelog_testing.h"
#include "teglo/base/log.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/regex.h"
#include "testing/temp_dir.h"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

struct Sent {
  std::string summary, body;
};

class InitLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { filelog::ResetForTesting(); }
  void TearDown() override {
    teglo::SetLogSink(nullptr);
    filelog::ResetForTesting();
    log::SetLevel(log::Level::kInfo);
  }
  Notifier Recorder() {
    return [this](const std::string& s, const std::string& b) { sent_.push_back({s, b}); };
  }
  std::vector<Sent> sent_;
};

TEST(VersionTextTest, AddsTheToolkitCommitWhenKnown) {
  EXPECT_EQ(VersionText("1.1.0", "0123456789ab"), "1.1.0 (teglo 0123456789ab)");
  EXPECT_EQ(VersionText("1.1.0", "unknown"), "1.1.0");
  EXPECT_EQ(VersionText("1.1.0", ""), "1.1.0");
}

TEST_F(InitLoggingTest, NoConfigDirAtInfoNotifiesAndKeepsTheInitialLogger) {
  testing::LogCapture capture(log::Level::kInfo);
  // The wrapped error is flattened to "get home directory: $HOME is not defined" in the record's
  // error attribute.
  InitLogging(Fail(Wrap("get home directory", Error("$HOME is not defined"))), log::Level::kInfo, Recorder());
  auto rec = capture.Find("no config dir, so this run is being recorded nowhere");
  ASSERT_TRUE(rec) << capture.Dump();
  EXPECT_EQ(rec->level, log::Level::kError);
  EXPECT_EQ(rec->Attr("error"), "get home directory: $HOME is not defined");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].summary, "Zorvik is not recording a log");
  EXPECT_EQ(sent_[0].body,
            "Zorvik has nowhere to keep its log, so nothing from this run is being recorded. Zorvik itself is "
            "working normally.");
  log::Info("after");
  EXPECT_EQ(capture.Count("after"), 1u);  // nothing replaced the logger
  // At Info the level is left as it was.
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
}

TEST_F(InitLoggingTest, NoConfigDirAtDebugWritesRecordLinesToStandardError) {
  TempDir dir;
  // Standard error is pointed at a file so the handler's output can be read back, and the saved
  // descriptor restores it afterwards.
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  InitLogging(Fail("get home directory: $HOME is not defined"), log::Level::kDebug, Recorder());
  log::Debug("debug shows", {{"k", 1}});
  log::SetHandler(nullptr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(sent_.size(), 1u);
  std::string err = ReadFile(dir / "stderr");
  // The error record is written by the initial logger in its short "hh:mm:ss LEVEL msg" form,
  // before the switch to the record form.
  EXPECT_TRUE(testing::RegexSearch(
      err,
      R"(\d\d:\d\d:\d\d ERROR no config dir, so this run is being recorded nowhere error="get home directory: \$HOME is not defined"\n)"))
      << err;
  // The Debug record shows at all only because the level was raised, and it is the last line, in
  // time= level= msg= form.
  EXPECT_TRUE(testing::RegexSearch(err, R"(\ntime=\S+ level=DEBUG msg="debug shows" k=1\n$)")) << err;
}

TEST_F(InitLoggingTest, ToolkitLinesBecomeWarnRecordsOnceTheFileLogIsSetUp) {
  TempDir tmp;
  std::string dir = tmp / "cfg";
  InitLogging(dir, log::Level::kInfo, Recorder());
  // A toolkit line goes through the sink into server.log at WARN with its text as the message.
  teglo::LogLine("[text] loaded face DejaVu Sans(style:Regular, weight:0)");
  std::string log = ReadFile(dir + "/server.log");
  EXPECT_TRUE(testing::RegexSearch(
      log, R"re(level=WARN msg="\[text\] loaded face DejaVu Sans\(style:Regular, weight:0\)"\n)re"))
      << log;
}

struct LostCase {
  const char* name;
  bool log_blocked;
  bool crash_blocked;
  const char* items;  // "" when nothing is lost
};
// The case's name, so the test's name is the same in every build.
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class InitLoggingLost : public InitLoggingTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(InitLoggingLost, LogsEachLostFileAndNotifiesOnce) {
  const LostCase& c = GetParam();
  TempDir tmp;
  std::string dir = tmp / "cfg";
  // A directory where a log file should be cannot be opened for appending.
  if (c.log_blocked) fs::create_directories(dir + "/server.log");
  if (c.crash_blocked) fs::create_directories(dir + "/crash.log");
  {
    testing::LogCapture capture(log::Level::kInfo);
    InitLogging(dir, log::Level::kInfo, Recorder());
    if (c.log_blocked) {
      // A failed filelog::Init keeps the previous logger: the capture sees the record.
      auto rec = capture.Find("could not open the log file");
      ASSERT_TRUE(rec) << capture.Dump();
      EXPECT_EQ(rec->Attr("path"), dir + "/server.log");
      // The error names the path opened and the reason, a directory in place of the file.
      EXPECT_EQ(rec->Attr("error"), "open " + dir + "/server.log: is a directory");
    }
  }
  if (*c.items == '\0') {
    EXPECT_TRUE(sent_.empty());
  } else {
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].summary, "Zorvik is not recording a log");
    EXPECT_EQ(sent_[0].body, std::string("Zorvik cannot write its ") + c.items + " in " + dir +
                                 ". Zorvik itself is working normally, but a problem report from this run will "
                                 "have nothing in it to read.");
  }
  if (!c.log_blocked) {
    std::string log = ReadFile(dir + "/server.log");
    // With the file log working, a crash log failure is recorded there with its path and the crash
    // log's nested error.
    EXPECT_EQ(log.find("msg=\"could not open the crash log\"") != std::string::npos, c.crash_blocked) << log;
    if (c.crash_blocked) {
      EXPECT_NE(log.find("path=" + dir + "/crash.log error=\"crashlog open " + dir + "/crash.log: open " + dir +
                         "/crash.log: is a directory\""),
                std::string::npos)
          << log;
    }
  }
  if (!c.crash_blocked) {
    // The crash log opens with a banner: a newline, "=== zorvik-server", the VersionText output
    // and "started".
    std::string banner = "\n=== zorvik-server " + VersionText(assets::Version(), assets::TegloCommit()) + " started ";
    EXPECT_TRUE(ReadFile(dir + "/crash.log").starts_with(banner));
  }
}

// The name generator gives each instance the case's name, so the test names match PrintTo's
// output.
INSTANTIATE_TEST_SUITE_P(Cases, InitLoggingLost,
                         ::testing::Values(LostCase{"Nothing", false, false, ""}, LostCase{"Log", true, false, "log"},
                                           LostCase{"CrashLog", false, true, "crash report"},
                                           LostCase{"Both", true, true, "log or its crash report"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::app
