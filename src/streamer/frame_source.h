// The capture loop of one capture back-end: captures the whole screen when the fastest watching
// device wants a frame (sooner when the pen moves), builds the tile pyramid once and hands the
// frame to every subscribed streamer in turn.
//
//   auto source = std::make_shared<ScreenFrameSource>(backend, clock);   // backend: a shared_ptr
//   source->Subscribe(streamer);        // a Subscriber, kept by shared_ptr
//   source->Start();                    // one capture thread
//   source->PullDeadline();             // pen input: capture within half an interval
//   source->Kick();                     // watches changed: capture now if due
//   source->Stop();                     // waits for a running OnFrame
//
// A frame's pixels (level 0 in the source's capture buffer, higher levels in its level buffers)
// are valid only inside OnFrame; its hashes never change and may be kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/screen/screen.h"
#include "src/streamer/capture_scheduler.h"
#include "src/streamer/pyramid.h"
#include "src/streamer/streamer.h"

namespace zorvik::streamer {

// One captured frame, shared by every subscriber; "the same frame" is the same pointer.
struct Frame {
  Pyramid pyramid;
  std::shared_ptr<const LevelHashes> hashes;
  std::vector<GridDim> grids;
  int width = 0;
  int height = 0;
};

// What the source asks of a consumer. WantsFrame and MaxFps run under the source's lock (so a
// subscriber never calls the source while holding its own lock); the others without it.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Whether it takes the frame about to be captured now.
  virtual bool Admit() = 0;
  // The frame rate it wants; the source clamps it to 10..60.
  virtual uint8_t MaxFps() = 0;
  // Consumes a frame on the capture thread; may get the same frame again when nothing changed.
  virtual Status OnFrame(const std::shared_ptr<const Frame>& frame) = 0;
  // Whether it needs frames at all now.
  virtual bool WantsFrame() = 0;
  // How many levels it needs with pixels.
  virtual int WatchDepth() = 0;
};

class ScreenFrameSource final : public FrameSource {
 public:
  // Holds the back-end until the source is destroyed: a streamer may start it again after the
  // back-end was replaced, and its capture thread must still find the back-end there.
  ScreenFrameSource(std::shared_ptr<screen::Backend> backend, Clock& clock);
  ~ScreenFrameSource() override;

  // Adds a subscriber unless it is already there; subscription order is delivery order.
  void Subscribe(std::shared_ptr<Subscriber> s);
  // Removes it; nothing when absent. A delivery in progress keeps its own copy of the list.
  void Unsubscribe(const Subscriber* s);
  bool HasSubscribers();

  // Starts the capture thread; nothing while it runs.
  void Start();
  // Ends the capture thread and waits for it (and so for any OnFrame); the source can start
  // again with its buffers, last frame and hashes. Never from the capture thread itself.
  void Stop() override;
  // Wakes the loop: it captures at once if due, else when due. Wake-ups coalesce in one slot;
  // nothing while stopped.
  void Kick();
  // Pen input: the next capture comes within half an interval, and unchanged captures keep
  // polling at that pace for one interval.
  void PullDeadline();

  // One capture-and-deliver cycle, as the loop runs it; for tests.
  Status CaptureOnce();
  // What the last pyramid build did; read on the capturing thread or after Stop.
  const BuildStats& LastBuildStats() const { return level_bufs_.stats; }

 private:
  Duration IntervalLocked();
  void Loop(std::stop_token st);
  void Deliver(const std::shared_ptr<const Frame>& frame, const std::vector<std::shared_ptr<Subscriber>>& to);
  // Captures into cap_buf_; false when the back-end reported no change.
  Result<bool> CaptureIfChanged(const screen::Size& size, int depth);

  const std::shared_ptr<screen::Backend> hold_;
  screen::Backend& backend_;  // *hold_
  Clock& clock_;

  // Capture thread only (and CaptureOnce, which the capturing_ flag keeps single).
  screen::PixelBuffer cap_buf_;  // level 0 of the last capture
  int cap_w_ = 0, cap_h_ = 0, cap_stride_ = 0;
  LevelBuffers level_bufs_;
  std::shared_ptr<const Frame> last_frame_;
  int last_depth_ = 0;
  std::shared_ptr<const LevelHashes> last_hashes_;
  bool damage_stale_ = false;
  std::atomic<bool> capturing_ = false;

  std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
  CaptureScheduler sched_;
  std::stop_source kick_;  // the pending wake-up; a fresh one after each is taken
  bool running_ = false;
  std::jthread loop_;
  std::atomic<std::thread::id> loop_id_{};
};

}  // namespace zorvik::streamer
