// Monitor geometry: the Mutter and KWin readers as tables over values and texts written for
// them, then the four questions against stand-in Mutter and KWin services on a private bus.
#include "src/screen/monitors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ostrand/traits.h"
#include "src/base/env.h"
#include "testing/compositor_standins.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace zorvik::screen {
namespace {

using monitors::GnomeLogicalMonitor;
using monitors::GnomeMonitor;
using ostrand::Value;

// ---- Mutter reply values, in both nestings an array of structures arrives in.

enum class Form { kArrayOfLists, kListOfLists };

// An Array carries an empty signature with its items, while the other form is a plain List.
// Members accepts both, and every case runs once in each form.
Value Seq(Form f, std::vector<Value> items) {
  if (f == Form::kArrayOfLists) return ostrand::Array{ostrand::Signature(), ostrand::Items(std::move(items))};
  return ostrand::List{std::move(items)};
}
// Structures are always Lists here, whichever form the sequences take.
Value Struct(std::vector<Value> fields) { return ostrand::List{std::move(fields)}; }

// A mode's property map: "is-current" as a variant (as the bus gives it) or as a plain value.
Value ModeProps(std::optional<bool> current, bool variants = true) {
  // With current unset, no "is-current" key is written, which IsCurrent reads as not current;
  // "is-preferred" is always set to true, so it never decides anything.
  ostrand::Dict d;
  if (current) d.Set(Value("is-current"), variants ? Value(ostrand::MakeVariant(*current)) : Value(*current));
  d.Set(Value("is-preferred"), variants ? Value(ostrand::MakeVariant(true)) : Value(true));
  return d;
}
Value Mode(Value w, Value h, std::optional<bool> current, bool variants = true) {
  // Seven members, with width at 1, height at 2 and properties at 6, the indices
  // ParseGnomeMonitors reads; the other members are never inspected.
  return Struct({Value("id"), std::move(w), std::move(h), Value(60.0), Value(1.0),
                 Seq(Form::kListOfLists, {}), ModeProps(current, variants)});
}
Value Monitor(Form f, const std::string& connector, std::vector<Value> modes) {
  // The identity structure puts the connector first, as ParseGnomeMonitors expects; the trailing
  // empty Dict is never read.
  return Struct({Struct({Value(connector), Value("V"), Value("P"), Value("S")}), Seq(f, std::move(modes)),
                 ostrand::Dict{}});
}
Value Logical(Form f, Value x, Value y, Value scale, Value transform, std::vector<std::string> connectors) {
  // One identity per connector, in order, so only connectors[0] names the logical monitor.
  std::vector<Value> ids;
  for (const auto& c : connectors) ids.push_back(Struct({Value(c), Value("V"), Value("P"), Value("S")}));
  // Members 0 to 3 are x, y, scale and transform, and index 5 holds the physical monitors. That
  // makes seven in all, above the six the parser requires.
  return Struct({std::move(x), std::move(y), std::move(scale), std::move(transform), Value(true), Seq(f, ids),
                 ostrand::Dict{}});
}
Value I(int32_t n) { return Value(n); }
Value U(uint32_t n) { return Value(n); }

// Each case builds its monitors and logical monitors for the form given and lists the results both
// parsers must return.
TEST(GnomeMonitorsTest, CurrentModesAndLogicalSizes) {
  struct Case {
    const char* name;
    std::vector<Value> (*monitors)(Form);
    std::vector<Value> (*logical)(Form);
    std::map<std::string, GnomeMonitor> want_monitors;
    std::vector<GnomeLogicalMonitor> want_logical;
  };
  // Worked: 3840x2160 at scale 2 is 1920x1080, and transform 1 swaps it to 1080x1920. Also,
  // 2560/1.5 = 1706.67 rounds to 1707 and 1440/1.5 gives 960, while the origin 10,-20 passes
  // through unchanged.
  const Case cases[] = {
      {"4K at scale 2 turned a quarter",
       [](Form f) { return std::vector{Monitor(f, "DP-1", {Mode(I(3840), I(2160), true)})}; },
       [](Form f) { return std::vector{Logical(f, I(0), I(0), Value(2.0), U(1), {"DP-1"})}; },
       {{"DP-1", {"DP-1", 3840, 2160}}},
       {{"DP-1", {0, 0, 1080, 1920}}}},
      {"fractional scale rounds half away from zero",
       [](Form f) { return std::vector{Monitor(f, "eDP-1", {Mode(I(2560), I(1440), true)})}; },
       [](Form f) { return std::vector{Logical(f, I(10), I(-20), Value(1.5), U(0), {"eDP-1"})}; },
       {{"eDP-1", {"eDP-1", 2560, 1440}}},
       {{"eDP-1", {10, -20, 1707, 960}}}},
      {"scale zero, negative, text, integer",
       [](Form f) {
         // Same-sized modes per pair, so that only the scale differs between their logical
         // monitors.
         return std::vector{Monitor(f, "A", {Mode(I(1920), I(1080), true)}), Monitor(f, "B", {Mode(I(1920), I(1080), true)}),
                            Monitor(f, "C", {Mode(I(1920), I(1080), true)}), Monitor(f, "D", {Mode(I(3840), I(2160), true)}),
                            Monitor(f, "E", {Mode(I(3840), I(2160), true)})};
       },
       [](Form f) {
         // Scales 0.0, -2.0 and the string "2" all fall back to 1. The int32 2 halves 3840x2160 to
         // 1920x1080, and the int64 3 gives 1280x720.
         return std::vector{Logical(f, I(0), I(0), Value(0.0), U(0), {"A"}), Logical(f, I(0), I(0), Value(-2.0), U(0), {"B"}),
                            Logical(f, I(0), I(0), Value("2"), U(0), {"C"}), Logical(f, I(0), I(0), I(2), U(0), {"D"}),
                            Logical(f, I(0), I(0), Value(int64_t{3}), U(0), {"E"})};
       },
       {{"A", {"A", 1920, 1080}}, {"B", {"B", 1920, 1080}}, {"C", {"C", 1920, 1080}}, {"D", {"D", 3840, 2160}},
        {"E", {"E", 3840, 2160}}},
       {{"A", {0, 0, 1920, 1080}}, {"B", {0, 0, 1920, 1080}}, {"C", {0, 0, 1920, 1080}}, {"D", {0, 0, 1920, 1080}},
        {"E", {0, 0, 1280, 720}}}},
      {"transforms: odd ones swap",
       [](Form f) {
         std::vector<Value> out;
         // Six connectors, one for each transform from 2 to 7, all at 1600x900.
         for (const char* c : {"T2", "T3", "T4", "T5", "T6", "T7"}) out.push_back(Monitor(f, c, {Mode(I(1600), I(900), true)}));
         return out;
       },
       [](Form f) {
         std::vector<Value> out;
         uint32_t t = 2;
         // t++ hands out transforms 2 to 7 in connector order; the odd ones, 3, 5 and 7, swap to
         // 900x1600.
         for (const char* c : {"T2", "T3", "T4", "T5", "T6", "T7"}) out.push_back(Logical(f, I(0), I(0), Value(1.0), U(t++), {c}));
         return out;
       },
       {{"T2", {"T2", 1600, 900}}, {"T3", {"T3", 1600, 900}}, {"T4", {"T4", 1600, 900}}, {"T5", {"T5", 1600, 900}},
        {"T6", {"T6", 1600, 900}}, {"T7", {"T7", 1600, 900}}},
       {{"T2", {0, 0, 1600, 900}}, {"T3", {0, 0, 900, 1600}}, {"T4", {0, 0, 1600, 900}}, {"T5", {0, 0, 900, 1600}},
        {"T6", {0, 0, 1600, 900}}, {"T7", {0, 0, 900, 1600}}}},
      {"no usable current mode: the monitor and its logical monitor are left out",
       [](Form f) {
         // "none" has no current mode, one marked false and one without the key. "zero" stops at
         // its first current mode of width 0, never reaching its 1920x1080. "text" has a string
         // width, which Number reads as 0. "good" is current only in its second mode, given as a
         // plain bool.
         return std::vector{
             Monitor(f, "none", {Mode(I(1920), I(1080), false), Mode(I(1280), I(720), std::nullopt)}),
             // The first current mode settles it, even at size 0.
             Monitor(f, "zero", {Mode(I(0), I(1080), true), Mode(I(1920), I(1080), true)}),
             Monitor(f, "text", {Mode(Value("1920"), I(1080), true)}),
             Monitor(f, "good", {Mode(I(1280), I(720), false), Mode(I(1920), I(1080), true, false)})};
       },
       [](Form f) {
         // Only "good" has an entry in the monitor map, and "unknown" has none at all, so only the
         // last logical monitor survives, keeping its origin 5,6.
         return std::vector{Logical(f, I(0), I(0), Value(1.0), U(0), {"none"}), Logical(f, I(0), I(0), Value(1.0), U(0), {"zero"}),
                            Logical(f, I(0), I(0), Value(1.0), U(0), {"text"}),
                            Logical(f, I(0), I(0), Value(1.0), U(0), {"unknown"}),
                            Logical(f, I(5), I(6), Value(1.0), U(0), {"good"})};
       },
       {{"good", {"good", 1920, 1080}}},
       {{"good", {5, 6, 1920, 1080}}}},
      {"widened numbers, short structures, mirrored monitors",
       [](Form f) {
         // U mixes uint32 and uint64 sizes, and D's double width is cut from 1919.9 to 1919. Each
         // unnamed entry is too short, lacks a connector or is no structure, and
         // ParseGnomeMonitors skips them all without error.
         return std::vector{
             Monitor(f, "U", {Mode(U(1920), Value(uint64_t{1200}), true)}),
             Monitor(f, "D", {Mode(Value(1919.9), Value(int64_t{1080}), true)}),
             Monitor(f, "M", {Mode(I(1024), I(768), true)}),
             Monitor(f, "M2", {Mode(I(800), I(600), true)}),
             Struct({Struct({Value("short")})}),                               // one member
             Struct({Struct({}), Seq(f, {Mode(I(1), I(1), true)})}),         // no identity
             Struct({Struct({Value("")}), Seq(f, {Mode(I(1), I(1), true)})}),  // empty connector
             Monitor(f, "S", {Struct({Value("id"), I(800), I(600)})}),         // a short mode
             Value("not a monitor")};
       },
       [](Form f) {
         // The x of 100 is a uint32, and the y of 2.9 is a double cut to 2. The mirrored pair
         // yields one entry under M, while M2 stays only in the monitor map. The empty and the
         // five-member logical monitors are skipped.
         return std::vector{Logical(f, Value(uint32_t{100}), Value(2.9), Value(1.0), U(0), {"U"}),
                            Logical(f, I(0), I(0), Value(1.0), U(0), {"D"}),
                            Logical(f, I(0), I(0), Value(1.0), U(0), {"M", "M2"}),  // mirrored
                            Logical(f, I(0), I(0), Value(1.0), U(0), {}),         // no physical monitor
                            Struct({I(0), I(0), Value(1.0), U(0), Value(true)})};  // five members
       },
       {{"U", {"U", 1920, 1200}}, {"D", {"D", 1919, 1080}}, {"M", {"M", 1024, 768}}, {"M2", {"M2", 800, 600}}},
       {{"U", {100, 2, 1920, 1200}}, {"D", {0, 0, 1919, 1080}}, {"M", {0, 0, 1024, 768}}}},
  };
  // Every case runs in both forms, and the parsed monitor map feeds the logical parser, just as
  // GnomeLogical does.
  for (const Case& c : cases) {
    for (Form f : {Form::kArrayOfLists, Form::kListOfLists}) {
      SCOPED_TRACE(std::string(c.name) + (f == Form::kArrayOfLists ? " (arrays)" : " (lists)"));
      auto mons = monitors::ParseGnomeMonitors(Seq(f, c.monitors(f)));
      ASSERT_TRUE(mons) << mons.error().Text();
      EXPECT_EQ(*mons, c.want_monitors);
      auto logical = monitors::ParseGnomeLogicalMonitors(Seq(f, c.logical(f)), *mons);
      ASSERT_TRUE(logical) << logical.error().Text();
      EXPECT_EQ(*logical, c.want_logical);
    }
  }
}

// The second DP-1 overwrites the first through the map assignment, so 1024x768 remains.
TEST(GnomeMonitorsTest, AConnectorMetTwiceKeepsTheLaterAndListsMustBeLists) {
  auto mons = monitors::ParseGnomeMonitors(Seq(Form::kArrayOfLists, {Monitor(Form::kArrayOfLists, "DP-1", {Mode(I(800), I(600), true)}),
                                                                     Monitor(Form::kArrayOfLists, "DP-1", {Mode(I(1024), I(768), true)})}));
  ASSERT_TRUE(mons);
  EXPECT_EQ(*mons, (std::map<std::string, GnomeMonitor>{{"DP-1", {"DP-1", 1024, 768}}}));

  // A string and a uint32 in place of a list show TypeName's entries inside the error text.
  EXPECT_EQ(monitors::ParseGnomeMonitors(Value("x")).error().Text(), "monitors: expected slice, got string");
  EXPECT_EQ(monitors::ParseGnomeLogicalMonitors(U(3), {}).error().Text(), "logical_monitors: expected slice, got uint32");
}

// ---- KWin support texts

constexpr const char* kTwoScreens =
    "KWin Support Information:\n"
    "==========================\n"
    "\n"
    "Version\n"
    "=======\n"
    "KWin version: 5.27.10\n"
    "Name: NotAScreen\n"
    "Geometry: 0,0,5000x5000\n"
    "\n"
    "Screens\n"
    "=======\n"
    "Active screen follows mouse:  yes\n"
    "Number of Screens: 3\n"
    "\n"
    "Screen 0:\n"
    "---------\n"
    "Name: DP-1\n"
    "Enabled: 1\n"
    "Geometry: 0,0,2560x1440\n"
    "Scale: 1\n"
    "\n"
    "Screen 1:\n"
    "---------\n"
    "Name: HDMI-A-1\n"
    "Enabled: 1\n"
    "Geometry: -1920,-200 1920x1080\n"
    "\n"
    "Screen 2:\n"
    "---------\n"
    "Name: Virtual-1\n"
    "Geometry: 2560,0,0x1080\n"
    "\n"
    "Compositing\n"
    "===========\n"
    "Compositing is active\n"
    "Name: AlsoNotAScreen\n"
    "Geometry: 0,0,9999x9999\n";

// "Screens" underlined by eight "=": the readers of names and sizes find no section, while the
// bounding box still reads it.
constexpr const char* kOtherUnderline =
    "Version\n"
    "=======\n"
    "KWin version: 6.0\n"
    "\n"
    "Screens\n"
    "========\n"
    "Name: DP-2\n"
    "Geometry: 100,50,1280x1024\n"
    "\n"
    "Compositing\n"
    "===========\n"
    "Geometry: 0,0,9999x9999\n";

// Each text goes through all four KWin readers; their answers differ where the bounding box finds
// its section in its own way.
TEST(KdeSupportTextTest, ScreensSection) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MonitorSize> sizes;
    std::vector<std::string> names;
    std::map<std::string, LogicalRect> geometries;
    DesktopRect box;
  };
  // In the first text, the Version and Compositing sections also hold Name and Geometry lines, but
  // these lie outside the section. Virtual-1's zero width keeps it out of sizes, geometries and
  // the box, though not out of the names. Box: x runs from -1920 to 2560 and y from -200 to 1440,
  // giving 4480x1640.
  const Case cases[] = {
      {"three screens, one of size zero, a negative origin",
       kTwoScreens,
       {{2560, 1440}, {1920, 1080}},
       {"DP-1", "HDMI-A-1", "Virtual-1"},
       {{"DP-1", {0, 0, 2560, 1440}}, {"HDMI-A-1", {-1920, -200, 1920, 1080}}},
       {-1920, -200, 4480, 1640, true}},
      {"no Screens section", "Version\n=======\nGeometry: 0,0,800x600\nName: X\n", {}, {}, {}, {}},
      {"another underline", kOtherUnderline, {}, {}, {}, {100, 50, 1280, 1024, true}},
      {"the text begins with the section",
       "Screens\n=======\nName: A\nGeometry: 0,0,800x600\n",
       {},
       {},
       {},
       {0, 0, 800, 600, true}},
      {"the last section runs to the end",
       "x\n\nScreens\n=======\nName: A\nGeometry: 10,10,800x600\nName: B\nName: C\nGeometry: 810,10,0x600\n",
       {{800, 600}},
       {"A", "B", "C"},
       {{"A", {10, 10, 800, 600}}},
       {10, 10, 800, 600, true}},
      {"only zero sizes", "x\nScreens\n=======\nName: A\nGeometry: 0,0,0x0\n", {}, {"A"}, {}, {}},
  };
  // With no Screens title, every reader gives nothing. An eight-= underline and a text that opens
  // with the title give KdeScreensSection nothing, yet the box still reads them. In the last
  // section, B has no geometry and C's is zero wide. A zero-sized screen still yields its name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitors::ParseKdeSizes(c.text), c.sizes);
    EXPECT_EQ(monitors::ParseKdeConnectorNames(c.text), c.names);
    EXPECT_EQ(monitors::ParseKdeConnectorGeometries(c.text), c.geometries);
    // Coordinates are compared only when the box is expected to be known.
    DesktopRect box = monitors::ParseKdeBoundingBox(c.text);
    EXPECT_EQ(box.known, c.box.known);
    if (c.box.known) {
      EXPECT_EQ(box.x, c.box.x);
      EXPECT_EQ(box.y, c.box.y);
      EXPECT_EQ(box.width, c.box.width);
      EXPECT_EQ(box.height, c.box.height);
    }
  }
}

// ---- against the stand-ins

class MonitorsBusTest : public ::testing::Test {
 protected:
  // Pointing DBUS_SESSION_BUS_ADDRESS at the private daemon makes every OwnSessionBus::Connect
  // reach it.
  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    env_.emplace(std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress()}});
  }
  void TearDown() override {
    // Ends the override made in SetUp before the fixture's daemon is destroyed.
    env_.reset();
  }
  // Counts the supportInformation entries in the call log kept by the KWin service.
  static int SupportCalls(testing::KwinServicesStandin& kwin) {
    auto calls = kwin.Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "supportInformation"));
  }

  testing::DbusDaemon bus_;
  std::optional<testing::ScopedEnv> env_;
};

using MM = testing::MutterStandin;

// DP-1 is current in its second mode, 3840x2160 at scale 2, which gives 1920x1080. HDMI-A-1 is
// 2560x1440 at scale 1.5 with transform 1, so 1707x960 is swapped to 960x1707.
TEST_F(MonitorsBusTest, MutterAnswersFirst) {
  MM mutter(bus_);
  testing::KwinServicesStandin kwin(bus_);
  ASSERT_TRUE(mutter.Running() && kwin.Running());
  kwin.SetSupportText(kTwoScreens);
  mutter.SetState({{"DP-1", {{1920, 1080, false}, {3840, 2160, true}}}, {"HDMI-A-1", {{2560, 1440, true}}}},
                  {{0, 0, 2.0, 0, {"DP-1"}}, {1920, 0, 1.5, 1, {"HDMI-A-1"}}});

  EXPECT_EQ(LogicalMonitorSizes(), (std::vector<MonitorSize>{{1920, 1080}, {960, 1707}}));
  auto names = ConnectorNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DP-1", "HDMI-A-1"}));
  EXPECT_EQ(ConnectorGeometries(),
            (std::map<std::string, LogicalRect>{{"DP-1", {0, 0, 1920, 1080}}, {"HDMI-A-1", {1920, 0, 960, 1707}}}));
  // One GetCurrentState call per question, each on its own connection; KWin's text is set but
  // never asked for.
  EXPECT_EQ(mutter.Calls(), 3);
  EXPECT_EQ(SupportCalls(kwin), 0) << "KWin is not asked when Mutter answers";

  // The bounding box is KWin's alone.
  DesktopRect box = DesktopBoundingBox();
  EXPECT_TRUE(box.known);
  // The same box that ParseKdeBoundingBox gives for this text: origin x -1920, width 4480.
  EXPECT_EQ(box.x, -1920);
  EXPECT_EQ(box.width, 4480);
  EXPECT_EQ(mutter.Calls(), 3);
}

TEST_F(MonitorsBusTest, MutterWithoutUsableMonitorsIsFinalOnlyForConnectorNames) {
  MM mutter(bus_);
  testing::KwinServicesStandin kwin(bus_);
  kwin.SetSupportText(kTwoScreens);
  // DP-1's only mode is not current, so the monitor map parses but is empty, and the logical
  // monitor finds no connector.
  mutter.SetState({{"DP-1", {{1920, 1080, false}}}}, {{0, 0, 1.0, 0, {"DP-1"}}});

  // ConnectorNames takes the empty parse as final and asks KWin nothing; the two questions after
  // it get empty lists from Mutter and each ask KWin once.
  EXPECT_TRUE(ConnectorNames().empty());
  EXPECT_EQ(SupportCalls(kwin), 0);
  EXPECT_EQ(LogicalMonitorSizes(), (std::vector<MonitorSize>{{2560, 1440}, {1920, 1080}}));
  EXPECT_EQ(ConnectorGeometries().size(), 2u);
  EXPECT_EQ(SupportCalls(kwin), 2);
}

TEST_F(MonitorsBusTest, MutterFailuresAndShapesFallThroughToKWin) {
  MM mutter(bus_);
  testing::KwinServicesStandin kwin(bus_);
  kwin.SetSupportText(kTwoScreens);
  // A Mutter state that would answer every question; each case then breaks it, either by its shape
  // or by failing the call.
  mutter.SetState({{"DP-1", {{1920, 1080, true}}}}, {{0, 0, 1.0, 0, {"DP-1"}}});
  const std::vector<std::string> kwin_names = {"DP-1", "HDMI-A-1", "Virtual-1"};
  const std::vector<MonitorSize> kwin_sizes = {{2560, 1440}, {1920, 1080}};

  struct Case {
    const char* name;
    MM::Shape shape;
    bool fail;
    const char* debug;        // the Debug record LogicalMonitorSizes leaves, or nullptr
    const char* debug_error;  // its error
    bool names_from_mutter;
  };
  // Failing calls and three-value replies stop in MutterState and log nothing. A monitor list that
  // is no list is logged, and the logical monitors then parse against an empty map into nothing. A
  // logical list that is no list is logged and falls back, while ConnectorNames still answers DP-1
  // from Mutter.
  for (const Case& c : {
           Case{"call fails", MM::Shape::kFull, true, nullptr, nullptr, false},
           Case{"three values", MM::Shape::kThreeValues, false, nullptr, nullptr, false},
           Case{"monitors not a list", MM::Shape::kMonitorsNotList, false, "screen: failed to parse GNOME monitors",
                "monitors: expected slice, got string", false},
           Case{"logical monitors not a list", MM::Shape::kLogicalNotList, false,
                "screen: failed to parse GNOME logical monitors", "logical_monitors: expected slice, got string", true},
       }) {
    SCOPED_TRACE(c.name);
    mutter.SetShape(c.shape);
    mutter.SetFail(c.fail);
    // A fresh capture for each case, so Find sees only that case's records.
    testing::LogCapture logs;
    EXPECT_EQ(LogicalMonitorSizes(), kwin_sizes);
    if (c.debug != nullptr) {
      auto rec = logs.Find(c.debug);
      ASSERT_TRUE(rec) << logs.Dump();
      EXPECT_EQ(rec->level, log::Level::kDebug);
      EXPECT_EQ(rec->Attr("error"), c.debug_error);
    }
    // Geometries fall back to KWin in every case, giving DP-1 and HDMI-A-1.
    EXPECT_EQ(ConnectorGeometries().size(), 2u);
    EXPECT_EQ(ConnectorNames(), c.names_from_mutter ? std::vector<std::string>{"DP-1"} : kwin_names);
  }
}

TEST_F(MonitorsBusTest, NoServiceNoBusOrAWrongKWinReplyGiveNothing) {
  // Neither service on the bus.
  EXPECT_TRUE(LogicalMonitorSizes().empty());
  EXPECT_TRUE(ConnectorNames().empty());
  EXPECT_TRUE(ConnectorGeometries().empty());
  EXPECT_FALSE(DesktopBoundingBox().known);
  EXPECT_FALSE(DesktopBoundingBoxOn(nullptr).known);

  {
    testing::KwinServicesStandin kwin(bus_);
    // Once with a failing call and once with a reply whose first value is not a string: each of
    // the four questions asks KWin, and none gets an answer.
    for (auto [fail, not_text] : {std::pair{true, false}, std::pair{false, true}}) {
      kwin.SetSupportText(kTwoScreens, fail, not_text);
      EXPECT_TRUE(LogicalMonitorSizes().empty());
      EXPECT_TRUE(ConnectorNames().empty());
      EXPECT_TRUE(ConnectorGeometries().empty());
      EXPECT_FALSE(DesktopBoundingBox().known);
      EXPECT_EQ(SupportCalls(kwin), 4);
    }
    // A text without screens.
    kwin.SetSupportText("Version\n=======\nKWin version: 6.0\n");
    EXPECT_TRUE(ConnectorGeometries().empty());
    EXPECT_FALSE(DesktopBoundingBox().known);
  }

  // A path with no daemon behind it makes the connection itself fail.
  env::Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing::LogCapture logs;
  EXPECT_TRUE(LogicalMonitorSizes().empty());
  EXPECT_TRUE(ConnectorNames().empty());
  EXPECT_TRUE(ConnectorGeometries().empty());
  EXPECT_FALSE(DesktopBoundingBox().known);
  auto enumeration = logs.Find("screen: cannot connect to session bus for monitor enumeration");
  ASSERT_TRUE(enumeration) << logs.Dump();
  EXPECT_EQ(enumeration->level, log::Level::kDebug);
  EXPECT_TRUE(enumeration->Attr("error")->starts_with("session bus: ")) << *enumeration->Attr("error");
  // Only LogicalMonitorSizes and ConnectorGeometries log the failed connection; ConnectorNames and
  // DesktopBoundingBox return without a record, hence the count of two.
  EXPECT_TRUE(logs.Find("screen: cannot connect to session bus for connector geometry"));
  auto records = logs.Records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.msg.starts_with("screen:"); }), 2)
      << "names and the box log nothing\n"
      << logs.Dump();
}

}  // namespace
}  // namespace zorvik::screen
