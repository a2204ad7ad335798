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
  {
    std::lock_guard lock(mu_);
    if (server_running_) return;
    server_running_ = true;
  }
  auto st = srv_->StartListening(static_cast<uint16_t>(port));
  if (!st) {
    log::Error("DTLS server error", {{"error", st.error()}});
    {
      std::lock_guard lock(mu_);
      server_running_ = false;
    }
    refresh_main_window_();
    if (on_failure) on_failure(port, st.error());
    return;
  }
  config::Config cfg = cfg_.Get();
  std::shared_ptr<discovery::Discovery> d(new_discovery_ ? new_discovery_() : discovery::NewLinuxDiscovery());
  {
    std::lock_guard lock(mu_);
    disc_ = d;
  }
  // Advertising runs outside the lock; a StopListening meanwhile takes the advertiser out and
  // stops it, and this reference keeps it alive until the call returns.
  if (auto adv = d->Advertise(cfg.server_id, static_cast<uint16_t>(cfg.port)); !adv) {
    log::Warn("mDNS advertisement failed, devices must connect via cached IP", {{"error", adv.error()}});
  } else {
    log::Info("mDNS advertisement started");
  }
  log::Info("server listening", {{"port", port}});
}

void ServerControl::StopListening() {
  std::shared_ptr<discovery::Discovery> disc;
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
  if (ServerRunning()) {
    StopListening();
  } else {
    StartListening(static_cast<int>(cfg_.Get().port));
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
    StopListening();
    (void)srv_->Close();
  }
  // The check's result is ignored, but it never outlives the run.
  if (firewall.joinable()) firewall.join();
}

}  // namespace zorvik::app
