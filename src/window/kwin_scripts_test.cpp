// The KWin scripts run under node over mocked workspaces (testing/standins/kwin_script_host.js).
#include "src/window/kwin_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/kwin_standin.h"

namespace zorvik::window {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kFocused = "callDBus com.zorvik.Window /Window com.zorvik.Window.FocusResult";

std::string Focus(int x, int y) {
  return FocusScript(x, y, "com.zorvik.Window", "/Window", "com.zorvik.Window");
}

// "Back" (0,0 100x100) under "Top" (50,50 100x100), on desktop d1 of activity a1; `top` adds
// fields to the top window.
std::string TwoWindows(const std::string& top, const std::string& extra = "") {
  return R"({"desktops": ["d1", "d2"], "currentDesktop": "d1", "currentActivity": "a1", )" + extra +
         R"("windows": [
      {"caption": "Back", "resourceClass": "gimp", "frameGeometry": {"x": 0, "y": 0, "width": 100, "height": 100}},
      {"caption": "Top", "resourceClass": "krita", "frameGeometry": {"x": 50, "y": 50, "width": 100, "height": 100})" +
         top + "}]}";
}

Lines Picked(const std::string& caption, const std::string& cls) {
  return {"raise " + caption, "activate " + caption,
          std::string(kFocused) + "(" + caption + ", " + cls + ")"};
}
Lines NoWindow() { return {std::string(kFocused) + "(, )"}; }

TEST(FocusScriptTest, PicksTheTopMostOrdinaryWindowUnderThePoint) {
  struct Case {
    const char* name;
    std::string state;
    int x, y;
    Lines want;
  };
  const Case cases[] = {
      {"top-most wins", TwoWindows(""), 60, 60, Picked("Top", "krita")},
      {"only the lower one there", TwoWindows(""), 10, 10, Picked("Back", "gimp")},
      {"left and top edges are inside", TwoWindows(""), 50, 50, Picked("Top", "krita")},
      {"right edge is outside", TwoWindows(""), 150, 60, NoWindow()},
      {"bottom edge is outside", TwoWindows(""), 60, 150, NoWindow()},
      {"last pixel is inside", TwoWindows(""), 149, 149, Picked("Top", "krita")},
      {"minimized is skipped", TwoWindows(R"(, "minimized": true)"), 60, 60, Picked("Back", "gimp")},
      {"not a normal window", TwoWindows(R"(, "normalWindow": false)"), 60, 60, Picked("Back", "gimp")},
      {"a normal window", TwoWindows(R"(, "normalWindow": true)"), 60, 60, Picked("Top", "krita")},
      {"other desktop (object)", TwoWindows(R"(, "desktops": ["d2"])"), 60, 60, Picked("Back", "gimp")},
      {"other desktop (id)", TwoWindows(R"(, "desktops": [{"id": "d2"}])"), 60, 60, Picked("Back", "gimp")},
      {"current desktop (object)", TwoWindows(R"(, "desktops": ["d2", "d1"])"), 60, 60,
       Picked("Top", "krita")},
      {"current desktop (id)", TwoWindows(R"(, "desktops": [{"id": "d1"}])"), 60, 60, Picked("Top", "krita")},
      {"on all desktops", TwoWindows(R"(, "desktops": ["d2"], "onAllDesktops": true)"), 60, 60,
       Picked("Top", "krita")},
      {"no desktops listed", TwoWindows(R"(, "desktops": [])"), 60, 60, Picked("Top", "krita")},
      {"no current desktop", TwoWindows(R"(, "desktops": ["d2"])", R"("currentDesktop": null, )"), 60, 60,
       Picked("Top", "krita")},
      {"other activity", TwoWindows(R"(, "activities": ["a2"])"), 60, 60, Picked("Back", "gimp")},
      {"current activity", TwoWindows(R"(, "activities": ["a2", "a1"])"), 60, 60, Picked("Top", "krita")},
      {"no current activity", TwoWindows(R"(, "activities": ["a2"])", R"("currentActivity": "", )"), 60, 60,
       Picked("Top", "krita")},
      {"window list", TwoWindows("", R"("api": "windowList", )"), 60, 60, Picked("Top", "krita")},
      {"client list", TwoWindows("", R"("api": "clientList", )"), 60, 60, Picked("Top", "krita")},
      {"no list at all", TwoWindows("", R"("api": "none", )"), 60, 60, NoWindow()},
      {"activeClient only", TwoWindows("", R"("activeProperty": "activeClient", )"), 60, 60,
       Picked("Top", "krita")},
      {"no frame geometry", R"({"windows": [{"caption": "Bare", "resourceClass": "x"}]})", 0, 0, NoWindow()},
      {"empty entries",
       R"({"windows": [null, {"caption": "A", "frameGeometry": {"x": 0, "y": 0, "width": 5, "height": 5}}, null]})",
       1, 1, Lines{"raise A", "activate A", std::string(kFocused) + "(A, )"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::RunKwinScript(Focus(c.x, c.y), c.state), c.want) << c.name;
  }
}

TEST(FocusScriptTest, WithoutAllThreeNamesItFocusesButDoesNotReport) {
  for (auto [name, path, iface] : {std::tuple{"", "/Window", ""}, std::tuple{"com.zorvik.Window", "", "x"},
                                   std::tuple{"a.b", "/Window", ""}}) {
    EXPECT_EQ(testing::RunKwinScript(FocusScript(60, 60, name, path, iface), TwoWindows("")),
              (Lines{"raise Top", "activate Top"}))
        << name << " " << path << " " << iface;
  }
}

TEST(ActiveWindowScriptTest, ReportsTheActiveWindowAndEveryActivation) {
  const std::string script = ActiveWindowScript("com.zorvik.Window", "/Window", "com.zorvik.Window");
  const std::string call = "callDBus com.zorvik.Window /Window com.zorvik.Window.ActiveWindowChanged";
  EXPECT_EQ(
      testing::RunKwinScript(script, TwoWindows("", R"("active": 1, )"), {"0", "null"}),
      (Lines{"print zorvik: KWin script loaded", "print zorvik: activeWindow = Top",
             "print zorvik: sending Top / krita", call + "(Top, krita)", "print zorvik: sending Back / gimp",
             call + "(Back, gimp)", "print zorvik: sending  / ", call + "(, )"}));
  // No active window at the start, and a window without a class.
  EXPECT_EQ(testing::RunKwinScript(script, R"({"windows": [{"caption": "Untitled"}]})", {"0"}),
            (Lines{"print zorvik: KWin script loaded", "print zorvik: activeWindow = null",
                   "print zorvik: sending  / ", call + "(, )", "print zorvik: sending Untitled / ",
                   call + "(Untitled, )"}));
}

TEST(KwinScriptsTest, NamesStayStringsWhateverTheyHold) {
  // Each odd name must arrive unchanged as a string, never end the literal.
  const std::string odd[] = {"a\"b",     "back\\slash",   "line\nbreak", "para\u2028graph",
                             "ctl\x01x", "'); evil(); ('"};
  for (const std::string& name : odd) {
    auto lines = testing::RunKwinScript(
        FocusScript(1, 1, name, "/Window", name),
        R"({"windows": [{"caption": "A", "frameGeometry": {"x": 0, "y": 0, "width": 5, "height": 5}}]})");
    ASSERT_EQ(lines.size(), 3u) << name;
    EXPECT_EQ(lines[2], "callDBus " + name + " /Window " + name + ".FocusResult(A, )") << name;
  }
  EXPECT_EQ(JsString("a\"\\\n\u2029"), "\"a\\\"\\\\\\n\\u2029\"");
}

}  // namespace
}  // namespace zorvik::window
