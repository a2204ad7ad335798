// The store as a real process sees it: permission failures as an unprivileged user, and the order
// of system calls in one save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "src/config/config.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::config {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildResult;
using testing::ReadFile;
using testing::RunChild;
using testing::WriteFile;

constexpr std::string_view kChildSeedText = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A\n";

// The probe is built beside this test binary.
std::string Probe() { return (fs::read_symlink("/proc/self/exe").parent_path() / "config_probe").string(); }

// A home that user 65534 can enter, with the configuration directory made as root.
class ConfigAsNobodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  }

  void MakeConfig(bool repaired = true) {
    fs::create_directories(Dir());
    fs::permissions(home_.path() / ".config", fs::perms(0755));
    fs::permissions(Dir(), fs::perms(0755));
    WriteFile(Dir() / "server_key", kChildSeedText);
    fs::permissions(Dir() / "server_key", fs::perms(0644));
    testing::LogCapture quiet;
    auto m = Load(LoadOptions{Dir() / "server.json", [] { return std::optional<std::string>("h"); }});
    ASSERT_TRUE(m.has_value());
    if (!repaired) {
      std::string file = ReadFile(Dir() / "server.json");
      file.replace(file.find("\"port\": 4444"), 12, "\"port\": 0");
      WriteFile(Dir() / "server.json", file);
    }
    fs::permissions(Dir() / "server.json", fs::perms(0644));
  }

  ChildResult RunAsNobody(std::vector<std::string> args) {
    ChildOptions opts;
    opts.argv = testing::AsNobody(std::move(args));
    opts.env = {{"HOME", home_.path().string()}};
    return RunChild(opts);
  }

  fs::path Dir() const { return home_.path() / ".config" / "zorvik"; }

  testing::TempDir home_;
};

TEST_F(ConfigAsNobodyTest, ProbeRunsAsNobody) {
  MakeConfig();
  auto r = RunAsNobody({"id", "-u"});
  EXPECT_EQ(r.out, "65534\n") << r.err;
  r = RunAsNobody({Probe(), "load"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("server_id=", 0), 0u) << r.out;
}

TEST_F(ConfigAsNobodyTest, UnreadableConfigFile) {
  MakeConfig();
  fs::permissions(Dir() / "server.json", fs::perms(0600));
  auto r = RunAsNobody({Probe(), "load"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("error: read config: open " + (Dir() / "server.json").string() + ": permission denied\n"),
      std::string::npos)
      << r.err;
}

TEST_F(ConfigAsNobodyTest, UnreadableKeyFile) {
  MakeConfig();
  fs::permissions(Dir() / "server_key", fs::perms(0600));
  auto r = RunAsNobody({Probe(), "load"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("error: read server key: open " + (Dir() / "server_key").string() + ": permission denied\n"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(Dir() / "server_key.bak"));  // unreadable is not damaged
}

TEST_F(ConfigAsNobodyTest, ConfigDirectoryCannotBeMade) {
  auto r = RunAsNobody({Probe(), "load"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: create config dir: mkdir " + (home_.path() / ".config").string() +
                       ": permission denied\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ConfigAsNobodyTest, KeyCannotBeWritten) {
  MakeConfig();
  fs::remove(Dir() / "server_key");
  auto r = RunAsNobody({Probe(), "load"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: write server key: open " + (Dir() / "server_key.tmp").string() +
                       ": permission denied\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ConfigAsNobodyTest, SavesThatCannotBeWritten) {
  MakeConfig(/*repaired=*/false);
  std::string before = ReadFile(Dir() / "server.json");
  // Loading still works: a repair that cannot be saved is only a warning.
  auto r = RunAsNobody({Probe(), "load"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("WARN config: could not persist load-time defaults path=" +
                       (Dir() / "server.json").string() + " error=\"write temp config: open " +
                       (Dir() / "server.json.tmp").string() + ": permission denied\""),
            std::string::npos)
      << r.err;
  // A setter's save fails and says why.
  r = RunAsNobody({Probe(), "set-name", "new"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: write temp config: open " + (Dir() / "server.json.tmp").string() +
                       ": permission denied\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(Dir() / "server.json"), before);
}

// One save, traced: the temporary file is written and flushed, renamed over server.json, and only
// then is the directory flushed.
TEST(ConfigTracedSaveTest, WriteFsyncRenameThenDirectoryFsync) {
  testing::TempDir home;
  const fs::path dir = home.path() / ".config" / "zorvik";
  {
    testing::LogCapture quiet;
    ASSERT_TRUE(Load(LoadOptions{dir / "server.json", {}}).has_value());
  }
  const fs::path trace = home.path() / "trace.txt";
  ChildOptions opts;
  opts.argv = {"strace",
               "-f",
               "-y",
               "-o",
               trace.string(),
               "-e",
               "trace=openat,fchmod,write,fsync,fdatasync,rename,renameat,renameat2,close",
               Probe(),
               "set-name",
               "traced"};
  // The leak checker of an address-sanitized probe cannot run under strace and would fail the
  // probe at exit; other builds ignore the variable.
  opts.env = {{"HOME", home.path().string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  auto r = RunChild(opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> lines;
  {
    std::istringstream in(ReadFile(trace));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string json = (dir / "server.json").string();
  const std::string tmp = json + ".tmp";
  // The index of the first line after `from` that holds every part, or -1.
  auto find = [&](std::initializer_list<std::string> parts, long from) -> long {
    for (size_t i = static_cast<size_t>(from + 1); i < lines.size(); ++i) {
      bool all = true;
      for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
      if (all) return static_cast<long>(i);
    }
    return -1;
  };
  long open_tmp =
      find({"openat(", "\"" + tmp + "\"", "O_WRONLY|O_CREAT|O_TRUNC|O_NOFOLLOW|O_CLOEXEC, 0600)"}, -1);
  ASSERT_GE(open_tmp, 0) << ReadFile(trace);
  long chmod = find({"fchmod(", tmp + ">, 0600) = 0"}, open_tmp);
  long write = find({"write(", tmp + ">, \"{\\n"}, chmod);
  long fsync_tmp = find({"fsync(", tmp + ">) = 0"}, write);
  long close_tmp = find({"close(", tmp + ">) = 0"}, fsync_tmp);
  long rename = find({"rename", "\"" + tmp + "\"", "\"" + json + "\"", ") = 0"}, close_tmp);
  long open_dir = find({"openat(", "\"" + dir.string() + "\"", "O_DIRECTORY"}, rename);
  long fsync_dir = find({"fsync(", "<" + dir.string() + ">) = 0"}, open_dir);
  EXPECT_GE(chmod, 0);
  EXPECT_GE(write, 0);
  EXPECT_GE(fsync_tmp, 0);
  EXPECT_GE(close_tmp, 0);
  EXPECT_GE(rename, 0);
  EXPECT_GE(open_dir, 0);
  EXPECT_GE(fsync_dir, 0) << ReadFile(trace);
  // Nothing touches server.json itself between the flush of the temporary file and the rename.
  EXPECT_EQ(find({"\"" + json + "\""}, fsync_tmp), rename);

  testing::LogCapture quiet;
  auto m = Load(LoadOptions{dir / "server.json", {}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->Get().friendly_name, "traced");
}

}  // namespace
}  // namespace zorvik::config
