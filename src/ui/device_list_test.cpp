/*
 * Tests that SyncRows keeps each device's row object by id through re-sorting, removal and
 * re-adding, that BuildRowInfo turns connected and offline records into the row's texts and flags,
 * and that the phone icon's geometry and painting come out at exact pixels. The SyncRows tests
 * compare row pointers, not just ids, because the trackers' addresses are input tags and a rebuilt
 * object would lose its hover and press. The hover test drives real pointer frames through a
 * harness so that a row's tracker holds a hover before the list is reordered.
 */
#include "src/ui/device_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "teglo/io/pointer.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/op/op.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::devicelisttest {
namespace {

using namespace std::chrono_literals;
using teglo::image::Point;
using teglo::image::Rectangle;

// A fixed instant, so the relative subtitles ("1 hour ago") depend only on the offsets the cases
// subtract, never on the real clock.
const WallTime kNow = WallTime{} + std::chrono::seconds(1'760'000'000);

// The name is derived from the id, so a name assertion also shows which device's record reached
// the row ("name of a").
ConfigDevice Dev(std::string id) { return ConfigDevice{.device_id = id, .name = "name of " + id}; }

// The rows' ids in list order, which the tests compare with the order they passed in.
std::vector<std::string> Ids(const DeviceListState& list) {
  std::vector<std::string> out;
  for (const auto& r : list.Rows) out.push_back(r->DeviceID);
  return out;
}

TEST(SyncRows, RowsFollowTheirDevicesAcrossReSorting) {
  DeviceListState list;
  list.SyncRows(std::vector<ConfigDevice>{Dev("a"), Dev("b"), Dev("c")});
  ASSERT_EQ(Ids(list), (std::vector<std::string>{"a", "b", "c"}));
  // Raw pointers to a's and c's row objects, kept so identity can be checked after the reorder.
  const DeviceRowState* a = list.Rows[0].get();
  const DeviceRowState* c = list.Rows[2].get();

  list.SyncRows(std::vector<ConfigDevice>{Dev("c"), Dev("a"), Dev("b")});
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"c", "a", "b"}));
  // The same objects: their click trackers and hover areas (input tags by address) carry on.
  EXPECT_EQ(list.Rows[0].get(), c);
  EXPECT_EQ(list.Rows[1].get(), a);
}

TEST(SyncRows, AMatchingListRebuildsNothing) {
  DeviceListState list;
  const std::vector<ConfigDevice> devices{Dev("a"), Dev("b")};
  list.SyncRows(devices);
  // Checking the vector's storage as well as a row catches a rebuilt vector even when the same
  // unique_ptrs were moved into it.
  const auto* storage = list.Rows.data();
  const DeviceRowState* first = list.Rows[0].get();
  list.SyncRows(devices);
  // Neither the vector's storage nor any row was replaced.
  EXPECT_EQ(list.Rows.data(), storage);
  EXPECT_EQ(list.Rows[0].get(), first);
}

TEST(SyncRows, ARemovedDeviceAddedAgainStartsFresh) {
  DeviceListState list;
  list.SyncRows(std::vector<ConfigDevice>{Dev("a"), Dev("b")});
  list.SyncRows(std::vector<ConfigDevice>{Dev("a")});
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"a"}));
  // b comes back after being dropped, and d is new; both need rows that exist, while a keeps its
  // place.
  list.SyncRows(std::vector<ConfigDevice>{Dev("a"), Dev("b"), Dev("d")});
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"a", "b", "d"}));
  for (const auto& row : list.Rows) EXPECT_NE(row, nullptr);
  // An empty span drops every row.
  list.SyncRows({});
  EXPECT_TRUE(list.Rows.empty());
}

// The row state of a device that went away and came back has lost its hover: drive a real hover
// into the row first.
TEST(SyncRows, HoverSurvivesReSortingButNotRemoval) {
  teglo::testing::FrameHarness h;
  DeviceListState list;
  std::vector<ConfigDevice> devices{Dev("a"), Dev("b")};
  // Rows of 100 × 20 stacked from the top; the pointer rests on the second (device b).
  const auto frame = [&] {
    // Each frame syncs first, then lays out row i's tracker over a 100 × 20 leaf shifted down 20 ×
    // i, so row i covers y from 20i to 20i + 20 and the pointer at y 30 lands in row 1.
    list.SyncRows(devices);
    h.Layout({100, 100}, {1, 1}, [&](teglo::layout::Context gtx) {
      for (size_t i = 0; i < list.Rows.size(); ++i) {
        // The offset is pushed and popped per row, so the shifts never add up across rows.
        teglo::op::TransformStack t = teglo::op::Offset({0, static_cast<int64_t>(20 * i)}).Push(*gtx.Ops);
        teglo::layout::testing::Leaf leaf{.id = 1, .size = {100, 20}, .exact = true};
        list.Rows[i]->ActionClick.Layout(gtx, leaf);
        t.Pop();
      }
      return teglo::layout::Dimensions{.Size = {100, 100}};
    });
  };
  // The first frame registers the rows' areas before the pointer moves; the frames after the move
  // let the trackers take the pointer event.
  frame();
  h.MouseMove({50, 30});
  frame();
  frame();
  ASSERT_TRUE(list.Rows[1]->ActionClick.Hovered());
  // b moves to the top: its state moves with it, though the pointer is now over a's row.
  devices = {Dev("b"), Dev("a")};
  // No frame runs between the reorder and the checks, so the hover read is the one stored in the
  // moved object: b at index 0 still reports it although y 30 now lies over a's row.
  list.SyncRows(devices);
  EXPECT_EQ(list.Rows[0]->DeviceID, "b");
  EXPECT_TRUE(list.Rows[0]->ActionClick.Hovered());
  EXPECT_FALSE(list.Rows[1]->ActionClick.Hovered());
  // b leaves and comes back: fresh.
  devices = {Dev("a")};
  // b is dropped and re-added with no frame between, so any hover at index 1 afterwards could only
  // come from a reused object.
  list.SyncRows(devices);
  devices = {Dev("a"), Dev("b")};
  list.SyncRows(devices);
  EXPECT_FALSE(list.Rows[1]->ActionClick.Hovered());
}

// Under 1000 µs reads "< 1 ms"; above that the milliseconds are truncated (1999 → "1 ms"), and the
// largest uint32 value gives 4294967 ms.
TEST(BuildRowInfo, ConnectedLatencyAtItsBoundaries) {
  struct Case {
    uint32_t us;
    std::string want;
  };
  const Case cases[] = {{0, "< 1 ms"},    {999, "< 1 ms"},   {1000, "1 ms"},       {1999, "1 ms"},
                        {2000, "2 ms"},   {25000, "25 ms"},  {4294967295u, "4294967 ms"}};
  for (const Case& c : cases) {
    ConfigDevice d = Dev("a");
    d.connected = true;
    d.latency_us = c.us;
    // Pencil is expected as input mode 3; the USB and re-pair flags pass through unchanged for a
    // connected device.
    d.input_mode = protocol::InputMode::kPencil;
    d.via_usb = true;
    d.needs_repair = true;
    const DeviceRowInfo info = BuildRowInfo(kNow, d);
    EXPECT_EQ(info.Latency, c.want) << c.us;
    EXPECT_EQ(info.Subtitle, "Connected");
    EXPECT_TRUE(info.Online);
    EXPECT_EQ(info.InputMode, 3);
    EXPECT_TRUE(info.ViaUSB);
    EXPECT_TRUE(info.NeedsRepair);
    EXPECT_EQ(info.Name, "name of a");
  }
}

// A zero last-seen time reads "Never connected"; the 72-hour case carries a +3600 s zone offset
// and still reads 3 days, so the offset does not shift the elapsed time.
TEST(BuildRowInfo, OfflineSubtitlesAndWhatTheyLeaveOut) {
  struct Case {
    std::string name;
    Timestamp last_seen;
    std::string want;
  };
  const Case cases[] = {
      {"NeverSeen", Timestamp::Zero(), "Never connected"},
      {"ThirtySecondsAgo", Timestamp::Utc(kNow - 30s), "Last seen Just now"},
      {"AnHourAgo", Timestamp::Utc(kNow - 1h), "Last seen 1 hour ago"},
      {"ThreeDaysAgoInAnotherZone", Timestamp::FromWall(kNow - 72h, 3600), "Last seen 3 days ago"},
  };
  for (const Case& c : cases) {
    ConfigDevice d = Dev("a");
    d.last_seen = c.last_seen;
    // Live values left over in an offline record are not shown.
    d.latency_us = 5000;
    d.input_mode = protocol::InputMode::kGamepad;
    d.via_usb = true;
    const DeviceRowInfo info = BuildRowInfo(kNow, d);
    EXPECT_EQ(info.Subtitle, c.want) << c.name;
    EXPECT_FALSE(info.Online) << c.name;
    EXPECT_EQ(info.Latency, "") << c.name;
    EXPECT_EQ(info.InputMode, 0) << c.name;
    EXPECT_FALSE(info.ViaUSB) << c.name;
  }
}

// At 64 px the shapes come out in whole pixels; the button's centre (32, 51) and radius 2 give the
// square {30, 49}–{34, 53} that the painting test expects.
TEST(PhoneIcon, RectanglesAtSixtyFourPixels) {
  const PhoneIconShapes p = PhoneIconGeometry(64);
  EXPECT_EQ(p.top_cap, (Rectangle{{18, 4}, {46, 12}}));
  EXPECT_EQ(p.bottom_cap, (Rectangle{{18, 48}, {46, 56}}));
  EXPECT_EQ(p.left_side, (Rectangle{{18, 10}, {20, 50}}));
  EXPECT_EQ(p.right_side, (Rectangle{{44, 10}, {46, 50}}));
  EXPECT_EQ(p.cap_radius, 6);
  EXPECT_EQ(p.button_centre, (Point{32, 51}));
  EXPECT_EQ(p.button_radius, 2);
  EXPECT_EQ(p.earpiece, (Rectangle{{28, 8}, {36, 9}}));
  EXPECT_EQ(p.earpiece_radius, 0);
}

// Six paints in a fixed order (top cap, bottom cap, left side, right side, button, earpiece), each
// in the given ink under exactly one clip; the returned size is the icon's 64 px square.
TEST(PhoneIcon, DrawsSixShapesEachUnderItsOwnClip) {
  const teglo::image::NRGBA ink{9, 8, 7, 255};
  teglo::op::Ops ops;
  const teglo::layout::Dimensions d =
      LayoutPhoneIcon(teglo::widgettest::Ctx(ops, {200, 200}), teglo::unit::Dp{64}, ink);
  EXPECT_EQ(d.Size, (Point{64, 64}));
  std::vector<Rectangle> got;
  for (const auto& p : teglo::widgettest::Paints(ops)) {
    EXPECT_EQ(p.color, ink);
    EXPECT_EQ(p.clips.size(), 1u);
    got.push_back(p.Area());
  }
  const std::vector<Rectangle> want = {{{18, 4}, {46, 12}},  {{18, 48}, {46, 56}}, {{18, 10}, {20, 50}},
                                       {{44, 10}, {46, 50}}, {{30, 49}, {34, 53}}, {{28, 8}, {36, 9}}};
  EXPECT_EQ(got, want);
}

TEST(PhoneIcon, SmallAndLargeSizesTruncateEachProductAndKeepLinesVisible) {
  // At 16 px, 2.5 s and 1.5 s are below a pixel and are raised to one.
  const PhoneIconShapes small = PhoneIconGeometry(16);
  // Expected edges are written as the sums that produce them; at 128 px the top cap ends at 25
  // rather than twice 12, and the earpiece radius, 0 at 64 px, becomes 1.
  EXPECT_EQ(small.top_cap, (Rectangle{{4, 1}, {11, 1 + 1 + 1}}));
  EXPECT_EQ(small.left_side, (Rectangle{{4, 2}, {5, 14 - 1}}));
  EXPECT_EQ(small.button_radius, 1);
  EXPECT_EQ(small.earpiece, (Rectangle{{7 - 1, 2}, {7 - 1 + 2, 3}}));
  // At 128 px (2 px per dp): every product doubles.
  const PhoneIconShapes big = PhoneIconGeometry(128);
  EXPECT_EQ(big.top_cap, (Rectangle{{36, 8}, {92, 8 + 5 + 12}}));
  EXPECT_EQ(big.button_centre, (Point{64, 102}));
  EXPECT_EQ(big.earpiece, (Rectangle{{64 - 8, 16}, {64 + 8, 19}}));
  EXPECT_EQ(big.earpiece_radius, 1);
}

}  // namespace
}  // namespace zorvik::ui::devicelisttest
