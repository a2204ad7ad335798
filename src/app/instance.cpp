/*
 * Decides at start-up whether this process runs or gives way to one already holding the
 * single-instance claim in the config dir. ClaimInstance builds three calls (acquire, ask "show",
 * ask "state"), DecideStart picks an action from their answers, and ClaimInstance acts on it: it
 * keeps the lock and listens for later starts, exits quietly, or shows an "already running"
 * message in the saved theme. AnswerLaterStarts then turns each signal the listener pushed into
 * one opening of the main window.
 */
#include "src/app/instance.h"

#include <fmt/format.h>

#include "src/config/config.h"
#include "src/logging/log.h"

namespace zorvik::app {
namespace fs = std::filesystem;
namespace si = singleinstance;

// Any acquire failure other than kAlreadyRunning still runs, without a lock. A holder of the same
// version is asked to show itself; a holder of a different version is only probed.
StartDecision DecideStart(const ClaimCalls& calls, std::string_view version) {
  bool retried = false;
  std::string held_by;
  std::optional<Error> last;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto lock = calls.acquire();
    if (lock) return {StartAction::kRun, std::move(*lock), "", std::nullopt};
    if (!lock.error().Is(si::kAlreadyRunning)) return {StartAction::kRun, nullptr, "", lock.error()};
    const auto* running = lock.error().As<si::AlreadyRunning>();
    held_by = running != nullptr ? running->holder.version : "";
    // A holder that reports no version counts as the same one, so it gets the "show" request.
    const bool same = held_by.empty() || held_by == version;
    auto st = same ? calls.activate() : calls.probe();
    if (st) return {same ? StartAction::kDone : StartAction::kTell, nullptr, held_by, std::nullopt};
    last = st.error();
    // kReleased does not set retried, so a quitting holder can use up every attempt; the loop then
    // ends in kTell with the last error.
    if (st.error().Is(si::kReleased)) {
      log::Info("Zorvik was quitting and has let the claim go; this start takes it",
                {{"running_version", held_by}});
      continue;
    }
    // The first other failure tries once more; the second, or any kQuitting, gives up.
    if (retried || st.error().Is(si::kQuitting)) return {StartAction::kTell, nullptr, held_by, st.error()};
    retried = true;
  }
  return {StartAction::kTell, nullptr, held_by, last};
}

Claim ClaimInstance(const ClaimOptions& opts) {
  Claim claim;
  auto dir = opts.config_dir();
  if (!dir) {
    log::Warn("single-instance guard unavailable: no config dir", {{"error", dir.error()}});
    return claim;
  }
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  const fs::path config_dir = *dir;
  // The lambdas capture locals by reference, so these calls are valid only inside this function.
  ClaimCalls calls{
      [&]() { return si::Acquire(config_dir, opts.version, clock); },
      [&]() { return si::Ask(config_dir, "show", opts.quit_wait, clock); },
      [&]() { return si::Ask(config_dir, "state", opts.quit_wait, clock); },
  };
  StartDecision d = DecideStart(calls, opts.version);
  switch (d.action) {
    case StartAction::kRun: {
      // kRun with no lock means acquiring failed for another reason; the claim is returned without
      // a lock.
      if (!d.lock) {
        log::Warn("single-instance guard unavailable",
                  {{"config_dir", config_dir.string()}, {"error", d.err.value_or(Error("no lock"))}});
        return claim;
      }
      log::Debug("single-instance claim held", {{"config_dir", config_dir.string()}});
      auto later = std::make_shared<LaterStarts>(1);
      // Runs on the serving task: drop a signal without waiting, so requests that arrive before
      // the application reacts merge into one.
      auto st = d.lock->Listen([later] { later->TryPush(true); });
      // A failed Listen leaves later_starts unset, but the lock is still kept.
      if (!st) {
        log::Warn("a later start of Zorvik cannot reach this one", {{"error", st.error()}});
      } else {
        claim.later_starts = std::move(later);
      }
      claim.lock = std::move(d.lock);
      return claim;
    }
    case StartAction::kDone:
      log::Info("Zorvik is already running; asked it to show its window, exiting",
                {{"config_dir", config_dir.string()}, {"running_version", d.held_by}});
      claim.proceed = false;
      return claim;
    case StartAction::kTell: {
      const std::string answer = d.err ? d.err->Text() : "";
      log::Error("another instance of Zorvik is already running; exiting",
                 {{"config_dir", config_dir.string()},
                  {"running_version", d.held_by},
                  {"this_version", opts.version},
                  {"answer", answer}});
      ui::ThemeMode theme = SavedTheme(config_dir, *opts.ui);
      bool tray = opts.ui->TrayAvailable();
      opts.ui->ShowMessage(
          {"Zorvik", AlreadyRunningText(d.held_by, opts.version, tray), MessageTone::kPrimary, theme});
      claim.proceed = false;
      return claim;
    }
  }
  return claim;
}

std::string AlreadyRunningText(std::string_view running_version, std::string_view this_version,
                               bool tray_available) {
  constexpr std::string_view kPlace = "system tray";
  // A known, differing version means an update is waiting: running "1.2" and this "1.3" tells the
  // user to quit 1.2 to finish updating to 1.3.
  if (!running_version.empty() && running_version != this_version) {
    if (tray_available) {
      return fmt::format(
          "Zorvik {} is still running.\n\nQuit it from the Zorvik icon in the {}, then open Zorvik again to "
          "finish updating to {}.",
          running_version, kPlace, this_version);
    }
    return fmt::format(
        "Zorvik {} is still running.\n\nClose its window, then open Zorvik again to finish updating to {}.",
        running_version, this_version);
  }
  if (tray_available)
    return fmt::format("Zorvik is already running.\n\nUse the Zorvik icon in the {} to open it.", kPlace);
  return "Zorvik is already running.\n\nSwitch to its window to use it.";
}

ui::ThemeMode SavedTheme(const fs::path& dir, DesktopUi& ui) {
  ui::ThemeMode mode = ui::ParseThemeMode(config::ReadThemeMode(dir));
  // Only kFollowDesktop asks the desktop; any scheme other than kDark becomes light, and a failed
  // Close is only logged.
  if (mode != ui::ThemeMode::kFollowDesktop) return mode;
  auto detector = ui.NewSchemeDetector();
  systheme::Scheme scheme = detector->Scheme();
  if (auto st = detector->Close(); !st) {
    log::Debug("closing the colour scheme detector failed", {{"error", st.error()}});
  }
  return scheme == systheme::Scheme::kDark ? ui::ThemeMode::kDark : ui::ThemeMode::kLight;
}

void AnswerLaterStarts(LaterStarts& later_starts, const Context& ctx, const std::function<void()>& open) {
  // Calls open once per signal popped, until Pop returns false.
  while (later_starts.Pop(ctx.Token())) {
    log::Info("a later start of Zorvik asked for the main window");
    open();
  }
}

}  // namespace zorvik::app
