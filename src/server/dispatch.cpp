/*
 * Decodes each message a device sends and carries out the command it holds. Dispatch parses the
 * bytes. An unknown opcode gets an ERROR reply, and any other decode failure is only logged. A
 * decoded command goes through std::visit to the Handle overload for its type, together with a Ctx
 * that carries the reply writer and the device id. Handlers log the command, inject input through
 * the optional back-end via Inject, update the per-concern parts in c_ and the core's tracker or
 * streamer, and then fire the optional event callbacks. Injection errors are reported in one of
 * two ways: through ReportInputError, which also feeds the blocked-input callback, or through
 * WarnOnError, which only logs.
 */
#include "src/server/dispatch.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/logging/log.h"
#include "src/protocol/messages.h"

namespace zorvik::server {
namespace {

using protocol::MessageWriter;

// Only state 1 presses. Any other value, such as 2 or 4, is treated as a release.
bool Pressed(uint8_t state) { return state == 1; }

// The single error that every injection returns when the core has no input back-end.
const Error kNoBackend("input: no input back-end");

// Runs one injection, or fails when the server has no back-end.
template <class F>
Result<void> Inject(input::Backend* in, F&& f) {
  // With a null back-end, f is never called and the failure still goes to the caller's report
  // path, so a missing back-end is logged rather than silently skipped.
  if (in == nullptr) return Fail(kNoBackend);
  return f(*in);
}

// Logs a Warn with the device and the error text, and only when r failed. Unlike ReportInputError,
// it never sends a blocked injection to a callback.
void WarnOnError(std::string_view msg, std::string_view device, const Result<void>& r) {
  if (!r) log::Warn(msg, {{"device", device}, {"error", r.error()}});
}

}  // namespace

void Dispatcher::Dispatch(MessageWriter& writer, std::string_view device_id, std::span<const uint8_t> data) {
  auto cmd = protocol::Parse(data);
  if (!cmd) {
    // Only an unknown opcode earns a reply. The ERROR message echoes the offending byte, so opcode
    // 13 is logged as "0x0D" and answered with EncodeError(13).
    if (const auto* unknown = cmd.error().As<protocol::UnknownOpcodeError>()) {
      log::Warn("unknown opcode", {{"device", device_id}, {"opcode", Hex8(unknown->opcode)}});
      // A failed ERROR write is only logged. The function returns either way, so the connection
      // stays up.
      if (auto r = writer.Write(protocol::EncodeError(unknown->opcode)); r.err) {
        log::Warn("failed to send ERROR response", {{"device", device_id}, {"error", *r.err}});
      }
      return;
    }
    // Other decode failures, such as a PEN message of the wrong size, are logged with no reply and
    // no injection.
    log::Warn("parse error", {{"device", device_id}, {"error", cmd.error()}});
    return;
  }
  Ctx x{writer, device_id};
  // Overload resolution picks the exact Handle for each command type. Any decoded type without its
  // own overload falls to the template, which calls NotACommand.
  std::visit([&](const auto& c) { Handle(x, c); }, *cmd);
}

void Dispatcher::ReportInputError(std::string_view device_id, std::string_view op,
                                  const Result<void>& r) const {
  // Passes core_ along so the shared reporting code can reach the core's callbacks.
  server::ReportInputError(core_, device_id, op, r);
}

void Dispatcher::NotACommand(Ctx& x, uint8_t opcode) {
  // Only a Warn with the opcode in hex. Nothing is written back and nothing is injected.
  log::Warn("recv unknown command", {{"device", x.device}, {"opcode", Hex8(opcode)}});
}

void Dispatcher::Handle(Ctx& x, const protocol::MoveCmd& c) {
  log::Debug("recv MOVE", {{"device", x.device}, {"dx", c.dx}, {"dy", c.dy}});
  ReportInputError(x.device, "MoveMouse",
                   Inject(core_.input, [&](auto& in) { return in.MoveMouse(c.dx, c.dy); }));
}

void Dispatcher::Handle(Ctx& x, const protocol::BtnCmd& c) {
  log::Debug("recv BTN", {{"device", x.device}, {"button", c.button}, {"state", c.state}});
  bool pressed = Pressed(c.state);
  // A click shorter than the desktop counts waits here for the rest of its minimum hold.
  if (pressed) {
    c_.held.NoteMousePress(x.device, c.button);
  } else {
    c_.held.HoldMouseRelease(x.device, c.button);
  }
  // The button's new state is recorded before injection, so it is updated even when the injection
  // then fails.
  c_.held.NoteMouseButton(x.device, c.button, pressed);
  ReportInputError(x.device, "MouseButton",
                   Inject(core_.input, [&](auto& in) { return in.MouseButton(c.button, pressed); }));
}

void Dispatcher::Handle(Ctx& x, const protocol::ScrollCmd& c) {
  log::Debug("recv SCROLL", {{"device", x.device}, {"dy", c.dy}, {"style", c.style}});
  // The device scrolls content; the wheel's positive direction is the other way.
  auto dy = static_cast<int16_t>(-c.dy);
  ReportInputError(x.device, "Scroll", Inject(core_.input, [&](auto& in) {
                     // The style byte is passed on as a ScrollStyle with the same numeric value.
                     return in.Scroll(dy, static_cast<input::ScrollStyle>(c.style));
                   }));
}

void Dispatcher::Handle(Ctx& x, const protocol::HScrollCmd& c) {
  log::Debug("recv HSCROLL", {{"device", x.device}, {"dx", c.dx}, {"style", c.style}});
  // Unlike SCROLL, the horizontal delta keeps its sign, so dx 3 stays 3.
  ReportInputError(x.device, "HScroll", Inject(core_.input, [&](auto& in) {
                     return in.HScroll(c.dx, static_cast<input::ScrollStyle>(c.style));
                   }));
}

void Dispatcher::Handle(Ctx& x, const protocol::DblClickCmd& c) {
  log::Debug("recv DBLCLICK", {{"device", x.device}, {"button", c.button}});
  // DBLCLICK uses WarnOnError, so even a blocked injection is only logged.
  WarnOnError("DoubleClick error", x.device,
              Inject(core_.input, [&](auto& in) { return in.DoubleClick(c.button); }));
}

void Dispatcher::Handle(Ctx& x, const protocol::KeyCmd& c) {
  log::Debug("recv KEY", {{"device", x.device}, {"keycode", c.keycode}, {"state", c.state}});
  bool pressed = Pressed(c.state);
  // The held-key state is updated before injection, whatever the injection's result.
  c_.held.NoteKey(x.device, c.keycode, pressed);
  WarnOnError("KeyPress error", x.device,
              Inject(core_.input, [&](auto& in) { return in.KeyPress(c.keycode, pressed); }));
  // The callback fires after the injection whether or not it failed, and it gets the decoded
  // pressed flag.
  if (core_.events.OnKeyEvent) core_.events.OnKeyEvent(c.keycode, pressed);
}

void Dispatcher::Handle(Ctx& x, const protocol::GamepadAxisCmd& c) {
  log::Debug("recv GAMEPAD_AXIS", {{"device", x.device}, {"axis", c.axis_id}, {"value", c.value}});
  WarnOnError("GamepadAxis error", x.device,
              Inject(core_.input, [&](auto& in) { return in.GamepadAxis(c.axis_id, c.value); }));
  // Fires even if the axis injection failed.
  if (core_.events.OnGamepadAxis) core_.events.OnGamepadAxis(x.device, c.axis_id, c.value);
}

void Dispatcher::Handle(Ctx& x, const protocol::GamepadBtnCmd& c) {
  log::Debug("recv GAMEPAD_BTN", {{"device", x.device}, {"button", c.button_id}, {"state", c.state}});
  bool pressed = Pressed(c.state);
  c_.held.NoteGamepadButton(x.device, c.button_id, pressed);
  WarnOnError("GamepadButton error", x.device,
              Inject(core_.input, [&](auto& in) { return in.GamepadButton(c.button_id, pressed); }));
  // Fires even if the button injection failed, with the same pressed flag that was injected.
  if (core_.events.OnGamepadButton) core_.events.OnGamepadButton(x.device, c.button_id, pressed);
}

void Dispatcher::Handle(Ctx& x, const protocol::PingCmd& c) {
  log::Debug("recv PING", {{"device", x.device}, {"timestamp", c.timestamp}});
  // The PONG echoes the PING's timestamp unchanged.
  if (auto r = x.writer.Write(protocol::EncodePong(c.timestamp)); r.err) {
    log::Warn("failed to send PONG", {{"device", x.device}, {"error", *r.err}});
  }
}

void Dispatcher::Handle(Ctx& x, const protocol::LatencyReportCmd& c) {
  log::Debug("recv LATENCY_REPORT",
             {{"device", x.device}, {"rtt_us", c.rtt}, {"throughput_bps", c.throughput}});
  // The tracker is updated first, the streamer only if the device has one, and the callback in
  // every case. So a report from a device the tracker does not hold still reaches OnLatencyUpdate.
  core_.tracker.UpdateLatency(x.device, c.rtt);
  if (auto s = core_.tracker.GetStreamer(x.device)) {
    s->ObserveRtt(c.rtt);
    s->ObserveThroughput(c.throughput);
  }
  if (core_.events.OnLatencyUpdate) core_.events.OnLatencyUpdate(x.device, c.rtt);
}

void Dispatcher::Handle(Ctx& x, const protocol::PenCmd& c) {
  // Pen samples arrive at up to 240 a second: build the flags text only when it is written.
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("recv PEN", {{"device", x.device},
                            {"flags", Hex8(c.flags)},
                            {"x", c.x},
                            {"y", c.y},
                            {"pressure", c.pressure},
                            {"tilt_x", c.tilt_x},
                            {"tilt_y", c.tilt_y},
                            {"rotation", c.rotation}});
  }
  // The pen part performs the PenInput injection and reports its errors itself, which is why PEN
  // is not routed through ReportInputError.
  c_.pen.HandlePen(x.device, c);
  if (core_.events.OnPenInput)
    core_.events.OnPenInput(c.flags, c.x, c.y, c.pressure, c.tilt_x, c.tilt_y, c.rotation);
  // The streamer, when present, learns the pen position after the pen part has handled the sample.
  if (auto s = core_.tracker.GetStreamer(x.device)) s->PenAt(c.x, c.y);
}

void Dispatcher::Handle(Ctx& x, const protocol::TileNackCmd& c) {
  log::Debug("recv TILE_NACK", {{"device", x.device}, {"count", c.tiles.size()}});
  c_.watches.TileNack(x.device, c);
}

void Dispatcher::Handle(Ctx& x, const protocol::ModeSwitchCmd& c) {
  log::Debug("recv MODE_SWITCH", {{"device", x.device}, {"mode", c.mode}});
  // The pen part hears of the switch before the new mode is stored. The window watcher is updated
  // after the tracker holds the new mode.
  c_.pen.HandleModeSwitch(x.device);
  const protocol::InputMode mode{c.mode};
  core_.tracker.UpdateInputMode(x.device, mode);
  c_.windows.UpdateWatcher();
  if (core_.events.OnModeSwitch) core_.events.OnModeSwitch(x.device, mode);
}

void Dispatcher::Handle(Ctx& x, const protocol::GestureCmd& c) {
  log::Debug("recv GESTURE", {{"device", x.device}, {"fingers", c.fingers}, {"direction", c.direction}});
  std::optional<std::vector<uint16_t>> keys = core_.config.GetGestureMapping(c.fingers, c.direction);
  // A missing mapping and an empty key list are treated the same way: a Debug record and no
  // injection.
  if (!keys || keys->empty()) {
    log::Debug("unmapped gesture",
               {{"device", x.device}, {"fingers", c.fingers}, {"direction", c.direction}});
    return;
  }
  // Keys are pressed in mapping order and released in reverse, like a chord. For example, 29, 56,
  // 105 down, then 105, 56, 29 up. Each result is logged on its own, so one failure does not stop
  // the sequence, and no key here fires OnKeyEvent.
  for (uint16_t key : *keys) {
    WarnOnError("KeyPress error (gesture press)", x.device,
                Inject(core_.input, [&](auto& in) { return in.KeyPress(key, true); }));
  }
  for (auto it = keys->rbegin(); it != keys->rend(); ++it) {
    WarnOnError("KeyPress error (gesture release)", x.device,
                Inject(core_.input, [&](auto& in) { return in.KeyPress(*it, false); }));
  }
}

void Dispatcher::Handle(Ctx& x, const protocol::TextCmd& c) {
  log::Debug("recv TEXT", {{"device", x.device}, {"len", c.text.size()}});
  // The limit counts runes, not bytes. 256 copies of "é" (512 bytes) pass, while 257 runes, or 257
  // invalid bytes counted one each, drop the whole text.
  size_t chars = utf8::RuneCount(c.text);
  if (chars > protocol::kMaxTextRunes) {
    log::Warn("TEXT too long to type in one command, dropped",
              {{"device", x.device}, {"chars", chars}, {"limit", protocol::kMaxTextRunes}});
    // A dropped text is never partly typed and never fires OnTextFailed.
    return;
  }
  auto r = Inject(core_.input, [&](auto& in) { return in.TypeText(c.text); });
  if (!r) {
    log::Warn("TypeText error", {{"device", x.device}, {"error", r.error()}});
    // OnTextFailed is called only when the injection itself fails, and it gets the full text with
    // the error.
    if (core_.events.OnTextFailed) core_.events.OnTextFailed(c.text, r.error());
  }
}

void Dispatcher::Handle(Ctx& x, const protocol::MoveAbsCmd& c) {
  log::Debug("recv MOVE_ABS", {{"device", x.device}, {"x", c.x}, {"y", c.y}});
  // The pen part handles the absolute move. When a pen sample was in range, the backend first
  // receives a PenInput with flags 0 and then MouseMoveAbsolute.
  c_.pen.HandleMoveAbs(x.device, c.x, c.y);
  if (auto s = core_.tracker.GetStreamer(x.device)) s->PenAt(c.x, c.y);
}

void Dispatcher::Handle(Ctx& x, const protocol::WatchCmd& c) {
  log::Debug("recv WATCH", {{"device", x.device},
                            {"stream_id", c.stream_id},
                            {"level", c.level},
                            {"origin_x", c.origin_tile_x},
                            {"origin_y", c.origin_tile_y},
                            {"tiles_w", c.tiles_w},
                            {"tiles_h", c.tiles_h},
                            {"seq", c.seq}});
  c_.watches.Watch(x.device, c);
}

void Dispatcher::Handle(Ctx& x, const protocol::UnwatchCmd& c) {
  log::Debug("recv UNWATCH", {{"device", x.device}, {"stream_id", c.stream_id}});
  c_.watches.Unwatch(x.device, c);
}

void Dispatcher::Handle(Ctx& x, const protocol::StreamSettingsCmd& c) {
  log::Debug(
      "recv STREAM_SETTINGS",
      {{"device", x.device}, {"quality", c.quality}, {"max_fps", c.max_fps}, {"refine_idle", c.refine_idle}});
  c_.watches.Settings(x.device, c);
}

void Dispatcher::Handle(Ctx& x, const protocol::PanZoomCmd& c) {
  log::Debug("recv PANZOOM", {{"device", x.device},
                              {"phase", c.phase},
                              {"intent", c.intent},
                              {"dx", c.dx},
                              {"dy", c.dy},
                              {"scale", c.ScaleFactor()}});
  // The pan/zoom part acts before the callback sees the same command.
  c_.panzoom.Handle(x.device, c);
  if (core_.events.OnPanZoom) core_.events.OnPanZoom(x.device, c);
}

void Dispatcher::Handle(Ctx& x, const protocol::InstallGamepadCmd&) {
  // Logged at Info, not Debug like the other commands.
  log::Info("recv INSTALL_GAMEPAD", {{"device", x.device}});
  // The capabilities part decides whether to start an install or to ignore the request because one
  // is already running.
  c_.caps.HandleInstallGamepad(x.device);
}

void Dispatcher::Handle(Ctx& x, const protocol::ShortcutCmd& c) {
  log::Debug("recv SHORTCUT", {{"device", x.device}, {"steps", c.steps.size()}});
  // The shortcut part plays the steps. Its errors go through ReportInputError.
  c_.shortcuts.Run(x.device, c.steps);
}

}  // namespace zorvik::server
