// The built-in profiles, and gestures played by the driver on the real uinput back-end under the
// fake_uinput shim: what the virtual devices receive is what the desktop would see.
#include "src/panzoom/panzoom.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "src/input/uinput/uinput.h"
#include "testing/fake_uinput/fake_uinput_log.h"
#include "testing/recording_backend.h"
#include "testing/uinput_events.h"

namespace zorvik::panzoom {
namespace {

using input::uinput::test::kAbsMouse;
using input::uinput::test::kKeyboard;
using input::uinput::test::kMouse;

// ---- Profiles ----

TEST(ProfileForTest, PicksTheFirstEntryWhoseTextOccursInTheLowerCasedId) {
  struct Case {
    std::string id;
    std::string os;
    std::string name;  // "" for the zero profile
  };
  // Rows cover ids in any case, match text inside a longer id, two entries matching one id, and
  // ids that match nothing.
  const Case cases[] = {
      {"org.kde.krita", "linux", "Krita"},
      {"Krita", "linux", "Krita"},
      {"KRITA-5", "linux", "Krita"},
      {"org.inkscape.Inkscape", "linux", "Inkscape"},
      {"gimp-2.10", "linux", "GIMP"},
      {"com.adobe.Photoshop", "linux", "Photoshop"},
      {"Illustrator", "linux", "Illustrator"},
      {"affinity-photo", "linux", "Affinity"},
      {"CLIPStudioPaint", "linux", "Clip Studio Paint"},
      {"jp.co.celsys.clip", "linux", "Clip Studio Paint"},
      {"medibang", "linux", "MediBang Paint"},
      {"Adobe Fresco", "linux", "Adobe Fresco"},
      {"com.apple.freeform", "linux", "Apple Freeform"},
      {"smiroll", "linux", "Miro"},  // inside a longer word still matches
      {"RealtimeBoard", "linux", "Miro"},
      {"com.pixelmator.x", "linux", "Pixelmator Pro"},
      {"pixelmator", "linux", ""},
      {"canva", "linux", "Canva"},
      {"Microsoft.Whiteboard", "linux", "Microsoft Whiteboard"},
      {"GoodNotes", "linux", "Goodnotes"},
      {"xodo-pdf", "linux", "Xodo"},
      {"ArtRage 6", "windows", "ArtRage"},
      {"krita-gimp-bridge", "linux", "Krita"},  // the earlier entry wins
      {"", "linux", ""},
      {"org.gnome.Nautilus", "linux", ""},
  };
  for (const Case& c : cases) {
    Profile p = ProfileFor(c.id, c.os);
    EXPECT_EQ(p.name, c.name) << c.id;
    // Every matching row has something to press, and the zero profile has nothing, so Supported
    // follows the match.
    EXPECT_EQ(p.Supported(), !c.name.empty()) << c.id;
    if (c.name.empty()) {
      // A miss returns the whole zero profile, not only an empty name.
      EXPECT_EQ(p, Profile{}) << c.id;
    }
  }
}

TEST(ProfileForTest, RowsAndThePrimaryModifierPerSystem) {
  Profile krita;
  krita.name = "Krita";
  // Button numbers are the profile's own; on the uinput back-end Krita's 4 arrives as the middle
  // button, as the driver cases below show.
  krita.pan_button = 4;
  krita.zoom_button = 4;
  krita.zoom_modifiers = {KEY_LEFTCTRL};
  krita.pixels_per_e_fold = 144;
  krita.zoom_in_is_up = true;
  krita.anchors_pointer = true;
  EXPECT_EQ(ProfileFor("org.kde.krita", "linux"), krita);
  // Only the primary modifier differs per system: on darwin it resolves to left Meta and the rest
  // of the row compares unchanged.
  krita.zoom_modifiers = {KEY_LEFTMETA};
  EXPECT_EQ(ProfileFor("org.kde.krita", "darwin"), krita);

  Profile photoshop;
  photoshop.name = "Photoshop";
  photoshop.pan_button = 1;
  photoshop.pan_modifiers = {KEY_SPACE};
  photoshop.zoom_in_chord = {{KEY_LEFTCTRL}, KEY_EQUAL};
  photoshop.zoom_out_chord = {{KEY_LEFTCTRL}, KEY_MINUS};
  photoshop.zoom_step_factor = 1.5;
  photoshop.anchors_pointer = true;
  EXPECT_EQ(ProfileFor("photoshop", "linux"), photoshop);
  // Windows resolves the primary like linux, to left Control.
  EXPECT_EQ(ProfileFor("photoshop", "windows"), photoshop);
  photoshop.zoom_in_chord.modifiers = {KEY_LEFTMETA};
  photoshop.zoom_out_chord.modifiers = {KEY_LEFTMETA};
  EXPECT_EQ(ProfileFor("photoshop", "darwin"), photoshop);
  // The registry keeps its placeholder: a later lookup resolves afresh.
  EXPECT_EQ(ProfileFor("photoshop", "linux").zoom_in_chord.modifiers, std::vector<uint16_t>{KEY_LEFTCTRL});

  Profile gimp = ProfileFor("gimp", "linux");
  // GIMP's chords hold Shift or nothing, which no system changes.
  EXPECT_EQ(gimp.zoom_in_chord, (Chord{{KEY_LEFTSHIFT}, KEY_EQUAL}));
  EXPECT_EQ(gimp.zoom_out_chord, (Chord{{}, KEY_MINUS}));
  EXPECT_EQ(gimp.zoom_step_factor, 1.414);
  Profile board = ProfileFor("whiteboard", "darwin");  // no primary in it
  EXPECT_EQ(board.zoom_in_chord, (Chord{{KEY_LEFTALT}, KEY_EQUAL}));
  Profile notes = ProfileFor("goodnotes", "linux");
  // Goodnotes has no pan button and no anchoring; it zooms only by taps.
  EXPECT_EQ(notes.pan_button, 0);
  EXPECT_FALSE(notes.anchors_pointer);
  EXPECT_EQ(notes.zoom_out_chord, (Chord{{KEY_LEFTCTRL}, KEY_MINUS}));
}

// ---- The driver on the uinput back-end ----

protocol::PanZoomCmd Cmd(uint8_t phase, uint8_t intent, int16_t dx = 0, int16_t dy = 0, uint16_t scale = 0,
                         uint16_t ax = 0, uint16_t ay = 0) {
  // Fields not given stay 0; to the driver a scale of 0 means 1.0.
  protocol::PanZoomCmd c;
  c.phase = phase;
  c.intent = intent;
  c.dx = dx;
  c.dy = dy;
  c.scale = scale;
  c.anchor_x = ax;
  c.anchor_y = ay;
  return c;
}
// A begin carries only the anchor; its deltas and scale are 0.
protocol::PanZoomCmd Begin(uint8_t intent, uint16_t ax = 0, uint16_t ay = 0) {
  return Cmd(kPhaseBegin, intent, 0, 0, 0, ax, ay);
}
protocol::PanZoomCmd Pan(int16_t dx, int16_t dy, uint16_t ax = 0, uint16_t ay = 0) {
  return Cmd(kPhaseChange, kIntentPan, dx, dy, 0, ax, ay);
}
protocol::PanZoomCmd Zoom(uint16_t scale, uint16_t ax = 0, uint16_t ay = 0) {
  return Cmd(kPhaseChange, kIntentZoom, 0, 0, scale, ax, ay);
}
// The driver ignores an end's intent and lets go of whatever grip it holds.
protocol::PanZoomCmd End() { return Cmd(kPhaseEnd, kIntentPan); }

// The mouse's three usual buttons get names; any other code shows as "button" followed by the
// code.
std::string ButtonName(uint16_t code) {
  switch (code) {
    case BTN_LEFT:
      return "left";
    case BTN_RIGHT:
      return "right";
    case BTN_MIDDLE:
      return "middle";
  }
  return fmt::format("button{}", code);
}

// Each report the devices received, as one readable step: "key 57 down", "middle up",
// "move 0 -99", "abs 100 200".
std::vector<std::string> Steps(const std::vector<zorvik::testing::UinputCall>& calls) {
  std::vector<std::string> out;
  // Relative axes default to "0" so a report moving one axis still prints both; absolute axes keep
  // their last value from report to report.
  std::string rel_x = "0", rel_y = "0", abs_x, abs_y;
  for (const auto& c : calls) {
    // Only written reports count; other calls the shim logs are passed over.
    if (c.call != "write") continue;
    for (const auto& e : c.events) {
      if (e.type == EV_KEY && c.dev == kKeyboard) {
        out.push_back(fmt::format("key {} {}", e.code, e.value ? "down" : "up"));
      } else if (e.type == EV_KEY && c.dev == kMouse) {
        out.push_back(fmt::format("{} {}", ButtonName(e.code), e.value ? "down" : "up"));
      } else if (e.type == EV_REL) {
        (e.code == REL_X ? rel_x : rel_y) = std::to_string(e.value);
      } else if (e.type == EV_ABS && c.dev == kAbsMouse) {
        (e.code == ABS_X ? abs_x : abs_y) = std::to_string(e.value);
      } else if (e.type == EV_SYN) {
        // Events collect until the SYN that closes a report: a mouse report without movement (a
        // button alone) prints no move line, while every report of the absolute device prints its
        // position.
        if (c.dev == kMouse && (rel_x != "0" || rel_y != "0")) out.push_back("move " + rel_x + " " + rel_y);
        if (c.dev == kAbsMouse) out.push_back("abs " + abs_x + " " + abs_y);
        // Reset per report, so a relative axis never carries into the next report's move.
        rel_x = rel_y = "0";
      }
    }
  }
  return out;
}

struct Rig {
  zorvik::testing::FakeUinput shim;
  std::unique_ptr<input::Backend> backend;
  Rig() {
    auto made = input::uinput::New();
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    if (made) backend = std::move(*made);
    shim.Start();
  }
  ~Rig() {
    // A failed New leaves backend null, which each test asserts before using it.
    if (backend) (void)backend->Close();
  }
  std::vector<std::string> Steps() const { return panzoom::Steps(shim.Calls()); }
};

// Halves the anchor and moves it down one unit, so a test sees that the mapper was used.
std::pair<uint16_t, uint16_t> Mapper(uint16_t x, uint16_t y) {
  // Anchor (4000, 6000) becomes (2000, 3001), and a begin without an anchor shows as (0, 1).
  return {static_cast<uint16_t>(x / 2), static_cast<uint16_t>(y / 2 + 1)};
}

// Photoshop's tap profile with another step factor, or, when pixels_per_e_fold is positive,
// Krita's drag profile with another drag rate, in which case the step factor is dropped.
Profile Custom(double step_factor, double pixels_per_e_fold) {
  Profile p = ProfileFor("photoshop", "linux");
  p.name = "custom";
  p.zoom_step_factor = step_factor;
  if (pixels_per_e_fold > 0) {
    p = ProfileFor("krita", "linux");
    p.pixels_per_e_fold = pixels_per_e_fold;
  }
  return p;
}

TEST(DriverTest, GesturesBecomeTheProfilesInput) {
  struct Case {
    std::string name;
    Profile profile;
    std::vector<protocol::PanZoomCmd> cmds;
    std::vector<std::string> want;
    bool active_after = false;
  };
  // One zoom-in tap as the keyboard sees it: left Control (29) held around one press and release
  // of '=' (13).
  const std::vector<std::string> tap_in = {"key 29 down", "key 13 down", "key 13 up", "key 29 up"};
  auto cat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // n taps inside one Control hold, since each update presses the chord's modifiers once, not once
  // per tap.
  auto repeat_taps = [](int n) {
    std::vector<std::string> out = {"key 29 down"};
    for (int i = 0; i < n; ++i) {
      out.push_back("key 13 down");
      out.push_back("key 13 up");
    }
    out.push_back("key 29 up");
    return out;
  };
  // First case: Zoom(512) is scale 2, ln 2 × 144 ≈ 99.81 pixels, negated because zooming in is up,
  // so the drag is -99 and -0.81 is carried; back to 256 gives 99.81 - 0.81 = 99. Extremes: 1/256
  // gives 798.5, so 798 with 0.5 carried; then ln 65535 × 144 ≈ 1597.0, negated plus 0.5, gives
  // -1596. At 1e6 pixels per e-fold the drag saturates at -32768.
  const Case cases[] = {
      {"drag zoom carries the fraction and returns to its start",
       ProfileFor("org.kde.krita", "linux"),
       {Begin(kIntentZoom, 1000, 2000), Zoom(512), Zoom(256), End()},
       {"abs 500 1001", "key 29 down", "middle down", "move 0 -99", "move 0 99", "middle up", "key 29 up"}},
      {"drag zoom to the scale's extremes",
       ProfileFor("krita", "linux"),
       {Begin(kIntentZoom), Zoom(1), Zoom(65535)},
       {"abs 0 1", "key 29 down", "middle down", "move 0 798", "move 0 -1596"},
       true},
      {"a drag beyond 16 bits is cut at the limit",
       Custom(0, 1e6),
       {Begin(kIntentZoom), Zoom(65535)},
       {"abs 0 1", "key 29 down", "middle down", "move 0 -32768"},
       true},
      {"Scale 0 is 1.0 and zooms nothing",
       ProfileFor("krita", "linux"),
       {Begin(kIntentZoom), Zoom(0), Zoom(0)},
       {"abs 0 1", "key 29 down", "middle down"},
       true},
      {"discrete zoom taps whole steps in and out",
       ProfileFor("photoshop", "linux"),
       {Begin(kIntentZoom), Zoom(512), Zoom(576), Zoom(256), End()},
       cat({tap_in, tap_in, {"key 29 down", "key 12 down", "key 12 up", "key 12 down", "key 12 up", "key 29 up"}})},
      {"a pinch to 100 taps eleven times", ProfileFor("photoshop", "linux"), {Begin(kIntentZoom), Zoom(25600)},
       repeat_taps(11), true},
      {"one update taps at most 32 times; the rest waits for later updates",
       Custom(1.01, 0),
       {Begin(kIntentZoom), Zoom(512), Zoom(512), Zoom(512), Zoom(512)},
       cat({repeat_taps(32), repeat_taps(32), repeat_taps(5)}),
       true},
      {"pan holds Space and the left button at the mapped anchor",
       ProfileFor("photoshop", "linux"),
       {Begin(kIntentPan, 4000, 6000), Pan(5, -3), Pan(0, 0), Pan(-1, 0), End()},
       {"abs 2000 3001", "key 57 down", "left down", "move 5 -3", "move -1 0", "left up", "key 57 up"}},
      {"pan to zoom and back regrabs at the new anchor",
       ProfileFor("photoshop", "linux"),
       {Begin(kIntentPan, 100, 100), Pan(2, 2), Zoom(512), Pan(3, 0, 800, 600), End()},
       cat({{"abs 50 51", "key 57 down", "left down", "move 2 2", "left up", "key 57 up"},
            tap_in,
            {"abs 400 301", "key 57 down", "left down", "move 3 0", "left up", "key 57 up"}})},
      {"drag zoom to pan keeps the applied scale",
       ProfileFor("krita", "linux"),
       {Begin(kIntentZoom), Zoom(512), Pan(1, 1, 200, 200), Zoom(512, 400, 400), End()},
       {"abs 0 1", "key 29 down", "middle down", "move 0 -99", "middle up", "key 29 up", "abs 100 101",
        "middle down", "move 1 1", "middle up", "abs 200 201", "key 29 down", "middle down", "middle up",
        "key 29 up"}},
      {"a begin while active lets go first",
       ProfileFor("photoshop", "linux"),
       {Begin(kIntentPan), Begin(kIntentPan, 10, 10)},
       {"abs 0 1", "key 57 down", "left down", "left up", "key 57 up", "abs 5 6", "key 57 down", "left down"},
       true},
      {"no pan button: pan is ignored, zoom still taps",
       ProfileFor("goodnotes", "linux"),
       {Begin(kIntentPan), Pan(9, 9), End(), Begin(kIntentZoom), Zoom(512), Pan(4, 4)},
       cat({tap_in, {"move 4 4"}})},
      {"updates, ends and forced ends while inactive do nothing",
       ProfileFor("photoshop", "linux"),
       {Pan(1, 1), Zoom(512), Cmd(kPhaseCancel, kIntentPan), End()},
       {}},
      {"unknown phases do nothing",
       ProfileFor("photoshop", "linux"),
       {Begin(kIntentPan), Cmd(4, kIntentPan, 7, 7), Cmd(255, kIntentZoom, 0, 0, 9999)},
       {"abs 0 1", "key 57 down", "left down"},
       true},
      {"a forced end releases", ProfileFor("krita", "linux"), {Begin(kIntentPan), Cmd(kPhaseCancel, 0)},
       {"abs 0 1", "middle down", "middle up"}},
      {"an unsupported profile ignores everything", Profile{}, {Begin(kIntentPan), Pan(3, 3), End()}, {}},
  };
  // With Photoshop's factor 1.5, scale 2 is log 2 / log 1.5 ≈ 1.71, one tap, applied scale 1.5;
  // 2.25 is one more step; back to 1 is -2 steps, two '-' (12) taps. Scale 100 is ≈ 11.36 steps,
  // 11 taps. At factor 1.01 scale 2 is ≈ 69.66 steps: 32 taps, then 32, then 5, and the last 0.66
  // never makes a tap.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shim and back-end per case, so each case's steps start empty.
    Rig rig;
    ASSERT_TRUE(rig.backend);
    // Mapper is used in every case, so each anchored grab shows halved coordinates with one added
    // to y.
    auto d = NewDriver({rig.backend.get(), c.profile, Mapper});
    // Each command succeeds here: the back-end does not fail, and ignored commands return success
    // too.
    for (const auto& cmd : c.cmds) EXPECT_TRUE(d->Handle(cmd));
    // A switch of intent lets go of the old grip before taking the new: in the Krita case the zoom
    // grip's middle button and Control go up before the pan grip presses at (100, 101), and the
    // later Zoom(512) drags nothing because the applied scale is still 2.
    EXPECT_EQ(rig.Steps(), c.want);
    // Goodnotes' pan begin grabs nothing and stays inactive; its final Pan switches to that empty
    // grip, so the driver ends inactive while the delta still shows as a move.
    EXPECT_EQ(d->Active(), c.active_after);
  }
}

TEST(DriverTest, DragsGoThroughTheRawMoverWhenTheBackEndHasOne) {
  Rig rig;
  ASSERT_TRUE(rig.backend);
  auto* sizer = dynamic_cast<input::DesktopSizer*>(rig.backend.get());
  ASSERT_NE(sizer, nullptr);
  sizer->SetDesktopSize(655, 655);  // 100 units of the 0..65535 range per pixel
  // With no mapper the begin's anchor is used as given, so the grab lands on (1000, 1000).
  auto d = NewDriver({rig.backend.get(), ProfileFor("photoshop", "linux"), nullptr});
  EXPECT_TRUE(d->Handle(Begin(kIntentPan, 1000, 1000)));
  // At 100 units per pixel a drag of (3, -2) lands at 1000 + 300 and 1000 - 200.
  EXPECT_TRUE(d->Handle(Pan(3, -2)));
  // The raw mover turns the drag into an absolute move from the anchored point; MoveMouse would
  // have written a relative one.
  EXPECT_EQ(rig.Steps(), (std::vector<std::string>{"abs 1000 1000", "key 57 down", "left down", "abs 1300 800"}));
}

// ---- Failing steps ----

inline constexpr ErrorKind kKeyBroken{"key device broken"};

TEST(DriverTest, AFailingStepLeavesTheRestRunningAndTheErrorsComeBackJoined) {
  zorvik::testing::RecordingBackend b;
  auto d = NewDriver({&b, ProfileFor("photoshop", "linux"), nullptr});
  // Every KeyPress fails from here on, so the begin's Space press fails while the anchor move and
  // the button press still run.
  b.FailWith("KeyPress", Error(kKeyBroken));
  auto r = d->Handle(Begin(kIntentPan, 10, 20));
  ASSERT_FALSE(r);
  // A single failure comes back as that error itself, with nothing joined to it.
  EXPECT_EQ(r.error().Text(), "key device broken");
  EXPECT_TRUE(r.error().Is(kKeyBroken));
  EXPECT_TRUE(d->Active());  // the state changes happen whatever failed
  EXPECT_EQ(b.Ops(), (std::vector<std::string>{"MouseMoveAbsolute", "KeyPress", "MouseButton"}));

  // Releasing: the button and the key both fail; both are tried, and both texts come back.
  b.Clear();
  // Now MouseButton fails as well; the release tries the button first, then Space.
  b.FailWith("MouseButton", Error::FromErrno(EIO, "write mouse"));
  r = d->Handle(End());
  ASSERT_FALSE(r);
  // Texts join in the order the failures happened, and the first one, EIO, stays the error's
  // cause.
  EXPECT_EQ(r.error().Text(), "write mouse: input/output error\nkey device broken");
  EXPECT_EQ(r.error().Errno(), EIO);  // what the first failure carried is still found
  EXPECT_FALSE(d->Active());
  // The release order is the button first, then the grip's keys in reverse.
  EXPECT_EQ(b.Ops(), (std::vector<std::string>{"MouseButton", "KeyPress"}));
}

TEST(DriverTest, AFailedChordModifierTapsNothingAndIsStillReleased) {
  zorvik::testing::RecordingBackend b;
  auto d = NewDriver({&b, ProfileFor("photoshop", "linux"), nullptr});
  ASSERT_TRUE(d->Handle(Begin(kIntentZoom)));
  b.FailWith("KeyPress", Error(kKeyBroken));
  // Scale 2 is one zoom-in step; Control's press fails, so '=' is never tapped, yet Control's
  // release is still sent and fails too.
  auto r = d->Handle(Zoom(512));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "key device broken\nkey device broken");
  // The modifier's press and its release; the key is never tapped.
  auto calls = b.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{KEY_LEFTCTRL, 1}));
  EXPECT_EQ(calls[1].args, (std::vector<int64_t>{KEY_LEFTCTRL, 0}));
  // The step counts as applied: the same scale again taps nothing more.
  b.FailWith("KeyPress", std::nullopt);
  b.Clear();
  EXPECT_TRUE(d->Handle(Zoom(512)));
  EXPECT_TRUE(b.Calls().empty());
}

TEST(DriverTest, AFailedTapStopsTheTapping) {
  zorvik::testing::RecordingBackend b;
  auto d = NewDriver({&b, ProfileFor("inkscape", "linux"), nullptr});  // chords without modifiers
  ASSERT_TRUE(d->Handle(Begin(kIntentZoom)));
  b.Clear();
  // With no modifiers to hold, the first failed press ends the tapping: neither that key's release
  // nor any further tap is sent.
  b.FailWith("KeyPress", Error(kKeyBroken));
  auto r = d->Handle(Zoom(65535));  // 16 steps
  ASSERT_FALSE(r);
  EXPECT_EQ(b.Calls().size(), 1u);  // the first press failed; no further taps
}

}  // namespace
}  // namespace zorvik::panzoom
