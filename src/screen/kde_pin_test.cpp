// KDE tablet pinning: the readers over fixture texts, the connector lookup with the real pw-cli
// against a test source on a private PipeWire (and scripts standing in for a missing, failing or
// hanging pw-cli), and the binding against a stand-in KWin on a private bus.
#include "src/screen/kde_pin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/elevate/process.h"
#include "testing/compositor_standins.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/pipewire_daemon.h"
#include "testing/pw_test_source.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pw-cli of the test's own in an otherwise empty PATH directory.
void WriteScript(const fs::path& dir, const std::string& body) {
  testing::WriteFile(dir / "pw-cli", "#!/bin/sh\n" + body);
  // Without the execute bits, the PATH lookup would not run the script.
  ASSERT_EQ(::chmod((dir / "pw-cli").c_str(), 0755), 0);
}

// The kernel's list with a mouse, two tablets of the program's name and a look-alike.
constexpr const char* kDevices =
    "I: Bus=0003 Vendor=0001 Product=0001 Version=0001\n"
    "N: Name=\"Zorvik Virtual Mouse\"\n"
    "P: Phys=\n"
    "S: Sysfs=/devices/virtual/input/input20\n"
    "U: Uniq=\n"
    "H: Handlers=mouse1 event5 \n"
    "B: PROP=0\n"
    "\n"
    "I: Bus=0003 Vendor=0001 Product=0004 Version=0001\n"
    "N: Name=\"Zorvik Virtual Tablet Two\"\n"
    "H: Handlers=event3 \n"
    "\n"
    "I: Bus=0003 Vendor=0001 Product=0004 Version=0001\n"
    "N: Name=\"Zorvik Virtual Tablet\"\n"
    "P: Phys=\n"
    "S: Sysfs=/devices/virtual/input/input22\n"
    "U: Uniq=\n"
    "H: Handlers=mouse2 event7 \n"
    "B: PROP=2\n"
    "\n"
    "I: Bus=0003 Vendor=0001 Product=0004 Version=0001\n"
    "N: Name=\"Zorvik Virtual Tablet\"\n"
    "H: Handlers=event9 \n"
    "\n";

TEST(KdePinReadersTest, EventNames) {
  const std::string not_found = "device \"Zorvik Virtual Tablet\" not found in /proc/bus/input/devices";
  struct Case {
    const char* name;
    std::string devices;
    std::string want;  // the event node, or the error text
    bool ok;
  };
  // kDevices holds two blocks named exactly like the tablet, event7 and then event9, and the first
  // wins; the slice that starts at the last block keeps only event9. A first block without an
  // event node still ends the search, so the later event9 is never reached. A tag that is not at
  // the start of its line is skipped, a look-alike name fails on its closing quote, and empty
  // input ends with the not-found error.
  const Case cases[] = {
      {"the first of two tablets, behind another handler", kDevices, "event7", true},
      {"only the second one", std::string(kDevices).substr(std::string(kDevices).find("I: Bus=0003 Vendor=0001 Product=0004 Version=0001\nN: Name=\"Zorvik Virtual Tablet\"\nH:")),
       "event9", true},
      {"the first tablet has no event node: it still decides",
       "N: Name=\"Zorvik Virtual Tablet\"\nH: Handlers=mouse2 js0\n\nN: Name=\"Zorvik Virtual Tablet\"\nH: Handlers=event9\n",
       not_found, false},
      {"a handlers line that is not at the start of a line",
       "N: Name=\"Zorvik Virtual Tablet\"\nX: H: Handlers=event4\nH: Handlers=event6\n", "event6", true},
      {"only a look-alike name", "N: Name=\"Zorvik Virtual Tablet Two\"\nH: Handlers=event3\n", not_found, false},
      {"empty", "", not_found, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = kde_pin::ParseEventName(c.devices, "Zorvik Virtual Tablet");
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Text());
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }

  testing::TempDir dir;
  // For a missing file, the open error keeps its errno under the read prefix.
  auto missing = kde_pin::TabletEventName("Zorvik Virtual Tablet", dir / "devices");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read /proc/bus/input/devices: open ")) << missing.error().Text();
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  testing::WriteFile(dir / "devices", kDevices);
  // The same list read from a file gives the same first tablet.
  EXPECT_EQ(kde_pin::TabletEventName("Zorvik Virtual Tablet", dir / "devices"), "event7");
}

TEST(KdePinReadersTest, MediaNamesAndConnectors) {
  // The first media.name decides; the tabs and leading marker in front of it do not matter.
  EXPECT_EQ(kde_pin::ParseMediaName("id 42, type PipeWire:Interface:Node/3\n*\t\tmedia.name = \"screen-DP-1\"\n"
                                    "\t\tmedia.name = \"second\"\n"),
            "screen-DP-1");
  EXPECT_EQ(kde_pin::ParseMediaName("media.name=\"a b\""), "a b");
  // An empty quoted name matches nothing, and other media keys are ignored.
  EXPECT_EQ(kde_pin::ParseMediaName("media.class = \"Video/Source\"\nmedia.name = \"\"\n").error().Text(),
            "media.name not found in pw-cli output");

  struct Case {
    const char* media;
    std::vector<std::string> connectors;
    std::optional<std::string> want;
  };
  // The list order does not matter. DP-1 and DP-10 are told apart by the dash-joined tail, and
  // HDMI-A-1 beats A-1 by length. A-1 alone still matches as a tail, a name with no dash before
  // the connector gives no match, and an empty list gives nothing.
  for (const Case& c : {
           Case{"screen-DP-1", {"DP-10", "DP-1"}, "DP-1"},
           Case{"screen-DP-10", {"DP-1", "DP-10"}, "DP-10"},
           Case{"screen-HDMI-A-1", {"A-1", "HDMI-A-1"}, "HDMI-A-1"},
           Case{"screen-HDMI-A-1", {"A-1"}, "A-1"},
           Case{"screenDP-1", {"DP-1"}, std::nullopt},
           Case{"screen-DP-1", {}, std::nullopt},
       }) {
    SCOPED_TRACE(c.media);
    EXPECT_EQ(kde_pin::MatchConnector(c.media, c.connectors), c.want);
  }
}

// The real daemons: a private bus, PipeWire on it and a test node with a known media name.
// ChildEnv's variables are set in this process's environment for the pw-cli runs below.
TEST(KdePinPwCliTest, TheRealPwCliReadsTheNodesMediaName) {
  testing::DbusDaemon bus;
  testing::PipewireDaemon pw(bus);
  ASSERT_TRUE(pw.Running());
  testing::PwTestSource src({.socket = pw.Socket(), .media_name = "xdg-desktop-portal-HDMI-A-1"});
  ASSERT_TRUE(src.Ready());
  testing::ScopedEnv env(pw.ChildEnv());

  // A-1 and HDMI-A-1 both end the media name; the longer one is returned.
  auto got = ConnectorFromPWNode(src.NodeId(), {"A-1", "DP-1", "HDMI-A-1"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "HDMI-A-1");

  auto none = ConnectorFromPWNode(src.NodeId(), {"DP-1", "DP-2"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "media.name \"xdg-desktop-portal-HDMI-A-1\" does not match any connector [DP-1 DP-2]");
  none = ConnectorFromPWNode(src.NodeId(), {});
  ASSERT_FALSE(none);
  // An empty list prints as [].
  EXPECT_EQ(none.error().Text(), "media.name \"xdg-desktop-portal-HDMI-A-1\" does not match any connector []");
}

TEST(KdePinPwCliTest, MissingFailingOrHangingPwCli) {
  testing::TempDir bin;
  // PATH holds only the empty directory, so the first call finds no pw-cli at all.
  testing::ScopedEnv path({{"PATH", bin.path().string()}});

  auto missing = ConnectorFromPWNode(42, {"DP-1"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("pw-cli info 42: ")) << missing.error().Text();
  // The not-found kind survives under the pw-cli prefix.
  EXPECT_TRUE(missing.error().Is(elevate::kNotFound));

  // Only the hanging one meets the short limit; the others end by themselves, however long a
  // loaded machine takes to start them.
  struct Case {
    const char* name;
    std::string script;
    std::string want_prefix;
    std::chrono::milliseconds limit = 10s;
  };
  // "fails" prints a valid name but exits 3, so the exit status is reported and nothing is parsed.
  // "hangs" uses exec, so the process to be killed is the sleep itself. "no media name" exits
  // cleanly and fails in the parser, without the pw-cli prefix. "asked for the node" prints only
  // when its arguments are "info 42", so success shows the argv.
  for (const Case& c : {
           Case{"fails", "echo 'media.name = \"x-DP-1\"'\nexit 3\n", "pw-cli info 42: exit status 3"},
           Case{"hangs", "echo 'media.name = \"x-DP-1\"'\nexec /bin/sleep 30\n", "pw-cli info 42: ", 300ms},
           Case{"no media name", "echo 'id 42'\n", "media.name not found in pw-cli output"},
           Case{"asked for the node", "[ \"$1 $2\" = 'info 42' ] && echo 'media.name = \"x-DP-1\"'\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    WriteScript(bin.path(), c.script);
    const auto start = std::chrono::steady_clock::now();
    auto got = ConnectorFromPWNode(42, {"DP-1"}, c.limit);
    if (c.want_prefix.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "DP-1");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.want_prefix)) << got.error().Text();
    // A killed run reports kExitFailure, and ending well within the 30 s sleep shows that the 300
    // ms limit was applied.
    if (std::string(c.name) == "hangs") {
      EXPECT_TRUE(got.error().Is(elevate::kExitFailure)) << got.error().Text();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "killed at the limit";
    }
  }
}

// bus_ comes before kwin_ and bin_ before env_ because members are built in declaration order and
// each later one uses an earlier one. The script prints its media name with a leading tab, which
// the pattern allows.
class KdePinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    ASSERT_TRUE(kwin_.Running());
    WriteScript(bin_.path(), "echo '\tmedia.name = \"screen-cast-HDMI-A-1\"'\n");
    testing::WriteFile(dir_ / "devices", kDevices);
    options_.input_devices = dir_ / "devices";
  }

  testing::DbusDaemon bus_;
  testing::KwinServicesStandin kwin_{bus_};
  testing::TempDir bin_;
  testing::TempDir dir_;
  testing::ScopedEnv env_{{{"PATH", bin_.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress()}}};
  PinOptions options_;
};

TEST_F(KdePinTest, BindsTheTabletToTheCapturedOutput) {
  kwin_.AddInputDevice("event5");
  kwin_.AddInputDevice("event7");
  testing::LogCapture logs;
  // Both connectors end the media name and the longer one wins. The tablet's first block gives
  // event7, while event5, the mouse's node, stays unbound.
  auto st = PinTabletToOutput(42, {"A-1", "HDMI-A-1"}, options_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(kwin_.OutputName("event7"), "HDMI-A-1");
  EXPECT_EQ(kwin_.OutputName("event5"), "");
  EXPECT_EQ(kwin_.Calls(), (std::vector<std::string>{"set outputName event7 HDMI-A-1"}));
  auto pinned = logs.Find("screen: tablet pinned to output");
  ASSERT_TRUE(pinned) << logs.Dump();
  EXPECT_EQ(pinned->Attr("connector"), "HDMI-A-1");
  EXPECT_EQ(pinned->Attr("event"), "event7");
}

TEST_F(KdePinTest, EachFailingStepIsNamed) {
  // event7 refuses every set from the start, so any case that gets through to KWin with event7
  // fails at the last step; that is why "KWin refuses" needs no arrange step.
  kwin_.AddInputDevice("event7", /*refuse_set=*/true);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want_prefix;
  };
  const std::string not_listed = "tablet event lookup: device \"Zorvik Virtual Tablet\" not found in /proc/bus/input/devices";
  // Each case breaks one step and expects that step's prefix: a removed pw-cli, a connector list
  // without the node's connector, a removed or tablet-less device list, the refusing event7, an
  // event8 that KWin lacks, and an address with no socket.
  const Case cases[] = {
      {"pw-cli missing", [&] { fs::remove(bin_ / "pw-cli"); }, "connector lookup: pw-cli info 42: "},
      {"no connector", [] {}, "connector lookup: media.name \"screen-cast-HDMI-A-1\" does not match any connector [DP-1]"},
      {"device list unreadable", [&] { fs::remove(dir_ / "devices"); }, "tablet event lookup: read /proc/bus/input/devices: open "},
      {"tablet not listed", [&] { testing::WriteFile(dir_ / "devices", "N: Name=\"Other\"\nH: Handlers=event1\n"); },
       not_listed},
      {"KWin refuses", [] {}, "kwin set output: Properties.Set outputName on /org/kde/KWin/InputDevice/event7: "},
      {"no such KWin device",
       [&] { testing::WriteFile(dir_ / "devices", "N: Name=\"Zorvik Virtual Tablet\"\nH: Handlers=event8\n"); },
       "kwin set output: Properties.Set outputName on /org/kde/KWin/InputDevice/event8: "},
      {"no session bus", [&] { env::Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"); },
       "kwin set output: session bus: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the working script and device list after the previous case's changes; the bus
    // address change is the last case, so no later case sees it.
    WriteScript(bin_.path(), "echo 'media.name = \"screen-cast-HDMI-A-1\"'\n");
    testing::WriteFile(dir_ / "devices", kDevices);
    c.arrange();
    // Only the no-connector case gets a list without HDMI-A-1.
    std::vector<std::string> connectors = std::string(c.name) == "no connector" ? std::vector<std::string>{"DP-1"}
                                                                                 : std::vector<std::string>{"HDMI-A-1"};
    auto st = PinTabletToOutput(42, connectors, options_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.want_prefix)) << st.error().Text();
  }
  // Every case failed before or at the set, so the device keeps no output name.
  EXPECT_EQ(kwin_.OutputName("event7"), "") << "a refused pin leaves the binding as it was";
}

}  // namespace
}  // namespace zorvik::screen
