/*
 * Tests ReplaceFileDurably and MakeDirs, each test in a fresh temporary directory. The tests cover
 * the mode forced over wider files, the refusal of a symlink at the temporary name, the marking of
 * a failed rename, the keep_mode and through_links options, and MakeDirs leaving existing
 * directories' modes alone. The fixture creates the directory with mkdtemp in SetUp and removes it
 * with everything in it in TearDown. Read, Write and Mode are small helpers the tests use to set
 * up and inspect files.
 */
#include "src/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorvik::file {
namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "durable-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, which is why dir_ is taken from tmpl
    // only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // ofstream creates the file with umask-derived bits, so the chmod afterwards sets the exact mode
  // each case relies on.
  static void Write(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
  // bits. lstat reports on a link itself rather than on what it points to.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(DurableFileTest, ReplacesWithTheModeForcedOverWiderFiles) {
  // Cases: a new file; a world-readable target; a leftover world-writable temporary file.
  struct Case {
    const char* name;
    bool old_target;
    bool leftover_tmp;
  };
  // The long old target checks that the file is truncated, so exactly "new\n" remains. The 0666
  // leftover checks that fchmod forces 0600 where O_CREAT would keep the leftover's mode.
  for (const Case& c : {Case{"new", false, false}, Case{"wide target", true, false},
                        Case{"wide leftover", true, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / "secret";
    // Removes the previous iteration's result so that each case starts with only the files it
    // writes.
    fs::remove(p);
    if (c.old_target) Write(p, "old contents that are longer\n", 0644);
    if (c.leftover_tmp) Write(dir_ / "secret.tmp", "leftover leftover leftover\n", 0666);
    auto done = ReplaceFileDurably(p, "new\n", 0600);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_FALSE(done->dir_sync_error);
    EXPECT_EQ(Read(p), "new\n");
    EXPECT_EQ(Mode(p), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "secret.tmp"));
  }
}

TEST_F(DurableFileTest, ASymlinkAtTheTemporaryNameIsNeitherFollowedNorKept) {
  const fs::path target = dir_ / "elsewhere";
  Write(target, "untouched\n", 0644);
  // With O_NOFOLLOW the open of f.tmp fails with ELOOP. The failure therefore comes from the write
  // step and not the rename, the cleanup unlinks the link itself, and f is never created.
  fs::create_symlink(target, dir_ / "f.tmp");
  auto done = ReplaceFileDurably(dir_ / "f", "secret\n", 0600);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Errno(), ELOOP);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(done.error().Text().rfind("open " + (dir_ / "f.tmp").string() + ": ", 0), 0u) << done.error().Text();
  EXPECT_FALSE(done.error().Is(kErrReplaceRename));
  EXPECT_EQ(Read(target), "untouched\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "f.tmp")));
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

TEST_F(DurableFileTest, AFailedRenameIsMarkedAndRemovesTheTemporaryFile) {
  // A directory at the target: the rename fails after the temporary file was written.
  fs::create_directory(dir_ / "f");
  // Renaming a file over a directory fails after the temporary file was fully written. The
  // subdirectory lets the test confirm the directory and its contents are left in place.
  fs::create_directory(dir_ / "f" / "inside");
  auto done = ReplaceFileDurably(dir_ / "f", "x", 0600);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(kErrReplaceRename));
  EXPECT_TRUE(done.error().Errno().has_value());
  EXPECT_EQ(done.error().Text().rfind("rename " + (dir_ / "f.tmp").string() + " " + (dir_ / "f").string() + ": ", 0),
            0u)
      << done.error().Text();
  EXPECT_FALSE(fs::exists(dir_ / "f.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "f" / "inside"));
}

TEST_F(DurableFileTest, SharedFilesKeepTheirModeAndTheirLinks) {
  // An existing file keeps its bits; a new one gets the mode asked for.
  Write(dir_ / "kept", "old\n", 0640);
  // keep_mode takes 0640 from the existing regular file. For "fresh" the stat fails, so the 0644
  // argument applies.
  ASSERT_TRUE(ReplaceFileDurably(dir_ / "kept", "new\n", 0644, {.keep_mode = true}));
  EXPECT_EQ(Mode(dir_ / "kept"), 0640u);
  ASSERT_TRUE(ReplaceFileDurably(dir_ / "fresh", "new\n", 0644, {.keep_mode = true}));
  EXPECT_EQ(Mode(dir_ / "fresh"), 0644u);

  // A relative link to an absolute link to the file: both links stay, the file is replaced in
  // its own directory.
  fs::create_directory(dir_ / "real");
  Write(dir_ / "real" / "conf", "old\n", 0600);
  fs::create_symlink(dir_ / "real" / "conf", dir_ / "abs");
  fs::create_symlink("abs", dir_ / "rel");
  // FollowLinks resolves rel's relative "abs" against dir_, then follows abs's absolute target to
  // real/conf, a regular file. The temporary file is real/conf.tmp and the kept mode is 0600.
  auto done = ReplaceFileDurably(dir_ / "rel", "new\n", 0644, {.keep_mode = true, .through_links = true});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(fs::is_symlink(dir_ / "rel"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "abs"));
  EXPECT_EQ(Read(dir_ / "real" / "conf"), "new\n");
  EXPECT_EQ(Mode(dir_ / "real" / "conf"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "real" / "conf.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "rel.tmp"));

  // A dangling link makes its target; a loop of links is refused and changes nothing.
  fs::create_symlink("made", dir_ / "dangling");
  // lstat of dir_/made fails, so FollowLinks returns that path and the file is created there while
  // the link stays.
  ASSERT_TRUE(ReplaceFileDurably(dir_ / "dangling", "x", 0644, {.through_links = true}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(Read(dir_ / "made"), "x");
  fs::create_symlink("loop2", dir_ / "loop1");
  fs::create_symlink("loop1", dir_ / "loop2");
  // The two links point at each other, so FollowLinks gives up after 40 hops with ELOOP before
  // anything is written.
  auto looped = ReplaceFileDurably(dir_ / "loop1", "x", 0644, {.through_links = true});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().Errno(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop1"));

  // Without the option a link is replaced by a file, as before.
  ASSERT_TRUE(ReplaceFileDurably(dir_ / "abs", "plain\n", 0600));
  EXPECT_FALSE(fs::is_symlink(dir_ / "abs"));
  EXPECT_EQ(Read(dir_ / "real" / "conf"), "new\n");
}

TEST_F(DurableFileTest, MakeDirsGivesOnlyTheDirectoriesItMakesTheMode) {
  fs::create_directory(dir_ / "a");
  ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0755), 0);
  // a already exists and keeps 0755. Only b and c are created, each with 0700.
  ASSERT_TRUE(MakeDirs(dir_ / "a" / "b" / "c", 0700));
  EXPECT_EQ(Mode(dir_ / "a"), 0755u);
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(Mode(dir_ / "a" / "b" / "c"), 0700u);
  Write(dir_ / "file", "", 0600);
  // stat of dir_/file succeeds on a non-directory, so MakeDirs returns ENOTDIR before trying sub.
  auto st = MakeDirs(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR);
}

}  // namespace
}  // namespace zorvik::file
