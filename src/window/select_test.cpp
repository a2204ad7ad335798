// Choosing the back-end from the environment (with stand-in constructors), and the version lookup
// with recording package tools first on PATH.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/window/package_tools_testing.h"
#include "src/window/version.h"
#include "src/window/window.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::window {
namespace {

// A back-end that only names itself.
class Named final : public Backend {
 public:
  explicit Named(std::string name) : name(std::move(name)) {}
  Status Close() override { return {}; }
  std::string name;
};

std::string NameOf(const std::unique_ptr<Backend>& b) {
  if (auto* n = dynamic_cast<Named*>(b.get())) return n->name;
  if (dynamic_cast<Noop*>(b.get())) return "noop";
  return "?";
}

struct Env {
  std::string wayland, display, desktop, sway, hypr;
};

// Constructors that record their calls; those named in `working` succeed.
struct Table {
  std::vector<std::string> working;
  std::vector<std::string> calls;
  Constructor Make(const std::string& name) {
    return [this, name]() -> BackendResult {
      calls.push_back(name);
      for (const auto& w : working) {
        if (w == name) return std::unique_ptr<Backend>(std::make_unique<Named>(name));
      }
      return Fail("window/" + name + ": stand-in fails");
    };
  }
  Options For(const Env& e) {
    Options o;
    o.wayland_display = e.wayland;
    o.display = e.display;
    o.xdg_current_desktop = e.desktop;
    o.swaysock = e.sway;
    o.hyprland_instance_signature = e.hypr;
    o.sway = Make("sway");
    o.hyprland = Make("hyprland");
    o.gnome = Make("gnome");
    o.kde = Make("kde");
    o.open_x11 = [this](const std::string& d) -> BackendResult {
      calls.push_back("x11 " + d);
      for (const auto& w : working) {
        if (w == "x11") return std::unique_ptr<Backend>(std::make_unique<Named>("x11"));
      }
      return Fail("window/x11: cannot open display \"" + d + "\"");
    };
    return o;
  }
};

TEST(NewTest, PicksTheBackEndOfTheSession) {
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> working;
    std::string want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"sway first", {"wayland-1", ":0", "GNOME", "/run/sway.sock", "sig"}, {"sway", "hyprland", "gnome"}, "sway",
       {"sway"}},
      {"hyprland after a failing sway", {"wayland-1", "", "", "/s", "sig"}, {"hyprland"}, "hyprland",
       {"sway", "hyprland"}},
      {"ubuntu:GNOME is GNOME", {"wayland-0", "", "ubuntu:GNOME", "", ""}, {"gnome", "kde"}, "gnome", {"gnome"}},
      {"a part with blanks and lower case", {"wayland-0", "", "foo: kde ", "", ""}, {"gnome", "kde"}, "kde", {"kde"}},
      {"Budgie and Unity are GNOME-family", {"wayland-0", "", "Budgie:X", "", ""}, {"gnome"}, "gnome", {"gnome"}},
      {"X-Cinnamon is not recognised: auto-detection", {"wayland-0", "", "X-Cinnamon", "", ""}, {"kde"}, "kde",
       {"gnome", "kde"}},
      {"auto-detection prefers GNOME", {"wayland-0", "", "", "", ""}, {"gnome", "kde"}, "gnome", {"gnome"}},
      {"a recognised desktop that fails is not auto-detected", {"wayland-0", ":1", "GNOME", "", ""}, {"x11", "kde"},
       "x11", {"gnome", "x11 :1"}},
      {"a socket that does not answer stops auto-detection", {"wayland-0", ":1", "", "/dead.sock", ""},
       {"gnome", "x11"}, "x11", {"sway", "x11 :1"}},
      {"no Wayland back-end, DISPLAY set: X11 through XWayland", {"wayland-0", ":0", "", "", ""}, {"x11"}, "x11",
       {"gnome", "kde", "x11 :0"}},
      {"X11 only", {"", ":5", "GNOME", "/s", ""}, {"sway", "gnome", "x11"}, "x11", {"x11 :5"}},
      {"X11 failing", {"", ":5", "", "", ""}, {}, "noop", {"x11 :5"}},
      {"nothing", {"", "", "KDE", "", ""}, {"kde"}, "noop", {}},
      {"only colons and blanks", {"wayland-0", "", " : :", "", ""}, {}, "noop", {"gnome", "kde"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.working = c.working;
    auto b = New(t.For(c.env));
    EXPECT_EQ(NameOf(b), c.want);
    EXPECT_EQ(t.calls, c.calls);
  }
}

TEST(NewTest, LogsTheEnvironmentAndEachStep) {
  {
    testing::LogCapture logs;
    Table t;
    t.working = {"hyprland"};
    auto b = New(t.For({"wayland-1", ":0", "KDE", "/s", "sig"}));
    auto start = logs.Find("window: detecting display server");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->level, log::Level::kInfo);
    EXPECT_EQ(start->attrs, (std::vector<std::pair<std::string, std::string>>{
                                {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "KDE"}}));
    auto sway = logs.Find("window: Sway backend failed");
    ASSERT_TRUE(sway);
    EXPECT_EQ(sway->level, log::Level::kDebug);
    EXPECT_EQ(sway->Attr("error"), "window/sway: stand-in fails");
    EXPECT_EQ(logs.Count("window: using Hyprland IPC backend"), 1u);
    EXPECT_EQ(logs.Count("window: KDE backend failed"), 0u);  // chosen before its turn
  }
  {
    testing::LogCapture logs;
    Table t;
    t.working = {"kde"};
    auto b = New(t.For({"wayland-1", "", "", "", ""}));
    EXPECT_EQ(logs.Count("window: using KDE KWin backend (auto-detected)"), 1u);
    EXPECT_EQ(logs.Count("window: GNOME backend failed"), 0u);  // auto-detection logs no failure
  }
  {
    testing::LogCapture logs;
    Table t;
    auto b = New(t.For({"wayland-1", ":3", "GNOME", "", ""}));
    EXPECT_EQ(logs.Count("window: no Wayland compositor backend available"), 1u);
    auto warn = logs.Find("window: X11 backend failed, falling back to noop");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, log::Level::kWarn);
    EXPECT_EQ(warn->Attr("error"), "window/x11: cannot open display \":3\"");
  }
  {
    testing::LogCapture logs;
    auto b = New(Options{});
    auto warn = logs.Find("window: no supported display server detected, using noop");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, log::Level::kWarn);
  }
}

TEST(NewTest, BackEndsNotGivenSayWhichAndTheRealX11OpenerNamesItsDisplay) {
  testing::LogCapture logs;
  Options o;
  o.wayland_display = "wayland-0";
  o.swaysock = "/s";
  o.hyprland_instance_signature = "sig";
  o.xdg_current_desktop = "GNOME:KDE";
  o.display = "/nonexistent/display:99";
  auto b = New(o);
  EXPECT_EQ(NameOf(b), "noop");
  for (std::string name : {"Sway", "Hyprland", "GNOME", "KDE"}) {
    auto r = logs.Find("window: " + name + " backend failed");
    ASSERT_TRUE(r) << name;
  }
  EXPECT_EQ(logs.Find("window: Sway backend failed")->Attr("error"), "window/sway: no back-end given");
  EXPECT_EQ(logs.Find("window: KDE backend failed")->Attr("error"), "window/kde: no back-end given");
  EXPECT_EQ(logs.Find("window: X11 backend failed, falling back to noop")->Attr("error"),
            "window/x11: cannot open display \"/nonexistent/display:99\"");
}

TEST(NewTest, OptionsComeFromTheEnvironment) {
  env::Set(env::kSwaySock, "/run/user/1/sway-ipc.sock");
  env::Set(env::kHyprlandInstanceSignature, "abc");
  Options o = Options::FromEnvironment();
  EXPECT_EQ(o.swaysock, "/run/user/1/sway-ipc.sock");
  EXPECT_EQ(o.hyprland_instance_signature, "abc");
  EXPECT_EQ(o.display, env::Get(env::kDisplay));
  env::Unset(env::kSwaySock);
  env::Unset(env::kHyprlandInstanceSignature);
}

TEST(NoopTest, ReportsNothingAndWaitsForTheContext) {
  Noop n;
  auto info = n.ActiveWindow();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Empty());
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  bool called = false;
  auto r = n.Watch(ctx, [&](const Info&) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  EXPECT_FALSE(called);
  EXPECT_TRUE(n.Close());
}

// ---- Version lookup ----

// Recording stand-ins for the package tools (package_tools_testing.h), and two programs to find on
// PATH outside the stand-ins' folder.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.AddProgram("Nautilus");
    tools_.AddProgram("gimp");
  }
  void Answer(const std::string& key, const std::string& out, int status = 0) { tools_.Answer(key, out, status); }
  std::vector<std::string> Calls() { return tools_.Calls(); }

  PackageToolStandIns tools_;
  const std::filesystem::path& dir_ = tools_.Dir();
};

TEST_F(VersionTest, EachRouteRunsItsCommands) {
  Answer("flatpak", "  1.2.3\n");
  EXPECT_EQ(FlatpakVersionById("org.gimp.GIMP"), "1.2.3");
  EXPECT_EQ(Calls(), std::vector<std::string>{"flatpak info --show-version org.gimp.GIMP"});

  // Flatpak knows nothing: the id's last part is searched on PATH and asked of dpkg-query.
  Answer("flatpak", "", 1);
  Answer("dpkg-query-S", "nautilus: " + (dir_ / "bin/Nautilus").string() + "\n");
  Answer("dpkg-query-W", "43.2-1\n");
  EXPECT_EQ(VersionByAppId("org.gnome.Nautilus"), "43.2-1");
  std::string path = (dir_ / "bin/Nautilus").string();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"flatpak info --show-version org.gnome.Nautilus",
                                               "dpkg-query -S " + path, "dpkg-query -W -f ${Version} nautilus"}));

  // An id without a dot is searched unchanged; dpkg-query fails, rpm answers.
  Answer("dpkg-query-S", "", 1);
  Answer("rpm", "2.10.34\n");
  std::string gimp = (dir_ / "bin/gimp").string();
  EXPECT_EQ(VersionByAppId("gimp"), "2.10.34");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"flatpak info --show-version gimp", "dpkg-query -S " + gimp,
                                               "rpm -qf " + gimp + " --qf %{VERSION}"}));

  Answer("rpm", "file /opt/x is not owned by any package\n");
  EXPECT_EQ(VersionFromPath("/opt/x"), "");
  Calls();
  // Not on PATH: nothing more than flatpak.
  EXPECT_EQ(VersionByAppId("org.example.NoSuchProgram"), "");
  EXPECT_EQ(Calls(), std::vector<std::string>{"flatpak info --show-version org.example.NoSuchProgram"});
  // Inside a sandbox: no tool at all.
  EXPECT_EQ(VersionFromPath("/app/bin/krita"), "");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(VersionTest, NothingThatLooksLikeAnOptionReachesATool) {
  Answer("flatpak", "9.9\n");
  Answer("dpkg-query-S", "-evil: /usr/bin/x\n");
  Answer("dpkg-query-W", "9.9\n");
  EXPECT_EQ(FlatpakVersionById("--columns=all"), "");
  EXPECT_EQ(VersionByAppId("-x"), "");
  EXPECT_EQ(VersionFromPath("--help"), "");
  EXPECT_TRUE(Calls().empty());
  // A package name that would be an option is not asked for its version.
  EXPECT_EQ(VersionFromPath("/usr/bin/x"), "");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"dpkg-query -S /usr/bin/x", "rpm -qf /usr/bin/x --qf %{VERSION}"}));
}

TEST_F(VersionTest, AHungToolIsKilledAtItsTimeLimit) {
  EXPECT_EQ(kVersionToolTimeLimit, std::chrono::seconds(5));
  tools_.Hang();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FlatpakVersionById("org.example.App", VersionTools{std::chrono::milliseconds(300)}), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(Calls().size(), 1u);
}

TEST(VersionCacheTest, EachKeyIsLookedUpOnceEmptyAnswersToo) {
  VersionCache cache;
  int runs = 0;
  auto empty = [&] {
    ++runs;
    return std::string();
  };
  EXPECT_EQ(cache.Resolve("/usr/bin/a", empty), "");
  EXPECT_EQ(cache.Resolve("/usr/bin/a", empty), "");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cache.Resolve("/usr/bin/b", [&] { return std::string("1.0"); }), "1.0");
  EXPECT_EQ(cache.Resolve("/usr/bin/b", empty), "1.0");
  EXPECT_EQ(cache.Resolve("", empty), "");  // no key, no lookup
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zorvik::window
