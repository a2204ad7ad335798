/*
 * Decides when the application asks the update source, stores the answer in the configuration and
 * tells the user once per run about a newer release. CheckForUpdate is the shared path of the
 * start-up thread and the About window thread: it reads the configuration, applies the day rule,
 * takes running_ under mu_, asks, records the time and version, redraws and announces. UpdateNow
 * takes the separate installing_ flag and goes through InstallNow, which asks again without the
 * day rule and hands the release to the install option or ApplyUpdate. mu_ guards the state both
 * paths share, and about_mu_ guards only the About thread's flags.
 */
#include "src/app/update_flow.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "src/base/env.h"
#include "src/config/config.h"
#include "src/logging/log.h"

namespace zorvik::app {
namespace {

// On this platform the manifest's artifact for the program sits under the empty key.
constexpr std::string_view kArtifactKey = "";

// now - then, saturating instead of overflowing for times centuries apart.
Duration Since(const Timestamp& now, const Timestamp& then) {
  // kLimit is int64 max divided by a billion, less one: the largest second count that, scaled to
  // nanoseconds, stays within int64 with a second to spare for the nanos difference added below.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  int64_t s = now.unix_seconds - then.unix_seconds;
  if (s > kLimit) return Duration::max();
  if (s < -kLimit) return Duration::min();
  // Casting before subtracting keeps the nanos difference signed, so a then of x.8 s and a now of
  // y.5 s gives the seconds difference minus 300 ms rather than a wrapped value.
  return std::chrono::seconds(s) + std::chrono::nanoseconds(static_cast<int64_t>(now.nanos) - then.nanos);
}

Duration RoundToMinute(Duration d) {
  constexpr Duration kMinute = std::chrono::minutes(1);
  // The saturated values from Since pass through unchanged, because adding half a minute to
  // Duration::max() would overflow.
  if (d == Duration::max() || d == Duration::min()) return d;
  Duration half = kMinute / 2;
  // Rounds half away from zero: 23h59m40s plus 30 s is 24h0m10s, which divides to 1440 whole
  // minutes, giving 24h0m0s. A negative value is rounded as its magnitude and then negated, so -1h
  // stays -1h.
  return d >= Duration::zero() ? (d + half) / kMinute * kMinute : -((-d + half) / kMinute * kMinute);
}

std::string TempDir() {
  std::string dir = env::Get(env::kTmpDir);
  // An unset or empty variable falls back to /tmp.
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace

UpdateFlow::UpdateFlow(UpdateFlowOptions options) : options_(std::move(options)) {
  // Every other option may be null or empty, but the configuration is read and written on every
  // check, so a flow without it stops here.
  ZORVIK_CHECK(options_.config != nullptr, "the update flow needs the configuration");
}

// The fallback is chosen on each call, so the day rule, the stored times and the timers all follow
// one clock.
Clock& UpdateFlow::clock() const { return options_.clock ? *options_.clock : RealClock(); }

Result<update::Manifest> UpdateFlow::Ask(const Context& ctx) {
  if (options_.checker) return options_.checker->Check(ctx);
  // With no checker option, the default source is used afresh at each call and is not kept.
  return update::Default().Check(ctx);
}

// A failed write is only logged, and the check still goes on to store the version and announce.
void UpdateFlow::RecordCheckTime() {
  if (auto st = options_.config->SetLastUpdateCheck(Timestamp::Local(clock().WallNow())); !st) {
    log::Warn("update check: could not record the time", {{"error", st.error()}});
  }
}

// Stores the published version whether or not it is newer, so Bar and later runs compare against
// the latest answer.
void UpdateFlow::RecordVersion(const std::string& version) {
  if (auto st = options_.config->SetLatestVersion(version); !st) {
    log::Warn("update check: could not record the version", {{"version", version}, {"error", st.error()}});
  }
}

void UpdateFlow::Refresh() {
  // Without a refresh_main_window option the redraw is skipped.
  if (options_.refresh_main_window) options_.refresh_main_window();
}

void UpdateFlow::CheckForUpdate(const Context& ctx, std::string_view reason) {
  // The configuration is read afresh on each call, so switching checks off takes effect without a
  // new flow.
  config::Config cfg = options_.config->Get();
  if (cfg.update_check == false) {
    log::Debug("update check: switched off", {{"reason", reason}});
    return;
  }
  // A zero stored time means no check was ever recorded, so the day rule is skipped and the check
  // is due.
  if (!cfg.last_update_check.IsZero()) {
    Duration ago = Since(Timestamp::Utc(clock().WallNow()), cfg.last_update_check);
    // A time up to a day ahead (a clock that was a little wrong) still counts as recent; one
    // further ahead would silence every check until that date, so it counts as due.
    if (ago < kCheckInterval && ago >= -kCheckInterval) {
      // Only the log uses the rounded age; the comparison above uses the exact one.
      log::Debug("update check: checked recently", {{"reason", reason}, {"ago", RoundToMinute(ago)}});
      return;
    }
  }
  {
    // The in-flight test comes after the day rule. A second caller while one check runs returns at
    // once instead of waiting for the network, and the first call's recorded time then covers it.
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  // Clears running_ on every return below, including the failed-check path, so a later due check
  // is not blocked.
  struct ClearRunning {
    UpdateFlow* flow;
    ~ClearRunning() {
      std::lock_guard lock(flow->mu_);
      flow->running_ = false;
    }
  } clear{this};

  auto manifest = Ask(ctx);
  // The time is recorded before the result is looked at, so a failed check also waits out the day.
  RecordCheckTime();
  if (!manifest) {
    log::Warn("update check failed", {{"reason", reason}, {"error", manifest.error()}});
    return;
  }
  // The version is stored before the redraw because the bar reads it from the configuration.
  RecordVersion(manifest->version);
  Refresh();

  if (manifest->NewerThan(options_.running_version)) {
    log::Info("update available", {{"reason", reason},
                                   {"running", options_.running_version},
                                   {"published", manifest->version},
                                   {"security", manifest->security}});
    bool told_before;
    {
      std::lock_guard lock(mu_);
      latest_ = *manifest;
      // latest_ follows every newer answer, but told_ flips only once, so only the first newer
      // release of the run is announced.
      told_before = std::exchange(told_, true);
    }
    // Announced outside mu_, because a notify callback that called Available would otherwise block
    // on the non-recursive mutex.
    if (!told_before) Announce(*manifest);
  } else {
    log::Info("update check: already current",
              {{"reason", reason}, {"running", options_.running_version}, {"published", manifest->version}});
  }
}

void UpdateFlow::CheckFromAboutWindow(const Context& parent) {
  // The 60 s limit is derived from parent, so cancelling parent ends the check too.
  Context ctx = Context::WithTimeout(parent, kUpdateCheckTimeout, clock());
  CheckForUpdate(ctx, "about window");
}

std::jthread UpdateFlow::StartupCheck(const Context& quit) {
  // The thread uses this, so the flow must outlive the returned jthread, whose destructor requests
  // stop and joins.
  return std::jthread([this, quit](std::stop_token st) {
    Context stop = Context::WithCancel(quit);
    // Turns a stop request on the jthread into cancellation of stop, which both the sleep and the
    // check watch.
    std::stop_callback on_stop(st, [stop] { stop.Cancel(); });
    // A false return means the sleep was cut short by quit or a stop, and no check is made.
    if (!clock().SleepFor(options_.startup_delay, stop.Token())) return;
    Context ctx = Context::WithTimeout(stop, kUpdateCheckTimeout, clock());
    CheckForUpdate(ctx, "startup");
  });
}

void UpdateFlow::StartAboutCheck(const Context& quit, std::function<void()> after) {
  std::lock_guard lock(about_mu_);
  // about_stopped_ is set only by StopAboutCheck and is never cleared, so after that call every
  // StartAboutCheck is a no-op.
  if (about_running_ || about_stopped_) return;
  about_running_ = true;
  // The thread before has cleared about_running_ as its last step, so this join is immediate.
  about_check_ = std::jthread([this, quit, after = std::move(after)](std::stop_token st) {
    Context stop = Context::WithCancel(quit);
    std::stop_callback on_stop(st, [stop] { stop.Cancel(); });
    CheckFromAboutWindow(stop);
    // after runs before about_running_ is cleared, so AboutCheckRunning stays true until after has
    // finished.
    if (after) after();
    std::lock_guard done(about_mu_);
    about_running_ = false;
  });
}

void UpdateFlow::StopAboutCheck() {
  std::jthread check;
  {
    std::lock_guard lock(about_mu_);
    about_stopped_ = true;
    // Moving the thread out leaves about_check_ empty, so the destructor has nothing left to join.
    check = std::move(about_check_);
  }
  // Outside the lock: the thread takes it as its last step.
  check.request_stop();
  // joinable is false when no check was ever started.
  if (check.joinable()) check.join();
}

bool UpdateFlow::AboutCheckRunning() const {
  std::lock_guard lock(about_mu_);
  return about_running_;
}

void UpdateFlow::Notify(const std::string& summary, const std::string& body) {
  if (options_.notify) {
    options_.notify(summary, body);
    return;
  }
  // Without a notify option the notice only reaches the log.
  log::Info("update notice", {{"summary", summary}, {"body", body}});
}

void UpdateFlow::Announce(const update::Manifest& m) {
  // For 1.2.0 with security set, this gives "Zorvik 1.2.0 is a security update".
  std::string summary = "Zorvik " + m.version + (m.security ? " is a security update" : " is available");
  std::string body;
  // The blank line follows the summary only when there is one; otherwise the body is the
  // instruction alone.
  if (!m.summary.empty()) body = m.summary + "\n\n";
  body += "Update Zorvik through your package manager.";
  Notify(summary, body);
}

std::optional<update::Manifest> UpdateFlow::Available() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock. It is empty until a check in this run finds a newer
  // release, and it is never filled from the configuration.
  return latest_;
}

UpdateBar UpdateFlow::Bar() {
  config::Config cfg = options_.config->Get();
  // Compares the stored version, not latest_, so a later run shows the bar before any check. An
  // empty or unreadable stored version gives no bar.
  if (cfg.update_check == false || !update::Newer(options_.running_version, cfg.latest_version)) return {};
  UpdateHowTo& how_to = options_.how_to ? *options_.how_to : ProcessUpdateHowTo();
  // Neither can_install nor installing is set here, so the bar only offers the how-to text.
  return UpdateBar{how_to.Text(), false, false};
}

bool UpdateFlow::Busy() const {
  // An explicit busy option wins. Without it and without a device count, the flow is never busy.
  if (options_.busy) return options_.busy();
  return options_.connected_devices && options_.connected_devices() > 0;
}

bool UpdateFlow::Installing() const {
  std::lock_guard lock(mu_);
  return installing_;
}

bool UpdateFlow::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void UpdateFlow::UpdateNow() {
  {
    std::lock_guard lock(mu_);
    // One install at a time: a second request while installing_ is set returns without asking.
    if (installing_) return;
    installing_ = true;
    // failed_ is reset so Failed() reports only the latest attempt.
    failed_ = false;
  }
  // The window is redrawn before and after the attempt, so it sees installing_ set and then the
  // outcome.
  Refresh();
  Context ctx = Context::WithTimeout(Context::Background(), kUpdateInstallTimeout, clock());
  auto started = InstallNow(ctx);
  // An error sets failed_. A false result (already current) clears installing_ without a failure.
  // A true result leaves installing_ set, since the application is quitting.
  if (!started || !*started) {
    std::lock_guard lock(mu_);
    installing_ = false;
    failed_ = !started.has_value();
  }
  if (!started) {
    log::Error("update now failed", {{"running", options_.running_version}, {"error", started.error()}});
  }
  Refresh();
  ctx.Cancel();
}

Result<bool> UpdateFlow::InstallNow(const Context& ctx) {
  auto manifest = Ask(ctx);
  RecordCheckTime();
  // Unlike CheckForUpdate, this path applies no day rule and no running_ guard. It still records
  // the time, so the next due check moves a day on.
  if (!manifest) return Fail(Wrap("check", manifest.error()));
  RecordVersion(manifest->version);
  if (!manifest->NewerThan(options_.running_version)) {
    log::Info("update now: already current",
              {{"running", options_.running_version}, {"published", manifest->version}});
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // latest_ is set without touching told_, so this path makes no availability announcement.
    latest_ = *manifest;
  }
  // An install failure returns its error to UpdateNow here, so FinishInstall runs only after an
  // install that succeeded.
  ZORVIK_TRY(options_.install ? options_.install(ctx, *manifest) : ApplyUpdate(ctx, *manifest));
  FinishInstall(*manifest);
  return true;
}

Status UpdateFlow::ApplyUpdate(const Context& ctx, const update::Manifest& manifest) {
  // ApplyUpdate is public, so it honours the install option itself as well.
  if (options_.install) return options_.install(ctx, manifest);
  auto it = manifest.artifacts.find(std::string(kArtifactKey));
  if (it == manifest.artifacts.end()) {
    return Fail(
        fmt::format("the manifest for {} offers nothing for {}", manifest.version, Quote(kArtifactKey)));
  }
  // mkdtemp rewrites the trailing XXXXXX in place, so after it succeeds tmpl holds the real
  // directory name.
  std::string tmpl = (std::filesystem::path(TempDir()) / "zorvik-update-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Wrap("make a working directory", Error::FromErrno(errno, "mkdir " + tmpl)));
  }
  std::filesystem::path dir = tmpl;
  // Removal reports into an error_code and does not throw, so a failing cleanup cannot replace the
  // error being returned.
  auto remove_dir = [&dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  auto file = update::Download(ctx, options_.download_client, it->second, dir);
  if (!file) {
    remove_dir();
    return Fail(Wrap(fmt::format("download {}", it->second.url), file.error()));
  }
  if (auto st = update::Apply(*file, manifest); !st) {
    remove_dir();
    return Fail(Wrap("install", st.error()));
  }
  return {};
}

void UpdateFlow::FinishInstall(const update::Manifest& m) {
  Notify("Zorvik is installing " + m.version, "Zorvik will close and start again in the new version.");
  log::Info("update: installing and quitting", {{"version", m.version}});
  // Without a request_quit option nothing quits, but the notice and the log still happen.
  if (options_.request_quit) options_.request_quit();
}

}  // namespace zorvik::app
