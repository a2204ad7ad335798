// Changes racing reads on other threads: every copy is a whole snapshot and the file ends equal to
// the record. Run under ThreadSanitizer (./dev tsan) to check the locking itself.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "src/config/config.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::config {
namespace {

// The device record that writer one keeps consistent: name, last seen and tokens from one counter.
bool Consistent(const Device& d) {
  // A name that is not a number makes stoi throw, so every record the readers see must carry a
  // numeric name.
  int n = std::stoi(d.name);
  // All three fields come from one counter, so a mixed read shows. For example, name "7" needs
  // last seen "7" and 7 % 4 = 3 tokens, each "7".
  if (d.last_seen != d.name || d.hello_tokens.size() != static_cast<size_t>(n % 4)) return false;
  for (const auto& t : d.hello_tokens) {
    if (t != d.name) return false;
  }
  return true;
}

// Three reader threads copy the configuration in a loop while three writer threads each run 40
// rounds of setters; any torn or out-of-range read is counted, and the file must reload equal to
// the last in-memory record.
TEST(ConfigRaceTest, SettersRacingReadersSeeWholeSnapshots) {
  testing::TempDir dir;
  testing::LogCapture quiet;
  auto loaded = Load(LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
  ASSERT_TRUE(loaded.has_value());
  Manager& m = **loaded;
  // The device exists before any thread starts, so every snapshot must contain it.
  ASSERT_TRUE(m.AddDevice({"d", "0", "", "0", {}}).has_value());
  // The key is taken once, so no setter below may change the server key while the threads run.
  const auto key = m.ServerKey();
  constexpr int kRounds = 40;

  // Readers spin while this is true. It is cleared only after every writer thread has finished.
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, reads{0};
  // Failures are counted on an atomic from any thread and asserted once on the main thread after
  // all joins.
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };

  // A jthread joins when destroyed, so clearing this vector waits for the readers to leave their
  // loop.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        Config c = m.Get();
        int extra = 0;
        bool found = false;
        for (const auto& d : c.devices) {
          if (d.device_id == "d") {
            found = true;
            check(Consistent(d));
          }
          // Writer two adds and removes "x" each round, so a snapshot holds it once or not at all.
          // Two copies would mean a torn device list.
          if (d.device_id == "x") ++extra;
        }
        check(found && extra <= 1);
        // Writer two passes i % 20, for example 0 at round 20 and 19 at round 19, and each call
        // must succeed. The stored value must still stay within 1..16.
        check(c.max_connections >= 1 && c.max_connections <= 16);
        // An unset delay counts as 1 through value_or. Writer two sets 1..40, which lies inside
        // the accepted 1..50.
        check(c.type_key_delay_ms.value_or(1) >= 1 && c.type_key_delay_ms.value_or(1) <= 50);
        auto d = m.GetDevice("d");
        check(d.has_value() && Consistent(*d));
        check(m.ServerKey() == key);
        // The public key in text form is 43 characters, the unpadded base64url length of 32 bytes.
        check(m.ServerPublicKey().size() == 43);
        // No writer touches this gesture mapping, so it must read back unchanged through every
        // round.
        check(m.GetGestureMapping(3, 0) == std::vector<uint16_t>{125});
        reads.fetch_add(1);
        // Glibc's read-write lock prefers readers: without a pause, spinning readers on a small
        // machine would starve the writers rather than race them.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

  {
    // The writers live in this inner scope, so their jthreads join at the closing brace, before
    // writing is cleared.
    std::vector<std::jthread> writers;
    writers.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        // All three fields change inside one update callback, so a reader must see the whole
        // change or none of it.
        check(m.UpdateDevice("d", [i](Device& d) {
                 d.name = std::to_string(i);
                 d.last_seen = d.name;
                 d.hello_tokens.assign(static_cast<size_t>(i % 4), d.name);
               }).has_value());
      }
    });
    writers.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        const std::string s = std::to_string(i);
        check(m.SetFriendlyName("name " + s).has_value());
        check(m.SetMaxConnections(i % 20).has_value());
        check(m.SetThemeMode(i % 2 ? "light" : "system").has_value());
        check(m.SuppressAppNotice("App" + std::to_string(i % 3)).has_value());
        // The name is suppressed as "App<n>" and queried as "app<n>", so the test requires the
        // lookup to ignore case.
        check(m.AppNoticeSuppressed("app" + std::to_string(i % 3)));
        check(m.AddDevice({"x", s, "", "", {}}).has_value());
        check(m.RemoveDevice("x").has_value());
        check(m.SetTypeKeyDelayMs(i).has_value());
        check(m.SetTextInjection(i % 2 == 0).has_value());
        check(m.SetLastUpdateCheck({1700000000 + i, 0, 3600}).has_value());
        check(m.SetLatestVersion("1." + s).has_value());
      }
    });
    writers.emplace_back([&] {
      for (int i = 1; i <= kRounds; ++i) {
        check(m.SetAutoStart(i % 2 == 0).has_value());
        check(m.SetUpdateCheck(i % 3 == 0).has_value());
        check(m.SetUpdateAutoApply(i % 2 == 1).has_value());
        check(m.SetSuppressNativeVkb(i % 2 == 1).has_value());
        check(m.SetCosmicDisplayMap(i % 2 ? "DP-" + std::to_string(i) : "").has_value());
        check(m.SetCaptureDisplay("HDMI-" + std::to_string(i)).has_value());
      }
    });
  }
  // Clearing the flag after the writers join ends the reader loops. readers.clear() then joins
  // them.
  writing.store(false);
  readers.clear();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  Config last = m.Get();
  EXPECT_EQ(last.devices.size(), 1u);
  // The last update of writer one sets the name to the round count, "40".
  EXPECT_EQ(last.devices[0].name, std::to_string(kRounds));
  EXPECT_EQ(last.friendly_name, "name " + std::to_string(kRounds));
  // i % 3 yields only three names, "App0" to "App2", and each repeat must not add another entry.
  EXPECT_EQ(last.suppressed_app_notices.size(), 3u);

  // A fresh load from the same file must give the last snapshot, which shows the last save was not
  // overtaken by an earlier one.
  auto again = Load(LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Get(), last);  // the last save wrote the last record
}

}  // namespace
}  // namespace zorvik::config
