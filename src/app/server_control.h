// The device server as the application switches it: the server itself, the mDNS advertiser that
// exists while it listens, the running flag the main window's switch shows, and the one firewall
// check of the run.
//
//   ServerControl control(cfg, deps, refresh);
//   control.CreateServer(backend, window, callbacks);
//   control.StartListening(port, on_failure);   // the work task or the main window's switch
//   control.ToggleServer();
//   control.Close();                            // shutdown: stop listening, close, join
//
// Switching is one at a time: switch_mu_ is held across a whole start, stop or toggle, so that the
// running flag, the server's listening socket and the advertiser change together, and a toggle
// acts on what the one before it left (two clicks close together are two switches, never a start
// and a stop interleaved). It is never held across a redraw or a failure handler.
// mu_ guards the advertiser, the running flag, the closed flag and the firewall check's thread;
// the advertiser and the running flag change only under switch_mu_ too, and the main window reads
// the flag under mu_ alone while a switch runs. mu_ is never held across a server start or stop,
// the advertiser's making or its advertising, or a redraw, and switch_mu_ is never taken under it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "src/app/app_deps.h"
#include "src/base/error.h"
#include "src/config/config.h"
#include "src/discovery/discovery.h"
#include "src/server/server.h"

namespace zorvik::app {

class StartWindowGate;

class ServerControl {
 public:
  // refresh_main_window redraws the main window after a change of the running flag.
  ServerControl(config::Manager& cfg, const AppDeps& deps, std::function<void()> refresh_main_window);
  ~ServerControl();  // Close()
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  // Makes the device server; it keeps and closes the window back-end (may be null).
  void CreateServer(input::Backend* input, std::unique_ptr<window::Backend> window,
                    server::EventCallbacks callbacks);
  server::Server* Server() { return srv_.get(); }
  const server::Server* Server() const { return srv_.get(); }

  // Listening on and off, each after any switch already running. Of two concurrent starts one
  // listens, the other finds the flag set and returns. on_failure runs on the caller after a
  // failed start. After Close a start does nothing.
  void StartListening(int port, const std::function<void(int, const Error&)>& on_failure = nullptr);
  void StopListening();
  // The main window's switch: off when running, else on with the configured port; a switch
  // already running ends first.
  void ToggleServer();
  bool ServerRunning() const;

  // Runs the firewall check for port once, on a thread of its own, when gate releases.
  void CheckFirewallAfter(StartWindowGate& gate, int port);

  // Stops listening (after a switch already running), closes the server and joins the firewall
  // check. Idempotent.
  void Close();

 private:
  config::Manager& cfg_;
  std::function<std::unique_ptr<discovery::Discovery>()> new_discovery_;
  std::function<void(int)> ensure_firewall_rules_;
  server::Options server_options_;
  std::function<void()> refresh_main_window_;
  // The server only uses the window back-end (and closes it); it is owned here, declared before
  // the server so that it outlives it.
  std::unique_ptr<window::Backend> window_;
  std::unique_ptr<server::Server> srv_;

  // The failure of a start, if it failed; under switch_mu_.
  std::optional<Error> StartLocked(int port);
  void StopLocked();

  std::mutex switch_mu_;
  mutable std::mutex mu_;
  std::unique_ptr<discovery::Discovery> disc_;
  bool server_running_ = false;
  bool closed_ = false;
  Context firewall_quit_ = Context::WithCancel(Context::Background());
  std::jthread firewall_;
};

}  // namespace zorvik::app
