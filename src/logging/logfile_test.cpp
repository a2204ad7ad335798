/*
 * Tests OpenAppend and MkdirAll against real temporary directories. The cases about a file left by
 * another user run the logging helper as a child process under user 65534, in directories and
 * files this test sets up as root. The helper reports on stdout and through its exit code.
 */
#include "src/logging/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace zorvik::logfile {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Must match the user the helper runs as, since a replaced file is expected to be owned by this
// id.
constexpr uid_t kNobody = 65534;

testing::ChildResult RunHelper(std::vector<std::string> argv, bool close_stderr = false) {
  testing::ChildOptions opts;
  opts.argv = std::move(argv);
  opts.close_stderr = close_stderr;
  return testing::RunChild(opts);
}

struct stat Stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(OpenAppendTest, CreatesPrivateFileAndAppends) {
  TempDir dir;
  std::string path = dir / "server.log";
  // Each pass opens and closes again; "one\ntwo\n" shows the second open appends rather than
  // truncates.
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = OpenAppend(path);
    ASSERT_TRUE(fd) << fd.error().Text();
    EXPECT_GT(*fd, 2);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(*fd, line, 4), 4);
    ::close(*fd);
  }
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  // The file must be created private: owner read and write only.
  EXPECT_EQ(Stat(path).st_mode & 0777, 0600u);
}

TEST(OpenAppendTest, NeverReturnsAStandardDescriptor) {
  // With standard input closed the kernel would hand out 0; the log must not take it.
  TempDir dir;
  // Closing standard input frees descriptor 0, the lowest free one, so the open lands on 0 and
  // AboveStdio has to move it.
  int saved = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  auto fd = OpenAppend(dir / "a.log");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_GT(*fd, 2);
  ::close(*fd);
}

TEST(OpenAppendTest, OtherFailuresReturnTheFirstError) {
  TempDir dir;
  // A directory at the path makes open fail with a non-permission error, so no removal is tried
  // and the directory survives.
  fs::create_directory(dir / "server.log");
  auto fd = OpenAppend(dir / "server.log");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Text(), "open " + (dir / "server.log").string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "server.log"));
}

// The subject runs as user 65534 in a directory of its own, where root left files behind.
struct ForeignFileCase {
  const char* name;
  bool dir_owned_by_subject;  // may the subject remove entries of the directory?
  bool as_symlink;            // the log path is a link to the root-owned file
  bool want_replaced;
};
// The case's name, so the test's name is the same in every build.
void PrintTo(const ForeignFileCase& c, std::ostream* os) { *os << c.name; }

class OpenAppendAsOtherUser : public ::testing::TestWithParam<ForeignFileCase> {};

TEST_P(OpenAppendAsOtherUser, ReplacesOnlyRemovableRegularFiles) {
  const ForeignFileCase& c = GetParam();
  TempDir tmp;
  // The subject needs search permission on the temporary directory to reach config.
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::path dir = tmp / "config";
  fs::create_directory(dir);
  if (c.dir_owned_by_subject) {
    // Giving a file to another user needs privilege, so these cases require the test to run as
    // root.
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    fs::permissions(dir, fs::perms(0700));
  } else {
    fs::permissions(dir, fs::perms(0755));
  }
  // In the link case the root-owned file sits outside config, and config/server.log is only a link
  // to it.
  fs::path target = c.as_symlink ? tmp / "root-only.log" : dir / "server.log";
  WriteFile(target, "root was here\n");
  fs::permissions(target, fs::perms(0600));
  fs::path path = dir / "server.log";
  if (c.as_symlink) fs::create_symlink(target, path);

  // In RootFileInRootDir the unlink fails because the subject cannot write the root-owned
  // directory; in LinkToRootFile lstat sees a link, not a regular file; both return the first
  // permission error.
  auto res = RunHelper(testing::AsNobody({ZORVIK_LOGGING_HELPER, "openappend", path.string()}));
  if (c.want_replaced) {
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    struct stat st = Stat(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(path), "written by the helper\n");
  } else {
    EXPECT_EQ(res.exit_code, 1) << res.out << res.err;
    EXPECT_EQ(res.out, "open " + path.string() + ": permission denied\n");
    EXPECT_EQ(ReadFile(target), "root was here\n");
    EXPECT_EQ(Stat(target).st_uid, 0u);
    // In the link case the link itself must still be there, untouched.
    EXPECT_EQ(S_ISLNK(Stat(path).st_mode), c.as_symlink);
  }
}

// Only the first case, a plain root file in a directory the subject owns, expects replacement.
INSTANTIATE_TEST_SUITE_P(Cases, OpenAppendAsOtherUser,
                         ::testing::Values(ForeignFileCase{"RootFileInOwnDir", true, false, true},
                                           ForeignFileCase{"RootFileInRootDir", false, false, false},
                                           ForeignFileCase{"LinkToRootFile", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MkdirAllTest, CreatesParentsWithModeAndAcceptsExisting) {
  TempDir tmp;
  fs::path deep = tmp / "a" / "b" / "c";
  // Creates a, b and c in turn through the recursion on the parent, each with mode 0700.
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(Stat(tmp / "a" / "b").st_mode & 0777, 0700u);
  // A trailing slash is fine: stat finds the existing directory before any parent is split off.
  EXPECT_TRUE(MkdirAll(deep.string() + "/", 0700));
  WriteFile(tmp / "file", "x");
  // The recursion reaches tmp/file first; stat finds a non-directory there, so the error names
  // tmp/file, not sub.
  auto st = MkdirAll((tmp / "file" / "sub").string(), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir " + (tmp / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace zorvik::logfile
