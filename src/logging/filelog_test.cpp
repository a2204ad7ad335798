/*
 * Tests the running logger from its parts upward. It covers the Rotator's size rule and its notes
 * after a troubled rotation, then the Fanout's drop rule, then Init with the installed handler.
 * Last come helper child processes with a closed standard error, a file owned by another user and
 * a file-size limit. StderrTo redirects descriptor 2 to a file so the standard-error sink can be
 * read back. Tests that call Init use the FileLogInit fixture, which resets the installed logger
 * before and after each test, because Init otherwise keeps its first setup for the rest of the
 * process.
 */
#include "src/logging/filelog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "src/logging/filelog_testing.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/regex.h"
#include "testing/temp_dir.h"

namespace zorvik::filelog {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs the helper child; close_stderr asks for its standard error to be closed from the start.
testing::ChildResult RunHelper(std::vector<std::string> argv, bool close_stderr = false) {
  testing::ChildOptions opts;
  opts.argv = std::move(argv);
  opts.close_stderr = close_stderr;
  return testing::RunChild(opts);
}

// Points descriptor 2 at another file for the life of the object.
class StderrTo {
 public:
  // Opens or creates p for appending with mode 0600 and makes it descriptor 2.
  explicit StderrTo(const fs::path& p)
      : StderrTo(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  // Keeps a duplicate of the current descriptor 2, then points 2 at fd. fd is closed afterward
  // because descriptor 2 now refers to the same file.
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Puts the saved descriptor back as 2 and releases the duplicate.
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Splits on newlines; a final newline does not add an empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A line of exactly len bytes including its newline; len must be at least 1. Example: Record(3) is
// "xx\n".
std::string Record(size_t len) {
  std::string s(len - 1, 'x');
  s.push_back('\n');
  return s;
}

// ---- Rotator

struct SizeRuleCase {
  // Bytes already in server.log before Open.
  int64_t existing;
  // Length of the single line written, newline included.
  size_t record;
  // Whether that write must move the file to .1 first.
  bool rotates;
};
// The test's name tells the cases apart by their values, the same in every build.
void PrintTo(const SizeRuleCase& c, std::ostream* os) {
  *os << c.existing << " bytes then " << c.record << (c.rotates ? ", rotates" : ", stays");
}
std::string SizeRuleName(const ::testing::TestParamInfo<SizeRuleCase>& info) {
  return "Existing" + std::to_string(info.param.existing) + "Record" + std::to_string(info.param.record);
}

class RotatorSizeRule : public ::testing::TestWithParam<SizeRuleCase> {};

// Seeds server.log and an older backup, then writes one record. Either the file moved to .1,
// replacing the backup, and the new file holds only the record, or both files stayed and
// server.log grew by the record.
TEST_P(RotatorSizeRule, RotatesOnlyWhenTheRecordWouldPassTheLimit) {
  const SizeRuleCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "server.log";
  std::string old_content(static_cast<size_t>(c.existing), 'o');
  WriteFile(path, old_content);
  WriteFile(path + ".1", "an older backup\n");
  auto rot = Rotator::Open(path);
  ASSERT_TRUE(rot) << rot.error().Text();
  // Open counts the bytes already in the file.
  EXPECT_EQ((*rot)->Size(), c.existing);
  std::string rec = Record(c.record);
  auto n = (*rot)->Write(rec);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, rec.size());
  if (c.rotates) {
    EXPECT_EQ(ReadFile(path), rec);
    EXPECT_EQ(ReadFile(path + ".1"), old_content);
    EXPECT_EQ((*rot)->Size(), static_cast<int64_t>(rec.size()));
  } else {
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(c.existing) + rec.size());
    EXPECT_EQ(ReadFile(path + ".1"), "an older backup\n");
  }
}

// 2'097'000 + 152 ends exactly at kMaxSize (2'097'152) and stays, while 153 goes past it. An empty
// file takes a 3 MiB record without rotating, but 10 bytes plus the same record rotate, and the
// record goes whole into the fresh file. A file already at the limit rotates for even one byte.
INSTANTIATE_TEST_SUITE_P(Cases, RotatorSizeRule,
                         ::testing::Values(SizeRuleCase{2'097'000, 152, false},  // ends exactly at 2 MiB
                                           SizeRuleCase{2'097'000, 153, true},
                                           SizeRuleCase{0, 3 * 1024 * 1024, false},  // empty: never rotated
                                           SizeRuleCase{10, 3 * 1024 * 1024, true},
                                           SizeRuleCase{2'097'152, 1, true}),
                         SizeRuleName);

// A directory at server.log.1 makes both the unlink and the rename fail. The open then appends to
// the same server.log: the old bytes first, then the two notes, then the record.
TEST(RotatorTest, TroubledRotationWritesItsNotesAndCountsFromZero) {
  TempDir dir;
  std::string path = dir / "server.log";
  WriteFile(path, std::string(2'097'100, 'o'));
  // A directory where the backup should go: it can be neither removed nor replaced.
  WriteFile(path + ".1/keep", "x");
  auto rot = Rotator::Open(path);
  ASSERT_TRUE(rot);
  std::string rec = Record(100);
  ASSERT_TRUE((*rot)->Write(rec));
  std::string notes = "filelog: removing the older log " + path + ".1 failed: remove " + path +
                      ".1: is a directory\n"
                      "filelog: rotating the log failed: rename " +
                      path + " " + path + ".1: is a directory\n";
  std::string content = ReadFile(path);
  ASSERT_EQ(content.size(), 2'097'100 + notes.size() + rec.size());
  EXPECT_EQ(content.substr(2'097'100), notes + rec);
  // The same large file, counted from zero: the next attempt comes only after another 2 MiB.
  EXPECT_EQ((*rot)->Size(), static_cast<int64_t>(notes.size() + rec.size()));
}

// Six threads write 300 lines each through one fan-out into a rotator limited to 4096 bytes.
// server.log and server.log.1 must each stay within the limit, end in a newline, and hold only
// whole lines in the writers' form.
TEST(RotatorTest, ConcurrentWritersNeverSplitARecordBetweenFiles) {
  TempDir dir;
  std::string path = dir / "server.log";
  auto rot = Rotator::Open(path, 4096);
  ASSERT_TRUE(rot);
  std::vector<std::unique_ptr<Writer>> sinks;
  sinks.push_back(std::move(*rot));
  Fanout out(std::move(sinks));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&out, t] {
      for (int i = 0; i < 300; ++i)
        out.Write("writer=" + std::to_string(t) + " i=" + std::to_string(i) + " " +
                  std::string(40 + (i % 50), 'p') + "\n");
    });
  }
  // Clearing the vector joins every jthread before the files are read.
  threads.clear();
  for (const char* suffix : {"", ".1"}) {
    std::string content = ReadFile(path + suffix);
    EXPECT_LE(content.size(), 4096u);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    for (const auto& line : Lines(content))
      EXPECT_TRUE(testing::RegexMatch(line, R"(writer=\d i=\d+ p+)")) << line;
  }
}

// ---- Fanout

class ScriptedWriter final : public Writer {
 public:
  // Follows a script, one character per call: 'x' fails, and any other character or a call past
  // the end succeeds. The call count lives outside the writer, so the test can read it after the
  // Fanout has taken ownership.
  explicit ScriptedWriter(std::string script, int* calls) : script_(std::move(script)), calls_(calls) {}
  Result<size_t> Write(std::string_view line) override {
    char c = static_cast<size_t>(*calls_) < script_.size() ? script_[static_cast<size_t>(*calls_)] : 'o';
    ++*calls_;
    if (c == 'x') return Fail("write: no space left on device");
    return line.size();
  }

 private:
  std::string script_;
  int* calls_;
};

struct FanoutCase {
  const char* script;  // per write: o = succeeds, x = fails
  int writes;
  int want_calls;  // writes the sink saw before it was dropped (or all)
  bool want_dead;
};
// The test's name tells the cases apart by their scripts, the same in every build.
void PrintTo(const FanoutCase& c, std::ostream* os) {
  *os << '"' << c.script << "\" over " << c.writes << " writes";
}
std::string FanoutName(const ::testing::TestParamInfo<FanoutCase>& info) {
  // An empty script gets the name NoFailures, because a test name cannot be empty.
  return *info.param.script == 0 ? std::string("NoFailures") : "Script_" + std::string(info.param.script);
}

class FanoutDrop : public ::testing::TestWithParam<FanoutCase> {};

// A scripted sink runs beside a steady one that never fails. The steady sink must see every write,
// whatever happens to the other.
TEST_P(FanoutDrop, DropsASinkAfterThreeFailuresInARow) {
  const FanoutCase& c = GetParam();
  int flaky_calls = 0, steady_calls = 0;
  std::vector<std::unique_ptr<Writer>> sinks;
  sinks.push_back(std::make_unique<ScriptedWriter>(c.script, &flaky_calls));
  sinks.push_back(std::make_unique<ScriptedWriter>("", &steady_calls));
  Fanout out(std::move(sinks));
  for (int i = 0; i < c.writes; ++i) out.Write("line\n");
  EXPECT_EQ(flaky_calls, c.want_calls);
  EXPECT_EQ(out.Dead(0), c.want_dead);
  EXPECT_FALSE(out.Dead(1));
  EXPECT_EQ(steady_calls, c.writes);
}

// "xxx" is dropped after its third call. In "xxoxxoxx" each o resets the count before it reaches
// three, so the sink sees all 10 writes. "oxxoxxx" reaches three in a row at call 7. The empty
// script always succeeds.
INSTANTIATE_TEST_SUITE_P(Cases, FanoutDrop,
                         ::testing::Values(FanoutCase{"xxx", 10, 3, true},
                                           FanoutCase{"xxoxxoxx", 10, 10, false},
                                           FanoutCase{"oxxoxxx", 10, 7, true},
                                           FanoutCase{"", 10, 10, false}),
                         FanoutName);

// With descriptor 2 on /dev/full, every standard-error write fails, and three of them drop that
// sink. The file sink still receives every line.
TEST(FanoutTest, FullStandardErrorIsDroppedWhileTheFileGoesOn) {
  TempDir dir;
  std::string path = dir / "server.log";
  auto rot = Rotator::Open(path);
  ASSERT_TRUE(rot);
  std::vector<std::unique_ptr<Writer>> sinks;
  sinks.push_back(std::make_unique<StderrWriter>());
  sinks.push_back(std::move(*rot));
  Fanout out(std::move(sinks));
  {
    StderrTo full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    for (int i = 0; i < 3; ++i) out.Write("during\n");
  }
  EXPECT_TRUE(out.Dead(0));
  // Descriptor 2 works again, but a dropped sink is never tried again.
  TempDir other;
  StderrTo file(other / "err");
  out.Write("after\n");
  EXPECT_EQ(ReadFile(other / "err"), "");  // dropped for good, even though descriptor 2 works again
  EXPECT_EQ(ReadFile(path), "during\nduring\nduring\nafter\n");
}

// StderrWriter keeps no descriptor of its own, so each redirection applies to the very next line.
TEST(FanoutTest, StandardErrorIsWhateverDescriptorTwoIsAtEachWrite) {
  TempDir dir;
  std::vector<std::unique_ptr<Writer>> sinks;
  sinks.push_back(std::make_unique<StderrWriter>());
  Fanout out(std::move(sinks));
  {
    StderrTo a(dir / "a");
    out.Write("first\n");
  }
  {
    StderrTo b(dir / "b");
    out.Write("second\n");
  }
  EXPECT_EQ(ReadFile(dir / "a"), "first\n");
  EXPECT_EQ(ReadFile(dir / "b"), "second\n");
}

// ---- Init and the installed logger

class FileLogInit : public ::testing::Test {
 protected:
  // Clears any logger installed by an earlier test, so this test's Init really installs one.
  void SetUp() override { ResetForTesting(); }
  void TearDown() override {
    ResetForTesting();
    // Init changes the level process-wide, so the default is put back for later tests.
    log::SetLevel(log::Level::kInfo);
  }
};

// Eight threads log 250 records each, with padding of a different length per thread. Every line in
// both the redirected standard error and server.log must match the record format whole, and each
// (thread, i) pair must appear exactly once.
TEST_F(FileLogInit, RecordsFromManyThreadsAppearWholeOnceInBothSinks) {
  TempDir dir;
  std::string config = dir / "config";
  {
    StderrTo err(dir / "stderr");
    ASSERT_TRUE(Init(config, log::Level::kInfo));
    // The threads are declared after err, so they are joined before descriptor 2 is restored.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        std::string padding(100 + t * 37, 'a' + t);
        for (int i = 0; i < 250; ++i) {
          log::Info("concurrent record", {{"thread", t}, {"i", i}, {"pad", padding}, {"text", "two words"}});
        }
      });
    }
  }
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(LogPath(config)).permissions() & fs::perms::all, fs::perms(0600));
  const testing::Regex line_re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d) level=INFO msg="concurrent record" thread=(\d) i=(\d+) pad=([a-h]+) text="two words")");
  for (const std::string& file : {(dir / "stderr").string(), LogPath(config)}) {
    std::map<std::pair<int, int>, int> seen;
    for (const auto& line : Lines(ReadFile(file))) {
      const auto m = line_re.Match(line);
      ASSERT_TRUE(m) << file << ": " << line;
      int t = std::stoi((*m)[1]);
      // The padding length proves that no other record's bytes were mixed into this line.
      EXPECT_EQ((*m)[3].size(), static_cast<size_t>(100 + t * 37));
      ++seen[{t, std::stoi((*m)[2])}];
    }
    EXPECT_EQ(seen.size(), 8u * 250u) << file;
    for (const auto& [k, n] : seen) EXPECT_EQ(n, 1);
  }
}

TEST_F(FileLogInit, DebugRecordsOnlyAtTheDebugLevelAndTheLevelFollowsLaterCalls) {
  TempDir dir;
  std::string config = dir / "config";
  {
    StderrTo err(dir / "stderr");
    ASSERT_TRUE(Init(config, log::Level::kInfo));
    // Below the Info level set by Init, so it must appear in neither sink.
    log::Debug("hidden debug");
    log::Info("visible info");
    ASSERT_TRUE(Init(config, log::Level::kDebug));  // already set up: only the level changes
    log::Debug("visible debug", {{"k", "v"}});
  }
  for (const std::string& file : {(dir / "stderr").string(), LogPath(config)}) {
    auto lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 2u) << file;
    EXPECT_TRUE(testing::RegexMatch(lines[0], R"(time=\S+ level=INFO msg="visible info")"));
    EXPECT_TRUE(testing::RegexMatch(lines[1], R"(time=\S+ level=DEBUG msg="visible debug" k=v)"));
  }
}

TEST_F(FileLogInit, FailureKeepsThePreviousLoggerAndCanBeRetried) {
  TempDir dir;
  struct Case {
    std::string config;
    std::string want;
  };
  WriteFile(dir / "file", "x");
  fs::create_directories(dir / "cfg" / "server.log");
  std::vector<Case> cases = {
      {(dir / "file" / "zorvik").string(), "mkdir " + (dir / "file").string() + ": not a directory"},
      {(dir / "cfg").string(), "open " + (dir / "cfg" / "server.log").string() + ": is a directory"},
  };
  testing::LogCapture capture(log::Level::kInfo);
  for (const auto& c : cases) {
    auto st = Init(c.config, log::Level::kInfo);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    log::Info("still captured");
  }
  EXPECT_EQ(capture.Count("still captured"), 2u);
  // Removing the directory clears the cause, so the retry must install the file logger.
  fs::remove(dir / "cfg" / "server.log");
  {
    StderrTo err(dir / "stderr");
    EXPECT_TRUE(Init(dir / "cfg", log::Level::kInfo));
    log::Info("into the file");
  }
  EXPECT_NE(ReadFile(dir / "cfg" / "server.log").find("msg=\"into the file\""), std::string::npos);
}

// ---- In a child process: a closed standard error, a full file system.

TEST(FileLogChild, ClosedStandardErrorLeavesTheFileComplete) {
  TempDir dir;
  // Standard error is closed in the child, so every write to it fails. The child must still exit
  // 0, and server.log must hold all 40 lines, from the first debug record to the last info record.
  auto res = RunHelper({ZORVIK_LOGGING_HELPER, "filelog", (dir / "c").string(), "20", "debug"}, true);
  ASSERT_EQ(res.exit_code, 0) << res.out;
  auto lines = Lines(ReadFile(dir / "c" / "server.log"));
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_TRUE(testing::RegexMatch(lines[0], R"(time=\S+ level=DEBUG msg="debug record" n=0)"));
  EXPECT_TRUE(testing::RegexMatch(lines[39], R"(time=\S+ level=INFO msg="info record" n=19)"));
}

TEST(FileLogChild, RootOwnedServerLogIsReplacedForTheUser) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::path dir = tmp / "cfg";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  WriteFile(dir / "server.log", "left by a run as root\n");
  fs::permissions(dir / "server.log", fs::perms(0600));
  // Run as the other user over a server.log it cannot write. The helper must end up with a file
  // owned by that user, holding exactly the same two lines as standard error.
  auto res = RunHelper(testing::AsNobody({ZORVIK_LOGGING_HELPER, "filelog", dir.string(), "2"}));
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "server.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(ReadFile(dir / "server.log"), res.err);
  EXPECT_EQ(Lines(res.err).size(), 2u);
}

TEST(FileLogChild, FullFileSystemDropsTheFileWhileStandardErrorGoesOn) {
  TempDir dir;
  // The file sink stops at exactly 1000 bytes and is then dropped, while all 50 lines still reach
  // standard error in order and the child exits 0.
  auto res = RunHelper({ZORVIK_LOGGING_HELPER, "filelog", (dir / "c").string(), "50", "fsize=1000"});
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  auto err_lines = Lines(res.err);
  ASSERT_EQ(err_lines.size(), 50u) << res.err;
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(testing::RegexMatch(err_lines[static_cast<size_t>(i)],
                                    R"(time=\S+ level=INFO msg="info record" n=)" + std::to_string(i)));
  }
  std::string content = ReadFile(dir / "c" / "server.log");
  EXPECT_EQ(content.size(), 1000u);  // filled to the limit, then nothing more
}

}  // namespace
}  // namespace zorvik::filelog
