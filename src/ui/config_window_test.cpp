/*
 * Tests for the configuration window's device ordering, device menu, header button placement and
 * icon line drawing. SortDevices and ConfigWindowState::Update are checked on plain data. The
 * device menu is driven through MenuRig, whose Frame runs Update and then UpdateDeviceMenu before
 * the rows' click areas are laid out, so a click takes effect on the frame after the one that laid
 * out its row. The last two tests pin the integer arithmetic of HeaderButtonCentreX,
 * IconLinePixels and DrawIconLine with worked cases.
 */
#include "src/ui/config_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "teglo/io/pointer.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/op/op.h"
#include "teglo/widget/widget_testing.h"
#include "testing/manual_clock.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::configwindowtest {
namespace {

using namespace std::chrono_literals;
using teglo::image::Point;
using teglo::image::Rectangle;
namespace widgettest = teglo::widgettest;

// A fixed instant, so that relative timestamps such as an hour ago give the same results on every
// run.
const WallTime kNow = WallTime{} + std::chrono::seconds(1'760'000'000);

// The name is copied from the id. A default last_seen of Timestamp::Zero() is the "never seen"
// case in the sort tests.
ConfigDevice Dev(std::string id, bool connected, Timestamp seen = Timestamp::Zero()) {
  return ConfigDevice{.device_id = id, .name = id, .connected = connected, .last_seen = seen};
}

// Reduces devices to their ids so that a whole order can be compared with one EXPECT_EQ.
std::vector<std::string> Ids(const std::vector<ConfigDevice>& devices) {
  std::vector<std::string> out;
  for (const ConfigDevice& d : devices) out.push_back(d.device_id);
  return out;
}

// In ThreeGroups, connected B and D keep their input order. E (an hour ago) comes before C
// (yesterday), and A, never seen, is last: B, D, E, C, A.
TEST(SortDevices, ConnectedThenRecentlySeenThenNeverSeen) {
  struct Case {
    std::string name;
    std::vector<ConfigDevice> in;
    std::vector<std::string> want;
  };
  const Timestamp yesterday = Timestamp::Utc(kNow - 24h);
  const Timestamp hour_ago = Timestamp::Utc(kNow - 1h);
  const Case cases[] = {
      {"ThreeGroups",
       {Dev("A", false), Dev("B", true), Dev("C", false, yesterday), Dev("D", true), Dev("E", false, hour_ago)},
       {"B", "D", "E", "C", "A"}},
      {"ConnectedKeepTheirOrderWhateverTheirLastSeen",
       {Dev("x", true, hour_ago), Dev("y", true, yesterday), Dev("z", true)},
       {"x", "y", "z"}},
      {"SameLastSeenKeepsTheOrder",
       {Dev("p", false, hour_ago), Dev("q", false, hour_ago), Dev("r", false, yesterday)},
       {"p", "q", "r"}},
      {"NeverSeenKeepTheOrder", {Dev("n1", false), Dev("n2", false), Dev("n3", false)}, {"n1", "n2", "n3"}},
      // The moment counts, not the zone it is written in: 10:00+02:00 is before 09:00Z.
      {"ZonesDoNotReorder",
       {Dev("east", false, Timestamp::FromWall(kNow - 2h, 7200)), Dev("utc", false, Timestamp::Utc(kNow - 1h))},
       {"utc", "east"}},
      {"NanosecondsCount",
       {Dev("early", false, Timestamp::Utc(kNow - 1ns)), Dev("late", false, Timestamp::Utc(kNow))},
       {"late", "early"}},
      {"Empty", {}, {}},
  };
  // Each case sorts a copy, because SortDevices reorders the vector it is given.
  for (const Case& c : cases) {
    std::vector<ConfigDevice> devices = c.in;
    SortDevices(devices);
    EXPECT_EQ(Ids(devices), c.want) << c.name;
  }
}

// Update sorts the caller's data.devices itself, so b (connected) moves ahead of a. The rows then
// follow that sorted order.
TEST(ConfigWindowState, UpdateSortsInPlaceAndSyncsTheRows) {
  ConfigWindowState state;
  ConfigData data;
  data.devices = {Dev("a", false), Dev("b", true)};
  state.Update(data);
  EXPECT_EQ(Ids(data.devices), (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(state.DeviceList.Rows.size(), 2u);
  EXPECT_EQ(state.DeviceList.Rows[0]->DeviceID, "b");
  EXPECT_EQ(state.DeviceList.Rows[1]->DeviceID, "a");
}

// A list area at (0, 50) of a 300 × 200 window: the cursor area over rows of 300 × 30.
struct MenuRig {
  // Keeps events between frames, so presses given after one Frame are delivered to the click areas
  // laid out in that frame.
  teglo::testing::FrameHarness h;
  ConfigWindowState state;
  ConfigData data;

  // The window is 300 × 200 at scale 1. Update syncs the rows first, so that Rows matches
  // data.devices before UpdateDeviceMenu and the row layout index into it.
  void Frame() {
    state.Update(data);
    h.Layout({300, 200}, {1, 1}, [&](teglo::layout::Context gtx) {
      state.UpdateDeviceMenu(data.devices, gtx);
      // Moves the list area down 50 pixels. Pointer positions in the tests therefore add 50 to a
      // list-local y.
      teglo::op::TransformStack t = teglo::op::Offset({0, 50}).Push(*gtx.Ops);
      teglo::layout::Dimensions d = state.DeviceList.Cursor.Layout(gtx, [&](teglo::layout::Context g) {
        for (size_t i = 0; i < state.DeviceList.Rows.size(); ++i) {
          // Row i starts at y = 30 × i inside the list: row 0 covers 0–29, row 1 covers 30–59 and
          // row 2 covers 60–89.
          teglo::op::TransformStack r = teglo::op::Offset({0, static_cast<int64_t>(30 * i)}).Push(*g.Ops);
          teglo::layout::testing::Leaf leaf{.id = 1, .size = {300, 30}, .exact = true};
          state.DeviceList.Rows[i]->ActionClick.Layout(g, leaf);
          r.Pop();
        }
        // Reports the rows' total height as the list's size, for example 90 for three rows.
        return teglo::layout::Dimensions{.Size = {300, static_cast<int64_t>(30 * state.DeviceList.Rows.size())}};
      });
      t.Pop();
      return d;
    });
  }
};

// The pointer at window y 95 is list y 45, and 45 / 30 gives row 1. With rows sorted b, a, c, that
// row is device a. The right button is used, and the menu still opens for it.
TEST(UpdateDeviceMenu, ARowClickOpensTheMenuForItsDeviceAtThePointer) {
  MenuRig rig;
  // Configuration order a, b, c; b is connected and sorts first: rows b, a, c.
  rig.data.devices = {Dev("a", false), Dev("b", true), Dev("c", false)};
  rig.Frame();
  rig.h.MouseMove({40, 50 + 45});
  rig.h.MousePress({40, 50 + 45}, teglo::io::pointer::Buttons::kSecondary);
  rig.h.MouseRelease({40, 50 + 45});
  rig.Frame();  // UpdateDeviceMenu reads the click before the frame is drawn
  const DeviceMenuState& m = rig.state.DeviceMenu;
  EXPECT_TRUE(m.Open);
  EXPECT_EQ(m.DeviceID, "a");
  EXPECT_EQ(m.DeviceName, "a");
  EXPECT_FALSE(m.Connected);
  EXPECT_EQ(m.Anchor, (Point{40, 45}));  // in the list area's pixels
  EXPECT_EQ(m.Action(), DeviceMenuAction::kNone);

  // The click is reported once: a second frame neither reopens nor moves a closed menu.
  rig.state.DeviceMenu.Open = false;
  // After the caller has closed the menu, a further frame with no new input must leave it closed.
  rig.Frame();
  EXPECT_FALSE(rig.state.DeviceMenu.Open);
}

// Rows are a, b, c, because a is connected. List y 75 hits row 2 (c) and list y 5 hits row 0 (a),
// yet c is expected: clicks are read in row order, so the higher index is applied last.
TEST(UpdateDeviceMenu, TheLastRowClickedInOneFrameWins) {
  MenuRig rig;
  rig.data.devices = {Dev("a", true), Dev("b", false), Dev("c", false)};
  rig.Frame();
  // The third row is clicked first, then the first one, before one frame: list order decides, not
  // arrival. The pointer moves to each press as a window system reports it.
  rig.h.MouseMove({200, 50 + 75});
  rig.h.MousePress({200, 50 + 75});
  rig.h.MouseRelease({200, 50 + 75});
  rig.h.MouseMove({10, 50 + 5});
  rig.h.MousePress({10, 50 + 5});
  rig.h.MouseRelease({10, 50 + 5});
  rig.Frame();
  const DeviceMenuState& m = rig.state.DeviceMenu;
  EXPECT_TRUE(m.Open);
  EXPECT_EQ(m.DeviceID, "c");
  EXPECT_FALSE(m.Connected);
  // The anchor is the pointer's last position over the list, wherever the winning row was.
  EXPECT_EQ(m.Anchor, (Point{10, 5}));
}

// Show opens the menu for b at {1, 2}. The touch at list y 10 then lands on row 0, which is
// connected device a, so the menu is replaced by a's.
TEST(UpdateDeviceMenu, ShowReplacesAnOpenMenuAndClearsItsPick) {
  MenuRig rig;
  rig.data.devices = {Dev("a", true), Dev("b", false)};
  rig.Frame();
  rig.state.DeviceMenu.Show("b", "b", false, {1, 2});
  rig.h.TouchPress(1, {20, 50 + 10});
  rig.h.TouchRelease(1, {20, 50 + 10});
  rig.Frame();
  EXPECT_EQ(rig.state.DeviceMenu.DeviceID, "a");
  EXPECT_TRUE(rig.state.DeviceMenu.Connected);
}

// The expected values follow right − k × (w + gap) − w / 2 with integer halving. For example, 500
// − 1 × 36 − 16 = 448, and with w = 49 the half is 24.
TEST(HeaderButtonCentreX, CountsFromTheRightWithWholePixelHalves) {
  struct Case {
    int64_t right, w, gap;
    int k;
    int64_t want;
  };
  // W = 20 + 2 × 6 = 32 and G = 4 at one pixel per dp; 48 and 6 at one and a half.
  const Case cases[] = {
      {500, 32, 4, 0, 484}, {500, 32, 4, 1, 448}, {500, 32, 4, 2, 412},
      {750, 48, 6, 0, 726}, {750, 48, 6, 1, 672}, {751, 49, 6, 2, 751 - 2 * 55 - 24},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderButtonCentreX(c.right, c.k, c.w, c.gap), c.want) << c.k;
}

// In DiagonalDownLeft, x falls by one for each step down from (10, 2) to (7, 5). The Point case
// shows that equal ends give a single pixel.
TEST(IconLine, BresenhamPixelsBothEndsIncluded) {
  struct Case {
    std::string name;
    int64_t x0, y0, x1, y1;
    std::vector<Point> want;
  };
  const Case cases[] = {
      {"Point", 3, 3, 3, 3, {{3, 3}}},
      {"DiagonalDownLeft", 10, 2, 7, 5, {{10, 2}, {9, 3}, {8, 4}, {7, 5}}},
      {"SteepShort", 2, 10, 1, 13, {{2, 10}, {2, 11}, {1, 12}, {1, 13}}},
      {"Horizontal", 0, 0, 3, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {"ShallowUp", 0, 2, 4, 0, {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(IconLinePixels(c.x0, c.y0, c.x1, c.y1), c.want) << c.name;
}

// The line from (10, 2) to (12, 4) has three pixels. Each is painted as one square in the ink
// colour with exactly one clip.
TEST(IconLine, EachPixelIsASquareUnderItsOwnClip) {
  const teglo::image::NRGBA ink{1, 2, 3, 255};
  struct Case {
    int64_t thickness;
    std::vector<Rectangle> want;
  };
  // At thickness 1 each square is the pixel itself. At thickness 2 and at thickness 3 each square
  // runs from one pixel before to two pixels after, a 3 × 3 square, so these two thicknesses give
  // the same areas.
  const Case cases[] = {
      {1, {{{10, 2}, {11, 3}}, {{11, 3}, {12, 4}}, {{12, 4}, {13, 5}}}},
      {2, {{{9, 1}, {12, 4}}, {{10, 2}, {13, 5}}, {{11, 3}, {14, 6}}}},
      {3, {{{9, 1}, {12, 4}}, {{10, 2}, {13, 5}}, {{11, 3}, {14, 6}}}},
  };
  for (const Case& c : cases) {
    teglo::op::Ops ops;
    DrawIconLine(ops, 10, 2, 12, 4, ink, c.thickness);
    const std::vector<widgettest::Painted> paints = widgettest::Paints(ops);
    std::vector<Rectangle> got;
    for (const auto& p : paints) {
      EXPECT_EQ(p.color, ink);
      ASSERT_EQ(p.clips.size(), 1u);
      got.push_back(p.Area());
    }
    EXPECT_EQ(got, c.want) << c.thickness;
  }
}

}  // namespace
}  // namespace zorvik::ui::configwindowtest
