// Text routes: how text that the keyboard layout cannot reach (emoji, other scripts) still gets
// typed. The session is probed once for what it offers, and such a text goes whole through the
// first usable route: `wtype` where the Wayland compositor offers the virtual-keyboard protocol,
// `xdotool` on X11, or, once the user has agreed, the program's own IBus input-method engine.
//
// The application keeps one Routes object for the whole process and hands it to the input
// back-end, which probes it on a thread of its own when it is created, asks Available and Type
// while typing, and closes it when it closes:
//
//   auto routes = std::make_shared<textroute::Routes>();
//   routes->SetGate(my_consent_gate);
//   auto backend = input::uinput::New({.routes = routes});
//   if (routes->Detect().ConsentWouldUnlock() != textroute::Change::kNothing) ...
//
// Errors never carry the typed text (which may be a password) in their texts, only a count of
// its characters; the text itself travels in the UnsupportedError / ConsentError payloads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/input/text_routes.h"

namespace ostrand {
class Conn;
}

namespace zorvik::input::textroute {

// What consent would allow.
enum class Change : int { kNothing = 0, kRegisterInputMethod = 1 };
// "register an input method" for 1, "nothing" for any other value.
std::string String(Change change);

// What the session offers for typing text outside the keyboard layout.
struct Capabilities {
  bool wayland = false;           // a Wayland session
  bool x11 = false;               // an X11 session (never together with wayland)
  bool virtual_keyboard = false;  // the compositor advertises zwp_virtual_keyboard_manager_v1
  bool eis = false;               // the desktop portal offers ConnectToEIS
  bool libei_text = false;        // the installed libei exports text or keysym events
  bool ibus = false;              // the IBus daemon owns its name on the session bus
  bool fcitx = false;             // Fcitx 5 owns its name on the session bus

  // kRegisterInputMethod when IBus runs, else kNothing.
  Change ConsentWouldUnlock() const;
  // Why no route exists, for UnsupportedError.
  std::string Shortfall() const;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The user's consent. The application installs its own; until then (and when none is given)
// every answer is "not allowed, not answered" and asking does nothing.
class Gate {
 public:
  struct Answer {
    bool allowed = false;
    bool answered = false;  // false while the user has not answered
  };
  virtual ~Gate() = default;
  virtual Answer Allowed() = 0;
  // Asks the user without waiting for the answer.
  virtual void Ask(Change change) = 0;
};

// Payload of the error when no route exists. `text` is the text that was not typed.
struct UnsupportedError {
  std::string text;
  Capabilities caps;
  // The error's text: "no way to type N characters, which is outside the keyboard layout: <reason>".
  std::string Message() const;
};

// Payload of the error when the only possible route needs consent.
struct ConsentError {
  std::string text;
  Change change = Change::kNothing;
  bool asked = false;  // the user had already answered (and declined)
  std::string Message() const;
};

// "1 character", "5 characters": what error texts say in place of a typed text.
std::string CountText(std::string_view text);

// What the IBus route needs of the input-method engine.
class IBusEngine {
 public:
  virtual ~IBusEngine() = default;
  virtual Result<void> Commit(std::string_view text) = 0;
  virtual Result<void> Close() = 0;
};

// How a helper program ended: its standard output and error together, and no error when it
// exited with status 0. A helper that could not be started, failed or passed its time limit
// (an error of kind kTimeout) has the reason in `status`.
struct HelperRun {
  std::string output;
  Status status;
};

// The seams through which the routes reach the outside world. Every empty one gets the real
// implementation.
struct Options {
  // Finds a program on the search path; the full path or an error.
  std::function<Result<std::string>(std::string_view name)> look_path;
  // Runs a program (argv[0] the path from look_path) and waits at most `limit` for it.
  std::function<HelperRun(const std::vector<std::string>& argv, Duration limit)> run_helper;
  // Opens the IBus engine (ibus::Engine::Open).
  std::function<Result<std::shared_ptr<IBusEngine>>()> open_ibus;
  // Where libei is looked for, in order; each pattern's matches are taken in sorted order.
  std::optional<std::vector<std::string>> libei_globs;
  // 1 when the Wayland compositor advertises the named global, 0 when not, -1 when it cannot be
  // reached.
  std::function<int(std::string_view global)> has_wayland_global;
  // A private connection to the session bus, closed by the probe.
  std::function<Result<std::shared_ptr<ostrand::Conn>>()> connect_session_bus;
  // The whole probe; the default is the real one over the seams above.
  std::function<Capabilities()> probe;
  // How long a helper may run before it is killed.
  Duration helper_time_limit = std::chrono::seconds(10);
  // How long each session-bus call of the probe may take.
  Duration bus_call_limit = std::chrono::seconds(5);
};

// Opens the program's IBus engine (ibus::Open).
std::function<Result<std::shared_ptr<IBusEngine>>()> DefaultIBusOpener();

// The libei locations tried by default.
std::vector<std::string> DefaultLibeiGlobs();

class Routes final : public input::TextRoutes {
 public:
  explicit Routes(Options options = {});
  ~Routes() override;
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // What the session offers: the first call probes, later ones return the stored result; a call
  // made while the first probe runs waits for it. The probe never fails: whatever cannot be
  // probed counts as false.
  Capabilities Detect();

  // input::TextRoutes.
  void Probe() override { (void)Detect(); }
  // Whether some route can type a text right now.
  bool Available() override;
  // Types the whole text through the first route. Without one: an UnsupportedError, or a
  // ConsentError when only the IBus route, which needs consent, could help.
  Result<void> Type(std::string_view text) override;
  // Releases the IBus engine when one is open; its close error. Also what the application calls
  // when the user withdraws consent.
  Result<void> Close() override;

  // Installs the consent gate; nullptr installs the gate that denies without asking.
  void SetGate(std::shared_ptr<Gate> gate);

 private:
  class Route;
  class HelperRoute;
  class IBusRoute;

  Capabilities ProbeNow();
  std::vector<std::unique_ptr<Route>> RoutesFor(const Capabilities& caps);
  std::shared_ptr<Gate> CurrentGate();

  Options options_;
  std::once_flag probe_once_;
  Capabilities probed_;
  std::mutex gate_mu_;
  std::shared_ptr<Gate> gate_;

  // The IBus route's engine: opened on first use, kept while commits succeed.
  std::mutex ibus_mu_;
  std::shared_ptr<IBusEngine> engine_;
};

// The pieces of the probe, for tests.
namespace probe {
// Whether the first libei found by the patterns exports text or keysym events.
bool LibeiHasTextEvents(std::span<const std::string> globs);
// Whether a symbol name marks text events: "ei_" and "_text" or "_keysym".
bool IsTextSymbol(std::string_view name);
// The real Wayland check: connects to the default display (WAYLAND_DISPLAY) and lists its globals.
int HasWaylandGlobal(std::string_view global);
}  // namespace probe

}  // namespace zorvik::input::textroute
