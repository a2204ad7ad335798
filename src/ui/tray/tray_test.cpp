// The tray against a private dbus-daemon: whether a host runs, and the item and menu as the
// stand-in watcher and host see them; then the same item from outside with gdbus, busctl and
// dbus-monitor.
#include "src/ui/tray/tray.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "ostrand/conn.h"
#include "ostrand/conn_testing.h"
#include "ostrand/export_testing.h"
#include "src/assets/assets.h"
#include "src/ui/tray/icon.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/regex.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tray_host_standin.h"
#include "testing/wait_for.h"

namespace zorvik::ui::tray {
namespace {

using testing::CapturedRecord;
using testing::DbusDaemon;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TrayHostStandin;
using testing::WaitFor;
using Pixmaps = std::vector<std::tuple<int32_t, int32_t, std::vector<uint8_t>>>;

// Log messages matched verbatim. The first three are the ways Available can answer no, and
// kFallback is the warning logged when the icon cannot be loaded.
constexpr char kNoHost[] = "systray: no StatusNotifierWatcher found (no tray host)";
constexpr char kNoBus[] = "systray: session bus unavailable";
constexpr char kCannotCheck[] = "systray: cannot check StatusNotifierWatcher";
constexpr char kFallback[] = "failed to load tray icon, using generated fallback";

// The PNG decoded by libpng as RGBA and turned into ARGB by hand: the bytes hosts must get.
std::vector<uint8_t> ArgbOf(std::span<const unsigned char> png, int* w, int* h) {
  // The simplified libpng API needs the version field set before begin_read will accept the
  // struct.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // EXPECT rather than ASSERT, because the function returns a value; after a failure the size
  // below comes out as zero and the comparison fails later.
  EXPECT_NE(png_image_begin_read_from_memory(&img, png.data(), png.size()), 0);
  // The format is set after begin_read so that finish_read converts whatever the file holds into
  // 8-bit RGBA.
  img.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE is width × height × 4 bytes here, matching row stride 0 (packed rows) below.
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
  // No background colour and a zero row stride: rows are packed one after another.
  EXPECT_NE(png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr), 0);
  *w = static_cast<int>(img.width);
  *h = static_cast<int>(img.height);
  std::vector<uint8_t> argb(rgba.size());
  // Moves alpha to the front of each quad: RGBA (10, 20, 30, 255) becomes ARGB (255, 10, 20, 30).
  // The i + 3 bound keeps a trailing partial quad from being read.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

// Each case points the session bus at a different daemon and checks both Available's answer and
// that it logs exactly one "systray:" record, or none at all when a host is found.
TEST(TrayAvailableTest, AnswersByTheBusAndLogsWhy) {
  testing::TempDir dir;
  // plain has no watcher, with_watcher gets one from host, and refusing denies NameHasOwner
  // through its policy.
  DbusDaemon plain;
  DbusDaemon with_watcher;
  TrayHostStandin host(with_watcher);
  ASSERT_TRUE(host.Running());
  // A bus whose own NameHasOwner is refused: the question itself fails.
  DbusDaemon refusing(DbusDaemon::Options{
      .policy_rules = {"<deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\" "
                       "send_member=\"NameHasOwner\"/>"}});
  ASSERT_TRUE(plain.Running() && refusing.Running());

  struct Case {
    const char* name;
    std::string address;
    bool want;
    const char* record;  // the one record expected, or nullptr
    log::Level level;
  };
  // The dead socket is a path inside an empty temp directory where no daemon listens.
  const Case cases[] = {
      {"dead socket", "unix:path=" + (dir.path() / "no-bus").string(), false, kNoBus, log::Level::kDebug},
      {"no watcher", plain.UnixAddress(), false, kNoHost, log::Level::kInfo},
      {"watcher", with_watcher.UnixAddress(), true, nullptr, log::Level::kInfo},
      {"NameHasOwner refused", refusing.UnixAddress(), false, kCannotCheck, log::Level::kDebug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Available reaches the session bus through this variable. ScopedEnv restores it at the end of
    // each iteration.
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", c.address}});
    // A fresh capture for each case, so records from earlier cases are not counted.
    LogCapture logs;
    EXPECT_EQ(Available(), c.want);
    size_t systray = 0;
    // Every "systray:" record is counted, so an extra record next to the expected one also fails.
    for (const CapturedRecord& r : logs.Records()) systray += r.msg.starts_with("systray:") ? 1 : 0;
    if (c.record == nullptr) {
      EXPECT_EQ(systray, 0u) << logs.Dump();
      continue;
    }
    EXPECT_EQ(systray, 1u) << logs.Dump();
    auto r = logs.Find(c.record);
    ASSERT_TRUE(r) << logs.Dump();
    EXPECT_EQ(r->level, c.level);
    // The failures say why; the plain "no host" answer has nothing to add.
    EXPECT_EQ(r->Attr("error").has_value(), c.level == log::Level::kDebug) << logs.Dump();
  }
}

// A tray running on its own thread against the stand-in watcher and host.
class TrayTest : public ::testing::Test {
 protected:
  // Both the private daemon and the host holding the watcher name must be up before any tray
  // starts.
  void SetUp() override { ASSERT_TRUE(bus_.Running() && host_.Running()); }
  // Assigning an empty jthread requests stop on the runner and joins it. This ends a still-running
  // Run before tray_ and the counters go away.
  void TearDown() override { runner_ = {}; }

  // Starts Run and waits for the item's registration; the item's bus name.
  std::string Start(Options opts = {}) {
    // Defaults to the test's manual clock, so the second icon announcement fires only when a test
    // advances it.
    if (opts.clock == nullptr) opts.clock = &clock_;
    // The callbacks run on the tray's click-handler thread, so they only bump atomics that the
    // test thread reads.
    tray_ = std::make_unique<Tray>(Callbacks{.on_open_config = [this] { ++opened_; }, .on_quit = [this] { ++quit_; }},
                                   std::move(opts));
    // Run gets the jthread's stop token: request_stop or the reset in TearDown ends it without
    // on_quit.
    runner_ = std::jthread([this](std::stop_token st) {
      result_ = tray_->Run(st);
      // done_ is set only after result_ has been written.
      done_ = true;
    });
    // Blocks until the watcher has received RegisterStatusNotifierItem. If none came, the EXPECT
    // has already failed and "" is returned.
    EXPECT_TRUE(host_.WaitForRegistrations(1));
    auto regs = host_.Registrations();
    return regs.empty() ? "" : regs[0].service;
  }

  // Member order matters: host_ and env_ use bus_, and runner_ is declared last so it is
  // destroyed, and thus joined, first.
  DbusDaemon bus_;
  TrayHostStandin host_{bus_};
  // Every Tray in these tests finds the session bus through this variable.
  ScopedEnv env_{{{"DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress()}}};
  testing::ManualClock clock_;
  // Captures from construction onward, so records logged by Run's thread are included.
  LogCapture logs_;
  std::unique_ptr<Tray> tray_;
  std::atomic<int> opened_ = 0;
  std::atomic<int> quit_ = 0;
  std::atomic<bool> done_ = false;
  Status result_;
  std::jthread runner_;
};

// The name must carry this process's pid and a counter starting at 1 with no leading zero.
TEST_F(TrayTest, RegistersItsItemUnderItsOwnName) {
  const std::string name = Start();
  EXPECT_TRUE(testing::RegexMatch(
      name, "org\\.kde\\.StatusNotifierItem-" + std::to_string(::getpid()) + "-[1-9][0-9]*"))
      << name;
  auto regs = host_.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The registration came from the connection that owns the name it gives.
  auto conn = ostrand::testing::MustConnect(bus_.UnixAddress());
  std::string owner;
  // GetNameOwner returns the owner's unique connection name, which must equal the sender the
  // watcher recorded.
  ASSERT_TRUE(conn->BusObject().Call("org.freedesktop.DBus.GetNameOwner", 0, {ostrand::Value(name)})->Store(owner));
  EXPECT_EQ(regs[0].sender, owner);
  (void)conn->Close();
  // The record follows the watcher's reply, which may come after the host has counted the call.
  EXPECT_TRUE(WaitFor([&] { return logs_.Find("tray: icon registered with the tray host").has_value(); }))
      << logs_.Dump();
}

TEST_F(TrayTest, PropertiesAreWhatHostsRead) {
  const std::string name = Start();
  auto props = host_.GetAll(name);
  ASSERT_TRUE(props) << props.error().Text();
  // Reads a string property; a wrong type or missing key is reported with the key's name.
  auto text = [&](const char* key) {
    std::string s;
    EXPECT_TRUE(props->at(key).Store(s)) << key;
    return s;
  };
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("Title"), "Zorvik Server");
  // Id is checked only for being non-empty.
  EXPECT_FALSE(text("Id").empty());
  // Starts at true so that a stored false is really observed.
  bool is_menu = true;
  ASSERT_TRUE(props->at("ItemIsMenu").Store(is_menu));
  EXPECT_FALSE(is_menu);
  ostrand::ObjectPath menu;
  ASSERT_TRUE(props->at("Menu").Store(menu));
  EXPECT_EQ(menu.String(), "/MenuBar");
  // ToolTip is (icon name, pixmaps, title, description); element 2 is the title.
  std::tuple<std::string, Pixmaps, std::string, std::string> tooltip;
  ASSERT_TRUE(props->at("ToolTip").Store(tooltip));
  EXPECT_EQ(std::get<2>(tooltip), "Zorvik Server");

  Pixmaps pixmaps;
  ASSERT_TRUE(props->at("IconPixmap").Store(pixmaps));
  ASSERT_EQ(pixmaps.size(), 1u);
  // The expected pixels come from decoding the bundled asset itself: the tray must send its
  // 128×128 pixels converted to ARGB.
  auto png = assets::TrayIconSni();
  ASSERT_TRUE(png);
  int w = 0, h = 0;
  std::vector<uint8_t> want = ArgbOf(*png, &w, &h);
  EXPECT_EQ(std::get<0>(pixmaps[0]), 128);
  EXPECT_EQ(std::get<1>(pixmaps[0]), 128);
  EXPECT_EQ(w, 128);
  EXPECT_EQ(std::get<2>(pixmaps[0]), want);
  // The real asset loaded, so no fallback warning may appear.
  EXPECT_EQ(logs_.Count(kFallback), 0u);
}

TEST_F(TrayTest, UnreadableIconFallsBackWithOneWarning) {
  // Bytes that read fine but are not a PNG, so decoding fails rather than reading.
  static const unsigned char kNotPng[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  struct Case {
    const char* name;
    std::function<Result<std::span<const unsigned char>>()> read;
  };
  // One reader fails to read and the other returns undecodable data; both must end in the same
  // 32×32 fallback.
  const Case cases[] = {
      {"missing", [] { return Result<std::span<const unsigned char>>(Fail("open icons/tray_sni.png: file does not exist")); }},
      {"unreadable", [] { return Result<std::span<const unsigned char>>(std::span<const unsigned char>(kNotPng)); }},
  };
  int w = 0, h = 0;
  // The expected pixels are the fallback PNG decoded the same way as the asset above.
  const std::vector<uint8_t> want = ArgbOf(FallbackIconPng(), &w, &h);
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 32);
  // The fallback is the program's blue mark on a transparent ground.
  bool blue = false, clear = false;
  // Walks the ARGB quads: any alpha of 0 marks transparency, and an opaque pixel with R 0, G 122
  // and B 255 marks the blue.
  for (size_t i = 0; i < want.size(); i += 4) {
    clear |= want[i] == 0;
    blue |= want[i] == 255 && want[i + 1] == 0 && want[i + 2] == 122 && want[i + 3] == 255;
  }
  EXPECT_TRUE(blue && clear);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops and joins the previous case's Run before tray_ is replaced, so no thread outlives its
    // Tray.
    runner_ = {};
    logs_.Clear();
    // Registrations pile up on the shared host across cases, so the wait is for one more than were
    // already there.
    const size_t before = host_.Registrations().size();
    // Empty callbacks: activations and clicks do nothing in these cases.
    tray_ = std::make_unique<Tray>(Callbacks{}, Options{.clock = &clock_, .read_icon = c.read});
    runner_ = std::jthread([this](std::stop_token st) { (void)tray_->Run(st); });
    ASSERT_TRUE(host_.WaitForRegistrations(before + 1));
    // The newest registration belongs to this case's tray.
    const std::string name = host_.Registrations().back().service;
    auto props = host_.GetAll(name);
    ASSERT_TRUE(props) << props.error().Text();
    Pixmaps pixmaps;
    ASSERT_TRUE(props->at("IconPixmap").Store(pixmaps));
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(std::get<0>(pixmaps[0]), 32);
    EXPECT_EQ(std::get<1>(pixmaps[0]), 32);
    EXPECT_EQ(std::get<2>(pixmaps[0]), want);
    // The second announcement of the icon does not read or warn again.
    clock_.Advance(kIconResetDelay);
    ASSERT_TRUE(host_.Ping(name));
    // Exactly one warning covers both the first load and the second announcement.
    EXPECT_EQ(logs_.Count(kFallback), 1u) << logs_.Dump();
    auto r = logs_.Find(kFallback);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->level, log::Level::kWarn);
    EXPECT_TRUE(r->Attr("error").has_value());
  }
}

TEST_F(TrayTest, MenuListsBothEntriesWithTooltipsAndASeparator) {
  const std::string name = Start();
  auto root = host_.GetLayout(name);
  ASSERT_TRUE(root) << root.error().Text();
  // The dbusmenu root item has id 0.
  EXPECT_EQ(root->id, 0);
  // "submenu" tells hosts that the root has children to show.
  EXPECT_EQ(root->Text("children-display"), "submenu");
  ASSERT_EQ(root->children.size(), 3u);
  const auto& open = root->children[0];
  const auto& sep = root->children[1];
  const auto& quit = root->children[2];
  EXPECT_EQ(open.Text("label"), "Open Configuration");
  EXPECT_EQ(open.Text("tooltip"), "Open the configuration window");
  EXPECT_EQ(quit.Text("label"), "Quit");
  EXPECT_EQ(quit.Text("tooltip"), "Quit Zorvik Server");
  EXPECT_EQ(sep.Text("type"), "separator");
  // Text yields an empty optional when the property is absent; a separator has no label.
  EXPECT_FALSE(sep.Text("label"));
  for (const auto* e : {&open, &quit}) {
    EXPECT_EQ(e->Flag("enabled"), true);
    EXPECT_EQ(e->Flag("visible"), true);
    EXPECT_FALSE(e->Text("type"));  // a plain entry
  }
  // All four ids must differ, or events could not tell the entries apart.
  std::set<int32_t> ids{root->id, open.id, sep.id, quit.id};
  EXPECT_EQ(ids.size(), 4u);

  // Hosts may ask for some properties only.
  auto labels = host_.GetLayout(name, {"label"});
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->children.size(), 3u);
  EXPECT_EQ(labels->children[0].props.size(), 1u);
  EXPECT_EQ(labels->children[0].Text("label"), "Open Configuration");
  EXPECT_TRUE(labels->children[1].props.empty());

  // AboutToShow on the root answers false: the menu never changes, so the host need not fetch the
  // layout again.
  auto update = host_.AboutToShow(name, 0);
  ASSERT_TRUE(update) << update.error().Text();
  EXPECT_FALSE(*update);
  // An id that does not exist makes both calls fail.
  EXPECT_FALSE(host_.AboutToShow(name, 99));
  EXPECT_FALSE(host_.Event(name, 99));
}

TEST_F(TrayTest, EveryClickAndActivationOpensTheConfigurationOnce) {
  const std::string name = Start();
  auto root = host_.GetLayout(name);
  ASSERT_TRUE(root);
  const int32_t open = root->children[0].id;
  const int32_t sep = root->children[1].id;
  // Five clicks and four activations: nine opens expected.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host_.Event(name, open));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(host_.Activate(name, 10, 20));
  // Neither a separator click nor another event on the entry opens anything.
  ASSERT_TRUE(host_.Event(name, sep));
  ASSERT_TRUE(host_.Event(name, open, "hovered"));
  // The quit entry runs after everything queued before it: the count is final once Run ended.
  ASSERT_TRUE(host_.Event(name, root->children[2].id));
  runner_.join();
  // 5 clicks + 4 activations = 9; the separator and the hover add nothing.
  EXPECT_EQ(opened_, 9);
  EXPECT_EQ(quit_, 1);
  EXPECT_TRUE(result_) << result_.error().Text();
}

TEST_F(TrayTest, QuitCallsBackOnceEndsRunAndLaterClicksDoNothing) {
  const std::string name = Start();
  auto root = host_.GetLayout(name);
  ASSERT_TRUE(root);
  const int32_t quit = root->children[2].id;
  ASSERT_TRUE(host_.Event(name, quit));
  runner_.join();
  // done_ and result_ are both written by the runner thread before join returns.
  EXPECT_TRUE(done_);
  EXPECT_TRUE(result_);
  EXPECT_EQ(quit_, 1);
  // The item is gone with its connection: clicks find nobody.
  EXPECT_FALSE(host_.Event(name, quit));
  EXPECT_FALSE(host_.Activate(name));
  EXPECT_EQ(quit_, 1);
  EXPECT_EQ(opened_, 0);
  // Quit after the end does nothing either.
  tray_->Quit();
  EXPECT_EQ(quit_, 1);
}

TEST_F(TrayTest, AStopRequestEndsRunWithoutTheQuitCallback) {
  const std::string name = Start();
  // An activation is already queued when the stop comes; on_quit must still not run.
  ASSERT_TRUE(host_.Activate(name));
  // This stops the token that Start passed into Run.
  runner_.request_stop();
  runner_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(quit_, 0);
  EXPECT_FALSE(host_.Ping(name));  // the name went with the connection
}

TEST_F(TrayTest, TheIconIsAnnouncedAgainAfterItsDelay) {
  const std::string name = Start();
  // The Ping round trip comes before the count is read.
  ASSERT_TRUE(host_.Ping(name));
  const size_t first = host_.SignalCount("NewIcon");
  // The host listened before the tray started: it heard the first announcement.
  EXPECT_EQ(first, 1u);
  // At 199 ms no second NewIcon. At exactly 200 ms one more arrives, and 10 s later there is still
  // only that one.
  clock_.Advance(kIconResetDelay - std::chrono::milliseconds(1));
  ASSERT_TRUE(host_.Ping(name));
  EXPECT_EQ(host_.SignalCount("NewIcon"), first);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(host_.Ping(name));
  EXPECT_EQ(host_.SignalCount("NewIcon"), first + 1);
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(host_.Ping(name));
  EXPECT_EQ(host_.SignalCount("NewIcon"), first + 1);  // once only
}

TEST_F(TrayTest, ARestartedWatcherGetsTheItemAgain) {
  const std::string name = Start();
  // restart is both the expected total of registrations (2, then 3) and the number the host gives
  // the newly started watcher.
  for (int restart = 2; restart <= 3; ++restart) {
    // Releasing the watcher name and taking it again gives it a new owner, which is what makes the
    // tray register again.
    host_.StopWatcher();
    ASSERT_TRUE(host_.StartWatcher());
    ASSERT_TRUE(host_.WaitForRegistrations(static_cast<size_t>(restart)));
    auto regs = host_.Registrations();
    ASSERT_EQ(regs.size(), static_cast<size_t>(restart));
    EXPECT_EQ(regs.back().service, name);
    // The latest registration went to the watcher just started, not to an earlier one.
    EXPECT_EQ(regs.back().watcher, restart);
  }
  // The item still answers as before.
  auto props = host_.GetAll(name);
  EXPECT_TRUE(props) << props.error().Text();
}

TEST_F(TrayTest, RunFailsWithoutASessionBus) {
  testing::TempDir dir;
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string()}});
  // A null on_open_config is allowed; on_quit counts so that a call to it would show.
  Tray tray(Callbacks{.on_open_config = nullptr, .on_quit = [this] { ++quit_; }});
  EXPECT_FALSE(tray.Run());
  EXPECT_EQ(quit_, 0);
  // Run logs under its own "tray:" prefix, not the "systray:" prefix Available uses.
  EXPECT_TRUE(logs_.Find("tray: session bus unavailable")) << logs_.Dump();
}

// ---- From outside, as other programs see the item.

class TrayToolsTest : public TrayTest {};

TEST_F(TrayToolsTest, GdbusReadsTheItemAndItsIntrospection) {
  const std::string name = Start();
  // gdbus reaches the private daemon through --address.
  auto tip = ostrand::testing::RunTool({"gdbus", "call", "--address", bus_.UnixAddress(), "--dest", name,
                                        "--object-path", "/StatusNotifierItem", "--method",
                                        "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                                        "ToolTip"});
  ASSERT_EQ(tip.exit_code, 0) << tip.err;
  // GVariant text for the tooltip: an empty icon name, an empty typed pixmap array, the title and
  // an empty description.
  EXPECT_EQ(tip.out, "(<('', @a(iiay) [], 'Zorvik Server', '')>,)\n");
  auto doc = ostrand::testing::RunTool({"gdbus", "introspect", "--address", bus_.UnixAddress(), "--dest", name,
                                        "--object-path", "/StatusNotifierItem"});
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  // Substrings of gdbus's introspection text, checking both the member names and their signatures.
  for (const char* want :
       {"interface org.kde.StatusNotifierItem", "Activate(in  i x,", "Scroll(in  i delta,", "NewIcon();",
        "NewStatus(s status);", "readonly a(iiay) IconPixmap", "readonly (sa(iiay)ss) ToolTip",
        "readonly o Menu", "readonly b ItemIsMenu"}) {
    EXPECT_NE(doc.out.find(want), std::string::npos) << want << "\n" << doc.out;
  }
  auto menu = ostrand::testing::RunTool({"gdbus", "introspect", "--address", bus_.UnixAddress(), "--dest", name,
                                         "--object-path", "/MenuBar"});
  ASSERT_EQ(menu.exit_code, 0) << menu.err;
  // The menu must also offer the group variants of the calls that hosts may use.
  for (const char* want : {"interface com.canonical.dbusmenu", "GetLayout(", "GetGroupProperties(", "EventGroup(",
                           "AboutToShowGroup(", "LayoutUpdated(u revision,", "ItemsPropertiesUpdated(",
                           "readonly u Version"}) {
    EXPECT_NE(menu.out.find(want), std::string::npos) << want << "\n" << menu.out;
  }
  // Activation from gdbus reaches the callback.
  auto act = ostrand::testing::RunTool({"gdbus", "call", "--address", bus_.UnixAddress(), "--dest", name,
                                        "--object-path", "/StatusNotifierItem", "--method",
                                        "org.kde.StatusNotifierItem.Activate", "1", "2"});
  ASSERT_EQ(act.exit_code, 0) << act.err;
  // The activation is handled on the tray's click-handler thread, so the count is polled.
  EXPECT_TRUE(ostrand::testing::Eventually([&] { return opened_ == 1; }));
}

TEST_F(TrayToolsTest, BusctlWalksTheMenuAndClicksQuit) {
  const std::string name = Start();
  const std::string address = "--address=" + bus_.UnixAddress();
  // GetLayout from parent 0 with depth -1 (every level) and an empty property list (every
  // property).
  auto layout = ostrand::testing::RunTool(
      {"busctl", address, "--json=short", "--", "call", name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias",
       "0", "-1", "0"});
  ASSERT_EQ(layout.exit_code, 0) << layout.err;
  for (const char* want : {"\"Open Configuration\"", "\"Open the configuration window\"", "\"separator\"",
                           "\"Quit Zorvik Server\""}) {
    EXPECT_NE(layout.out.find(want), std::string::npos) << want << "\n" << layout.out;
  }
  // aias with "1 3 1 label": the id array [3] and the name array ["label"]. The reply is one
  // entry, id 3 with label "Quit".
  auto group = ostrand::testing::RunTool({"busctl", address, "--", "call", name, "/MenuBar", "com.canonical.dbusmenu",
                                          "GetGroupProperties", "aias", "1", "3", "1", "label"});
  ASSERT_EQ(group.exit_code, 0) << group.err;
  EXPECT_EQ(group.out, "a(ia{sv}) 1 3 1 \"label\" s \"Quit\"\n");
  // Id 1 is the first entry, "Open Configuration".
  auto prop = ostrand::testing::RunTool(
      {"busctl", address, "--", "call", name, "/MenuBar", "com.canonical.dbusmenu", "GetProperty", "is", "1", "label"});
  ASSERT_EQ(prop.exit_code, 0) << prop.err;
  EXPECT_EQ(prop.out, "v s \"Open Configuration\"\n");
  // EventGroup: one click on "Open Configuration" and one on an item that does not exist.
  auto events = ostrand::testing::RunTool({"busctl", address, "--", "call", name, "/MenuBar", "com.canonical.dbusmenu",
                                           "EventGroup", "a(isvu)", "2", "1", "clicked", "s", "", "0", "77",
                                           "clicked", "s", "", "0"});
  ASSERT_EQ(events.exit_code, 0) << events.err;
  // The reply lists the ids that could not take the event: only the unknown 77. The click on id 1
  // still counts.
  EXPECT_EQ(events.out, "ai 1 77\n");
  // Clicking id 3 (Quit) ends Run, so join returns.
  auto quit = ostrand::testing::RunTool({"busctl", address, "--", "call", name, "/MenuBar", "com.canonical.dbusmenu",
                                         "Event", "isvu", "3", "clicked", "s", "", "0"});
  ASSERT_EQ(quit.exit_code, 0) << quit.err;
  runner_.join();
  // Only the EventGroup click opened the configuration.
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(quit_, 1);
}

TEST_F(TrayToolsTest, DbusMonitorSeesTheRegistrationAndTheSecondIcon) {
  // The match rules limit the output to registration calls and the item's signals.
  ostrand::testing::LiveChild mon({"dbus-monitor", "--address", bus_.UnixAddress(),
                                   "type='method_call',member='RegisterStatusNotifierItem'",
                                   "type='signal',interface='org.kde.StatusNotifierItem'"});
  ASSERT_TRUE(mon.Running());
  // dbus-monitor prints its own NameAcquired once it is listening.
  ASSERT_TRUE(mon.WaitFor("member=NameAcquired")) << mon.Out();
  const std::string name = Start();
  ASSERT_TRUE(mon.WaitFor("member=RegisterStatusNotifierItem\n   string \"" + name + "\"")) << mon.Out();
  ASSERT_TRUE(mon.WaitFor("path=/StatusNotifierItem; interface=org.kde.StatusNotifierItem; member=NewIcon"))
      << mon.Out();
  // Searching from just past the last NewIcon so far means the next wait matches only a later one.
  const size_t from = mon.Out().rfind("member=NewIcon") + 1;
  // This fires the second announcement.
  clock_.Advance(kIconResetDelay);
  EXPECT_TRUE(mon.WaitFor("member=NewIcon", from)) << mon.Out();
}

}  // namespace
}  // namespace zorvik::ui::tray
