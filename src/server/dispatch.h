// Command dispatch: the one entry point through which every message a connected device sends is
// acted upon. The device's reading loop calls Dispatch once per message; it decodes the message,
// logs it ("recv" and its wire name, at Debug) and performs the command's steps on the input
// back-end, the per-concern state, the streamer, the replies and the callbacks. It runs to
// completion before the next message of that device is read, so each device's commands take
// effect strictly in order. No failure of a single command ends the connection.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/protocol/command.h"
#include "src/protocol/message_writer.h"
#include "src/server/caps.h"
#include "src/server/core.h"
#include "src/server/held_input.h"
#include "src/server/panzoom.h"
#include "src/server/pen.h"
#include "src/server/shortcuts.h"
#include "src/server/watches.h"
#include "src/server/window_reports.h"

namespace zorvik::server {

// The per-concern parts dispatch and teardown call.
struct Concerns {
  Pen& pen;
  HeldInput& held;
  Shortcuts& shortcuts;
  PanZoom& panzoom;
  Watches& watches;
  WindowReports& windows;
  Capabilities& caps;
};

class Dispatcher {
 public:
  Dispatcher(Core& core, Concerns concerns) : core_(core), c_(concerns) {}

  void Dispatch(protocol::MessageWriter& writer, std::string_view device_id, std::span<const uint8_t> data);

  // The input-error report of MOVE, BTN, SCROLL and HSCROLL (and shortcut playback): a blocked
  // injection goes to OnInputBlocked unlogged; any other error is logged "<op> error".
  void ReportInputError(std::string_view device_id, std::string_view op, const Result<void>& r) const;

 private:
  struct Ctx {
    protocol::MessageWriter& writer;
    std::string_view device;
  };

  void Handle(Ctx& x, const protocol::MoveCmd& c);
  void Handle(Ctx& x, const protocol::BtnCmd& c);
  void Handle(Ctx& x, const protocol::ScrollCmd& c);
  void Handle(Ctx& x, const protocol::HScrollCmd& c);
  void Handle(Ctx& x, const protocol::DblClickCmd& c);
  void Handle(Ctx& x, const protocol::KeyCmd& c);
  void Handle(Ctx& x, const protocol::GamepadAxisCmd& c);
  void Handle(Ctx& x, const protocol::GamepadBtnCmd& c);
  void Handle(Ctx& x, const protocol::PingCmd& c);
  void Handle(Ctx& x, const protocol::LatencyReportCmd& c);
  void Handle(Ctx& x, const protocol::PenCmd& c);
  void Handle(Ctx& x, const protocol::TileNackCmd& c);
  void Handle(Ctx& x, const protocol::ModeSwitchCmd& c);
  void Handle(Ctx& x, const protocol::GestureCmd& c);
  void Handle(Ctx& x, const protocol::TextCmd& c);
  void Handle(Ctx& x, const protocol::MoveAbsCmd& c);
  void Handle(Ctx& x, const protocol::WatchCmd& c);
  void Handle(Ctx& x, const protocol::UnwatchCmd& c);
  void Handle(Ctx& x, const protocol::StreamSettingsCmd& c);
  void Handle(Ctx& x, const protocol::PanZoomCmd& c);
  void Handle(Ctx& x, const protocol::InstallGamepadCmd& c);
  void Handle(Ctx& x, const protocol::ShortcutCmd& c);
  // Messages that decode but are not commands of the device's stream (VERSION, PONG, ERROR,
  // USB_AUTH, USB_HELLO, ACTIVE_WINDOW, SERVER_CAPS).
  template <class Other>
  void Handle(Ctx& x, const Other& c) {
    NotACommand(x, c.Opcode());
  }
  void NotACommand(Ctx& x, uint8_t opcode);

  Core& core_;
  Concerns c_;
};

}  // namespace zorvik::server
