// Tablet pens against the test compositor, which announces tools on the window's tablet seat and
// sends their events and frames with the serials and times a test chooses.
#include "teglo/app/wayland/tablet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "teglo/app/wayland/input_fixture.h"

namespace teglo::app::wayland {
namespace {

namespace wl = zorvik::testing::wl;
namespace pointer = io::pointer;
namespace key = io::key;
using Ev = wl::TabletServer::Event;
using Strings = std::vector<std::string>;

// The left mouse button's code, sent through the server's pointer to press at the pen's last
// position.
constexpr uint32_t kTabletBtnLeft = 272;
// The depressed-modifier mask the server sends for Shift, which the window reports as "Shift".
constexpr uint32_t kTabletShiftMask = 1;

// Renders an event as one comparable line: kind, source, buttons, position in pixels, time in
// milliseconds (nanoseconds over 1000000, so Frame(100) prints t=100), pressure to three places,
// tilt and rotation. Eraser and modifiers are appended only when set.
std::string Show(const pointer::Event& e) {
  // Only a pen cancel with every other field at its default prints as plain "Cancel", so the
  // expected lists need not spell out its empty fields.
  if (e == pointer::Event{.Kind = pointer::Kind::kCancel, .Source = pointer::Source::kPen}) return "Cancel";
  std::string s = fmt::format("{} {} B={} pos=({:g},{:g}) t={} P={:.3f} T=({:.2f},{:.2f}) R={:.1f}",
                              pointer::String(e.Kind), pointer::String(e.Source), pointer::String(e.Buttons),
                              e.Position.X, e.Position.Y, e.Time.count() / 1000000, e.Pressure, e.Tilt.X,
                              e.Tilt.Y, e.Rotation);
  if (e.Eraser) s += " eraser";
  if (e.Modifiers != key::Modifiers{}) s += " " + key::String(e.Modifiers);
  return s;
}

class WaylandTabletTest : public WaylandInputTest {
 protected:
  // Opens a 200 by 100 dp window and waits until the client has asked for the tablet seat, so
  // tools added later are announced to a bound seat. SyncInput then settles what came before.
  void StartAndOpen(wl::ServerOptions opts = {}) {
    Start(opts);
    Open({Size(unit::Dp(200), unit::Dp(100))});
    ASSERT_TRUE(PumpUntilSaw("zwp_tablet_manager_v2.get_tablet_seat"));
    SyncInput();
  }
  // The pen events that arrive up to a mouse motion sent after everything before (a marker).
  Strings PenEventsUntilMarker() {
    // The list's length before the marker. The events from here up to the marker's index, not
    // counting the marker itself, are the pen's.
    const size_t n = pointer_.size();
    const size_t marker = SyncInput();
    Strings out;
    for (size_t i = n; i < marker; ++i) out.push_back(Show(pointer_[i]));
    return out;
  }
};

// Each case sends its frames on a fresh tool and expects exactly these pen events, then one Cancel
// for every stay that reported something.
TEST_F(WaylandTabletTest, StaysOverAWindow) {
  StartAndOpen();
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<std::vector<Ev>> sends;  // each sent in one go
    Strings want;
  };
  // The cases show the conversions. Pressure is the raw value over 65535 while the tip is down, so
  // 32768 gives 0.500 and 65535 gives 1.000, and it is 0 while hovering. Rotation wraps into 0 to
  // 360: -90 gives 270, 360 gives 0, 725 gives 5. Tilt clamps to ±90. Barrel buttons 331 and 332
  // show as secondary and tertiary, and a 333 press in the frame that leaves gives no press.
  const std::vector<Case> cases = {
      {"hovering: a move without buttons or pressure; leaving ends the stay",
       wl::TabletServer::kPen,
       {{Ev::ProximityIn(10), Ev::Motion(10, 20), Ev::Pressure(30000), Ev::Frame(100)},
        {Ev::ProximityOut(), Ev::Frame(101)}},
       {"Move Pen B= pos=(10,20) t=100 P=0.000 T=(0.00,0.00) R=0.0", "Cancel"}},
      {"the tip, a pressure change, then up and out in one frame",
       wl::TabletServer::kPen,
       {{Ev::ProximityIn(11), Ev::Motion(5, 6), Ev::Frame(200)},
        {Ev::Down(12), Ev::Pressure(32768), Ev::Frame(201)},
        {Ev::Pressure(65535), Ev::Frame(202)},
        {Ev::Up(), Ev::ProximityOut(), Ev::Frame(203)}},
       {"Move Pen B= pos=(5,6) t=200 P=0.000 T=(0.00,0.00) R=0.0",
        "Press Pen B=ButtonPrimary pos=(5,6) t=201 P=0.500 T=(0.00,0.00) R=0.0",
        "Move Pen B=ButtonPrimary pos=(5,6) t=202 P=1.000 T=(0.00,0.00) R=0.0",
        "Release Pen B= pos=(5,6) t=203 P=0.000 T=(0.00,0.00) R=0.0", "Cancel"}},
      {"in and out with nothing between: no cancel",
       wl::TabletServer::kPen,
       {{Ev::ProximityIn(13), Ev::Frame(300)}, {Ev::ProximityOut(), Ev::Frame(301)}},
       {}},
      {"barrel buttons while hovering and with the tip; releases first, in button order",
       wl::TabletServer::kPen,
       {{Ev::ProximityIn(14), Ev::Motion(1, 2), Ev::Frame(400)},
        {Ev::Button(15, 331, true), Ev::Frame(401)},
        {Ev::Down(16), Ev::Pressure(65535), Ev::Frame(402)},
        {Ev::Up(), Ev::Button(17, 331, false), Ev::Button(18, 332, true), Ev::Frame(403)},
        {Ev::Button(19, 332, false), Ev::Button(20, 333, true), Ev::ProximityOut(), Ev::Frame(404)}},
       {"Move Pen B= pos=(1,2) t=400 P=0.000 T=(0.00,0.00) R=0.0",
        "Press Pen B=ButtonSecondary pos=(1,2) t=401 P=0.000 T=(0.00,0.00) R=0.0",
        "Press Pen B=ButtonPrimary|ButtonSecondary pos=(1,2) t=402 P=1.000 T=(0.00,0.00) R=0.0",
        "Release Pen B=ButtonSecondary pos=(1,2) t=403 P=0.000 T=(0.00,0.00) R=0.0",
        "Release Pen B= pos=(1,2) t=403 P=0.000 T=(0.00,0.00) R=0.0",
        "Press Pen B=ButtonTertiary pos=(1,2) t=403 P=0.000 T=(0.00,0.00) R=0.0",
        "Release Pen B= pos=(1,2) t=404 P=0.000 T=(0.00,0.00) R=0.0", "Cancel"}},
      {"rotation, tilt and pressure conversions and clamps",
       wl::TabletServer::kPen,
       {{Ev::ProximityIn(21), Ev::Motion(3, 3), Ev::Rotation(-90), Ev::Tilt(100, -100), Ev::Frame(500)},
        {Ev::Rotation(360), Ev::Frame(501)},
        {Ev::Rotation(725), Ev::Tilt(30.5, -12.25), Ev::Frame(502)},
        {Ev::Down(22), Ev::Pressure(65535), Ev::Frame(503)},
        {Ev::Up(), Ev::ProximityOut(), Ev::Frame(504)}},
       {"Move Pen B= pos=(3,3) t=500 P=0.000 T=(90.00,-90.00) R=270.0",
        "Move Pen B= pos=(3,3) t=501 P=0.000 T=(90.00,-90.00) R=0.0",
        "Move Pen B= pos=(3,3) t=502 P=0.000 T=(30.50,-12.25) R=5.0",
        "Press Pen B=ButtonPrimary pos=(3,3) t=503 P=1.000 T=(30.50,-12.25) R=5.0",
        "Release Pen B= pos=(3,3) t=504 P=0.000 T=(30.50,-12.25) R=5.0", "Cancel"}},
      {"an eraser",
       wl::TabletServer::kEraser,
       {{Ev::ProximityIn(23), Ev::Motion(7, 8), Ev::Frame(600)}, {Ev::ProximityOut(), Ev::Frame(601)}},
       {"Move Pen B= pos=(7,8) t=600 P=0.000 T=(0.00,0.00) R=0.0 eraser", "Cancel"}},
      {"frames without a window under the tool give nothing",
       wl::TabletServer::kPen,
       {{Ev::Motion(1, 1), Ev::Down(24), Ev::Frame(700)}, {Ev::Up(), Ev::Frame(701)}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tool for every case, so no stay or held button carries over from an earlier case.
    const int tool = server_->tablets()->AddTool(c.type);
    // Each inner list goes in one Send and ends with its own Frame, so every list is one frame for
    // the window.
    for (const std::vector<Ev>& events : c.sends) server_->tablets()->Send(tool, events);
    EXPECT_EQ(PenEventsUntilMarker(), c.want);
  }
}

// Checks scale, modifiers, serials, the router and the shared position with one tool kept in
// proximity.
TEST_F(WaylandTabletTest, ScaleTwoModifiersTheRouterAndTheLastPointerPosition) {
  wl::ServerOptions o;
  // At scale 2, surface coordinates reach the toolkit doubled: Motion(10.5, 20) is expected at
  // (21, 40).
  o.output_scales = {2};
  StartAndOpen(o);
  // Keyboard enter with serial 2, then Shift held with serial 3, so the pen press carries Shift.
  server_->KeyboardEnter(2);
  server_->Modifiers(3, kTabletShiftMask, 0, 0, 0);
  const int tool = server_->tablets()->AddTool(wl::TabletServer::kPen);
  // The tip's down has serial 4242, the latest input serial on the seat when the copy is made.
  server_->tablets()->Send(tool, {Ev::ProximityIn(4), Ev::Motion(10.5, 20), Ev::Down(4242), Ev::Frame(800)});
  EXPECT_EQ(PenEventsUntilMarker(),
            Strings{"Press Pen B=ButtonPrimary pos=(21,40) t=800 P=0.000 T=(0.00,0.00) R=0.0 Shift"});
  // The tool's serials are the seat's: a copy quotes the last one (the tip's down).
  Copy("x");
  EXPECT_TRUE(PumpUntilSaw("wl_data_device.set_selection 1 4242"));
  // The pen's position is the window's last pointer position: a mouse press without a motion of its
  // own is there.
  server_->tablets()->Send(tool, {Ev::Motion(30, 15), Ev::Frame(801)});
  const size_t n = pointer_.size();
  // A mouse press with no motion of its own, so its position can only come from the pen.
  server_->PointerButton(5, 900, kTabletBtnLeft, true);
  // Waits for a mouse press among the events recorded after n.
  ASSERT_TRUE(Pump([&] {
    for (size_t i = n; i < pointer_.size(); ++i) {
      if (pointer_[i].Source == pointer::Source::kMouse && pointer_[i].Kind == pointer::Kind::kPress)
        return true;
    }
    return false;
  }));
  EXPECT_EQ(pointer_.back().Kind, pointer::Kind::kPress);
  EXPECT_EQ(pointer_.back().Source, pointer::Source::kMouse);
  EXPECT_EQ(pointer_.back().Position, (f32::Point{60, 30}));
  // The pen's events went through the router to the window's handler.
  ASSERT_TRUE(Pump([&] {
    for (const pointer::Event& e : routed_) {
      if (e.Source == pointer::Source::kPen && e.Kind == pointer::Kind::kPress) return true;
    }
    return false;
  }));
}

// Removing a tool still in proximity, with no ProximityOut sent, is expected to end its stay like
// leaving would, even with the tip down.
TEST_F(WaylandTabletTest, AToolRemovedMidStay) {
  StartAndOpen();
  struct Case {
    const char* name;
    std::vector<Ev> before;
    Strings want;
  };
  const Case cases[] = {
      {"after reporting: one cancel",
       {Ev::ProximityIn(1), Ev::Motion(4, 4), Ev::Frame(10)},
       {"Move Pen B= pos=(4,4) t=10 P=0.000 T=(0.00,0.00) R=0.0", "Cancel"}},
      {"with the tip down: one cancel, no release",
       {Ev::ProximityIn(2), Ev::Motion(4, 4), Ev::Down(3), Ev::Frame(20)},
       {"Press Pen B=ButtonPrimary pos=(4,4) t=20 P=0.000 T=(0.00,0.00) R=0.0", "Cancel"}},
      {"before reporting anything: nothing", {Ev::ProximityIn(4), Ev::Frame(30)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int tool = server_->tablets()->AddTool(wl::TabletServer::kPen);
    server_->tablets()->Send(tool, c.before);
    // The tool goes away while still in proximity.
    server_->tablets()->RemoveTool(tool);
    EXPECT_EQ(PenEventsUntilMarker(), c.want);
    // The client answers the removal by destroying its tool object, named by the tool's number.
    EXPECT_TRUE(PumpUntilSaw("zwp_tablet_tool_v2.destroy " + std::to_string(tool)));
  }
}

// Pads are not used, but everything the compositor makes for one is the client's to destroy: at
// the pad's removed event, or when the seat goes while the pad is still there.
TEST_F(WaylandTabletTest, APadAndEverythingUnderItIsDestroyedWhenItOrTheSeatGoes) {
  StartAndOpen();
  // The pad's destroy requests, sorted (their order does not matter).
  auto pad_destroys = [&](int pad) {
    Strings out;
    for (std::string& r : Requests("zwp_tablet_pad")) {
      if (r.ends_with(" " + std::to_string(pad))) out.push_back(std::move(r));
    }
    std::ranges::sort(out);
    return out;
  };
  // Two groups, each with two rings and a strip.
  const int first = server_->tablets()->AddPad(2, 2, 1);
  // Input from a pad, which should reach the window as nothing at all.
  server_->tablets()->PadInput(first);
  // A pad in use reaches the window as nothing at all.
  EXPECT_EQ(PenEventsUntilMarker(), Strings{});
  // Nothing of the pad is destroyed before its removed event.
  EXPECT_TRUE(pad_destroys(first).empty());
  server_->tablets()->RemovePad(first);
  ASSERT_TRUE(PumpUntilSaw("zwp_tablet_pad_v2.destroy " + std::to_string(first)));
  // Nine requests: two groups, four rings (two per group), two strips and the pad itself.
  EXPECT_EQ(pad_destroys(first),
            (Strings{"zwp_tablet_pad_group_v2.destroy 1", "zwp_tablet_pad_group_v2.destroy 1",
                     "zwp_tablet_pad_ring_v2.destroy 1", "zwp_tablet_pad_ring_v2.destroy 1",
                     "zwp_tablet_pad_ring_v2.destroy 1", "zwp_tablet_pad_ring_v2.destroy 1",
                     "zwp_tablet_pad_strip_v2.destroy 1", "zwp_tablet_pad_strip_v2.destroy 1",
                     "zwp_tablet_pad_v2.destroy 1"}));

  // A pad still there when the seat goes, beside a tool and the tablet the first pad entered with.
  const int second = server_->tablets()->AddPad(1, 1, 1);
  const int tool = server_->tablets()->AddTool(wl::TabletServer::kPen);
  // Lets the client take in the new pad and tool before the seat goes.
  SyncInput();
  // The seat is removed with the second pad, the tool and the tablet still present.
  server_->RemoveSeat(0);
  ASSERT_TRUE(PumpUntilSaw("zwp_tablet_seat_v2.destroy"));
  EXPECT_EQ(pad_destroys(second),
            (Strings{"zwp_tablet_pad_group_v2.destroy 2", "zwp_tablet_pad_ring_v2.destroy 2",
                     "zwp_tablet_pad_strip_v2.destroy 2", "zwp_tablet_pad_v2.destroy 2"}));
  // The first pad's nine requests are not repeated when the seat goes.
  EXPECT_EQ(pad_destroys(first).size(), 9u);
  // The tool and the single tablet are each destroyed exactly once.
  EXPECT_EQ(Requests("zwp_tablet_tool_v2.destroy"),
            Strings{"zwp_tablet_tool_v2.destroy " + std::to_string(tool)});
  EXPECT_EQ(Requests("zwp_tablet_v2.destroy"), Strings{"zwp_tablet_v2.destroy"});
}

}  // namespace
}  // namespace teglo::app::wayland
