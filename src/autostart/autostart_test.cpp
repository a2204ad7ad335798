// The autostart entry in temporary configuration directories.
#include "src/autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "src/base/env.h"
#include "testing/temp_dir.h"

namespace zorvik::autostart {
namespace {

namespace fs = std::filesystem;

// Masks to the permission bits plus setuid, setgid and sticky, so 0644 compares equal regardless
// of the file type bits.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is read before anything changes so the destructor can restore it. A nullopt old
  // value means the variable was unset and is unset again.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(env::Lookup(name_)) {
    value ? env::Set(name_, *value) : env::Unset(name_);
  }
  ~ScopedEnv() { old_ ? env::Set(name_, *old_) : env::Unset(name_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

Options Opts(std::string dir, std::string exe = "", std::string self_exe = "/proc/self/exe") {
  Options o;
  o.dir = std::move(dir);
  o.exe = std::move(exe);
  o.self_exe = std::move(self_exe);
  return o;
}

// What Enable writes for /usr/bin/zorvik-server: the path is quoted in the Exec line but needs no
// backslashes.
const char kEntry[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Zorvik\n"
    "Comment=Remote input server for Zorvik\n"
    "Exec=\"/usr/bin/zorvik-server\" --autostart\n"
    "Icon=zorvik-server\n"
    "Categories=Utility;RemoteAccess;\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n";

TEST(AutostartTest, EnableWritesTheEntryWithItsModesAndDirectories) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "home/.config/autostart";
  auto m = New(Opts(dir.string(), "/usr/bin/zorvik-server"));
  EXPECT_FALSE(m->IsEnabled());
  // A restrictive umask changes the directories (as mkdir does) but not the entry's mode.
  mode_t old_mask = ::umask(027);
  // Enable runs under umask 027, so directories asked for with 0755 come out 0750 (0755 & ~027),
  // checked below. The entry must still be 0644.
  ASSERT_TRUE(m->Enable());
  ::umask(old_mask);
  const fs::path entry = dir / "zorvik-server.desktop";
  EXPECT_EQ(testing::ReadFile(entry), kEntry);
  EXPECT_EQ(ModeOf(entry), 0644u);
  for (const fs::path& d : {tmp / "home", tmp / "home/.config", dir}) EXPECT_EQ(ModeOf(d), 0750u) << d;
  EXPECT_TRUE(m->IsEnabled());
  EXPECT_TRUE(m->IsCurrent());

  // An entry that is there is replaced whole, and takes the entry's mode.
  testing::WriteFile(entry, std::string(4096, 'x'));
  // A longer, differently-moded file is planted first, so the check below shows the content is not
  // overwritten in place (no trailing x's) and the mode is reset.
  ASSERT_EQ(::chmod(entry.c_str(), 0600), 0);
  ASSERT_TRUE(m->Enable());
  EXPECT_EQ(testing::ReadFile(entry), kEntry);
  EXPECT_EQ(ModeOf(entry), 0644u);
}

TEST(AutostartTest, EntryPathFromTheEnvironment) {
  testing::ScopedHome home;
  const std::string in_home = (home.path() / ".config/autostart/zorvik-server.desktop").string();
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;  // nullopt: unset; "=" keeps the scoped home
    std::optional<std::string> want;  // nullopt: no entry path at all
  };
  // Sentinel meaning "leave HOME as ScopedHome set it"; "=" can never be a meaningful HOME in
  // these cases.
  const std::string keep = "=";
  const Case cases[] = {
      {"/srv/cfg", keep, "/srv/cfg/autostart/zorvik-server.desktop"},
      {"relative/cfg", keep, in_home},  // only an absolute XDG_CONFIG_HOME counts
      {"", keep, in_home},
      {std::nullopt, keep, in_home},
      {"/srv/cfg", std::nullopt, "/srv/cfg/autostart/zorvik-server.desktop"},
      // Never a path relative to wherever the program was started.
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"relative/cfg", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "relative/home", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = "XDG_CONFIG_HOME=" + c.xdg.value_or("(unset)") + " HOME=" + c.home.value_or("(unset)");
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    // For the keep case the current HOME is re-set to itself, so the inner scope restores it
    // unchanged.
    ScopedEnv home_env("HOME", c.home == keep ? env::Lookup("HOME") : c.home);
    // An empty dir in the options makes EntryPath derive the directory from the environment; an
    // explicit dir, as at the end, ignores it.
    auto path = EntryPath({});
    if (c.want) {
      ASSERT_TRUE(path) << label << ": " << path.error().Text();
      EXPECT_EQ(*path, *c.want) << label;
    } else {
      ASSERT_FALSE(path) << label << ": " << *path;
      EXPECT_TRUE(path.error().Is(kErrNoConfigDir)) << label << ": " << path.error().Text();
    }
  }
  EXPECT_EQ(EntryPath(Opts("/elsewhere")), "/elsewhere/zorvik-server.desktop");

  // The default manager writes there.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  // XDG_CONFIG_HOME is unset, so the path falls back to the scoped HOME plus ".config/autostart".
  // Enable must create both missing directories there.
  auto m = New(Opts("", "/usr/bin/zorvik-server"));
  ASSERT_TRUE(m->Enable());
  EXPECT_EQ(testing::ReadFile(in_home), kEntry);
}

// With no home to find the autostart directory in, nothing is written anywhere (least of all
// under the working directory), the toggle fails with its reason and nothing reads as enabled.
TEST(AutostartTest, WithoutAHomeThereIsNoEntry) {
  testing::TempDir cwd;
  const fs::path old_cwd = fs::current_path();
  // Working from an empty temporary directory makes any relative-path write show up as a file in
  // it, which the final check catches.
  fs::current_path(cwd.path());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
    ScopedEnv home("HOME", std::nullopt);
    auto m = New(Opts("", "/usr/bin/zorvik-server"));
    auto st = m->Enable();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "autostart: no autostart directory: neither XDG_CONFIG_HOME nor HOME is an absolute path");
    EXPECT_FALSE(m->IsEnabled());
    EXPECT_FALSE(m->IsCurrent());
    // Disable succeeds because without an entry path there is nothing to remove.
    EXPECT_TRUE(m->Disable());
  }
  // The old working directory is restored before checking, so the emptiness check does not depend
  // on where the test process now stands.
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::is_empty(cwd.path())) << "something was written under the working directory";
}

// The entry is a new file renamed into place: a link at the entry's path is replaced by the entry,
// and whatever it pointed to is left as it was.
TEST(AutostartTest, EnableReplacesALinkInsteadOfWritingThroughIt) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "autostart";
  const fs::path target = tmp / "elsewhere.txt";
  testing::WriteFile(target, "not the entry\n");
  // The target gets its own mode so a later check shows neither its content nor its mode was
  // touched through the link.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_directories(dir);
  const fs::path entry = dir / "zorvik-server.desktop";
  fs::create_symlink(target, entry);

  auto m = New(Opts(dir.string(), "/usr/bin/zorvik-server"));
  ASSERT_TRUE(m->Enable());
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_EQ(testing::ReadFile(entry), kEntry);
  EXPECT_EQ(ModeOf(entry), 0644u);
  EXPECT_EQ(testing::ReadFile(target), "not the entry\n");
  EXPECT_EQ(ModeOf(target), 0600u);
  // The temporary file that is renamed into place must not be left behind after a successful
  // Enable.
  EXPECT_FALSE(fs::exists(dir / "zorvik-server.desktop.tmp"));

  // A dangling link is replaced too, and creates nothing where it pointed.
  fs::remove(entry);
  // A link into a directory that does not exist: writing through it would fail or create files
  // there, while replacing it succeeds.
  fs::create_symlink(tmp / "missing/target", entry);
  ASSERT_TRUE(m->Enable());
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_EQ(testing::ReadFile(entry), kEntry);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// Each path goes through two passes. "/opt/$HOME" first becomes "/opt/\$HOME" inside quotes. The
// backslash is then doubled for the key's value, giving two backslashes before $ (four in the C++
// literal). A literal backslash ends as four (eight in the literal). An invalid byte becomes the
// replacement character.
TEST(AutostartTest, EscapeDesktopExec) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/usr/bin/zorvik-server", "\"/usr/bin/zorvik-server\""},
      {"/opt/my apps/zorvik", "\"/opt/my apps/zorvik\""},
      {"/opt/100%/zorvik", "\"/opt/100%%/zorvik\""},
      {"/opt/$HOME/zorvik", "\"/opt/\\\\$HOME/zorvik\""},
      {"/opt/`id`/zorvik", "\"/opt/\\\\`id\\\\`/zorvik\""},
      {"/opt/say \"hi\"/zorvik", "\"/opt/say \\\\\"hi\\\\\"/zorvik\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/caf\xC3\xA9/zorvik", "\"/opt/caf\xC3\xA9/zorvik\""},
      {"/opt/bad\xFF/zorvik", "\"/opt/bad\xEF\xBF\xBD/zorvik\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeDesktopExec(c.path), c.want) << c.path;
}

TEST(AutostartTest, IsCurrent) {
  testing::TempDir tmp;
  const fs::path link = tmp / "self-exe";
  // The link stands in for /proc/self/exe, so retargeting it simulates the executable moving
  // without touching the real program.
  fs::create_symlink("/opt/zorvik/zorvik-server", link);
  Options opts = Opts((tmp / "autostart").string(), "", link.string());
  auto m = New(opts);
  EXPECT_FALSE(m->IsCurrent()) << "no entry yet";
  ASSERT_TRUE(m->Enable());
  const fs::path entry = *EntryPath(opts);
  EXPECT_NE(testing::ReadFile(entry).find("Exec=\"/opt/zorvik/zorvik-server\" --autostart\n"), std::string::npos);
  EXPECT_TRUE(m->IsCurrent());

  // Line ends of another system.
  std::string text = testing::ReadFile(entry), crlf;
  // Rewrites every line end as CRLF; IsCurrent strips trailing carriage returns, so the Exec line
  // still matches.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  testing::WriteFile(entry, crlf);
  EXPECT_TRUE(m->IsCurrent());

  // The executable moved.
  fs::remove(link);
  fs::create_symlink("/home/u/zorvik-server", link);
  // The entry still names the old path, so it no longer matches while still existing, which is the
  // case start-up reconciles by calling Enable.
  EXPECT_FALSE(m->IsCurrent());
  EXPECT_TRUE(m->IsEnabled());

  // The executable cannot be resolved.
  fs::remove(link);
  // With the link gone readlink fails, so the executable cannot be resolved and IsCurrent answers
  // false, not an error.
  EXPECT_FALSE(m->IsCurrent());

  // An entry that cannot be read.
  auto fixed = New(Opts(opts.dir, "/opt/zorvik/zorvik-server"));
  fs::remove(entry);
  // A directory at the entry's path cannot be read as text, so IsCurrent is false. IsEnabled only
  // asks lstat whether something exists, so it stays true.
  fs::create_directory(entry);
  EXPECT_FALSE(fixed->IsCurrent());
  EXPECT_TRUE(fixed->IsEnabled());
}

// Without an executable given, the entry names the running program.
TEST(AutostartTest, TheRunningExecutableByDefault) {
  testing::TempDir tmp;
  auto m = New(Opts(tmp.path().string()));
  ASSERT_TRUE(m->Enable());
  // The same link the manager reads, resolved here independently, so the expected Exec line uses
  // the identical escaping.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(testing::ReadFile(tmp / "zorvik-server.desktop").find("Exec=" + EscapeDesktopExec(self) + " --autostart\n"),
            std::string::npos);
  EXPECT_TRUE(m->IsCurrent());
}

TEST(AutostartTest, DisableTwice) {
  testing::TempDir tmp;
  auto m = New(Opts(tmp.path().string(), "/usr/bin/zorvik-server"));
  ASSERT_TRUE(m->Enable());
  EXPECT_TRUE(m->Disable());
  EXPECT_FALSE(m->IsEnabled());
  EXPECT_FALSE(fs::exists(tmp / "zorvik-server.desktop"));
  // The second unlink finds nothing (ENOENT), which Disable treats as success.
  EXPECT_TRUE(m->Disable());
}

TEST(AutostartTest, FailuresGiveTheirTexts) {
  testing::TempDir tmp;
  // A regular file where a parent directory must go makes directory creation fail with "not a
  // directory".
  testing::WriteFile(tmp / "file", "not a directory");
  // A directory occupying the entry's name makes both the rename in Enable and the unlink in
  // Disable fail with "is a directory".
  fs::create_directories(tmp / "entry-is-dir/zorvik-server.desktop/inside");
  struct Case {
    const char* name;
    Options opts;
    bool disable;
    std::string want;
  };
  const Case cases[] = {
      {"resolve", Opts(tmp.path().string(), "", (tmp / "missing").string()), false,
       "autostart: resolve executable: readlink " + (tmp / "missing").string() + ": no such file or directory"},
      {"create dir", Opts((tmp / "file/autostart").string(), "/z"), false,
       "autostart: create dir: mkdir " + (tmp / "file").string() + ": not a directory"},
      {"write", Opts((tmp / "entry-is-dir").string(), "/z"), false,
       "autostart: write desktop file: rename " + (tmp / "entry-is-dir/zorvik-server.desktop.tmp").string() + " " +
           (tmp / "entry-is-dir/zorvik-server.desktop").string() + ": is a directory"},
      {"remove", Opts((tmp / "entry-is-dir").string(), "/z"), true,
       "autostart: remove desktop file: remove " + (tmp / "entry-is-dir/zorvik-server.desktop").string() +
           ": is a directory"},
  };
  for (const auto& c : cases) {
    auto m = New(c.opts);
    // Only the remove case calls Disable; every other case exercises one failing step of Enable.
    auto st = c.disable ? m->Disable() : m->Enable();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorvik::autostart
