/*
 * Tests the crash log: the banner's exact text, the size rule that empties crash.log at start, one
 * banner per Init, the error texts and file modes, and reports from real crashes. The crash and
 * permission cases run the helper binary named by ZORVIK_LOGGING_HELPER in a child process,
 * passing the mode word "crash", the configuration directory and a case word. The parent then
 * checks how the child ended, crash.log, and the child's standard error. Parameterized cases take
 * their test names from their values, so the names are the same in every build.
 */
#include "src/logging/crashlog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "src/base/text.h"
#include "testing/child_process.h"
#include "testing/regex.h"
#include "testing/temp_dir.h"

namespace zorvik::crashlog {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs the helper with argv; close_stderr asks for the child to start with standard error closed.
// The result carries the exit code or the killing signal, and the captured output.
testing::ChildResult RunHelper(std::vector<std::string> argv, bool close_stderr = false) {
  testing::ChildOptions opts;
  opts.argv = std::move(argv);
  opts.close_stderr = close_stderr;
  return testing::RunChild(opts);
}

TEST(CrashLogTest, BannerForm) {
  // A fixed instant. The expected time text is built with the same local-time formatter, so the
  // comparison holds in any time zone.
  WallTime t = WallTime(std::chrono::seconds(1'765'000'000));
  // The version text can hold spaces and parentheses and must appear verbatim between the program
  // name and "started".
  std::string want = "\n=== zorvik-server 1.1.0 (teglo 0123456789ab) started " +
                     FormatRfc3339(Timestamp::Local(t), Fraction::kNone) + " (" +
                     std::string(CompilerVersion()) + " linux/amd64, pid 4242) ===\n";
  EXPECT_EQ(Banner("1.1.0 (teglo 0123456789ab)", t, 4242), want);
  // A pattern check: the compiler text must begin with gcc or clang, the offset must be Z or
  // ±hh:mm, and the pid is printed as given.
  EXPECT_TRUE(testing::RegexMatch(
      Banner("1.1.0", t, 1),
      R"(\n=== zorvik-server 1\.1\.0 started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \((gcc|clang) .+ linux/\w+, pid 1\) ===\n)"));
}

// One trim case: the size of crash.log before Init, and whether Init must empty it.
struct TrimCase {
  size_t existing;
  bool emptied;
};
// The test's name tells the cases apart by their values, the same in every build.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.existing << " bytes"; }
// Gives names such as Existing1048576, so each case's name carries its byte count.
std::string TrimName(const ::testing::TestParamInfo<TrimCase>& info) {
  return "Existing" + std::to_string(info.param.existing);
}

class CrashLogTrim : public ::testing::TestWithParam<TrimCase> {};

// Seeds crash.log with the given number of bytes and runs Init. The old bytes must either remain
// as a prefix or be gone, and they must be followed by one banner only.
TEST_P(CrashLogTrim, EmptiedOnlyFromOneMebibyteAndOnlyAtStart) {
  TempDir dir;
  std::string old(GetParam().existing, 'c');
  WriteFile(LogPath(dir.path()), old);
  ASSERT_TRUE(Init(dir.path(), "1.1.0"));
  std::string content = ReadFile(LogPath(dir.path()));
  // The expected prefix: nothing when the file is emptied, otherwise the whole old content.
  std::string kept = GetParam().emptied ? "" : old;
  ASSERT_GE(content.size(), kept.size());
  EXPECT_EQ(content.substr(0, kept.size()), kept);
  std::string rest = content.substr(kept.size());
  // The remainder after the kept bytes must be the new banner and nothing else.
  EXPECT_TRUE(testing::RegexMatch(rest, R"(\n=== zorvik-server 1\.1\.0 started [^\n]+ ===\n)")) << rest;
}

// Two Init calls on a directory that does not exist yet. The first call creates it, each call
// appends its own banner in call order, and the modes end up 0600 for the file and 0700 for the
// directory.
TEST(CrashLogTest, EveryStartAppendsOneBanner) {
  TempDir tmp;
  std::string dir = tmp / "cfg";
  for (const char* version : {"1.1.0", "1.2.0"}) ASSERT_TRUE(Init(dir, version));
  std::string content = ReadFile(LogPath(dir));
  EXPECT_TRUE(testing::RegexMatch(
      content,
      R"(\n=== zorvik-server 1\.1\.0 started [^\n]+ ===\n\n=== zorvik-server 1\.2\.0 started [^\n]+ ===\n)"))
      << content;
  EXPECT_EQ(fs::status(LogPath(dir)).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
}

// The cases sit around kMaxSize, which is 1024 * 1024 = 1'048'576. A file of exactly the limit is
// emptied and one byte less is kept. An empty file and one far over the limit cover the two ends.
INSTANTIATE_TEST_SUITE_P(Cases, CrashLogTrim,
                         ::testing::Values(TrimCase{1'048'576, true}, TrimCase{1'048'575, false},
                                           TrimCase{0, false}, TrimCase{3'000'000, true}),
                         TrimName);

// The configuration path runs through a regular file, so mkdir fails with "not a directory". The
// returned text wraps that error in the "crashlog dir" step prefix.
TEST(CrashLogTest, InitErrorsNameTheStep) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  auto st = Init((dir / "file" / "zorvik").string(), "1.1.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "crashlog dir " + (dir / "file" / "zorvik").string() + ": mkdir " +
                                   (dir / "file").string() + ": not a directory");
  // A directory named crash.log makes the open step fail. The EISDIR errno survives the wrapping
  // in the "crashlog open" prefix.
  fs::create_directories(dir / "cfg" / "crash.log");
  st = Init((dir / "cfg").string(), "1.1.0");
  ASSERT_FALSE(st);
  std::string path = (dir / "cfg" / "crash.log").string();
  EXPECT_EQ(st.error().Text(), "crashlog open " + path + ": open " + path + ": is a directory");
  EXPECT_EQ(st.error().Errno(), EISDIR);
}

TEST(CrashLogChild, OversizedRootCrashLogIsReplacedForAnotherUser) {
  // The trim fails for lack of permission (ignored); the open then replaces the file.
  TempDir tmp;
  // The other user needs to enter the temporary directory to reach cfg.
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::path dir = tmp / "cfg";
  fs::create_directory(dir);
  // cfg belongs to the same uid that the file's owner is later checked against. crash.log itself
  // is written by the test's own user with mode 0600.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  WriteFile(dir / "crash.log", std::string(2'000'000, 'r'));
  fs::permissions(dir / "crash.log", fs::perms(0600));
  // With the case word "none" the child is expected to exit normally, so only Init's effects are
  // checked.
  auto res = RunHelper(testing::AsNobody({ZORVIK_LOGGING_HELPER, "crash", dir.string(), "none"}));
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_EQ(res.err.find("could not trim"), std::string::npos) << res.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "crash.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(testing::RegexMatch(ReadFile(dir / "crash.log"),
                                  R"(\n=== zorvik-server 9\.9\.9-test started [^\n]+ ===\n)"));
}

// One crash kind: the helper's case word, the signal the child must die by, and the texts that
// both crash.log and standard error must contain.
struct CrashCase {
  const char* how;
  int signal;
  std::vector<std::string> want;  // texts the report holds
};
// The case's name, so the test's name is the same in every build.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.how; }

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

// Each case must end the child with its own signal, and the same report must reach crash.log,
// after the start banner, and standard error.
TEST_P(CrashReport, LandsInCrashLogAndOnStandardError) {
  const CrashCase& c = GetParam();
  TempDir dir;
  auto res = RunHelper({ZORVIK_LOGGING_HELPER, "crash", dir.path().string(), c.how});
  ASSERT_EQ(res.signal, c.signal) << "exit " << res.exit_code.value_or(-1) << "\n" << res.err;
  std::string log = ReadFile(dir / "crash.log");
  // The TempDir starts empty, so crash.log must begin with this run's banner.
  ASSERT_TRUE(log.starts_with("\n=== zorvik-server 9.9.9-test started ")) << log;
  for (const std::string* text : {&log, &res.err}) {
    for (const auto& want : c.want)
      EXPECT_NE(text->find(want), std::string::npos) << want << " in\n" << *text;
    EXPECT_NE(text->find("=== end of crash report ==="), std::string::npos) << *text;
    // The faulting thread's backtrace: frames in backtrace_symbols form.
    size_t crashed = text->find("(crashed):\n");
    ASSERT_NE(crashed, std::string::npos) << *text;
    // At least one frame line, ending in a bracketed hex address, must directly follow the header
    // of the crashed thread.
    EXPECT_TRUE(testing::RegexSearch(text->substr(crashed), R"(\(crashed\):\n[^\n]*\[0x[0-9a-f]+\]\n)"));
    // Best effort for the other threads: the idle thread is listed, with its stack.
    EXPECT_TRUE(testing::RegexSearch(*text, R"(\nthread \d+ "idle-waiter":\n[^\n]*\[0x[0-9a-f]+\]\n)"))
        << *text;
  }
}

// segv and overflow both die by SIGSEGV, but only the direct case expects the fault address 0x0
// and the function name CrashBySegv. throw dies by SIGABRT through std::terminate. Its report must
// name the exception type, the message and the thread "thrower", and also mark that thread as the
// crashed one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashReport,
    ::testing::Values(
        CrashCase{
            "segv", SIGSEGV, {"SIGSEGV (segmentation violation), signal 11", "address 0x0", "CrashBySegv"}},
        CrashCase{"abort", SIGABRT, {"SIGABRT (abort), signal 6"}},
        CrashCase{"overflow", SIGSEGV, {"SIGSEGV (segmentation violation), signal 11"}},
        CrashCase{"fpe", SIGFPE, {"SIGFPE (floating-point exception), signal 8"}},
        CrashCase{"throw",
                  SIGABRT,
                  {"=== crash: terminate called after an uncaught exception of type std::runtime_error: "
                   "boom from a worker in thread ",
                   "\"thrower\" ===", "SIGABRT (abort)", "\"thrower\" (crashed)"}}),
    [](const auto& info) { return std::string(info.param.how); });

}  // namespace
}  // namespace zorvik::crashlog
