// The application's side of typing text: the user's consent for the input-method route and the
// pause between typed key chords.
//
// Characters the keyboard layout cannot reach may go through the program's own input-method
// engine, which needs the user's consent. ConsentGate is what the text routes ask: it reads the
// stored answer on every call and, while there is none, opens the consent window once (on a task
// of its own; the caller never waits). TextInjection installs the gate, applies the typing delay
// and carries the Settings window's two actions.
//
//   TextInjection text(cfg, {.routes = routes});
//   text.ApplyTypeKeyDelay();   // start-up
//   text.InstallGate();
//   text.Toggle();              // the Settings switch
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/config/config.h"
#include "src/input/textroute/textroute.h"

namespace zorvik::app {

class WindowRunner;

class ConsentGate final : public input::textroute::Gate {
 public:
  // stored: the stored answer, nullopt while the user never answered. show: opens the consent
  // window for the change and returns once it closed.
  ConsentGate(std::function<std::optional<bool>()> stored, std::function<void(input::textroute::Change)> show);
  // Waits for a consent window still open.
  ~ConsentGate() override;
  ConsentGate(const ConsentGate&) = delete;
  ConsentGate& operator=(const ConsentGate&) = delete;

  Answer Allowed() override;
  // Opens the consent window unless one this gate asked for is open; returns at once.
  void Ask(input::textroute::Change change) override;

 private:
  std::function<std::optional<bool>()> stored_;
  std::function<void(input::textroute::Change)> show_;
  std::mutex mu_;
  bool asking_ = false;
  std::jthread task_;  // the last consent task
};

struct TextInjectionEnv {
  std::shared_ptr<input::textroute::Routes> routes;  // required
  // The consent window; empty (tests that give none): each request is logged and left unanswered,
  // so nothing is stored and the next text asks again.
  std::function<void(input::textroute::Change)> show_consent;
  // Hands the delay to the input back-end; empty: input::uinput::SetChordDelay.
  std::function<void(Duration)> set_chord_delay;
  // Releases what the text routes registered; empty: the routes' Close.
  std::function<Result<void>()> release_routes;
  // Redraws the Settings window; empty: none.
  std::function<void()> refresh_settings;
  // Desktop notification (summary, body) of a change that could not be saved; empty: none.
  std::function<void(const std::string&, const std::string&)> notify;
};

class TextInjection {
 public:
  TextInjection(config::Manager& cfg, TextInjectionEnv env);

  // Installs a gate over the stored answer into the text routes.
  void InstallGate();
  // Hands the effective delay (2 ms unset, 1..50 ms) to the input back-end.
  void ApplyTypeKeyDelay();
  // Stores and applies a new delay; the delay already in effect writes nothing. A failed save is
  // logged and told, and the new delay is in use for this run all the same.
  void SetTypeKeyDelay(int64_t ms);
  // The Settings switch: stores the opposite of the stored answer (unset counts as not allowed);
  // withdrawn consent releases what the routes registered. A failed save is logged and told, and
  // the new answer holds for this run all the same.
  void Toggle();

 private:
  config::Manager& cfg_;
  TextInjectionEnv env_;
};

// The consent window for change: 420 dp wide and as tall as its content (its minimum too), run on
// the calling thread until it closes; returns at once when a consent window is already open. The
// first answer is stored as text_injection, the Settings window redraws and the window closes;
// closing it without an answer stores nothing, so the next text that needs consent asks again.
// Built with the windows (text_injection_window.cpp): the gate above only needs a function.
void RunTextInjectionConsent(WindowRunner& runner, config::Manager& cfg, input::textroute::Change change);

}  // namespace zorvik::app
