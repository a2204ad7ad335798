#include "src/app/capture_control.h"

#include <utility>

#include "src/logging/log.h"

namespace zorvik::app {

CaptureControl::CaptureControl(config::Manager& cfg, NewBackend new_backend,
                               std::function<server::Server*()> server)
    : cfg_(cfg), new_backend_(std::move(new_backend)), server_(std::move(server)) {
  if (!new_backend_) new_backend_ = [](const screen::Options& o) { return screen::New(o); };
}

CaptureControl::~CaptureControl() {
  std::unique_ptr<screen::Backend> published;
  std::jthread starter;
  {
    std::lock_guard lock(mu_);
    ++screen_gen_;  // a start still running drops what it brings
    published = std::move(screen_backend_);
    starter = std::move(starter_);
  }
  if (starter.joinable()) starter.join();
  if (published) (void)published->Close();
}

void CaptureControl::Start() {
  std::jthread previous;  // joined after the lock is released: it may be finishing its publish
  {
    std::lock_guard lock(mu_);
    if (screen_backend_ || screen_starting_) return;
    screen_starting_ = true;
    const uint64_t gen = screen_gen_;
    log::Info("screen: starting capture (lazy init)");
    previous = std::move(starter_);
    starter_ = std::jthread([this, gen] { RunStart(gen); });
  }
}

void CaptureControl::RunStart(uint64_t gen) {
  auto made = new_backend_(screen::Options{cfg_.Get().capture_display, false});
  if (!made) {
    log::Warn("screen capture failed", {{"error", made.error()}});
    std::lock_guard lock(mu_);
    screen_starting_ = false;
    return;
  }
  std::unique_ptr<screen::Backend> late;
  screen::Backend* published = nullptr;
  {
    std::lock_guard lock(mu_);
    screen_starting_ = false;
    if (gen == screen_gen_) {
      screen_backend_ = std::move(*made);
      published = screen_backend_.get();
    } else {
      late = std::move(*made);  // capture was stopped while this one started
    }
  }
  if (late) {
    (void)late->Close();
    return;
  }
  log::Info("screen: capture backend ready (lazy init)");
  Publish(published, gen);
}

void CaptureControl::Publish(screen::Backend* backend, uint64_t gen) {
  std::lock_guard publishing(publish_mu_);
  {
    std::lock_guard lock(mu_);
    if (gen != screen_gen_) {
      // Whoever moved the generation on has closed the back-end or is about to.
      log::Info("screen: backend superseded before publish; dropping");
      return;
    }
  }
  if (server::Server* srv = server_()) srv->ReplaceScreen(backend);
}

void CaptureControl::Stop() {
  std::unique_ptr<screen::Backend> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(screen_backend_);
    ++screen_gen_;
  }
  {
    std::lock_guard publishing(publish_mu_);
    if (server::Server* srv = server_()) srv->ReplaceScreen(nullptr);
  }
  if (!old) return;
  log::Info("screen: capture stopped");
  (void)old->Close();
  Retire(std::move(old));
}

void CaptureControl::Close() {
  Stop();
  std::jthread starter;
  {
    std::lock_guard lock(mu_);
    starter = std::move(starter_);
  }
  if (starter.joinable()) starter.join();
}

void CaptureControl::Retire(std::unique_ptr<screen::Backend> backend) {
  std::lock_guard lock(retired_mu_);
  retired_.push_back(std::move(backend));
}

}  // namespace zorvik::app
