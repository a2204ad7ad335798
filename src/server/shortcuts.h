// Shortcut playback per device.
//
// A SHORTCUT carries chords of held keys and clicks separated by chord ends and waits. The steps
// are cut into segments (a chord and the pause before it). Chords that need no pause play at
// once on the device's reading task; from the first pause on, the rest plays on the device's
// player thread, and later SHORTCUTs of the same device queue behind it (at most
// kMaxQueuedShortcuts), so a device's shortcuts keep their order of arrival. Each chord goes
// through the back-end's shortcut player; the keys it pressed are then announced to the key
// callback.
//
// A device has at most one player at a time. Stop (the teardown step) ends a pause at once and
// lets nothing further play, without waiting; the player threads are joined by JoinStopped and
// StopAll, which the server calls before it reports listening stopped or closed, so nothing is
// injected into a back-end the application is about to close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/input/backend.h"
#include "src/protocol/command.h"
#include "src/server/core.h"

namespace zorvik::server {

inline constexpr size_t kMaxQueuedShortcuts = 8;

// One chord with the pause before it.
struct ShortcutSegment {
  Duration wait{};
  std::vector<input::ShortcutStep> chord;
  friend bool operator==(const ShortcutSegment&, const ShortcutSegment&) = default;
};

// Cuts validated steps into segments: chord ends and waits close the current chord; consecutive
// waits add up; a wait after the last chord is dropped; steps of unknown kinds go into the chord
// (the back-end's player refuses them).
std::vector<ShortcutSegment> ShortcutSegments(std::span<const protocol::ShortcutStep> steps);

// A device's playback queue, kept in its session.
struct ShortcutQueue {
  Mutex mu;
  bool busy ZORVIK_GUARDED_BY(mu) = false;  // a SHORTCUT of this device is playing (inline or on the player)
  std::deque<std::vector<ShortcutSegment>> pending ZORVIK_GUARDED_BY(mu);
  bool stopped ZORVIK_GUARDED_BY(mu) = false;  // torn down: nothing more plays or queues
  std::stop_source stop;
};

class Shortcuts {
 public:
  explicit Shortcuts(Core& core) : core_(core) {}
  ~Shortcuts();
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;

  // Plays a shortcut's steps (chords and pauses) after what the device has queued.
  void Run(std::string_view device_id, std::span<const protocol::ShortcutStep> steps);
  // The teardown step: drops what is queued and ends a pause at once. Does not wait.
  void Stop(std::string_view device_id);
  // Joins every player that has ended or whose device was stopped (waits for a chord being
  // played to finish).
  void JoinStopped();
  // Stops every device's playback, refuses new playback and joins every player.
  void StopAll();

  // Player threads not yet joined (tests).
  size_t Players() const;

 private:
  struct Player {
    std::jthread thread;
    std::shared_ptr<ShortcutQueue> queue;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<ShortcutQueue> QueueFor(std::string_view device_id);
  void StartPlayer(const std::string& device_id, std::shared_ptr<ShortcutQueue> q,
                   std::vector<ShortcutSegment> segments);
  void Drain(const std::string& device_id, ShortcutQueue& q, std::vector<ShortcutSegment> segments);
  void PlaySegments(std::string_view device_id, ShortcutQueue& q, std::span<const ShortcutSegment> segments);
  bool PlayChord(std::string_view device_id, const std::vector<input::ShortcutStep>& chord);
  void Announce(const std::vector<input::ShortcutStep>& chord);
  enum class Reap { kDone, kStopped, kAll };
  // Takes the players to join: those that have returned, also those whose device was stopped,
  // or all of them.
  std::vector<std::jthread> TakePlayers(Reap which);

  Core& core_;
  mutable Mutex players_mu_;
  std::list<Player> players_ ZORVIK_GUARDED_BY(players_mu_);
  std::atomic<bool> closed_ = false;
};

}  // namespace zorvik::server
