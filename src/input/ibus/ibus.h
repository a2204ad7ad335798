// The program's own IBus input-method engine: types text that the keyboard layout cannot reach
// by committing it from an engine instance the IBus daemon created for the focused application.
//
//   ZORVIK_TRY_ASSIGN(auto engine, ibus::Engine::Open());   // registers the "zorvik" engine
//   ZORVIK_TRY(engine->Commit("你好"));  // switches the global engine to "zorvik" until the text
//                                        // is committed, then back to the one selected before
//   engine->Close();                     // unregisters, puts the session's input method back
//
// Open connects to the daemon's private bus (Address), serves the engine factory at
// /org/freedesktop/IBus/Factory and the engine instances under /app/zorvik/IBus/Engine/<n>, and
// registers the component "org.freedesktop.IBus.Zorvik". The daemon's calls to those objects are
// served one at a time, in arrival order, on a dispatch thread apart from the connection's reader,
// so they keep flowing while Commit waits for a reply or for focus. Every bus call of the engine
// has a deadline, so a hung daemon cannot hold the caller (which holds the input back-end's lock)
// for longer than a few seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "ostrand/value.h"
#include "src/base/error.h"

namespace zorvik::input::ibus {

inline constexpr char kEngineName[] = "zorvik";
inline constexpr char kComponentName[] = "org.freedesktop.IBus.Zorvik";
inline constexpr char kFactoryPath[] = "/org/freedesktop/IBus/Factory";
inline constexpr char kInstancePathPrefix[] = "/app/zorvik/IBus/Engine";

// The IBus bus address: IBUS_ADDRESS, else the first address file in the bus directory whose
// daemon still runs.
Result<std::string> Address();

// The serialised IBus records the engine sends (D-Bus structures led by their class name).
// IBusText with an empty attribute list: (sa{sv}sv).
ostrand::Value NewText(std::string_view text);
// IBusComponent with one IBusEngineDesc: (sa{sv}ssssssssavav).
ostrand::Value NewComponent(std::string_view component, std::string_view engine, std::string_view long_name,
                            std::string_view version);

// What the engine asks of the IBus daemon; the bus implementation in the program, a double in
// tests of timing.
class Daemon {
 public:
  virtual ~Daemon() = default;
  // Closes the connection.
  virtual Status Close() = 0;
  // Emits CommitText with the text record from the instance's path.
  virtual Status Commit(std::string_view instance, const ostrand::Value& text) = 0;
  // The name of the session's global engine.
  virtual Result<std::string> GlobalEngine() = 0;
  virtual Status RegisterComponent(const ostrand::Value& component) = 0;
  // Puts the named engine back as the global one over a new connection.
  virtual Status Reinstate(std::string_view name) = 0;
  virtual Status SetGlobalEngine(std::string_view name) = 0;
};

struct EngineOptions {
  // How long a commit waits for an application to give an instance focus.
  std::chrono::milliseconds focus_timeout{2000};
  // Attempts, and the pause between them, to put an input method back after unregistering.
  int reinstate_attempts = 3;
  std::chrono::milliseconds reinstate_settle{150};
  // The deadline of each call to the daemon.
  std::chrono::milliseconds call_limit{5000};
};

class Engine {
 public:
  // Connects to the IBus bus, serves the factory and registers the component.
  static Result<std::shared_ptr<Engine>> Open(EngineOptions options = {});
  // An engine over a given daemon, with no connection of its own (tests).
  Engine(std::unique_ptr<Daemon> daemon, EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Types the text into the focused application. The empty text does nothing.
  Status Commit(std::string_view text);
  // Unregisters (closes the connection) and puts the input method that was selected back. A
  // second call does nothing. Waits for a commit in progress.
  Status Close();

  // ---- What the daemon's calls to the exported objects do ----

  // CreateEngine of the factory: a new instance's path, or an error for another name or a
  // closed engine.
  Result<std::string> CreateInstance(std::string_view engine_name);
  // Whether the path is a live instance.
  bool HasInstance(std::string_view path);
  void SetFocus(std::string_view path, std::string_view client);
  void ClearFocus(std::string_view path);
  void DropInstance(std::string_view path);

 private:
  void ForgetFocus();
  // Waits until some instance has focus; its path, or the time-out error.
  Result<std::string> WaitForFocus();
  void Restore(const std::string& previous);

  std::unique_ptr<Daemon> daemon_;
  EngineOptions options_;
  std::mutex commit_mu_;  // held through each Commit and Close; before mu_

  std::mutex mu_;
  bool closed_ = false;
  std::set<std::string, std::less<>> instances_;
  int next_id_ = 0;
  std::string focused_;
  std::condition_variable focus_changed_;
};

}  // namespace zorvik::input::ibus
