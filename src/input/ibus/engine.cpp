// The engine's commit and close, and the bookkeeping of instances and focus that the daemon's
// calls perform.
#include <fmt/format.h>

#include <utility>

#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/input/ibus/ibus.h"
#include "src/logging/log.h"

namespace zorvik::input::ibus {
namespace {

// Counts code points, not bytes, so the message reads like "1 character" or "9 characters" and
// never carries the text itself.
std::string CountText(std::string_view text) {
  size_t n = utf8::RuneCount(text);
  return fmt::format("{} character{}", n, n == 1 ? "" : "s");
}

}  // namespace

Engine::Engine(std::unique_ptr<Daemon> daemon, EngineOptions options)
    : daemon_(std::move(daemon)), options_(options) {}

// An engine nobody closed still lets go of its connection, so the daemon drops the component.
Engine::~Engine() {
  // Skips the close when Close already ran. It does not take commit_mu_.
  bool open;
  {
    std::lock_guard lock(mu_);
    open = !closed_;
    closed_ = true;
  }
  if (open) (void)daemon_->Close();
}

// commit_mu_ serializes this with other commits and with Close. The steps are: read the active
// engine, switch to kEngineName unless it is already active, wait for an instance to take focus,
// send the text there, then switch back. The switch back happens whether or not the send
// succeeded. Empty text returns success without any daemon call.
Status Engine::Commit(std::string_view text) {
  if (text.empty()) return {};
  std::lock_guard commit_lock(commit_mu_);

  Result<std::string> previous = daemon_->GlobalEngine();
  // Without the previous name there would be nothing to switch back to, so the commit is refused
  // before anything changes.
  if (!previous) {
    Error cause = std::move(previous).error();
    std::string msg =
        "cannot read which input method is active, and switching without a way back would leave the "
        "session changed: " +
        cause.Text();
    return Fail(WrapAs(std::move(msg), std::move(cause)));
  }
  bool switched = *previous != kEngineName;
  if (switched) {
    log::Info("ibus: switching the input method to type characters the keyboard layout cannot produce",
              {{"engine", kEngineName}, {"replacing", *previous}});
    // A focus recorded before the switch belongs to the previous engine's time, so only a focus
    // taken after the switch is used.
    ForgetFocus();
    if (Status set = daemon_->SetGlobalEngine(kEngineName); !set) {
      // A call that ran out of time may still have switched: put the previous one back anyway.
      Restore(*previous);
      Error cause = std::move(set).error();
      std::string msg = fmt::format("cannot make {} the active ibus engine: {}", kEngineName, cause.Text());
      return Fail(WrapAs(std::move(msg), std::move(cause)));
    }
  }

  // Collecting the result in a lambda lets the restore below run after every outcome of the wait
  // and the send.
  Status result = [&]() -> Status {
    std::string target = ZORVIK_TRY(WaitForFocus());
    if (Status sent = daemon_->Commit(target, NewText(text)); !sent) {
      Error cause = std::move(sent).error();
      std::string msg = fmt::format("cannot commit {} through ibus: {}", CountText(text), cause.Text());
      return Fail(WrapAs(std::move(msg), std::move(cause)));
    }
    log::Debug("ibus: committed text", {{"chars", utf8::RuneCount(text)}, {"instance", target}});
    return {};
  }();
  if (switched) Restore(*previous);
  return result;
}

// A failed restore is only logged; the caller's result stays as it was.
void Engine::Restore(const std::string& previous) {
  if (Status set = daemon_->SetGlobalEngine(previous); !set) {
    log::Warn("ibus: cannot restore the input method that was active, so Zorvik stays selected",
              {{"engine", previous}, {"error", set.error()}});
    return;
  }
  log::Info("ibus: restored the input method that was active", {{"engine", previous}});
}

// The deadline is fixed before waiting, so spurious or unrelated wakeups do not extend it. A
// timeout fails only if focused_ is still empty; a focus set right at the deadline is still
// returned.
Result<std::string> Engine::WaitForFocus() {
  auto deadline = std::chrono::steady_clock::now() + options_.focus_timeout;
  std::unique_lock lock(mu_);
  while (focused_.empty()) {
    if (focus_changed_.wait_until(lock, deadline) == std::cv_status::timeout && focused_.empty()) {
      return Fail(
          fmt::format("no application took input-method focus within {}, so there is nothing to type into",
                      FormatDuration(options_.focus_timeout)));
    }
  }
  return focused_;
}

// Taking commit_mu_ first makes Close wait for a running commit, including its restore. It then
// marks the engine closed, drops instances and focus, reads the active engine and closes the
// connection. Unless that engine is kEngineName or unknown, it is reinstated through a fresh
// connection. Only the close status is returned; the reinstate outcome is logged. A second call
// succeeds and does nothing.
Status Engine::Close() {
  std::lock_guard commit_lock(commit_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    instances_.clear();
    focused_.clear();
  }
  std::string name;
  if (Result<std::string> current = daemon_->GlobalEngine(); current) {
    name = std::move(*current);
  } else {
    log::Debug("ibus: cannot read the input method to put back after unregistering",
               {{"error", current.error()}});
  }
  Status closed = daemon_->Close();
  if (name == kEngineName) {
    log::Warn(
        "ibus: Zorvik was still the active input method at shutdown, so the session is left with none "
        "selected");
  } else if (!name.empty()) {
    if (Status back = daemon_->Reinstate(name); !back) {
      log::Warn("ibus: cannot put the session's input method back after unregistering",
                {{"engine", name}, {"error", back.error()}});
    } else {
      log::Info("ibus: put the session's input method back after unregistering", {{"engine", name}});
    }
  }
  return closed;
}

// ---- instances and focus ----

Result<std::string> Engine::CreateInstance(std::string_view engine_name) {
  // Only the engine this program registers can be created.
  if (engine_name != kEngineName) return Fail("no engine named " + std::string(engine_name));
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("the ibus connection is closed");
    // Ids start at 1 and are never reused, not even after DropInstance or Close.
    path = fmt::format("{}/{}", kInstancePathPrefix, ++next_id_);
    instances_.insert(path);
  }
  log::Debug("ibus: created an engine instance", {{"instance", path}});
  return path;
}

bool Engine::HasInstance(std::string_view path) {
  std::lock_guard lock(mu_);
  return instances_.find(path) != instances_.end();
}

void Engine::SetFocus(std::string_view path, std::string_view client) {
  {
    std::lock_guard lock(mu_);
    focused_ = std::string(path);
  }
  // Notified after the lock is released; WaitForFocus wakes and checks focused_ again.
  focus_changed_.notify_all();
  log::Debug("ibus: an application took input-method focus", {{"instance", path}, {"client", client}});
}

void Engine::ClearFocus(std::string_view path) {
  std::lock_guard lock(mu_);
  // A focus-out from an instance that no longer holds focus changes nothing. For example, focus on
  // 1, then on 2, then a focus-out of 1 leaves 2 focused.
  if (focused_ == path) focused_.clear();
}

void Engine::ForgetFocus() {
  std::lock_guard lock(mu_);
  focused_.clear();
}

// Dropping an unknown path does nothing.
void Engine::DropInstance(std::string_view path) {
  std::lock_guard lock(mu_);
  if (focused_ == path) focused_.clear();
  auto it = instances_.find(path);
  if (it != instances_.end()) instances_.erase(it);
}

}  // namespace zorvik::input::ibus
