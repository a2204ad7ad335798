// Every command the dispatcher handles, against the recording back-end, with the logs and
// callbacks each one gives.
#include "src/server/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "src/input/backend.h"
#include "src/protocol/messages.h"
#include "src/server/input_rules_testing.h"
#include "src/server/server_testing.h"
#include "testing/log_capture.h"
#include "testing/recording_backend.h"
#include "testing/recording_streamer.h"
#include "testing/wait_for.h"

namespace zorvik::server {
namespace {

using test::InputRig;
using test::Msg;
using zorvik::testing::LogCapture;
using zorvik::testing::RecordingBackend;

// One table row: the raw message, the Debug "recv" record it must produce with a subset of its
// attributes, and the single back-end call expected.
struct RowCase {
  std::string name;
  std::vector<uint8_t> msg;
  std::string log;                                         // the Debug "recv" message
  std::vector<std::pair<std::string, std::string>> attrs;  // some of its attributes
  // An empty op means no call is expected, except for "text", whose TypeText call is checked by
  // its text field instead of args.
  std::string op;                                          // the back-end call, "" for none
  std::vector<int64_t> args;
};

// Each row checks decoding, logging and the values reaching the back-end. For example, SCROLL dy 3
// arrives as -3, and BTN state 2 arrives as pressed 0.
TEST(DispatchTest, RowsReachTheBackEndWithTheirValues) {
  const std::vector<RowCase> cases = {
      {"move", Msg(1).I16(-5).I16(7), "recv MOVE", {{"dx", "-5"}, {"dy", "7"}}, "MoveMouse", {-5, 7}},
      {"btn press", Msg(2).U8(1).U8(1), "recv BTN", {{"button", "1"}, {"state", "1"}}, "MouseButton", {1, 1}},
      {"btn other state is release", Msg(2).U8(4).U8(2), "recv BTN", {}, "MouseButton", {4, 0}},
      {"scroll inverts",
       Msg(3).I16(3).U8(1),
       "recv SCROLL",
       {{"dy", "3"}, {"style", "1"}},
       "Scroll",
       {-3, 1}},
      {"hscroll keeps sign", Msg(4).I16(3).U8(2), "recv HSCROLL", {{"dx", "3"}}, "HScroll", {3, 2}},
      {"dblclick", Msg(5).U8(2), "recv DBLCLICK", {{"button", "2"}}, "DoubleClick", {2}},
      {"key state 2 releases",
       Msg(6).U16(30).U8(2),
       "recv KEY",
       {{"keycode", "30"}, {"state", "2"}},
       "KeyPress",
       {30, 0}},
      {"gamepad axis",
       Msg(7).U8(3).I16(-300),
       "recv GAMEPAD_AXIS",
       {{"axis", "3"}, {"value", "-300"}},
       "GamepadAxis",
       {3, -300}},
      {"gamepad btn", Msg(8).U8(16).U8(1), "recv GAMEPAD_BTN", {{"button", "16"}}, "GamepadButton", {16, 1}},
      {"pen",
       Msg(12).U8(3).U16(100).U16(200).U16(300).I16(-45).I16(60).U16(900),
       "recv PEN",
       {{"flags", "0x03"}, {"x", "100"}, {"tilt_x", "-45"}, {"rotation", "900"}},
       "PenInput",
       {3, 100, 200, 300, -45, 60, 900}},
      {"move abs",
       Msg(27).U16(1000).U16(2000),
       "recv MOVE_ABS",
       {{"x", "1000"}, {"y", "2000"}},
       "MouseMoveAbsolute",
       {1000, 2000}},
      {"text", Msg(26).U16(3).Str("hé"), "recv TEXT", {{"len", "3"}}, "", {}},
      {"panzoom",
       Msg(32).U8(1).U8(1).I16(4).I16(-4).U16(512).U16(0).U16(0),
       "recv PANZOOM",
       {{"phase", "1"}, {"intent", "1"}, {"scale", "2"}},
       "",
       {}},
      {"watch",
       Msg(29).U8(1).U8(2).U16(3).U16(4).U16(5).U16(6).U16(7),
       "recv WATCH",
       {{"stream_id", "1"}, {"origin_x", "3"}, {"tiles_h", "6"}, {"seq", "7"}},
       "",
       {}},
      {"unwatch", Msg(30).U8(255), "recv UNWATCH", {{"stream_id", "255"}}, "", {}},
      {"stream settings",
       Msg(31).U8(80).U8(30).U8(1),
       "recv STREAM_SETTINGS",
       {{"quality", "80"}, {"max_fps", "30"}, {"refine_idle", "true"}},
       "",
       {}},
      {"tile nack", Msg(17).U16(1).U8(0).U16(1).U16(2), "recv TILE_NACK", {{"count", "1"}}, "", {}},
      // Only a wait: nothing to play (playback has its own tests).
      {"shortcut", Msg(37).U8(2).U8(4).U16(100).U8(3).U16(0), "recv SHORTCUT", {{"steps", "2"}}, "", {}},
      {"mode switch", Msg(19).U8(3), "recv MODE_SWITCH", {{"mode", "3"}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig and log capture per row keep calls and records from leaking between rows.
    InputRig<> rig;
    LogCapture logs;
    rig.Send(c.msg);
    auto rec = logs.Find(c.log);
    ASSERT_TRUE(rec) << logs.Dump();
    EXPECT_EQ(rec->level, log::Level::kDebug);
    EXPECT_EQ(rec->Attr("device"), "dev");
    // Only the listed attributes are checked. The record may carry more.
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(rec->Attr(k), v) << k;
    auto calls = rig.backend.Calls();
    if (c.op.empty()) {
      // "hé" is 3 bytes, which is why its row expects len 3.
      if (c.name == "text") {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].text, "hé");
      } else {
        // The streamed calls[0].op is evaluated only when the expectation fails, so it names the
        // unexpected call.
        EXPECT_TRUE(calls.empty()) << calls[0].op;
      }
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, c.op);
      EXPECT_EQ(calls[0].args, c.args);
    }
    // No row causes a reply to the device.
    EXPECT_TRUE(rig.writer.Messages().empty());
  }
}

TEST(DispatchTest, DecodeFailures) {
  InputRig<> rig;
  LogCapture logs;
  // Opcode 13 is unknown. The test expects a Warn with "0x0D" and one ERROR reply carrying 13.
  rig.Send(Msg(13).U8(0));
  auto rec = logs.Find("unknown opcode");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("opcode"), "0x0D");
  ASSERT_EQ(rig.writer.Messages().size(), 1u);
  EXPECT_EQ(rig.writer.Messages()[0], protocol::EncodeError(13));

  // The wrong size gives a parse error. The writer still holds just the one earlier ERROR.
  rig.Send(Msg(12).U8(1).U16(5));  // PEN of the wrong size
  EXPECT_EQ(logs.Count("parse error"), 1u);
  EXPECT_EQ(rig.writer.Messages().size(), 1u);  // nothing more sent
  EXPECT_TRUE(rig.backend.Calls().empty());

  // A failing write of ERROR is logged.
  rig.writer.fail = true;
  // Opcode 200 is also unknown. With the writer failing, the test writer's "write failed" text
  // appears in the log.
  rig.Send(Msg(200));
  EXPECT_EQ(logs.Find("failed to send ERROR response")->Attr("error"), "write failed");
}

TEST(DispatchTest, MessagesThatAreNotCommandsAreIgnored) {
  InputRig<> rig;
  LogCapture logs;
  // Each of these decodes to a type with no Handle overload of its own, so each reaches
  // NotACommand in send order.
  for (const std::vector<uint8_t>& m : std::vector<std::vector<uint8_t>>{
           test::Version(), Msg(10).U64(1), Msg(20).U8(1), protocol::EncodeServerCaps(1, "linux")}) {
    rig.Send(m);
  }
  auto records = logs.Records();
  std::vector<std::string> opcodes;
  for (const auto& r : records) {
    if (r.msg == "recv unknown command") {
      EXPECT_EQ(r.level, log::Level::kWarn);
      opcodes.push_back(*r.Attr("opcode"));
    }
  }
  // The opcodes are formatted as "0x" plus two uppercase hex digits.
  EXPECT_EQ(opcodes, (std::vector<std::string>{"0x12", "0x0A", "0x14", "0x23"}));
  EXPECT_TRUE(rig.writer.Messages().empty());
  EXPECT_TRUE(rig.backend.Calls().empty());
}

TEST(DispatchTest, BlockedInputGoesToTheCallbackOnlyForTheReportedOperations) {
  std::vector<std::string> blocked;
  EventCallbacks ev;
  ev.OnInputBlocked = [&](std::string_view p) { blocked.emplace_back(p); };
  InputRig<> rig(ev);
  LogCapture logs;
  for (auto op : {"MoveMouse", "PenInput", "MouseButton", "Scroll", "HScroll"}) {
    // PenInput is made to fail the same way to show that PEN takes a different report path.
    rig.backend.FailWith(op, input::MakeBlockedError("gparted"));
  }
  rig.Send(Msg(1).I16(1).I16(1));
  rig.Send(Msg(2).U8(1).U8(1));
  rig.Send(Msg(3).I16(1).U8(0));
  rig.Send(Msg(4).I16(1).U8(0));
  // Each of the four reported operations fails blocked once, giving four callback entries and no
  // "<op> error" log.
  EXPECT_EQ(blocked, (std::vector<std::string>{"gparted", "gparted", "gparted", "gparted"}));
  EXPECT_EQ(logs.Count("MoveMouse error"), 0u);

  // PEN is not among them: it is logged and the callback is not called.
  rig.Send(Msg(12).U8(1).U16(1).U16(1).U16(0).I16(0).I16(0).U16(0));
  EXPECT_EQ(blocked.size(), 4u);
  auto rec = logs.Find("PenInput error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("error"),
            "injected input is being discarded by the window with focus (gparted, which runs with "
            "administrator rights)");

  // Any other error is logged as "<op> error".
  rig.backend.FailWith("MoveMouse", Error("device gone"));
  rig.Send(Msg(1).I16(1).I16(1));
  rec = logs.Find("MoveMouse error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("error"), "device gone");
  // A plain error reaches the log but not the callback.
  EXPECT_EQ(blocked.size(), 4u);
}

// OnKeyEvent still fires after the KeyPress injection fails.
TEST(DispatchTest, KeyEventFollowsAFailedPress) {
  std::vector<std::pair<uint16_t, bool>> keys;
  EventCallbacks ev;
  ev.OnKeyEvent = [&](uint16_t k, bool p) { keys.emplace_back(k, p); };
  InputRig<> rig(ev);
  LogCapture logs;
  rig.backend.FailWith("KeyPress", Error("no keyboard"));
  rig.Send(test::Key(30, 1));
  EXPECT_EQ(logs.Find("KeyPress error")->Attr("error"), "no keyboard");
  EXPECT_EQ(keys, (std::vector<std::pair<uint16_t, bool>>{{30, true}}));
}

TEST(DispatchTest, TextLimitAndFailure) {
  std::vector<std::string> failed;
  EventCallbacks ev;
  ev.OnTextFailed = [&](std::string_view t, const Error& e) {
    failed.push_back(std::string(t) + "|" + e.Text());
  };
  InputRig<> rig(ev);
  LogCapture logs;
  auto text = [](const std::string& s) { return Msg(26).U16(static_cast<uint16_t>(s.size())).Str(s); };
  std::string ok;
  // 256 copies of "é" are 512 bytes but 256 runes, exactly at the limit, so the text is typed.
  for (int i = 0; i < 256; ++i) ok += "é";
  rig.Send(text(ok));
  ASSERT_EQ(rig.backend.Calls().size(), 1u);
  EXPECT_EQ(rig.backend.Calls()[0].text, ok);

  // One more rune makes 257, so the text is dropped with chars 257 and limit 256.
  rig.Send(text(ok + "a"));
  auto rec = logs.Find("TEXT too long to type in one command, dropped");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("chars"), "257");
  EXPECT_EQ(rec->Attr("limit"), "256");
  // Invalid bytes count one each.
  rig.Send(text(std::string(257, '\xff')));
  EXPECT_EQ(logs.Count("TEXT too long to type in one command, dropped"), 2u);
  // Neither dropped text reached the back-end, so the call count is still 1.
  EXPECT_EQ(rig.backend.Calls().size(), 1u);
  // Dropped texts do not fire OnTextFailed.
  EXPECT_TRUE(failed.empty());

  rig.backend.FailWith("TypeText", Error("no route"));
  rig.Send(text("hi"));
  EXPECT_EQ(logs.Find("TypeText error")->Attr("error"), "no route");
  // The callback gets the text and the error, which the test joins with "|".
  EXPECT_EQ(failed, (std::vector<std::string>{"hi|no route"}));
}

TEST(DispatchTest, GesturePressesInOrderAndReleasesInReverse) {
  std::atomic<int> key_events = 0;
  EventCallbacks ev;
  ev.OnKeyEvent = [&](uint16_t, bool) { ++key_events; };
  InputRig<> rig(ev);
  LogCapture logs;
  // Three fingers with direction 2 press 29, 56 and 105, then release them in reverse.
  rig.Send(Msg(22).U8(3).U8(2));  // mapped by default to Ctrl, Alt, Left
  std::vector<std::vector<int64_t>> args;
  for (const auto& c : rig.backend.Calls()) {
    EXPECT_EQ(c.op, "KeyPress");
    args.push_back(c.args);
  }
  EXPECT_EQ(args,
            (std::vector<std::vector<int64_t>>{{29, 1}, {56, 1}, {105, 1}, {105, 0}, {56, 0}, {29, 0}}));
  // Keys played for a gesture do not fire OnKeyEvent.
  EXPECT_EQ(key_events.load(), 0);

  // A failure does not stop the sequence.
  rig.backend.Clear();
  // Every KeyPress now fails. Three fingers with direction 0 give two calls, one press and one
  // release, and both are attempted and logged.
  rig.backend.FailWith("KeyPress", Error("stuck"));
  rig.Send(Msg(22).U8(3).U8(0));
  EXPECT_EQ(rig.backend.Calls().size(), 2u);
  EXPECT_EQ(logs.Count("KeyPress error (gesture press)"), 1u);
  EXPECT_EQ(logs.Count("KeyPress error (gesture release)"), 1u);

  rig.backend.Clear();
  // Four fingers with direction 1 have no mapping, so only a Debug record is written.
  rig.Send(Msg(22).U8(4).U8(1));
  auto rec = logs.Find("unmapped gesture");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("fingers"), "4");
  EXPECT_EQ(rec->Attr("direction"), "1");
  EXPECT_TRUE(rig.backend.Calls().empty());
}

TEST(DispatchTest, PingLatencyModeAndCallbacks) {
  std::vector<std::string> seen;
  EventCallbacks ev;
  ev.OnLatencyUpdate = [&](std::string_view d, uint32_t rtt) {
    seen.push_back(fmt::format("latency {} {}", d, rtt));
  };
  ev.OnModeSwitch = [&](std::string_view d, protocol::InputMode m) {
    seen.push_back(fmt::format("mode {} {}", d, fmt::underlying(m)));
  };
  ev.OnGamepadAxis = [&](std::string_view d, uint8_t a, int16_t v) {
    seen.push_back(fmt::format("axis {} {} {}", d, a, v));
  };
  ev.OnGamepadButton = [&](std::string_view d, uint8_t b, bool p) {
    seen.push_back(fmt::format("pad {} {} {}", d, b, p));
  };
  ev.OnPenInput = [&](uint8_t f, uint16_t x, uint16_t y, uint16_t p, int16_t tx, int16_t ty, uint16_t r) {
    seen.push_back(fmt::format("pen {} {} {} {} {} {} {}", f, x, y, p, tx, ty, r));
  };
  ev.OnPanZoom = [&](std::string_view d, const protocol::PanZoomCmd& c) {
    seen.push_back(fmt::format("pz {} {}", d, c.phase));
  };
  InputRig<> rig(ev);
  LogCapture logs;
  auto streamer = std::make_shared<zorvik::testing::RecordingStreamer>();

  // The PONG must carry the full 64-bit timestamp back, and the log shows it in decimal.
  rig.Send(test::Ping(0x1122334455667788));
  ASSERT_EQ(rig.writer.Messages().size(), 1u);
  EXPECT_EQ(rig.writer.Messages()[0], protocol::EncodePong(0x1122334455667788));
  EXPECT_EQ(logs.Find("recv PING")->Attr("timestamp"), std::to_string(0x1122334455667788));

  // Latency from a device that is not connected reaches the callback only.
  rig.Send(Msg(11).U32(2500).U32(90000));
  EXPECT_EQ(logs.Find("recv LATENCY_REPORT")->Attr("throughput_bps"), "90000");
  // Connected, without and then with a streamer.
  rig.core->tracker.Bind("dev", std::make_shared<test::CountingLink>(),
                         std::make_shared<test::RecordingWriter>());
  rig.Send(Msg(11).U32(3000).U32(0));
  // Once bound, the tracker stores the latency. With no streamer yet, nothing is observed.
  EXPECT_EQ(rig.core->tracker.Get("dev")->latency_us, 3000u);
  // The factory hands the tracker the recording streamer so later calls can be checked.
  ASSERT_TRUE(rig.core->tracker.EnsureStreamer(
      "dev", [&](auto) { return Result<std::shared_ptr<streamer::Streamer>>(streamer); }));
  // The streamer now gets the round trip of 4000 and the throughput of 123.
  rig.Send(Msg(11).U32(4000).U32(123));
  rig.Send(Msg(19).U8(3));
  // Mode byte 3 is stored as kPencil.
  EXPECT_EQ(rig.core->tracker.Get("dev")->input_mode, protocol::InputMode::kPencil);
  rig.Send(Msg(7).U8(1).I16(-2));
  rig.Send(Msg(8).U8(2).U8(1));
  rig.Send(Msg(12).U8(1).U16(10).U16(20).U16(30).I16(-1).I16(2).U16(3));
  rig.Send(Msg(27).U16(7).U16(8));
  rig.Send(Msg(32).U8(0).U8(0).I16(0).I16(0).U16(0).U16(0).U16(0));
  // The callbacks fire in send order. MOVE_ABS fires none, and PANZOOM reports its phase.
  EXPECT_EQ(seen, (std::vector<std::string>{"latency dev 2500", "latency dev 3000", "latency dev 4000",
                                            "mode dev 3", "axis dev 1 -2", "pad dev 2 true",
                                            "pen 1 10 20 30 -1 2 3", "pz dev 0"}));
  // The PEN sample and MOVE_ABS both give PenAt, after the latency observations.
  EXPECT_EQ(streamer->Calls(), (std::vector<std::string>{"ObserveRtt 4000", "ObserveThroughput 123",
                                                         "PenAt 10 20", "PenAt 7 8"}));
  // MOVE_ABS after an in-range pen sample lifts the pen first.
  auto calls = rig.backend.Calls();
  ASSERT_GE(calls.size(), 3u);
  // The pen lift is a PenInput with flags 0 issued just before the absolute move.
  EXPECT_EQ(calls[calls.size() - 2].op, "PenInput");
  EXPECT_EQ(calls[calls.size() - 2].args[0], 0);
  EXPECT_EQ(calls.back().op, "MouseMoveAbsolute");
}

TEST(DispatchTest, InstallGamepadGate) {
  using Gamepad = zorvik::testing::WithGamepadReport<zorvik::testing::WithGamepadInstall<RecordingBackend>>;
  InputRig<Gamepad> rig;
  rig.backend.support = input::GamepadSupport::kNeedsDriver;
  LogCapture logs;
  auto good = std::make_shared<test::RecordingWriter>();
  auto bad = std::make_shared<test::RecordingWriter>();
  bad->fail = true;
  rig.core->tracker.Bind("bad", std::make_shared<test::CountingLink>(), bad);
  rig.core->tracker.Bind("good", std::make_shared<test::CountingLink>(), good);

  // Hold blocks InstallGamepad until Release. WaitHeld returns once the first request is inside
  // it.
  rig.backend.Hold("InstallGamepad");
  rig.Send(Msg(36));
  ASSERT_TRUE(rig.backend.WaitHeld());
  // This request arrives while the install is blocked, so it is only logged at Info.
  rig.Send(Msg(36));  // a second request while the first runs is only logged
  auto ignored = logs.Find("gamepad driver install already in progress, ignoring request");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->level, log::Level::kInfo);
  EXPECT_EQ(logs.Find("recv INSTALL_GAMEPAD")->level, log::Level::kInfo);
  // Support is set to ready before release, so the refreshed capabilities report it.
  rig.backend.support = input::GamepadSupport::kReady;
  rig.backend.Release();
  // Polls until the capabilities part no longer reports an install in progress.
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return !rig.caps->Installing(); }));
  // The ignored request never reached the back-end, so there was only one install.
  EXPECT_EQ(rig.backend.Ops(), (std::vector<std::string>{"InstallGamepad"}));
  EXPECT_TRUE(logs.Find("gamepad driver installed at the user's request"));
  // The failing writer did not keep the other device from its fresh capabilities.
  EXPECT_EQ(good->Messages(), (std::vector<std::vector<uint8_t>>{protocol::EncodeServerCaps(1, "linux")}));
  EXPECT_EQ(logs.Find("failed to send SERVER_CAPS")->Attr("device"), "bad");

  // A failed installation is logged at Error and the gate opens again.
  rig.backend.support = input::GamepadSupport::kNeedsDriver;
  rig.backend.FailWith("InstallGamepad", Error("no driver"));
  rig.Send(Msg(36));
  // Polls for the failure record instead of checking it right after Send.
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return logs.Count("gamepad driver install failed") > 0; }));
  auto failed = logs.Find("gamepad driver install failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::kError);
  EXPECT_EQ(failed->Attr("error"), "no driver");
}

TEST(DispatchTest, GamepadCaps) {
  {
    // With no back-end, the gamepad capability is 0.
    InputRig<> rig(test::NoInputBackend{});
    EXPECT_EQ(rig.caps->GamepadCaps(), 0);
  }
  {
    // The plain recording backend gives 1.
    InputRig<> rig;
    EXPECT_EQ(rig.caps->GamepadCaps(), 1);
  }
  using Reporting = zorvik::testing::WithGamepadReport<RecordingBackend>;
  // Reported values 0, 1 and 2 pass through unchanged, while 3 and 200 give 0.
  for (auto [reported, want] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {200, 0}}) {
    InputRig<Reporting> rig;
    rig.backend.support = static_cast<input::GamepadSupport>(reported);
    EXPECT_EQ(rig.caps->GamepadCaps(), want) << reported;
  }
}

}  // namespace
}  // namespace zorvik::server
