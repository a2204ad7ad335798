// The KDE (KWin) active-window back-end. KWin on Wayland tells no other process which window is
// active, so the back-end has KWin tell it: it owns the bus name com.zorvik.Window, exports the
// callback object /Window there and has KWin run a script that calls it at every activation.
// Without scripting it asks `kdotool`, else KWin's activeCaption. It is also a Focuser: a
// one-shot script activates the top-most ordinary window under a point and reports it.
//
//   auto backend = ZORVIK_TRY(window::OpenKde());   // fails when KWin does not answer
//   backend->Watch(ctx, on_change);                   // sets scripting up, tears it down after
//
// Only KWin may call the callbacks: a call from any other connection is refused, so no other
// program can choose the reported window (and with it the pan/zoom profile the server plays).
// Every KWin call, `kdotool` run and FocusAt is bounded in time, so a stalled KWin holds neither
// Close nor a device for long.
#pragma once

#include <chrono>
#include <string>

#include "src/base/clock.h"
#include "src/window/window.h"

namespace zorvik::window {

struct KdeOptions {
  // The bus to use; empty: the session bus.
  std::string bus_address{};
  // Where the script files go; empty: XDG_RUNTIME_DIR, else TMPDIR, else /tmp.
  std::string script_dir{};
  // Polling, the focus report's wait and every deadline below; RealClock() when null.
  Clock* clock = nullptr;
  // How long one KWin call may take.
  Duration kwin_call_limit = std::chrono::seconds(2);
  // FocusAt's one deadline for its wait for the back-end and all its KWin calls.
  Duration focus_limit = std::chrono::seconds(2);
  // How long FocusAt waits for the focus script's report after running it.
  Duration focus_report_wait = std::chrono::milliseconds(400);
  Duration poll_interval = std::chrono::milliseconds(200);
  // How long one run of kdotool may take; it is killed after.
  Duration kdotool_limit = std::chrono::seconds(5);
};

// Connects to the bus and checks that KWin answers; scripting is set up by Watch and FocusAt.
BackendResult OpenKde(const KdeOptions& options = {});

// Where the script files go unless KdeOptions says: XDG_RUNTIME_DIR when set and not empty, else
// TMPDIR when set and not empty, else /tmp.
std::string KwinScriptDirectory();

}  // namespace zorvik::window
