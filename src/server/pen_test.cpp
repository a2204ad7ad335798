// Pen and absolute-pointer rules through the dispatcher's PEN and MOVE_ABS handling, over a
// recording back-end and a capture stand-in.
#include "src/server/pen.h"

#include <gtest/gtest.h>

#include "src/base/env.h"
#include "src/server/input_rules_testing.h"
#include "src/server/pen_testing.h"
#include "testing/borrowed.h"
#include "testing/log_capture.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using test::InputRig;
using test::MoveAbsMsg;
using test::PenMsg;
using zorvik::testing::LogCapture;
using zorvik::testing::RecordingBackend;
using Strings = std::vector<std::string>;

std::string PenAt(int flags, int x, int y, int pressure = 0) {
  return "PenInput " + std::to_string(flags) + "," + std::to_string(x) + "," + std::to_string(y) + "," +
         std::to_string(pressure) + ",0,0,0";
}

// Keeps MAPLUME_REENTRY_Y as the test found it.
struct ReentryEnv {
  std::optional<std::string> saved = env::Lookup(env::kReentryY);
  ~ReentryEnv() {
    if (saved) {
      env::Set(env::kReentryY, *saved);
    } else {
      env::Unset(env::kReentryY);
    }
  }
};

TEST(PenTest, LiftsLandWhereTheTipLastTouchedAndOutOfRangeWhereThePenWas) {
  std::vector<std::string> reported;
  EventCallbacks ev;
  ev.OnPenInput = [&](uint8_t flags, uint16_t x, uint16_t y, uint16_t, int16_t, int16_t, uint16_t) {
    reported.push_back(PenAt(flags, x, y));
  };
  InputRig<> rig(ev);
  // The very first sample of a session, out of range, goes where it says.
  rig.Send(PenMsg(0, 50, 60));
  rig.Send(PenMsg(3, 100, 100, 500));
  rig.Send(PenMsg(3, 200, 200, 600));
  rig.Send(PenMsg(1, 300, 300));  // tip up: injected where it last touched
  rig.Send(PenMsg(1, 400, 400));  // hovering: as is
  rig.Send(PenMsg(0, 500, 500));  // out of range: where the pen last was
  rig.Send(PenMsg(4, 600, 600));  // eraser bit alone is out of range too
  EXPECT_EQ(rig.Calls(),
            (Strings{PenAt(0, 50, 60), PenAt(3, 100, 100, 500), PenAt(3, 200, 200, 600), PenAt(1, 200, 200),
                     PenAt(1, 400, 400), PenAt(0, 400, 400), PenAt(4, 400, 400)}));
  // The application hears the samples as received.
  EXPECT_EQ(reported, (Strings{PenAt(0, 50, 60), PenAt(3, 100, 100), PenAt(3, 200, 200), PenAt(1, 300, 300),
                               PenAt(1, 400, 400), PenAt(0, 500, 500), PenAt(4, 600, 600)}));
}

TEST(PenTest, FirstInRangeSampleAfterConnectWarpsToTheCapturedCentre) {
  test::CaptureStandIn capture;
  InputRig<> rig({}, nullptr, &capture);
  LogCapture logs;
  rig.pen->Reset("dev");
  rig.Send(PenMsg(0, 10, 10));  // neither in range nor touching: the warp stays pending
  EXPECT_EQ(rig.Calls(), (Strings{PenAt(0, 10, 10)}));
  rig.backend.Clear();
  rig.Send(PenMsg(1, 20, 20));
  Strings corner(4, "MoveMouse -32767,-32767");
  Strings want = corner;
  want.push_back("MoveMouse 2880,540");
  want.push_back(PenAt(1, 20, 20));
  EXPECT_EQ(rig.Calls(), want);
  auto rec = logs.Find("screen: warping cursor to captured screen center");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kInfo);
  EXPECT_EQ(rec->Attr("x"), "2880");
  EXPECT_EQ(rec->Attr("y"), "540");
  // Used up: the next sample does not warp; a new stream-0 watch or capture asks again.
  rig.backend.Clear();
  rig.Send(PenMsg(2, 30, 30));
  EXPECT_EQ(rig.Calls(), (Strings{PenAt(2, 30, 30)}));
  rig.pen->MarkWarpNeeded("dev");
  rig.backend.Clear();
  rig.Send(PenMsg(2, 30, 30));  // touching alone triggers it too
  EXPECT_EQ(rig.Calls().size(), 6u);

  // A centre beyond one step's reach takes several.
  {
    std::lock_guard lock(capture.mu);
    capture.position = {0, 0, 80000, 0 + 1080, true};
  }
  rig.pen->MarkWarpNeeded("dev");
  rig.backend.Clear();
  rig.Send(PenMsg(1, 1, 1));
  want = corner;
  want.push_back("MoveMouse 32767,540");
  want.push_back("MoveMouse 7233,0");
  want.push_back(PenAt(1, 30, 30));  // the tip came up: lifted where it last touched
  EXPECT_EQ(rig.Calls(), want);
}

TEST(PenTest, NoWarpWithoutAUsableCapturePosition) {
  struct Case {
    std::string name;
    screen::DesktopRect position;
    bool plain;  // a capture back-end without the position ability
    bool none;   // no capture back-end at all
    size_t info_lines;
  };
  const std::vector<Case> cases = {
      {"origin unknown", {1920, 0, 1920, 1080, false}, false, false, 1},
      {"empty width", {0, 0, 0, 1080, true}, false, false, 0},
      {"empty height, unknown", {0, 0, 1920, -1, false}, false, false, 0},
      {"no position ability", {}, true, false, 0},
      {"no capture", {}, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CaptureStandIn capture;
    capture.position = c.position;
    test::PlainCapture plain;
    screen::Backend* slot = c.none ? nullptr : c.plain ? static_cast<screen::Backend*>(&plain) : &capture;
    InputRig<> rig({}, nullptr, slot);
    LogCapture logs;
    rig.pen->Reset("dev");
    rig.Send(PenMsg(1, 5, 5));
    EXPECT_EQ(rig.Calls(), (Strings{PenAt(1, 5, 5)}));
    EXPECT_EQ(logs.Count("screen: capture origin unknown, not warping the cursor"), c.info_lines);
    EXPECT_EQ(logs.Count("screen: warping cursor to captured screen center"), 0u);
  }
}

TEST(PenTest, PinnedTabletOrSpanningPenUsesTheWarpUpWithoutMoving) {
  {
    test::CaptureStandIn capture;
    capture.pin_error.reset();
    InputRig<> rig({}, nullptr, &capture);
    uint64_t gen = rig.core->screen.Replace(zorvik::testing::Borrowed(capture));
    rig.pen->MarkWarpNeeded("dev");
    PenTesting::PinTabletToScreen(*rig.pen, gen);
    EXPECT_TRUE(rig.core->screen.TabletPinned());
    rig.Send(PenMsg(1, 5, 5));
    EXPECT_EQ(rig.Calls(), (Strings{PenAt(1, 5, 5)}));
    // The warp was used up: unpinning now does not bring it back.
    rig.core->screen.Replace(zorvik::testing::Borrowed(capture));
    rig.Send(PenMsg(1, 6, 6));
    EXPECT_EQ(rig.Calls().size(), 2u);
  }
  {
    test::CaptureStandIn capture;
    InputRig<testing::WithDesktopSpanPen<RecordingBackend>> rig({}, nullptr, &capture);
    rig.pen->Reset("dev");
    rig.Send(PenMsg(1, 0, 0));
    ASSERT_EQ(rig.Calls().size(), 1u);              // no warp moves
    EXPECT_EQ(rig.Calls()[0], PenAt(1, 32768, 0));  // mapped onto the desktop
    rig.backend.spans = false;  // asked again for every sample; the warp was consumed anyway
    rig.Send(PenMsg(1, 0, 0));
    EXPECT_EQ(rig.Calls()[1], PenAt(1, 0, 0));
  }
}

TEST(PenTest, FailedPinFallsBackToTheWarpAndAFailedSlamStopsIt) {
  test::CaptureStandIn capture;
  InputRig<> rig({}, nullptr, &capture);
  LogCapture logs;
  uint64_t gen = rig.core->screen.Replace(zorvik::testing::Borrowed(capture));
  rig.pen->MarkWarpNeeded("dev");
  PenTesting::PinTabletToScreen(*rig.pen, gen);
  auto rec = logs.Find("screen: tablet pin failed, will use cursor warp");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("error"), "no compositor mapping");
  EXPECT_FALSE(rig.core->screen.TabletPinned());

  rig.backend.FailWith("MoveMouse", Error("mouse gone"));
  rig.Send(PenMsg(1, 5, 5));
  EXPECT_EQ(rig.Calls(), (Strings{"MoveMouse -32767,-32767", PenAt(1, 5, 5)}));
  EXPECT_EQ(logs.Find("screen: cursor warp slam failed")->Attr("error"), "mouse gone");

  // A pin that succeeds after the slot moved on does not count for the new back-end.
  capture.pin_error.reset();
  uint64_t old_gen = rig.core->screen.Gen();
  rig.core->screen.Replace(zorvik::testing::Borrowed(capture));
  PenTesting::PinTabletToScreen(*rig.pen, old_gen);
  EXPECT_FALSE(rig.core->screen.TabletPinned());
}

TEST(PenTest, MapCapturedToBbox) {
  const screen::DesktopRect cap{1920, 0, 1920, 1080, true};
  const screen::DesktopRect box{0, 0, 3840, 1080, true};
  struct Case {
    std::string name;
    uint16_t x, y;
    screen::DesktopRect cap, box;
    Point16 want;
  };
  const std::vector<Case> cases = {
      {"left edge of the right monitor", 0, 0, cap, box, {32768, 0}},  // 32767.5 rounds up
      {"right edge", 65535, 65535, cap, box, {65535, 65535}},
      {"y keeps its scale", 100, 1000, cap, box, {32818, 1000}},
      {"capture beyond the box", 100, 1000, {1920, 0, 1921, 1080, true}, box, {100, 1000}},
      {"capture left of the box", 100, 1000, {-1, 0, 100, 100, true}, box, {100, 1000}},
      {"empty capture", 100, 1000, {0, 0, 0, 1080, true}, box, {100, 1000}},
      {"empty box", 100, 1000, cap, {0, 0, 3840, 0, true}, {100, 1000}},
      {"offset box", 65535, 0, {100, 50, 200, 100, true}, {100, 50, 400, 100, true}, {32768, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapCapturedToBbox(c.x, c.y, c.cap, c.box), c.want);
  }
}

TEST(PenTest, MoveAbsIsAlwaysMappedPenOnlyWhenItSpansTheDesktop) {
  ReentryEnv restore;
  env::Set(env::kReentryY, "65535");  // keep the walk out of this test
  test::CaptureStandIn capture;
  InputRig<> rig({}, nullptr, &capture);
  rig.Send(MoveAbsMsg(0, 100));
  rig.Send(PenMsg(1, 0, 100));
  EXPECT_EQ(rig.Calls(), (Strings{"MouseMoveAbsolute 32768,100", PenAt(1, 0, 100)}));

  // Unknown bounds or position: unmapped.
  rig.backend.Clear();
  {
    std::lock_guard lock(capture.mu);
    capture.bounds.known = false;
  }
  rig.Send(test::ModeSwitchMsg(1));  // lifts the pen; pending re-entry
  rig.backend.Clear();
  rig.Send(MoveAbsMsg(0, 100));
  EXPECT_EQ(rig.Calls(), (Strings{"MouseMoveAbsolute 0,100"}));
}

TEST(PenTest, ReentryWalksOncePerTriggerWithItsPauses) {
  ReentryEnv restore;
  env::Unset(env::kReentryY);
  InputRig<> rig;
  LogCapture logs;
  rig.Send(PenMsg(0, 1, 1));  // pen use: re-entry pending (nothing in proximity to lift)
  rig.backend.Clear();
  SteadyTime start = rig.clock.Now();
  rig.Send(MoveAbsMsg(500, 1400));
  auto calls = rig.backend.Calls();
  ASSERT_EQ(calls.size(), 13u);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].op, "MouseMoveAbsolute");
    EXPECT_EQ(calls[i].args, (std::vector<int64_t>{500, 1400 - 100 * (i + 1)}));
    EXPECT_EQ(calls[i].at - start, i * 6ms);
  }
  EXPECT_EQ(calls[12].args, (std::vector<int64_t>{500, 1400}));
  EXPECT_EQ(calls[12].at - start, 12 * 6ms + 25ms);
  auto walk = logs.Find("pointer re-entry: walking the pointer out of the canvas");
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->Attr("from"), "(500,1400)");
  EXPECT_EQ(walk->Attr("to"), "(500,200)");
  EXPECT_EQ(walk->Attr("steps"), "12");
  EXPECT_EQ(walk->Attr("dwell"), "25ms");
  EXPECT_EQ(logs.Find("pointer re-entry: returning into the canvas")->Attr("to"), "(500,1400)");

  // The second move after one pen sample does not walk; a mode switch asks again.
  rig.backend.Clear();
  rig.Send(MoveAbsMsg(500, 1400));
  EXPECT_EQ(rig.backend.Calls().size(), 1u);
  rig.Send(test::ModeSwitchMsg(0));
  rig.backend.Clear();
  rig.Send(MoveAbsMsg(500, 1400));
  EXPECT_EQ(rig.backend.Calls().size(), 13u);

  // Skip margin: 212 is close enough to the top, 213 is not.
  struct Case {
    uint16_t y;
    size_t calls;
  };
  for (Case c : {Case{212, 1}, Case{213, 13}, Case{0, 1}}) {
    SCOPED_TRACE(c.y);
    rig.Send(PenMsg(0, 1, 1));
    rig.backend.Clear();
    logs.Clear();
    rig.Send(MoveAbsMsg(7, c.y));
    EXPECT_EQ(rig.backend.Calls().size(), c.calls);
    if (c.calls == 1) {
      auto skip = logs.Find("pointer re-entry skipped, already at the top of the screen");
      ASSERT_TRUE(skip);
      EXPECT_EQ(skip->Attr("y"), std::to_string(c.y));
    }
  }

  // A failed walk step abandons the walk; the move itself still happens.
  rig.Send(PenMsg(0, 1, 1));
  rig.backend.Clear();
  rig.backend.FailWith("MouseMoveAbsolute", Error("pointer gone"));
  rig.Send(MoveAbsMsg(7, 5000));
  EXPECT_EQ(rig.backend.Calls().size(), 2u);
  EXPECT_EQ(logs.Count("MouseMoveAbsolute re-entry error"), 1u);
  EXPECT_EQ(logs.Count("MouseMoveAbsolute error"), 1u);
}

TEST(PenTest, ReentryHeightFromTheEnvironment) {
  ReentryEnv restore;
  struct Case {
    std::optional<std::string> value;
    uint16_t want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200, false}, {"", 200, false},   {"0", 0, false},      {"1000", 1000, false},
      {"65535", 65535, false},    {"abc", 200, true}, {"70000", 200, true}, {"-1", 200, true},
      {"+5", 200, true},          {" 5", 200, true},  {"5x", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      env::Set(env::kReentryY, *c.value);
    } else {
      env::Unset(env::kReentryY);
    }
    LogCapture logs;
    EXPECT_EQ(PenTesting::ReentryY(), c.want);
    auto rec = logs.Find("ignoring malformed MAPLUME_REENTRY_Y");
    EXPECT_EQ(rec.has_value(), c.warns);
    if (rec) {
      EXPECT_EQ(rec->level, log::Level::kWarn);
      EXPECT_EQ(rec->Attr("value"), *c.value);
    }
  }
}

TEST(PenTest, ProximityIsLiftedByMoveAbsAndModeSwitchOnlyWhenSomethingIsInRange) {
  ReentryEnv restore;
  env::Set(env::kReentryY, "65535");  // no walks here
  std::vector<std::string> order;
  EventCallbacks ev;
  InputRig<>* rig_ptr = nullptr;
  ev.OnModeSwitch = [&](std::string_view, protocol::InputMode mode) {
    order = rig_ptr->Calls();
    order.push_back("OnModeSwitch " + std::to_string(static_cast<int>(mode)));
  };
  InputRig<> rig(ev);
  rig_ptr = &rig;
  LogCapture logs;

  // Tip down: lifted at the contact point, before the move.
  rig.Send(PenMsg(3, 100, 100, 9));
  rig.Send(PenMsg(3, 150, 150, 9));
  rig.backend.Clear();
  rig.Send(MoveAbsMsg(9000, 9000));
  EXPECT_EQ(rig.Calls(), (Strings{PenAt(0, 150, 150), "MouseMoveAbsolute 9000,9000"}));
  auto rec = logs.Find("lifting virtual tablet out of proximity");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("prev_flags"), "0x03");
  // Already out: nothing more.
  rig.backend.Clear();
  rig.Send(MoveAbsMsg(9000, 9000));
  EXPECT_EQ(rig.Calls(), (Strings{"MouseMoveAbsolute 9000,9000"}));

  // Hovering: lifted at the last point, before the mode is reported.
  rig.Send(PenMsg(1, 300, 400));
  rig.backend.Clear();
  rig.Send(test::ModeSwitchMsg(3));
  EXPECT_EQ(order, (Strings{PenAt(0, 300, 400), "OnModeSwitch 3"}));

  // Last sample had no flags: no lift.
  rig.Send(PenMsg(0, 300, 400));
  rig.backend.Clear();
  logs.Clear();
  rig.Send(test::ModeSwitchMsg(1));
  rig.Send(MoveAbsMsg(1, 1));
  EXPECT_EQ(rig.Calls(), (Strings{"MouseMoveAbsolute 1,1"}));
  EXPECT_EQ(logs.Count("lifting virtual tablet out of proximity"), 0u);

  // A device without a session: nothing at all.
  rig.pen->ReleaseProximity("nobody");
  EXPECT_EQ(rig.core->sessions.Lookup("nobody"), nullptr);
}

TEST(PenTest, PenAndMoveAbsErrorsAreLoggedNeverReportedAsBlocked) {
  ReentryEnv restore;
  env::Set(env::kReentryY, "65535");
  int blocked = 0;
  EventCallbacks ev;
  ev.OnInputBlocked = [&](std::string_view) { ++blocked; };
  InputRig<> rig(ev);
  LogCapture logs;
  rig.backend.FailWith("PenInput", input::MakeBlockedError("sudo"));
  rig.backend.FailWith("MouseMoveAbsolute", input::MakeBlockedError("sudo"));
  rig.Send(PenMsg(1, 1, 1));
  rig.Send(MoveAbsMsg(2, 2));
  EXPECT_EQ(blocked, 0);
  EXPECT_EQ(logs.Find("PenInput error")->level, log::Level::kWarn);
  EXPECT_EQ(logs.Find("PenInput proximity lift error")->Attr("device"), "dev");
  EXPECT_EQ(logs.Find("MouseMoveAbsolute error")->Attr("device"), "dev");
}

}  // namespace
}  // namespace zorvik::server
