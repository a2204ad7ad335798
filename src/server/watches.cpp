/*
 * Keeps each device's declared screen watches and stream settings, and starts, updates and stops
 * per-device streamers that all read one frame source, made lazily from the installed screen
 * backend. Watch records the declaration and Apply starts or reuses the streamer through the
 * tracker, acknowledges it, and may re-send the screen configuration when a sequence number
 * repeats. ReplaceScreen installs a new backend under mu_, stops every streamer and the old
 * source, then replays each session's declared watches with rearm set, which sends no
 * acknowledgements. A generation number read with the source lets CreateStreamer notice a swap
 * that happened while it was starting, and StartStreamer retries that case a bounded number of
 * times.
 */
#include "src/server/watches.h"

#include <vector>

#include "src/logging/log.h"
#include "src/protocol/messages.h"

namespace zorvik::server {

// Backend, source and generation are read under one lock so they belong to the same installed
// screen. A null backend yields no source, and a source made once is reused until ReplaceScreen or
// Close drops it.
Watches::SourceView Watches::ScreenSource() {
  MutexLock lock(mu_);
  SourceView v{core_.screen.Get(), nullptr, core_.screen.Gen()};
  if (v.backend == nullptr) return v;
  // Made lazily: it captures only once a streamer subscribes and starts it.
  if (!source_ && factory_ != nullptr) source_ = factory_->NewSource(v.backend, core_.clock);
  v.source = source_;
  return v;
}

bool Watches::ScreenGenIs(uint64_t gen) {
  MutexLock lock(mu_);
  return core_.screen.Gen() == gen;
}

// Only a source that is no longer current is stopped, since the current one still feeds other
// streamers. The check runs under mu_, and Stop runs after the lock is released.
void Watches::RetireSource(const std::shared_ptr<streamer::FrameSource>& source) {
  {
    MutexLock lock(mu_);
    if (!source || source == source_) return;
  }
  source->Stop();
}

// Runs under the tracker's write lock, for a connected device that has no streamer yet.
Result<std::shared_ptr<streamer::Streamer>> Watches::CreateStreamer(
    std::string_view device_id, std::shared_ptr<protocol::MessageWriter> writer) {
  // This view's generation is compared again after Start, because a ReplaceScreen may run between
  // here and there.
  SourceView v = ScreenSource();
  if (v.backend == nullptr) return Fail(kErrNoScreen);
  if (factory_ == nullptr || !v.source) return Fail(kErrNoStreaming);
  auto s = factory_->NewStreamer(v.source, streamer::StreamerOptions{-1, streamer::kDefaultFragmentPayload,
                                                                       &core_.clock});
  StreamSettings st = SettingsFor(device_id);
  ZORVIK_TRY(s->Start(std::move(writer), st.quality, st.max_fps, st.refine_idle));
  // A failed Start returns through ZORVIK_TRY before this check, so only a started streamer is
  // tested against the generation.
  if (ScreenGenIs(v.gen)) return s;
  // The slot changed while this streamer started: it serves a capture nobody shows any more.
  s->Stop();
  RetireSource(v.source);
  return Fail(kErrScreenReplaced);
}

Result<ConnectionTracker::Ensured> Watches::StartStreamer(std::string_view device_id,
                                                          const protocol::WatchCmd& cmd) {
  // Runs kScreenSwapRetries + 1 attempts in all; if it were 2, a screen swapped three times in a
  // row would end in kErrScreenReplaced.
  for (int attempt = 1; attempt <= kScreenSwapRetries + 1; ++attempt) {
    auto r = core_.tracker.EnsureStreamer(device_id, [&](std::shared_ptr<protocol::MessageWriter> w) {
      return CreateStreamer(device_id, std::move(w));
    });
    // Success and every other error return at once; only a swap during start is retried.
    if (r || !r.error().Is(kErrScreenReplaced)) return r;
    log::Info("screen replaced while starting streamer, retrying",
              {{"device", device_id}, {"stream_id", cmd.stream_id}, {"attempt", attempt}});
  }
  return Fail(kErrScreenReplaced);
}

// True only when this stream already has a recorded seq equal to the new one. For example seq 5,
// then 5 gives true, then 6 gives false; the first WATCH of a stream only records its seq.
bool Watches::NoteWatchSeq(std::string_view device_id, uint8_t stream_id, uint16_t seq) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  auto [it, inserted] = s->last_watch_seq.try_emplace(stream_id, seq);
  if (inserted) return false;
  bool repeat = it->second == seq;
  it->second = seq;
  return repeat;
}

void Watches::Ack(protocol::MessageWriter& writer, std::string_view device_id, const protocol::WatchCmd& cmd) {
  if (auto r = writer.Write(protocol::EncodeWatchAck(cmd.stream_id, cmd.seq)); r.err) {
    log::Warn("WATCH_ACK write error", {{"device", device_id}, {"stream_id", cmd.stream_id}, {"error", *r.err}});
  }
}

void Watches::Watch(std::string_view device_id, const protocol::WatchCmd& cmd) {
  {
    auto s = core_.sessions.Get(device_id);
    MutexLock lock(s->mu);
    s->declared_watches[cmd.stream_id] = cmd;
  }
  Apply(device_id, cmd, false);
}

// With rearm set, called from ReplaceScreen, no acknowledgement is written and the seq bookkeeping
// is skipped, so a replay never counts as a retransmission.
void Watches::Apply(std::string_view device_id, const protocol::WatchCmd& cmd, bool rearm) {
  auto writer = core_.tracker.GetWriter(device_id);
  if (!writer) {
    log::Info("WATCH for a device that is no longer connected, ignoring",
              {{"device", device_id}, {"stream_id", cmd.stream_id}, {"rearm", rearm}});
    return;
  }
  bool retransmit = !rearm && NoteWatchSeq(device_id, cmd.stream_id, cmd.seq);
  auto started = StartStreamer(device_id, cmd);
  if (!started) {
    const Error& err = started.error();
    if (err.Is(kErrDeviceGone)) {
      log::Info("WATCH for a device that is no longer connected, ignoring",
                {{"device", device_id}, {"stream_id", cmd.stream_id}});
      return;
    }
    if (err.Is(kErrNoScreen)) {
      log::Info("WATCH parked", {{"device", device_id}, {"stream_id", cmd.stream_id}, {"reason", "screen backend nil"}});
    } else {
      log::Warn("streamer start error", {{"device", device_id}, {"error", err}});
    }
    // The declaration stays stored, so a later ReplaceScreen with a backend re-arms this watch;
    // the device's own WATCH is still acknowledged.
    if (!rearm) Ack(*writer, device_id, cmd);
    return;
  }
  auto& [s, created] = *started;
  if (created) log::Info("streamer started", {{"device", device_id}});
  s->Watch(cmd.stream_id, cmd.level, cmd.origin_tile_x, cmd.origin_tile_y, cmd.tiles_w, cmd.tiles_h);
  // The device lost what it was shown (the acknowledgement, or the geometry with it) and asks
  // again: tell it the geometry once more. Only stream 0 carries the screen configuration.
  if (retransmit && cmd.stream_id == 0 && !created) {
    if (auto config = s->CurrentScreenConfig()) {
      if (auto r = writer->Write(*config); r.err) {
        log::Warn("re-announce SCREEN_CONFIG error", {{"device", device_id}, {"error", *r.err}});
      } else {
        log::Info("re-announced SCREEN_CONFIG for retransmitted WATCH", {{"device", device_id}});
      }
    }
  }
  if (!rearm) Ack(*writer, device_id, cmd);
  // Only a streamer newly created for stream 0 asks the pen side to warp and re-enter, so a reused
  // streamer leaves the cursor alone.
  if (created && cmd.stream_id == 0) {
    pen_.MarkWarpNeeded(device_id);
    pen_.MarkReentry(device_id);
  }
}

void Watches::Unwatch(std::string_view device_id, const protocol::UnwatchCmd& cmd) {
  if (auto s = core_.sessions.Lookup(device_id)) {
    MutexLock lock(s->mu);
    // kUnwatchAllStreams clears every declaration; any other id removes just that stream.
    if (cmd.stream_id == protocol::kUnwatchAllStreams) {
      s->declared_watches.clear();
    } else {
      s->declared_watches.erase(cmd.stream_id);
    }
  }
  auto st = core_.tracker.GetStreamer(device_id);
  if (!st) return;
  st->Unwatch(cmd.stream_id);
  // The streamer is stopped once its last watch is gone, so the next WATCH creates a new one.
  if (st->WatchCount() == 0) core_.tracker.StopStreamer(device_id);
}

void Watches::Settings(std::string_view device_id, const protocol::StreamSettingsCmd& cmd) {
  {
    auto s = core_.sessions.Get(device_id);
    MutexLock lock(s->mu);
    s->stream_settings = StreamSettings{cmd.quality, cmd.max_fps, cmd.refine_idle};
  }
  if (auto st = core_.tracker.GetStreamer(device_id)) st->UpdateSettings(cmd.quality, cmd.max_fps, cmd.refine_idle);
}

StreamSettings Watches::SettingsFor(std::string_view device_id) {
  if (auto s = core_.sessions.Lookup(device_id)) {
    MutexLock lock(s->mu);
    if (s->stream_settings) return *s->stream_settings;
  }
  // Used when the device has no session or never sent STREAM_SETTINGS.
  return StreamSettings{kDefaultStreamQuality, kDefaultStreamMaxFps, false};
}

void Watches::TileNack(std::string_view device_id, const protocol::TileNackCmd& cmd) {
  auto st = core_.tracker.GetStreamer(device_id);
  if (!st) return;
  // A partial NACK invalidates just the listed tiles; a full refresh goes through the streamer's
  // throttle, and a throttled request is only logged at debug level.
  if (!cmd.FullRefresh()) {
    st->InvalidateTiles(cmd.tiles);
    return;
  }
  if (!st->InvalidateAllThrottled()) log::Debug("TILE_NACK full refresh throttled", {{"device", device_id}});
}

void Watches::ReplaceScreen(std::shared_ptr<screen::Backend> backend) {
  std::shared_ptr<streamer::FrameSource> old;
  uint64_t gen = 0;
  {
    MutexLock lock(mu_);
    // The old source is taken out under the lock but stopped only after every streamer is stopped.
    old = std::move(source_);
    source_.reset();
    gen = core_.screen.Replace(backend);  // a copy: whether one was installed is asked below
  }
  for (const DeviceSnapshot& d : core_.tracker.Snapshot()) core_.tracker.StopStreamer(d.device_id);
  if (old) old->Stop();
  // Every device's next in-range pen sample brings the cursor onto the new capture, unless the
  // tablet can be pinned to it.
  pen_.OnScreenReplaced(gen);
  // With no backend, nothing is re-armed, yet declared watches are kept for the next backend.
  if (backend == nullptr) return;
  for (const auto& [device_id, session] : core_.sessions.Snapshot()) {
    std::vector<protocol::WatchCmd> watches;
    {
      // Watches are copied out under the session lock and applied after it is released, since
      // Apply reaches SettingsFor, which locks the same session mutex.
      MutexLock lock(session->mu);
      for (const auto& [id, w] : session->declared_watches) watches.push_back(w);
    }
    for (const auto& w : watches) {
      log::Info("re-arming screen watch over the new backend", {{"device", device_id}, {"stream_id", w.stream_id}});
      Apply(device_id, w, true);
    }
  }
}

// Drops and stops the shared source; streamers themselves are not stopped here.
void Watches::Close() {
  std::shared_ptr<streamer::FrameSource> old;
  {
    MutexLock lock(mu_);
    old = std::move(source_);
    source_.reset();
  }
  if (old) old->Stop();
}

}  // namespace zorvik::server
