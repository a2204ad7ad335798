#include "src/app/server_control.h"

#include <utility>

#include "src/app/app.h"
#include "src/firewall/firewall.h"
#include "src/logging/log.h"
#include "src/streamer/tile_streamer.h"

namespace zorvik::app {
ServerControl::ServerControl(config::Manager& cfg, const AppDeps& deps,
                             std::function<void()> refresh_main_window)
    : cfg_(cfg),
      new_discovery_(deps.new_discovery),
      ensure_firewall_rules_(deps.ensure_firewall_rules),
      server_options_(deps.server_options),
      refresh_main_window_(std::move(refresh_main_window)) {}

ServerControl::~ServerControl() { Close(); }

void ServerControl::CreateServer(input::Backend* input, std::unique_ptr<window::Backend> window,
                                 server::EventCallbacks callbacks) {
  // Watches stream real tiles unless the caller (a test rig) brought its own factory.
  if (server_options_.streams == nullptr) server_options_.streams = &streamer::ProcessStreamFactory();
  srv_ = server::Server::New(cfg_, input, nullptr, window.get(), std::move(callbacks), server_options_);
  window_ = std::move(window);  // after the server it served is gone
}

bool ServerControl::ServerRunning() const {
  std::lock_guard lock(mu_);
  return server_running_;
}

void ServerControl::StartListening(int port, const std::function<void(int, const Error&)>& on_failure) {
  std::optional<Error> failed;
  {
    std::lock_guard switching(switch_mu_);
    failed = StartLocked(port);
  }
  if (!failed) return;
  refresh_main_window_();
  if (on_failure) on_failure(port, *failed);
}

std::optional<Error> ServerControl::StartLocked(int port) {
  {
    std::lock_guard lock(mu_);
    // A click that reaches the switch after shutdown began finds nothing to start.
    if (closed_ || server_running_) return std::nullopt;
    server_running_ = true;
  }
  auto st = srv_->StartListening(static_cast<uint16_t>(port));
  if (!st) {
    log::Error("DTLS server error", {{"error", st.error()}});
    std::lock_guard lock(mu_);
    server_running_ = false;
    return st.error();
  }
  config::Config cfg = cfg_.Get();
  // Made outside mu_: the advertiser asks the system bus for the mDNS daemon, which may be slow to
  // answer, and every main-window frame reads the running flag under mu_.
  std::unique_ptr<discovery::Discovery> made =
      new_discovery_ ? new_discovery_() : discovery::NewLinuxDiscovery();
  discovery::Discovery* d = made.get();
  {
    std::lock_guard lock(mu_);
    disc_ = std::move(made);
  }
  // Advertising runs outside mu_ too; only a switch takes the advertiser out, and none runs meanwhile.
  if (auto adv = d->Advertise(cfg.server_id, static_cast<uint16_t>(cfg.port)); !adv) {
    log::Warn("mDNS advertisement failed, devices must connect via cached IP", {{"error", adv.error()}});
  } else {
    log::Info("mDNS advertisement started");
  }
  log::Info("server listening", {{"port", port}});
  return std::nullopt;
}

void ServerControl::StopListening() {
  std::lock_guard switching(switch_mu_);
  StopLocked();
}

void ServerControl::StopLocked() {
  std::unique_ptr<discovery::Discovery> disc;
  {
    std::lock_guard lock(mu_);
    server_running_ = false;
    disc = std::move(disc_);
  }
  if (disc) disc->Stop();
  srv_->StopListening();
  log::Info("server stopped listening");
}

void ServerControl::ToggleServer() {
  {
    std::lock_guard switching(switch_mu_);
    if (ServerRunning()) {
      StopLocked();
    } else {
      (void)StartLocked(static_cast<int>(cfg_.Get().port));  // logged; the window shows it off
    }
  }
  refresh_main_window_();
}

void ServerControl::CheckFirewallAfter(StartWindowGate& gate, int port) {
  gate.After([this, port] {
    std::lock_guard lock(mu_);
    if (closed_) return;
    firewall_ = std::jthread([fw = ensure_firewall_rules_, port, quit = firewall_quit_] {
      if (fw) {
        fw(port);
      } else {
        firewall::Options options;
        options.quit = quit;
        firewall::EnsureRules(port, options);
      }
    });
  });
}

void ServerControl::Close() {
  std::jthread firewall;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    firewall = std::move(firewall_);
  }
  // A command of the check is killed, the wait for an elevated add stops: the join is short.
  firewall_quit_.Cancel();
  if (srv_) {
    StopListening();  // after a switch still running; none starts from now on
    (void)srv_->Close();
  }
  // The check's result is ignored, but it never outlives the run.
  if (firewall.joinable()) firewall.join();
}

}  // namespace zorvik::app
