/*
 * Cuts a device's shortcut steps into segments (a chord plus the pause before it) and plays them.
 * Leading chords with no pause run inline on the caller; the rest goes to a player thread, which
 * then drains later shortcuts queued in the device's ShortcutQueue. The queue's busy flag, read
 * and set under its mutex, lets only one caller at a time play a device's shortcuts. The stopped
 * flag and the stop_source let Stop and StopAll cut a pause short and drop queued work. Player
 * threads sit in players_ under players_mu_ and are joined through TakePlayers; the lock order is
 * players_mu_, then a queue's mu.
 */
#include "src/server/shortcuts.h"

#include <atomic>

#include "src/logging/log.h"
#include "src/server/held_input.h"

namespace zorvik::server {

// One pass over the steps. For Ctrl, C, release, wait 200, Ctrl, V the result is {0ms, [Ctrl, C]}
// then {200ms, [Ctrl, V]}.
std::vector<ShortcutSegment> ShortcutSegments(std::span<const protocol::ShortcutStep> steps) {
  std::vector<ShortcutSegment> out;
  // The pause is reset only when a chord is emitted. So "wait 100, release, A" still yields
  // {100ms, [A]}.
  Duration wait{};
  std::vector<input::ShortcutStep> chord;
  auto close_chord = [&] {
    // An empty chord emits nothing, so repeated chord ends have no effect and the running wait
    // carries over to the next chord.
    if (chord.empty()) return;
    out.push_back(ShortcutSegment{wait, std::move(chord)});
    // A moved-from vector is in an unspecified state; clearing it makes it safely reusable for the
    // next chord.
    chord.clear();
    wait = Duration{};
  };
  for (const protocol::ShortcutStep& s : steps) {
    switch (s.kind) {
      case protocol::kShortcutRelease:
        close_chord();
        break;
      case protocol::kShortcutWait:
        close_chord();
        // The step's code counts as milliseconds and adds to any wait already pending.
        wait += std::chrono::milliseconds(s.code);
        break;
      default:
        // Every other kind, known or not, joins the current chord unchanged.
        chord.push_back(input::ShortcutStep{s.kind, s.code});
        break;
    }
  }
  close_chord();  // a wait after the last chord has nothing to wait for
  return out;
}

// Stops and joins every player before the members its threads use are destroyed.
Shortcuts::~Shortcuts() { StopAll(); }

// The queue is created on first use under the session's mutex, so concurrent callers for one
// device share a single queue.
std::shared_ptr<ShortcutQueue> Shortcuts::QueueFor(std::string_view device_id) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  if (!s->shortcuts) s->shortcuts = std::make_shared<ShortcutQueue>();
  return s->shortcuts;
}

void Shortcuts::Run(std::string_view device_id, std::span<const protocol::ShortcutStep> steps) {
  std::vector<ShortcutSegment> segments = ShortcutSegments(steps);
  // A shortcut with no chords, such as waits only, returns before any queue is touched.
  if (segments.empty()) return;
  // Early exit only; StartPlayer checks closed_ again under players_mu_.
  if (closed_.load()) return;
  std::shared_ptr<ShortcutQueue> q = QueueFor(device_id);
  bool dropped = false;
  {
    MutexLock lock(q->mu);
    // A stopped device drops new shortcuts without logging.
    if (q->stopped) return;
    if (q->busy) {
      // Something of this device is still playing behind a wait: queue behind it, so that a
      // new shortcut never overtakes an older one.
      if (q->pending.size() < kMaxQueuedShortcuts) {
        // Up to kMaxQueuedShortcuts lists may wait; with eight queued, a ninth is dropped.
        q->pending.push_back(std::move(segments));
        return;
      }
      // The warning is logged after q->mu is released.
      dropped = true;
    } else {
      // Setting busy makes this call the device's only starter until it or its player clears it.
      q->busy = true;
    }
  }
  if (dropped) {
    log::Warn("SHORTCUT dropped: too many waiting behind a wait",
              {{"device", device_id}, {"limit", kMaxQueuedShortcuts}});
    return;
  }

  // Chords that need no pause play at once, on this reading task.
  size_t next = 0;
  bool failed = false;
  // Only the run of zero-wait segments at the front plays here. In the 200ms example, the first
  // chord plays inline and the second goes to the player.
  while (next < segments.size() && segments[next].wait == Duration{}) {
    if (!PlayChord(device_id, segments[next].chord)) {
      // A failed chord abandons the rest of this shortcut only; shortcuts already queued still
      // play.
      failed = true;
      break;
    }
    ++next;
  }
  std::vector<ShortcutSegment> rest;
  // On failure rest stays empty, yet a player can still start to drain what was queued meanwhile.
  if (!failed)
    rest.assign(std::make_move_iterator(segments.begin() + static_cast<ptrdiff_t>(next)),
                std::make_move_iterator(segments.end()));

  {
    MutexLock lock(q->mu);
    // Other Runs may have queued behind busy during the inline play, so a player is needed
    // whenever pending is non-empty, even with no rest.
    if (q->stopped || (rest.empty() && q->pending.empty())) {
      q->busy = false;
      q->pending.clear();
      return;
    }
  }
  // busy stays set, so this is the device's only starter; the player takes q->mu itself.
  StartPlayer(std::string(device_id), q, std::move(rest));
}

// TakePlayers locks players_mu_ itself, so it runs before this lock is taken.
void Shortcuts::StartPlayer(const std::string& device_id, std::shared_ptr<ShortcutQueue> q,
                            std::vector<ShortcutSegment> segments) {
  // Players that have returned are joined here, so the list stays short.
  std::vector<std::jthread> finished = TakePlayers(Reap::kDone);
  MutexLock lock(players_mu_);
  // StopAll sets closed_ under players_mu_ and only stops the queues of listed players. A player
  // added after that would never be stopped or joined, so the queue is marked stopped instead.
  if (closed_.load()) {
    MutexLock qlock(q->mu);
    q->busy = false;
    q->pending.clear();
    q->stopped = true;
    return;
  }
  // The flag is set only after Drain returns, so TakePlayers(kDone) joins a thread that is at its
  // very end.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // device_id and q are captured by copy, so the thread depends neither on the caller's storage
  // nor on the session keeping the queue.
  std::jthread thread([this, device_id, q, done, segments = std::move(segments)]() mutable {
    Drain(device_id, *q, std::move(segments));
    done->store(true);
  });
  players_.push_back(Player{std::move(thread), std::move(q), std::move(done)});
  // `finished` is joined when it goes, after players_mu_ is released.
}

// busy is cleared under the same lock that Run checks. A Run either queues before this check and
// gets drained, or sees busy clear and plays inline, so no shortcut is left stranded.
void Shortcuts::Drain(const std::string& device_id, ShortcutQueue& q, std::vector<ShortcutSegment> segments) {
  while (true) {
    PlaySegments(device_id, q, segments);
    MutexLock lock(q.mu);
    if (q.stopped || q.pending.empty()) {
      q.busy = false;
      q.pending.clear();
      return;
    }
    // Taking from the front keeps arrival order.
    segments = std::move(q.pending.front());
    q.pending.pop_front();
  }
}

void Shortcuts::PlaySegments(std::string_view device_id, ShortcutQueue& q,
                             std::span<const ShortcutSegment> segments) {
  // This is the token that Stop and StopAll signal through request_stop.
  std::stop_token stop = q.stop.get_token();
  for (const ShortcutSegment& seg : segments) {
    // A zero wait skips the sleep. A false result from SleepFor ends this shortcut; checking
    // stop_requested afterwards also catches zero-wait chords.
    if (seg.wait > Duration{} && !core_.clock.SleepFor(seg.wait, stop)) return;
    if (stop.stop_requested()) return;
    // A failed chord ends only this list; Drain goes on to pending.
    if (!PlayChord(device_id, seg.chord)) return;
  }
}

bool Shortcuts::PlayChord(std::string_view device_id, const std::vector<input::ShortcutStep>& chord) {
  // With no back-end, the chord fails like a back-end error and goes through the same reporting.
  Result<void> r = core_.input != nullptr ? input::PlayShortcut(*core_.input, chord, core_.clock)
                                          : Result<void>(Fail("input: no input back-end"));
  if (!r) {
    ReportInputError(core_, device_id, "Shortcut", r);
    return false;
  }
  // Only a chord that succeeded is announced.
  Announce(chord);
  return true;
}

// Only held keys are announced, pressed in chord order and released in reverse: Ctrl, C gives 29
// down, 46 down, 46 up, 29 up. Clicks are skipped.
void Shortcuts::Announce(const std::vector<input::ShortcutStep>& chord) {
  if (!core_.events.OnKeyEvent) return;
  std::vector<uint16_t> keys;
  for (const input::ShortcutStep& s : chord) {
    if (s.kind != input::kStepHoldKey) continue;
    core_.events.OnKeyEvent(s.code, true);
    keys.push_back(s.code);
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) core_.events.OnKeyEvent(*it, false);
}

void Shortcuts::Stop(std::string_view device_id) {
  // Returns quietly when the device has no session or no queue.
  auto s = core_.sessions.Lookup(device_id);
  if (!s) return;
  std::shared_ptr<ShortcutQueue> q;
  {
    // The session's mutex is released before q->mu is taken, so the two are never held together
    // here.
    MutexLock lock(s->mu);
    q = s->shortcuts;
  }
  if (!q) return;
  MutexLock lock(q->mu);
  if (q->stopped) return;
  // stopped is never cleared, so later Runs for this device are dropped.
  q->stopped = true;
  q->pending.clear();
  q->stop.request_stop();
}

// Threads are moved out so the caller joins them after players_mu_ is released.
std::vector<std::jthread> Shortcuts::TakePlayers(Reap which) {
  std::vector<std::jthread> out;
  MutexLock lock(players_mu_);
  for (auto it = players_.begin(); it != players_.end();) {
    // kDone takes finished players; kStopped also takes those whose queue is stopped; kAll takes
    // every player.
    bool take = which == Reap::kAll || it->done->load();
    if (!take && which == Reap::kStopped) {
      MutexLock qlock(it->queue->mu);  // order: players_mu_, then a queue's mu
      take = it->queue->stopped;
    }
    // A player never joins itself (a callback on it that stops listening); it stays listed.
    if (take && it->thread.get_id() != std::this_thread::get_id()) {
      out.push_back(std::move(it->thread));
      it = players_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Shortcuts::JoinStopped() {
  // A join may wait for a chord that is still playing to finish.
  for (std::jthread& t : TakePlayers(Reap::kStopped)) t.join();
}

void Shortcuts::StopAll() {
  std::vector<std::shared_ptr<ShortcutQueue>> queues;
  {
    // closed_ is set under players_mu_ so that StartPlayer's recheck sees it. Queues without a
    // player are refused by closed_ in Run.
    MutexLock lock(players_mu_);
    closed_.store(true);
    for (auto& p : players_) queues.push_back(p.queue);
  }
  for (auto& q : queues) {
    MutexLock lock(q->mu);
    q->stopped = true;
    q->pending.clear();
    q->stop.request_stop();
  }
  for (std::jthread& t : TakePlayers(Reap::kAll)) t.join();
}

// The count includes finished threads that have not been joined yet.
size_t Shortcuts::Players() const {
  MutexLock lock(players_mu_);
  return players_.size();
}

}  // namespace zorvik::server
