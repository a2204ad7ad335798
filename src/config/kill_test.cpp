// Settings survive a hard stop: a child saves through config::Manager in a tight loop (devices
// added and removed, hello tokens refilled, the name changed) and is killed with SIGKILL at random
// moments. After every kill both files load without repair and without a backup, and server.json
// holds the state before or after the step that was under way, never anything else.
//
// 50 kills by default; ZORVIK_CONFIG_KILLS=<n> runs n (e.g. 300 for the full run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/base/base64.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "src/config/internal.h"
#include "src/config/kill_steps.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Subject() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "config_kill_subject").string();
}

std::optional<std::string> ReadIfThere(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return testing::ReadFile(p);
}

// One run of the subject; what it said it began and ended before the kill.
struct Outcome {
  uint64_t last_end;
  bool began_next = false;
  std::string err;
};

// When to kill: `delay` after the start, or, with `in_loop`, `delay` after the subject began its
// first step (at most 10 s after the start).
struct KillAt {
  bool in_loop;
  std::chrono::microseconds delay;
};

Outcome RunAndKill(const fs::path& config, uint64_t start, KillAt when) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string exe = Subject();
  const std::string path = config.string();
  const std::string from = std::to_string(start);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(exe.c_str(), exe.c_str(), path.c_str(), from.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  if (when.in_loop) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (said.find("begin") == std::string::npos && std::chrono::steady_clock::now() < limit) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
  }
  std::this_thread::sleep_for(when.delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);

  Outcome run{start, false, ""};
  if (!WIFSIGNALED(status)) run.err = "the subject ended by itself, status " + std::to_string(status);
  std::istringstream lines(said);
  std::string word;
  uint64_t step = 0, last_begin = 0;
  while (lines >> word >> step) (word == "end" ? run.last_end : last_begin) = step;
  run.began_next = last_begin == run.last_end + 1;
  return run;
}

// The state a server.json holds, as far as the steps decide it.
killtest::State StateOf(const Config& c) {
  killtest::State s;
  s.name = c.friendly_name;
  for (const auto& d : c.devices) s.devices.emplace_back(d.device_id, d.hello_tokens.size());
  return s;
}

TEST(HardStop, SettingsSurviveSigkillAtAnyMoment) {
  const std::string count_text = env::Get("ZORVIK_CONFIG_KILLS");
  const int kills = count_text.empty() ? 50 : std::stoi(count_text);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // One kill in five anywhere in the start-up (the key and the first file are written then);
  // the others up to a few saves into the loop.
  std::uniform_int_distribution<int> pick(0, 4);
  std::uniform_int_distribution<int> startup_us(0, 150000);
  std::uniform_int_distribution<int> loop_us(0, 60000);

  testing::LogCapture logs;  // the checking loads log as a start-up does
  testing::TempDir dir;
  const fs::path config = dir / "server.json";
  const fs::path key_file = dir / "server_key";
  std::optional<std::string> first_key, server_id;
  uint64_t state = 0;  // the step whose state the file holds
  uint64_t mid_step_kills = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + " after step " + std::to_string(state));
    const bool in_loop = pick(rng) != 0;
    const Outcome run = RunAndKill(
        config, state, KillAt{in_loop, std::chrono::microseconds(in_loop ? loop_us(rng) : startup_us(rng))});
    ASSERT_EQ(run.err, "");
    if (run.began_next) ++mid_step_kills;

    // Nothing was taken for damaged.
    ASSERT_FALSE(fs::exists(dir / "server.json.bak"));
    ASSERT_FALSE(fs::exists(dir / "server_key.bak"));
    // The key, once written, is whole and never changes.
    if (auto key = ReadIfThere(key_file)) {
      auto seed_bytes = Base64UrlDecode(std::string_view(*key).substr(0, key->find('\n')));
      ASSERT_TRUE(seed_bytes && seed_bytes->size() == 32) << "server_key holds \"" << *key << "\"";
      if (!first_key) first_key = key;
      ASSERT_EQ(*key, *first_key);
    } else {
      ASSERT_FALSE(first_key) << "server_key vanished";
      ASSERT_FALSE(fs::exists(config)) << "server.json without server_key";
      continue;
    }
    auto bytes = ReadIfThere(config);
    if (!bytes) {
      ASSERT_EQ(state, 0u) << "server.json vanished";
      continue;
    }
    // The file decodes and is the state before or after the step under way.
    auto decoded = internal::DecodeConfig(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().Text() << "\n" << *bytes;
    if (!server_id) server_id = decoded->server_id;
    ASSERT_EQ(decoded->server_id, *server_id);
    const killtest::State got = StateOf(*decoded);
    if (run.began_next && got == killtest::After(run.last_end + 1)) {
      state = run.last_end + 1;
    } else {
      ASSERT_EQ(got, killtest::After(run.last_end)) << *bytes;
      state = run.last_end;
    }
    for (const auto& d : decoded->devices) {
      for (const auto& t : d.hello_tokens) {
        auto raw = Base64UrlDecode(t);
        ASSERT_TRUE(raw && raw->size() == 32) << "token " << t;
      }
    }

    // A start-up load takes both files as they are: no repair, no save, no backup.
    struct stat before {};
    ASSERT_EQ(::stat(config.c_str(), &before), 0);
    auto loaded = Load(LoadOptions{config, [] { return std::optional<std::string>(killtest::kHostName); }});
    ASSERT_TRUE(loaded) << loaded.error().Text();
    struct stat after {};
    ASSERT_EQ(::stat(config.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "loading saved the file again";
    EXPECT_EQ(testing::ReadFile(config), *bytes);
    EXPECT_FALSE(fs::exists(dir / "server.json.bak"));
    EXPECT_EQ(testing::ReadFile(key_file), *first_key);
  }
  // The kills reached the save loop, not only the start-up.
  EXPECT_GT(state, 0u);
  RecordProperty("steps", std::to_string(state));
  RecordProperty("kills_mid_step", std::to_string(mid_step_kills));
}

}  // namespace
}  // namespace zorvik::config
