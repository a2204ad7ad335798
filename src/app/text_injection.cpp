#include "src/app/text_injection.h"

#include <utility>

#include "src/input/uinput/uinput.h"
#include "src/logging/log.h"

namespace zorvik::app {

namespace textroute = input::textroute;

ConsentGate::ConsentGate(std::function<std::optional<bool>()> stored, std::function<void(textroute::Change)> show)
    : stored_(std::move(stored)), show_(std::move(show)) {}

ConsentGate::~ConsentGate() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
  }
}

ConsentGate::Answer ConsentGate::Allowed() {
  std::optional<bool> a = stored_();
  if (!a) return {false, false};
  return {*a, true};
}

void ConsentGate::Ask(textroute::Change change) {
  std::jthread finished;  // the previous consent task, past its window: joining it is immediate
  {
    std::lock_guard lock(mu_);
    if (asking_) return;
    asking_ = true;
    finished = std::move(task_);
    log::Info("text injection needs permission, asking the user", {{"change", textroute::String(change)}});
    // The window shows the change that needs consent, so the user sees what it unlocks.
    task_ = std::jthread([this, change] {
      show_(change);
      std::lock_guard done(mu_);
      asking_ = false;
    });
  }
}

TextInjection::TextInjection(config::Manager& cfg, TextInjectionEnv env) : cfg_(cfg), env_(std::move(env)) {
  if (!env_.show_consent) {
    env_.show_consent = [](textroute::Change) {
      log::Info("text injection consent asked with no consent window; nothing was answered");
    };
  }
  if (!env_.set_chord_delay) env_.set_chord_delay = input::uinput::SetChordDelay;
  if (!env_.release_routes) env_.release_routes = [r = env_.routes] { return r->Close(); };
}

void TextInjection::InstallGate() {
  env_.routes->SetGate(std::make_shared<ConsentGate>([&cfg = cfg_] { return cfg.Get().text_injection; },
                                                     env_.show_consent));
}

void TextInjection::ApplyTypeKeyDelay() {
  env_.set_chord_delay(std::chrono::milliseconds(cfg_.Get().TypeKeyDelay()));
}

// A save that fails keeps the new value in the configuration, which is what Settings shows and
// what the next start would not find: the change is put in use all the same, so that the window
// and the input layer agree for this run, and the user learns that it will not last.
void TextInjection::SetTypeKeyDelay(int64_t ms) {
  if (ms == cfg_.Get().TypeKeyDelay()) return;
  if (auto st = cfg_.SetTypeKeyDelayMs(ms); !st) {
    log::Error("typing delay config save failed", {{"error", st.error()}, {"value", ms}});
    if (env_.notify) {
      env_.notify(
          "Zorvik could not save the typing delay",
          "The typing delay you picked is in use now, but it will be forgotten when Zorvik restarts.");
    }
  }
  ApplyTypeKeyDelay();
}

void TextInjection::Toggle() {
  const bool allowed = !cfg_.Get().text_injection.value_or(false);
  if (auto st = cfg_.SetTextInjection(allowed); !st) {
    log::Error("text injection consent save failed", {{"error", st.error()}});
    if (env_.notify) {
      env_.notify("Zorvik could not save the typing permission",
                  "The permission you set is in use now, but it will be forgotten when Zorvik restarts.");
    }
  } else {
    log::Info("text injection permission changed", {{"allowed", allowed}});
  }
  if (!allowed) {
    if (auto r = env_.release_routes(); !r) log::Warn("cannot release the text-injection routes", {{"error", r.error()}});
  }
  if (env_.refresh_settings) env_.refresh_settings();
}

}  // namespace zorvik::app
