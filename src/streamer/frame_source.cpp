/*
 * Runs one capture thread that turns screen captures into shared Frames for subscribers, with
 * CaptureScheduler deciding when to capture. Loop reads the wake time and the kick token under
 * mu_, sleeps without the lock, takes a Turn from the scheduler, runs CaptureOnce unlocked and
 * then settles the turn under mu_. CaptureOnce takes mu_ only to snapshot the interested
 * subscribers and to move the due time. CaptureIfChanged fills cap_buf_, which holds the delivered
 * frame's level-0 pixels, so the capturing_ flag refuses a second cycle while one is delivering.
 */
#include "src/streamer/frame_source.h"

#include <algorithm>
#include <utility>

#include "src/logging/log.h"

namespace zorvik::streamer {

ScreenFrameSource::ScreenFrameSource(std::shared_ptr<screen::Backend> backend, Clock& clock)
    : hold_(std::move(backend)), backend_(*hold_), clock_(clock) {}

ScreenFrameSource::~ScreenFrameSource() { Stop(); }

void ScreenFrameSource::Subscribe(std::shared_ptr<Subscriber> s) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(subs_, s) == subs_.end()) subs_.push_back(std::move(s));
}

void ScreenFrameSource::Unsubscribe(const Subscriber* s) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find_if(subs_, [&](const auto& p) { return p.get() == s; });
  if (it != subs_.end()) subs_.erase(it);
}

bool ScreenFrameSource::HasSubscribers() {
  std::lock_guard lock(mu_);
  return !subs_.empty();
}

Duration ScreenFrameSource::IntervalLocked() {
  int fps = kMinFps;
  // kMinFps is the floor, so an empty list still yields a valid interval, and a subscriber asking
  // above kMaxFps counts as kMaxFps.
  for (const auto& s : subs_) fps = std::max<int>(fps, std::clamp<int>(s->MaxFps(), kMinFps, kMaxFps));
  return TickInterval(static_cast<uint8_t>(fps));
}

void ScreenFrameSource::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  // Stop leaves the previous kick source stopped, and its token would end every sleep at once, so
  // each start needs a fresh one.
  kick_ = std::stop_source();
  sched_.Start(clock_.Now(), IntervalLocked());
  loop_ = std::jthread([this](std::stop_token st) { Loop(std::move(st)); });
}

void ScreenFrameSource::Stop() {
  // Stop joins the loop thread, so a call from that thread (for example inside OnFrame) would join
  // itself.
  ZORVIK_CHECK(loop_id_.load() != std::this_thread::get_id(), "the frame source stopped from its own capture thread");
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    // The thread is joined only after mu_ is released, because the loop takes mu_ to finish its
    // turn and would deadlock against a join under the lock.
    loop = std::move(loop_);
    loop.request_stop();
    kick_.request_stop();  // ends the wait at once
  }
  loop.join();
}

void ScreenFrameSource::Kick() {
  std::lock_guard lock(mu_);
  // Kicks coalesce: the source stays stopped until Loop swaps in a fresh one, so any number of
  // kicks before that yield one kicked turn.
  if (running_) kick_.request_stop();
}

void ScreenFrameSource::PullDeadline() {
  {
    std::lock_guard lock(mu_);
    // Kick is called only after this lock is released, because it locks the same non-recursive
    // mutex.
    sched_.PullDeadline(clock_.Now(), IntervalLocked());
  }
  Kick();
}

void ScreenFrameSource::Loop(std::stop_token st) {
  loop_id_ = std::this_thread::get_id();
  while (!st.stop_requested()) {
    SteadyTime wake;
    std::stop_token kicked_token;
    {
      std::lock_guard lock(mu_);
      wake = sched_.WakeAt();
      kicked_token = kick_.get_token();
    }
    clock_.SleepUntil(wake, kicked_token);
    // Checked again after the sleep, so a Stop that ended the wait does not lead to one more
    // capture.
    if (st.stop_requested()) break;
    CaptureScheduler::Turn turn;
    {
      std::lock_guard lock(mu_);
      const bool kicked = kick_.stop_requested();
      // Reading and replacing the source under one lock means a Kick after this point lands on the
      // new source and is seen next turn, not lost.
      if (kicked) kick_ = std::stop_source();
      turn = sched_.Wake(clock_.Now(), kicked);
    }
    // The capture runs without mu_, so Kick, PullDeadline and Subscribe do not wait for
    // subscribers' OnFrame.
    if (turn.capture) {
      const Status s = CaptureOnce();
      if (!s) {
        const log::Level level = s.error().Is(screen::kErrStreamNotReady) ? log::Level::kDebug : log::Level::kWarn;
        log::Log(level, "frame source: capture error",
                 {{"trigger", CaptureScheduler::EventName(turn.event)}, {"error", s.error()}});
      }
    }
    std::lock_guard lock(mu_);
    // Now is read after the capture, so a pull made during the capture arms the due timer from
    // when it ended.
    sched_.Settle(clock_.Now(), turn, IntervalLocked());
  }
  loop_id_ = std::thread::id();
}

void ScreenFrameSource::Deliver(const std::shared_ptr<const Frame>& frame,
                                const std::vector<std::shared_ptr<Subscriber>>& to) {
  for (const auto& s : to) {
    // A failing subscriber is only logged; the later ones still get the frame.
    const Status r = s->OnFrame(frame);
    if (!r) log::Warn("frame source: subscriber error", {{"error", r.error()}});
  }
}

Result<bool> ScreenFrameSource::CaptureIfChanged(const screen::Size& size, int depth) {
  const screen::Rect region{0, 0, size.width, size.height};
  // The back-end's change report is used only when the last frame has the same size and was built
  // at least as deep as now asked; otherwise a full capture builds the deeper levels.
  auto* if_changed = dynamic_cast<screen::ChangeReportingCapturer*>(&backend_);
  const bool reusable =
      last_frame_ && last_frame_->width == size.width && last_frame_->height == size.height && last_depth_ >= depth;
  Result<screen::Image> image = Fail("no capture");
  if (if_changed != nullptr && reusable) {
    ZORVIK_TRY_ASSIGN(std::optional<screen::Image> changed, if_changed->CaptureRegionIntoIfChanged(cap_buf_, region));
    // No change: cap_buf_ and last_frame_ stay as they are, and the caller hands last_frame_ out
    // again.
    if (!changed) return false;
    image = std::move(*changed);
  } else {
    // The capture overwrites the last frame's level-0 pixels.
    last_frame_.reset();
    if (auto* into = dynamic_cast<screen::RegionCapturerInto*>(&backend_)) {
      image = into->CaptureRegionInto(cap_buf_, region);
    } else {
      image = backend_.CaptureRegion(region);
    }
    // On failure last_frame_ is already gone, so the next cycle captures in full.
    if (!image) return Fail(std::move(image).error());
  }
  last_frame_.reset();
  cap_buf_ = std::move(image->pix);
  cap_w_ = image->width;
  cap_h_ = image->height;
  cap_stride_ = image->stride;
  return true;
}

Status ScreenFrameSource::CaptureOnce() {
  bool idle = false;
  // Fails instead of blocking, since a nested call comes from the capture thread itself, inside
  // OnFrame.
  if (!capturing_.compare_exchange_strong(idle, true)) {
    return Fail("concurrent capture would overwrite a frame still being delivered");
  }
  // Clears the flag on every return, including the early returns of ZORVIK_TRY_ASSIGN.
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{capturing_};

  std::vector<std::shared_ptr<Subscriber>> interested;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : subs_) {
      if (s->WantsFrame()) interested.push_back(s);
    }
    // With nobody interested the due time is not touched, so NextDue stays unset.
    if (interested.empty()) return {};
    // The due time moves before admission, so a cycle whose subscribers all decline still counts
    // for the cadence.
    sched_.AdvanceDeadline(clock_.Now(), IntervalLocked());
  }
  std::vector<std::shared_ptr<Subscriber>> admitted;
  for (const auto& s : interested) {
    if (s->Admit()) admitted.push_back(s);
  }
  if (admitted.empty()) return {};

  ZORVIK_TRY_ASSIGN(screen::Size size, backend_.ScreenSize());
  // A zero-sized screen ends the cycle without error and without a capture.
  if (size.width <= 0 || size.height <= 0) return {};
  int depth = 1;
  for (const auto& s : admitted) depth = std::max(depth, s->WatchDepth());

  ZORVIK_TRY_ASSIGN(bool changed, CaptureIfChanged(size, depth));
  if (!changed) {
    // The same frame again: a streamer whose watches or held tiles changed sends from it.
    Deliver(last_frame_, admitted);
    std::lock_guard lock(mu_);
    sched_.RepullPendingInput(clock_.Now(), IntervalLocked());
    return {};
  }
  if (cap_w_ <= 0 || cap_h_ <= 0) {
    damage_stale_ = true;  // the next frame hashes every tile
    return {};
  }
  screen::DamageReport damage;
  // Stale damage, or no reporter, leaves the default report, so the build does not rely on the
  // back-end's rectangles.
  if (auto* reporter = dynamic_cast<screen::DamageReporter*>(&backend_); reporter != nullptr && !damage_stale_) {
    damage = reporter->Damage();
  }
  const ImageView view{cap_buf_.data(), cap_w_, cap_h_, cap_stride_};
  PyramidBuild build =
      BuildPyramidHashed(view, kLevelLimit, depth, level_bufs_, last_hashes_.get(), damage.rects, damage.known);
  auto frame = std::make_shared<Frame>();
  frame->grids = build.pyramid.grids;
  frame->pyramid = std::move(build.pyramid);
  frame->hashes = build.hashes;
  frame->width = cap_w_;
  frame->height = cap_h_;
  std::shared_ptr<const Frame> shared = std::move(frame);
  // Delivered before it becomes last_frame_; a nested cycle started from OnFrame is refused by
  // capturing_.
  Deliver(shared, admitted);
  last_frame_ = std::move(shared);
  last_depth_ = depth;
  // Kept for the next build to compare tiles against.
  last_hashes_ = std::move(build.hashes);
  damage_stale_ = false;
  return {};
}

}  // namespace zorvik::streamer
