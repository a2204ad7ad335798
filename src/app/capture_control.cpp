/*
 * Starts, replaces and tears down a screen-capture back-end on background threads, and hands the
 * current one to the device server through env_.replace_screen. screen_gen_, guarded by mu_, is
 * bumped by every stop, replace or claimed stream death, so a start, publish or watch that began
 * under an older generation drops its work instead of installing it. A failed start records its
 * time and arms a timer that retries after kCaptureCooldown if a device is still in pencil mode;
 * the timer reaches the object only through a shared anchor that Close clears. Superseded threads
 * are parked in ended_ and joined later by Reap or Close, after mu_ is released. Where both locks
 * are held, publish_mu_ is taken before mu_.
 */
#include "src/app/capture_control.h"

#include <algorithm>
#include <condition_variable>
#include <string>
#include <utility>

#include "src/logging/log.h"

namespace zorvik::app {

// Set when a back-end reports that its stream ended; the watcher waits for it or its cancel.
struct CaptureControl::Watch {
  std::mutex mu;
  std::condition_variable_any cv;
  // Read by the watcher's wait predicate under mu, so a death signalled before the wait begins is
  // still seen.
  bool died = false;
};

// The retry timer reaches the control through this, so a timer that fires during Close finds it
// gone instead of a destroyed object.
struct CaptureControl::RetryAnchor {
  std::mutex mu;
  // The timer callback holds mu while calling into the control, so Close, which clears this under
  // mu, waits for a running callback to finish.
  CaptureControl* self = nullptr;
};

CaptureControl::CaptureControl(config::Manager& cfg, CaptureEnv env)
    : cfg_(cfg), env_(std::move(env)), anchor_(std::make_shared<RetryAnchor>()) {
  // With no factory supplied, every back-end is built by screen::New.
  if (!env_.new_backend) env_.new_backend = [](const screen::Options& o) { return screen::New(o); };
  anchor_->self = this;
}

CaptureControl::~CaptureControl() {
  {
    // Taking publish_mu_ waits out any hand-off in progress and keeps Close's own Stop from
    // calling the server.
    std::lock_guard publishing(publish_mu_);
    env_.replace_screen = nullptr;  // the device server may be gone already
  }
  Close();
}

// The done flag turns true only after fn returns; Reap reads it to join only threads that will not
// block the join.
CaptureControl::Task CaptureControl::Spawn(std::function<void(std::stop_token)> fn) {
  Task t;
  t.done = std::make_shared<std::atomic<bool>>(false);
  t.thread = std::jthread([done = t.done, fn = std::move(fn)](std::stop_token st) {
    fn(std::move(st));
    done->store(true, std::memory_order_release);
  });
  return t;
}

void CaptureControl::Reap() {
  // Declared outside the locked block, so the joins in its destructor run after mu_ is released.
  std::vector<Task> finished;
  {
    std::lock_guard lock(mu_);
    auto split = std::stable_partition(ended_.begin(), ended_.end(), [](const Task& t) {
      return !t.done->load(std::memory_order_acquire);
    });
    std::move(split, ended_.end(), std::back_inserter(finished));
    ended_.erase(split, ended_.end());
  }
  // Destroying them joins threads that are past their work.
}

void CaptureControl::Start() {
  Reap();
  std::lock_guard lock(mu_);
  // Repeated calls collapse: nothing happens while closed, running or already starting.
  if (closed_ || screen_backend_ || screen_starting_) return;
  const SteadyTime now = clock().Now();
  // If the cooldown were 30 s and the failure 12 s ago, left is 18 s and the retry is armed for
  // then.
  if (screen_failed_at_ && now - *screen_failed_at_ < kCaptureCooldown) {
    const Duration left = kCaptureCooldown - (now - *screen_failed_at_);
    ScheduleRetryLocked(left);
    log::Info("screen: skipping capture start (cooldown after failure)",
              {{"retry_in", std::chrono::duration_cast<std::chrono::seconds>(left)}});
    return;
  }
  screen_starting_ = true;
  // Captured so RunStart can tell whether a stop or replace came in while it was building.
  const uint64_t gen = screen_gen_;
  log::Info("screen: starting capture (lazy init)");
  // The old starter may still be running, and can even be this very thread via RunStart's own call
  // to Start, so it is parked rather than joined.
  if (starter_.thread.joinable()) ended_.push_back(std::move(starter_));
  starter_ = Spawn([this, gen](std::stop_token) { RunStart(gen); });
}

void CaptureControl::ScheduleRetryLocked(Duration delay) {
  // Only one retry stays pending; a new schedule cancels the previous one.
  screen_retry_.Stop();
  // Captures the anchor instead of this, so a late firing does not touch a destroyed control.
  screen_retry_ = clock().AfterFunc(delay, [anchor = anchor_] {
    std::lock_guard hold(anchor->mu);
    if (anchor->self) anchor->self->OnRetryDue();
  });
}

// Runs on the timer's callback with anchor->mu held; it checks again because a start may have
// happened since the retry was armed.
void CaptureControl::OnRetryDue() {
  {
    std::lock_guard lock(mu_);
    if (screen_backend_ || screen_starting_) return;
  }
  if (AnyPencil()) {
    log::Info("screen: retrying capture now the cooldown has passed");
    Start();
  } else {
    log::Info("screen: the capture retry came due with nobody in pencil mode; dropping it");
  }
}

void CaptureControl::RunStart(uint64_t gen) {
  // Built without holding mu_, so Stop, Replace and the other calls are not held up while it is
  // made.
  auto made = env_.new_backend(screen::Options{cfg_.Get().capture_display, false});
  if (!made) {
    {
      std::lock_guard lock(mu_);
      screen_starting_ = false;
      screen_failed_at_ = clock().Now();
      // After Close no retry is armed, but the failure time is still recorded.
      if (!closed_) ScheduleRetryLocked(kCaptureCooldown);
    }
    // Logged once the retry is armed, so whoever reads the log sees the retry's own state.
    log::Warn("screen capture failed", {{"error", made.error()}, {"retry_in", kCaptureCooldown}});
    return;
  }
  std::shared_ptr<screen::Backend> backend(std::move(*made));
  bool current = false;
  {
    std::lock_guard lock(mu_);
    screen_starting_ = false;
    // Start read gen 4, then Stop moved screen_gen_ to 5: 4 != 5, so this back-end is closed below
    // instead of installed.
    if (gen == screen_gen_ && !closed_) {
      current = true;
      screen_backend_ = backend;
      // A success clears the failure time and cancels any pending retry.
      screen_failed_at_.reset();
      screen_retry_.Stop();
      screen_retry_ = Timer();
    }
  }
  if (!current) {
    // Capture was stopped or replaced while this one started.
    (void)backend->Close();
    // Requests that came in meanwhile were turned away because this start ran: a device that left
    // pencil mode and came back during it would otherwise stay without capture.
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      // Only when nothing else has started or is running may this thread start capture again.
      idle = !closed_ && !screen_backend_ && !screen_starting_;
    }
    if (idle && AnyPencil()) {
      log::Info("screen: a device is in pencil mode again; starting capture");
      Start();
    }
    return;
  }
  log::Info("screen: capture backend ready (lazy init)");
  // Publish checks the generation again, since a stop can land between the unlock above and this
  // call.
  Publish(backend, gen);
  // Whether the screen can be changed depends on the back-end: the main window's change-screen
  // button would otherwise wait for some later redraw to appear.
  if (env_.refresh_config) env_.refresh_config();
}

void CaptureControl::Publish(const std::shared_ptr<screen::Backend>& backend, uint64_t gen) {
  {
    // Held across the check and the hand-off: a stop or replace that bumps the generation after
    // the check waits here, so its own hand-off lands after this one.
    std::lock_guard publishing(publish_mu_);
    {
      std::lock_guard lock(mu_);
      if (gen != screen_gen_) {
        // Whoever moved the generation on has closed the back-end or is about to.
        log::Info("screen: backend superseded before publish; dropping");
        return;
      }
    }
    HandToServer(backend);
  }
  WatchStream(backend, gen);
}

void CaptureControl::HandToServer(std::shared_ptr<screen::Backend> backend) {
  // Null after destruction begins; every caller holds publish_mu_.
  if (env_.replace_screen) env_.replace_screen(std::move(backend));
}

void CaptureControl::WatchStream(const std::shared_ptr<screen::Backend>& backend, uint64_t gen) {
  // Back-ends that cannot report a dead stream are not watched.
  auto* notifier = dynamic_cast<screen::StreamDeathNotifier*>(backend.get());
  if (notifier == nullptr) return;
  auto watch = std::make_shared<Watch>();
  // The back-end's callback only wakes the watcher: closing a back-end from its own task could
  // wait for that task.
  notifier->OnStreamDied([watch] {
    {
      std::lock_guard lock(watch->mu);
      watch->died = true;
    }
    watch->cv.notify_all();
  });
  // If superseded, the callback stays registered but only flags a Watch that nobody waits on.
  std::lock_guard lock(mu_);
  if (gen != screen_gen_ || closed_) {
    log::Info("screen: backend superseded before watch; not watching");
    return;
  }
  // The previous watcher is asked to stop and parked, not joined under mu_.
  if (screen_watch_.thread.joinable()) {
    screen_watch_.thread.request_stop();
    ended_.push_back(std::move(screen_watch_));
  }
  // The watcher keeps the back-end alive through its shared_ptr until it returns.
  screen_watch_ = Spawn([this, watch, backend](std::stop_token st) { RunWatch(st, watch, backend); });
}

void CaptureControl::RunWatch(std::stop_token st, std::shared_ptr<Watch> watch,
                              std::shared_ptr<screen::Backend> backend) {
  {
    std::unique_lock lock(watch->mu);
    // The wait returns false only when a stop is requested before died turns true.
    if (!watch->cv.wait(lock, st, [&] { return watch->died; })) return;  // cancelled
  }
  // death_seen is called even when the back-end turns out to be superseded.
  if (env_.death_seen) env_.death_seen();
  // Only the watcher of the current back-end goes on; ClaimTeardown also parks this thread so it
  // is never asked to join itself.
  if (!ClaimTeardown(backend.get())) {
    log::Info("screen: stream died on a superseded backend; ignoring");
    return;
  }
  log::Info("screen: stream died externally, cleaning up");
  {
    std::lock_guard publishing(publish_mu_);
    // The server is switched off the back-end before it is closed.
    HandToServer(nullptr);
  }
  CloseBackend(std::move(backend));
  // Nothing failed, so no cooldown applies.
  if (AnyPencil()) {
    log::Info("screen: restarting capture (still in pencil mode)");
    Start();
  }
}

bool CaptureControl::ClaimTeardown(const screen::Backend* backend) {
  std::lock_guard lock(mu_);
  if (closed_ || screen_backend_.get() != backend) return false;
  screen_backend_.reset();
  ++screen_gen_;
  if (screen_watch_.thread.joinable()) ended_.push_back(std::move(screen_watch_));  // this task
  return true;
}

// With nothing running it still bumps the generation, cancels the watcher and timer, and clears
// the server.
void CaptureControl::Stop() {
  std::shared_ptr<screen::Backend> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(screen_backend_);
    ++screen_gen_;
    if (screen_watch_.thread.joinable()) {
      screen_watch_.thread.request_stop();
      ended_.push_back(std::move(screen_watch_));
    }
    screen_retry_.Stop();
    screen_retry_ = Timer();
  }
  {
    std::lock_guard publishing(publish_mu_);
    HandToServer(nullptr);
  }
  if (old) {
    log::Info("screen: capture stopped");
    CloseBackend(std::move(old));
  }
  // Joins only tasks that have already finished, including the watcher parked above once it sees
  // its stop.
  Reap();
}

void CaptureControl::Close() {
  {
    std::lock_guard lock(mu_);
    // Set first so RunStart, WatchStream and retries refuse to install anything from here on.
    closed_ = true;
  }
  {
    std::lock_guard hold(anchor_->mu);
    anchor_->self = nullptr;
  }
  Stop();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(ended_);
    // A moved-from vector is valid but unspecified, so it is emptied explicitly.
    ended_.clear();
    if (starter_.thread.joinable()) tasks.push_back(std::move(starter_));
    if (screen_watch_.thread.joinable()) tasks.push_back(std::move(screen_watch_));
  }
  tasks.clear();  // joins; a start still running closes what it brings
}

bool CaptureControl::Replace(const screen::Backend* expected, std::unique_ptr<screen::Backend> next) {
  return ReplaceShared(expected, std::shared_ptr<screen::Backend>(std::move(next)));
}

bool CaptureControl::ReplaceShared(const screen::Backend* expected, std::shared_ptr<screen::Backend> next) {
  std::shared_ptr<screen::Backend> old;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // A null expected replaces whatever is current; otherwise nothing changes unless the current
    // back-end still matches.
    if (expected != nullptr && screen_backend_.get() != expected) return false;
    old = std::exchange(screen_backend_, next);
    gen = ++screen_gen_;
    if (screen_watch_.thread.joinable()) {
      screen_watch_.thread.request_stop();
      ended_.push_back(std::move(screen_watch_));
    }
  }
  // If another replace bumps the generation first, Publish drops this back-end.
  Publish(next, gen);
  // Only now has the device server switched away from the old one.
  if (old) CloseBackend(std::move(old));
  log::Info("screen backend replaced");
  return true;
}

// Whoever still holds it (a reading task of the device server inside a call, a frame source not
// yet destroyed) finds it closed; the last of them destroys it.
void CaptureControl::CloseBackend(std::shared_ptr<screen::Backend> backend) { (void)backend->Close(); }

void CaptureControl::CycleScreen() {
  std::shared_ptr<screen::Backend> backend;
  {
    std::lock_guard lock(mu_);
    // A second call while one is in progress returns at once.
    if (resharing_) return;
    resharing_ = true;
    // A back-end that cannot reshare is not taken, so the call ends below once Done clears the
    // flag.
    if (dynamic_cast<screen::Resharer*>(screen_backend_.get()) != nullptr) backend = screen_backend_;
  }
  // Clears resharing_ on every return path, including failures inside the loop.
  struct Done {
    CaptureControl* c;
    ~Done() {
      std::lock_guard lock(c->mu_);
      c->resharing_ = false;
    }
  } done{this};
  auto* resharer = dynamic_cast<screen::Resharer*>(backend.get());
  if (resharer == nullptr || !resharer->CanReshare()) return;
  for (;;) {
    auto made = resharer->Reshare();
    if (!made) {
      log::Error("reshare screen failed", {{"error", made.error()}});
      if (env_.toast) env_.toast("Screen selection failed", true);
      if (env_.refresh_config) env_.refresh_config();
      return;
    }
    std::shared_ptr<screen::Backend> next(std::move(*made));
    // True means the user asked to choose again, so this selection is discarded and the prompt
    // reopens.
    if (SelectionRetry(*next)) {
      (void)next->Close();
      continue;
    }
    // Replaces whatever is current, even if it changed while the user was choosing.
    ReplaceShared(nullptr, next);
    RememberDisplay(*next);
    if (env_.toast) env_.toast("Screen changed", false);
    if (env_.refresh_config) env_.refresh_config();
    return;
  }
}

// Monitors 1920x1080 and 2560x1440: a 1280x720 capture matches neither but fits one, so it is
// called a region; 4480x1440 fits none, so it is called multiple screens.
bool CaptureControl::SelectionRetry(screen::Backend& backend) {
  auto* pos = dynamic_cast<screen::CapturePositioner*>(&backend);
  if (pos == nullptr) return false;
  const screen::DesktopRect r = pos->CapturePosition();
  // An unknown or empty capture size is never judged.
  if (r.width <= 0 || r.height <= 0) return false;
  const auto sizes = env_.monitor_sizes ? env_.monitor_sizes() : screen::LogicalMonitorSizes();
  if (sizes.empty()) return false;
  if (std::ranges::any_of(sizes, [&](const screen::MonitorSize& m) { return m.w == r.width && m.h == r.height; })) {
    return false;
  }
  const bool region =
      std::ranges::any_of(sizes, [&](const screen::MonitorSize& m) { return m.w >= r.width && m.h >= r.height; });
  const std::string message =
      region ? "You appear to be sharing a region of your screen. Zorvik only supports sharing a whole screen "
               "due to Wayland limitations."
             : "You appear to be sharing multiple screens. Zorvik only supports sharing a single screen due "
               "to Wayland limitations.";
  log::Warn("screen: selection does not match any monitor",
            {{"capture", std::to_string(r.width) + "x" + std::to_string(r.height)}, {"message", message}});
  // Returns true only when the warning is shown and its handler asks to choose again.
  return env_.warn_selection && env_.warn_selection(message);
}

bool CaptureControl::SelectCaptureDisplay(const std::string& display) {
  bool active = false;
  {
    std::lock_guard lock(mu_);
    // A start in flight counts as active: the Replace below bumps the generation, so that start
    // closes its own back-end.
    active = screen_backend_ || screen_starting_;
  }
  if (active) {
    // Built before anything changes, so on failure the old display keeps being sent.
    auto made = env_.new_backend(screen::Options{display, false});
    if (!made) {
      log::Error("could not capture the selected display", {{"display", display}, {"error", made.error()}});
      if (env_.notify) {
        env_.notify("Zorvik could not capture that display",
                    "Another program may be capturing it. Zorvik is still sending the display it was using "
                    "before.");
      }
      if (env_.refresh_config) env_.refresh_config();
      return false;
    }
    StoreDisplay(display);
    // With a null expected, Replace always goes ahead.
    Replace(nullptr, std::move(*made));
  } else {
    StoreDisplay(display);  // takes effect at the next start
  }
  if (env_.refresh_config) env_.refresh_config();
  return true;
}

void CaptureControl::StoreDisplay(const std::string& display) {
  // A failed save is reported but does not stop the switch already made.
  if (auto st = cfg_.SetCaptureDisplay(display); !st) {
    log::Error("could not save the capture display", {{"display", display}, {"error", st.error()}});
    if (env_.notify) {
      env_.notify("Zorvik could not save the capture display",
                  "The display you picked is in use now, but Zorvik will go back to the main display when it "
                  "restarts.");
    }
  }
  if (env_.refresh_config) env_.refresh_config();
}

void CaptureControl::RememberDisplay(screen::Backend& backend) {
  auto* ident = dynamic_cast<screen::DisplayIdentifier*>(&backend);
  if (ident == nullptr) return;
  const std::string id = ident->DisplayId();
  // Only a non-empty id that differs from the saved one is stored.
  if (id.empty() || id == cfg_.Get().capture_display) return;
  StoreDisplay(id);
}

void CaptureControl::Warm() {
  {
    std::lock_guard lock(warm_mu_);
    // Concurrent calls return at once, and warm-ups run at most once per cooldown, counted from
    // when the last one ended.
    if (warm_in_flight_) return;
    if (warm_last_ && clock().Now() - *warm_last_ < kCaptureCooldown) return;
    warm_in_flight_ = true;
  }
  const SteadyTime began = clock().Now();
  auto warmed = env_.warm ? env_.warm() : screen::Warm();
  // An error is logged at debug level, true is logged with its duration, and false is not logged.
  if (!warmed) {
    log::Debug("screen: capture warm-up skipped", {{"error", warmed.error()}});
  } else if (*warmed) {
    log::Info("screen: capture warmed",
              {{"took", std::chrono::round<std::chrono::milliseconds>(clock().Now() - began)}});
  }
  std::lock_guard lock(warm_mu_);
  warm_in_flight_ = false;
  // Set after failures too, so a failed warm-up also waits out the cooldown.
  warm_last_ = clock().Now();
}

bool CaptureControl::CanReshare() {
  std::shared_ptr<screen::Backend> backend;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ so the back-end stays alive while it is queried outside the lock.
    backend = screen_backend_;
  }
  auto* resharer = dynamic_cast<screen::Resharer*>(backend.get());
  return resharer != nullptr && resharer->CanReshare();
}

}  // namespace zorvik::app
