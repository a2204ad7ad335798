// A frame source, streamer and factory that record what the device server asks of them. They
// stand in for the streaming subsystem: nothing is captured or encoded.
//
//   testing::RecordingStreams streams(clock);
//   options.streams = &streams;
//   ... WATCH ...
//   auto s = streams.Streamer(0);                 // the first streamer made
//   s->SeeFrame();                                // from now on it knows a SCREEN_CONFIG
//   streams.on_start = [&](int n) { server->ReplaceScreen(other); };  // a swap during Start
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/screen/screen.h"
#include "src/streamer/streamer.h"

namespace zorvik::testing {

class RecordingSource : public streamer::FrameSource {
 public:
  // One captured frame as the recording source saw it: its size, the back-end's damage report
  // and a digest (FNV-1a) of its pixels.
  struct Frame {
    int width = 0;
    int height = 0;
    screen::DamageReport damage;
    uint64_t digest = 0;
  };

  // Holds the back-end as the real frame source does.
  explicit RecordingSource(std::shared_ptr<screen::Backend> held)
      : hold(std::move(held)), backend(hold.get()) {}
  void Stop() override { stops.fetch_add(1); }

  // Captures the way the real frame source does: the screen's size, then a change-reporting
  // capture of the whole screen into the previous frame's buffer, then the damage. The frame is
  // recorded and returned; nullopt when nothing changed (or the capture failed: error says why).
  std::optional<Frame> CaptureOnce(std::optional<Error>* error = nullptr) {
    std::lock_guard lock(mu_);
    auto fail = [&](const Error& e) -> std::optional<Frame> {
      if (error != nullptr) *error = e;
      return std::nullopt;
    };
    auto size = backend->ScreenSize();
    if (!size) return fail(size.error());
    auto* changed = dynamic_cast<screen::ChangeReportingCapturer*>(backend);
    if (changed == nullptr) return fail(Error("the back-end reports no changes"));
    auto img = changed->CaptureRegionIntoIfChanged(buf_, {0, 0, size->width, size->height});
    if (!img) return fail(img.error());
    if (!img->has_value()) return std::nullopt;
    Frame f{(*img)->width, (*img)->height, {}, 1469598103934665603ull};
    for (int y = 0; y < f.height; ++y) {
      const uint8_t* row = (*img)->pix.data() + static_cast<size_t>(y) * (*img)->stride;
      for (size_t i = 0; i < static_cast<size_t>(f.width) * 4; ++i) f.digest = (f.digest ^ row[i]) * 1099511628211ull;
    }
    if (auto* d = dynamic_cast<screen::DamageReporter*>(backend)) f.damage = d->Damage();
    buf_ = std::move((*img)->pix);
    frames_.push_back(f);
    return f;
  }
  std::vector<Frame> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

  const std::shared_ptr<screen::Backend> hold;
  screen::Backend* const backend;  // hold.get()
  std::atomic<int> stops = 0;

 private:
  mutable std::mutex mu_;
  screen::PixelBuffer buf_;  // the previous frame's pixels
  std::vector<Frame> frames_;
};

class RecordingStreamer : public streamer::Streamer {
 public:
  // A streamer made outside a factory (tracker tests): a 1 s throttle on the real clock.
  RecordingStreamer() = default;
  RecordingStreamer(std::shared_ptr<RecordingSource> source, Clock* clock) : source_(std::move(source)), clock_(clock) {}

  Status Start(std::shared_ptr<protocol::MessageWriter> writer, uint8_t quality, uint8_t max_fps,
               bool refine_idle) override {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
    calls_.push_back("Start " + std::to_string(quality) + " " + std::to_string(max_fps) + " " +
                     std::to_string(refine_idle));
    if (start_error) return Fail(*start_error);
    return {};
  }
  void Rebind(std::shared_ptr<protocol::MessageWriter> writer) override {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
    calls_.push_back("Rebind");
  }
  void Watch(uint8_t stream_id, uint8_t level, uint16_t ox, uint16_t oy, uint16_t w, uint16_t h) override {
    std::lock_guard lock(mu_);
    watches_[stream_id] = true;
    calls_.push_back("Watch " + std::to_string(stream_id) + " " + std::to_string(level) + " " + std::to_string(ox) +
                     " " + std::to_string(oy) + " " + std::to_string(w) + " " + std::to_string(h));
  }
  std::optional<std::vector<uint8_t>> CurrentScreenConfig() override {
    std::lock_guard lock(mu_);
    if (!seen_frame_) return std::nullopt;
    return screen_config;
  }
  void UpdateSettings(uint8_t quality, uint8_t max_fps, bool refine_idle) override {
    Note("UpdateSettings " + std::to_string(quality) + " " + std::to_string(max_fps) + " " +
         std::to_string(refine_idle));
  }
  void InvalidateAll() override { Note("InvalidateAll"); }
  // Grants a full refresh at most once a second on the streamer's clock (and never when
  // grant_refresh is false).
  bool InvalidateAllThrottled() override {
    std::lock_guard lock(mu_);
    calls_.push_back("InvalidateAllThrottled");
    SteadyTime now = clock_->Now();
    if (!grant_refresh || (last_full_ && now - *last_full_ < std::chrono::seconds(1))) return false;
    last_full_ = now;
    return true;
  }
  void InvalidateTiles(std::span<const protocol::FrameTile> tiles) override {
    Note("InvalidateTiles " + std::to_string(tiles.size()));
  }
  void Stop() override { Note("Stop"); }
  void ObserveRtt(uint32_t rtt_us) override { Note("ObserveRtt " + std::to_string(rtt_us)); }
  void ObserveThroughput(uint32_t bps) override { Note("ObserveThroughput " + std::to_string(bps)); }
  void PenAt(uint16_t x, uint16_t y) override { Note("PenAt " + std::to_string(x) + " " + std::to_string(y)); }
  void Unwatch(uint8_t stream_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Unwatch " + std::to_string(stream_id));
    if (stream_id == protocol::kUnwatchAllStreams) {
      watches_.clear();
    } else {
      watches_.erase(stream_id);
    }
  }
  int WatchCount() override {
    std::lock_guard lock(mu_);
    return watch_count >= 0 ? watch_count : static_cast<int>(watches_.size());
  }

  // The streamer has captured its first frame: it knows the screen geometry.
  void SeeFrame() {
    std::lock_guard lock(mu_);
    seen_frame_ = true;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Called(const std::string& call) const {
    std::lock_guard lock(mu_);
    for (const auto& c : calls_)
      if (c == call) return true;
    return false;
  }
  std::shared_ptr<protocol::MessageWriter> Writer() const {
    std::lock_guard lock(mu_);
    return writer_;
  }
  std::shared_ptr<RecordingSource> Source() const { return source_; }

  bool grant_refresh = true;
  std::optional<Error> start_error;  // Start fails with it
  int watch_count = -1;  // >= 0: WatchCount reports this instead of the rectangles held
  // A canned SCREEN_CONFIG (opcode 15) for a 1920 x 1080 screen: little-endian width and height,
  // tile size 128, the five levels of that size (1920 down to 120 pixels wide), grid id 0x1234.
  std::vector<uint8_t> screen_config{15, 0x80, 0x07, 0x38, 0x04, 0x80, 0x00, 5, 0x34, 0x12};

 private:
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<uint8_t, bool> watches_;
  std::shared_ptr<protocol::MessageWriter> writer_;
  std::shared_ptr<RecordingSource> source_;
  Clock* clock_ = &RealClock();
  std::optional<SteadyTime> last_full_;
  bool seen_frame_ = false;
};

// Makes recording sources and streamers and keeps every one it made.
class RecordingStreams : public streamer::Factory {
 public:
  explicit RecordingStreams(Clock& clock = RealClock()) : clock_(clock) {}

  std::shared_ptr<streamer::FrameSource> NewSource(std::shared_ptr<screen::Backend> backend,
                                                   Clock&) override {
    auto s = std::make_shared<RecordingSource>(std::move(backend));
    std::lock_guard lock(mu_);
    sources_.push_back(s);
    return s;
  }
  std::shared_ptr<streamer::Streamer> NewStreamer(std::shared_ptr<streamer::FrameSource> source,
                                                  const streamer::StreamerOptions& options) override {
    auto rec = std::static_pointer_cast<RecordingSource>(source);
    auto s = std::make_shared<RecordingStreamer>(rec, &clock_);
    int n = 0;
    {
      std::lock_guard lock(mu_);
      streamers_.push_back(s);
      options_.push_back(options);
      n = static_cast<int>(streamers_.size());
    }
    // Runs where Start would run: under the tracker's lock, before the generation check. Its
    // error becomes the error of the streamer's Start.
    if (on_start) {
      if (auto r = on_start(n); !r) s->start_error = r.error();
    }
    return s;
  }

  std::shared_ptr<RecordingStreamer> Streamer(size_t i) const {
    std::lock_guard lock(mu_);
    return i < streamers_.size() ? streamers_[i] : nullptr;
  }
  std::shared_ptr<RecordingSource> Source(size_t i) const {
    std::lock_guard lock(mu_);
    return i < sources_.size() ? sources_[i] : nullptr;
  }
  size_t StreamerCount() const {
    std::lock_guard lock(mu_);
    return streamers_.size();
  }
  size_t SourceCount() const {
    std::lock_guard lock(mu_);
    return sources_.size();
  }
  streamer::StreamerOptions Options(size_t i) const {
    std::lock_guard lock(mu_);
    return options_.at(i);
  }

  // Called with the count of streamers made so far each time one is made.
  std::function<Status(int)> on_start;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<RecordingSource>> sources_;
  std::vector<std::shared_ptr<RecordingStreamer>> streamers_;
  std::vector<streamer::StreamerOptions> options_;
};

}  // namespace zorvik::testing
