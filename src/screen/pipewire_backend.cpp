#include "src/screen/pipewire_backend.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ostrand/conn.h"
#include "src/logging/log.h"
#include "src/parallel/parallel.h"
#include "src/screen/bounds_cache.h"
#include "src/screen/capture_gate.h"
#include "src/screen/pw_capture.h"

namespace zorvik::screen {

namespace pipewire {

DesktopRect ResolveCaptureRect(const PortalStream& first, const std::optional<LogicalRect>& connector, int pixel_w,
                               int pixel_h) {
  int w = pixel_w;
  int h = pixel_h;
  const bool sized = first.has_size && first.size_w > 0 && first.size_h > 0;
  if (sized) {
    w = first.size_w;
    h = first.size_h;
  }
  if (first.has_position) return {first.position_x, first.position_y, w, h, true};
  // The connector's place counts only when its size is the portal's exactly: a frame's pixel
  // size says nothing about the logical layout.
  if (connector && sized && connector->w == w && connector->h == h) return {connector->x, connector->y, w, h, true};
  return {0, 0, w, h, false};
}

bool WatchDecide(int state, SteadyTime now, std::optional<SteadyTime>& not_streaming_since, Duration limit) {
  if (state == kPwStreamError || state == kPwStreamUnconnected) return true;
  if (state == kPwStreamStreaming) {
    not_streaming_since.reset();
    return false;
  }
  if (!not_streaming_since) not_streaming_since = now;
  return now - *not_streaming_since >= limit;
}

namespace {

// Each pixel as one little-endian word, so the compiler can vectorise the loop.
template <class F>
void EachPixel(uint8_t* out, const uint8_t* in, int n, F f) {
  for (size_t i = 0; i < static_cast<size_t>(n) * 4; i += 4) {
    uint32_t v;
    std::memcpy(&v, in + i, 4);
    v = f(v);
    std::memcpy(out + i, &v, 4);
  }
}

}  // namespace

void ConvertRow(uint8_t* out, const uint8_t* in, int n, uint32_t format) {
  static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");
  switch (format) {
    case kFormatBGRx:  // B G R x -> B G R 255
      EachPixel(out, in, n, [](uint32_t v) { return v | 0xFF000000u; });
      return;
    case kFormatRGBA:  // R G B A -> B G R A
      EachPixel(out, in, n, [](uint32_t v) { return (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu); });
      return;
    case kFormatRGBx:  // R G B x -> B G R 255
      EachPixel(out, in, n,
                [](uint32_t v) { return 0xFF000000u | (v & 0x0000FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu); });
      return;
    default:  // BGRA, and anything else as it is
      std::memcpy(out, in, static_cast<size_t>(n) * 4);
      return;
  }
}

std::string StreamStateName(int state) {
  switch (state) {
    case kPwStreamUnconnected:
      return "UNCONNECTED";
    case kPwStreamConnecting:
      return "CONNECTING";
    case kPwStreamPaused:
      return "PAUSED";
    case kPwStreamStreaming:
      return "STREAMING";
    case kPwStreamError:
      return "ERROR";
    default:
      return fmt::format("pwStreamState({})", state);
  }
}

std::string FormatName(uint32_t format) {
  switch (format) {
    case kFormatBGRx:
      return "BGRx";
    case kFormatBGRA:
      return "BGRA";
    case kFormatRGBx:
      return "RGBx";
    case kFormatRGBA:
      return "RGBA";
    default:
      return fmt::format("unknown({})", format);
  }
}

}  // namespace pipewire

namespace {

constexpr const char* kClosed = "pipewire: backend closed";

// The program's native stream.
class PwCaptureStream final : public PwStream {
 public:
  explicit PwCaptureStream(std::unique_ptr<PwCapture> cap) : cap_(std::move(cap)) {}
  std::optional<FramePool::Acquired> AcquireDamage() override { return cap_->AcquireDamage(); }
  void PutDamage(const DamageAcc& damage) override { cap_->PutDamage(damage); }
  std::optional<FrameFormat> Format() const override { return cap_->GetFormat(); }
  int StreamState() const override { return cap_->StreamState(); }
  int Connect(const ostrand::UnixFd& fd, uint32_t node_id) override { return cap_->Connect(fd, node_id); }
  void ForceWholeCopies() override { cap_->ForceWholeCopies(); }
  bool HasFrame() const override { return cap_->HasFrame(); }

 private:
  std::unique_ptr<PwCapture> cap_;
};

std::unique_ptr<PwStream> NewPwCaptureStream() {
  auto cap = PwCapture::New();
  if (!cap) return nullptr;
  return std::make_unique<PwCaptureStream>(std::move(cap));
}

struct Parts {
  std::unique_ptr<PwFrames> frames;
  std::optional<PortalSession> session;  // none for a back-end over frames from elsewhere
  uint32_t node_id = 0;
  DesktopRect capture_rect;
  PipeWireOptions opts;
  BoundsCache::Fetch bounds;
  bool can_pin = false;
};

class PipeWireBackend final : public Backend,
                              public RegionCapturerInto,
                              public ChangeReportingCapturer,
                              public DamageReporter,
                              public CapturePositioner,
                              public DesktopBounder,
                              public TabletPinner,
                              public StreamDeathNotifier,
                              public Resharer {
 public:
  explicit PipeWireBackend(Parts parts)
      : frames_(std::move(parts.frames)),
        session_(std::move(parts.session)),
        node_id_(parts.node_id),
        capture_rect_(parts.capture_rect),
        opts_(parts.opts),
        clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
        can_pin_(parts.can_pin),
        bounds_(std::move(parts.bounds), opts_.bounds_ttl, clock_) {
    bounds_.Prime();
    watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
  }

  ~PipeWireBackend() override {
    (void)Close();
    // Close ran on another thread too late to join a late callback's thread: join it here.
    std::jthread late;
    {
      std::lock_guard lock(died_mu_);
      late = std::move(late_);
    }
    if (late.joinable()) late.join();
  }

  // ---- captures

  Result<Image> CaptureRegion(const Rect& r) override {
    PixelBuffer none;
    return CaptureRegionInto(none, r);
  }

  Result<Image> CaptureRegionInto(PixelBuffer& buf, const Rect& r) override {
    ZORVIK_TRY_ASSIGN(std::optional<Image> img, CaptureInto(buf, false, r));
    return std::move(*img);  // never skipped without allow_skip
  }

  Result<std::optional<Image>> CaptureRegionIntoIfChanged(PixelBuffer& buf, const Rect& r) override {
    return CaptureInto(buf, true, r);
  }

  Result<Size> ScreenSize() override {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(kClosed);
    auto f = frames_->Format();
    if (!f || f->width == 0 || f->height == 0) return Fail("pipewire: stream not yet negotiated");
    return Size{static_cast<int>(f->width), static_cast<int>(f->height)};
  }

  DamageReport Damage() override {
    std::lock_guard lock(damage_mu_);
    return {damage_, damage_known_};
  }

  // ---- where the capture lies

  DesktopRect CapturePosition() override { return capture_rect_; }
  DesktopRect DesktopBounds() override { return bounds_.Get(); }

  Result<void> PinTablet() override {
    if (!can_pin_) return Fail("pipewire: no PipeWire node to pin to");
    return PinTabletToOutput(node_id_, ConnectorNames(), opts_.pin);
  }

  // ---- the stream's end outside the program

  // The callback runs once, without the back-end's lock, on a thread of the back-end: the
  // watcher's when it sees the end, or a thread of its own when the end came before the
  // registration. A new registration replaces the old; after Close none runs. The callback must
  // not close or destroy the back-end on its own thread (hand that to another task).
  void OnStreamDied(std::function<void()> fn) override {
    std::lock_guard lock(died_mu_);
    if (callbacks_off_) return;
    if (died_ && !fired_) {
      fired_ = true;
      // The watcher has ended; any earlier late thread has run its callback (fired_ was set).
      if (late_.joinable()) late_.join();
      late_ = std::jthread([fn = std::move(fn)] { fn(); });
      return;
    }
    callback_ = std::move(fn);
  }

  // ---- another screen

  bool CanReshare() override { return true; }
  Result<std::unique_ptr<Backend>> Reshare() override {
    // The stored permission would bring back the same screen without asking.
    ClearRestoreToken();
    return NewPipeWire(opts_);
  }

  Status Close() override {
    {
      std::unique_lock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      {
        std::lock_guard dl(died_mu_);
        callbacks_off_ = true;
      }
      watcher_.request_stop();
      frames_.reset();
      if (session_) session_->Close();
    }
    // The watcher may be waiting for the read lock; it sees closed_ once it has it.
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
    return {};
  }

 private:
  // The damage a capture took, handed back unless the capture used it, and the frame's slot
  // released, on every way out.
  struct Taken {
    PwFrames& frames;
    FramePool::Acquired got;
    bool consumed = false;
    ~Taken() {
      if (!consumed) frames.PutDamage(got.damage);
      got.frame.Release();
    }
  };

  Result<std::optional<Image>> CaptureInto(PixelBuffer& buf, bool allow_skip, const Rect& asked) {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(kClosed);
    if (frames_->StreamState() != kPwStreamStreaming) {
      Error ready(kErrStreamNotReady);
      return Fail(WrapAs("pipewire: stream not active: " + ready.Text(), ready));
    }
    auto got = frames_->AcquireDamage();
    if (!got) return Fail("pipewire: no frame available");
    Taken taken{*frames_, std::move(*got)};
    const FramePool::Held& frame = taken.got.frame;
    const FrameFormat& f = frame.Format();
    if (allow_skip && frame.Serial() != 0 && frame.Serial() == gate_.SerialFor(asked)) return std::nullopt;
    auto clamped = ClampRegion(asked, static_cast<int>(f.width), static_cast<int>(f.height));
    if (!clamped) return Fail(Wrap("pipewire", clamped.error()));
    const Rect c = *clamped;
    const DamageAcc& acc = taken.got.damage;
    DamageReport damage = DamageForCapture(std::vector<Rect>(acc.Rects().begin(), acc.Rects().end()), !acc.Full(),
                                           gate_.RegionMatches(asked), c);
    MergeOverlaps(damage.rects);
    if (allow_skip && damage.known && damage.rects.empty()) {
      // Changes only outside the region: nothing to send; the damage is used up.
      gate_.Record(frame.Serial(), asked);
      taken.consumed = true;
      return std::nullopt;
    }
    Image img = CanConvertDamageOnly(conv_, buf, c.w, c.h, damage.known, damage.rects)
                    ? ConvertDamagedInto(buf, frame.Data(), f, c, damage.rects)
                    : CropAndConvertInto(buf, frame.Data(), f, c);
    conv_.Record(img.pix, c.w, c.h);
    gate_.Record(frame.Serial(), asked);
    {
      std::lock_guard dl(damage_mu_);
      damage_ = std::move(damage.rects);
      damage_known_ = damage.known;
    }
    taken.consumed = true;
    return img;
  }

  // Every row of the region, into the buffer's memory when it is large enough.
  static Image CropAndConvertInto(PixelBuffer& buf, const uint8_t* src, const FrameFormat& f, const Rect& c) {
    const size_t row = static_cast<size_t>(c.w) * 4;
    const size_t n = row * static_cast<size_t>(c.h);
    PixelBuffer out;
    if (buf.capacity() >= n) {
      out = std::move(buf);
      out.Resize(n);
    } else {
      out = PixelBuffer(n);
    }
    uint8_t* dst = out.data();
    parallel::Rows(c.h, [&](int lo, int hi) {
      for (int r = lo; r < hi; ++r) {
        pipewire::ConvertRow(dst + static_cast<size_t>(r) * row,
                             src + static_cast<size_t>(c.y + r) * f.stride + static_cast<size_t>(c.x) * 4, c.w,
                             f.format);
      }
    });
    return Image{std::move(out), c.w, c.h, c.w * 4};
  }

  // Only the damaged rows, into the buffer that holds the previous picture of this region: the
  // rows of all rectangles form one sequence split over the row workers.
  static Image ConvertDamagedInto(PixelBuffer& buf, const uint8_t* src, const FrameFormat& f, const Rect& c,
                                  const std::vector<Rect>& rects) {
    std::vector<int> starts;  // the first sequence index of each rectangle
    int total = 0;
    for (const Rect& r : rects) {
      starts.push_back(total);
      total += r.h;
    }
    uint8_t* dst = buf.data();
    const size_t out_row = static_cast<size_t>(c.w) * 4;
    parallel::Rows(total, [&](int lo, int hi) {
      for (int i = lo; i < hi; ++i) {
        size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
        const Rect& r = rects[k];
        const int y = r.y + (i - starts[k]);
        pipewire::ConvertRow(dst + static_cast<size_t>(y) * out_row + static_cast<size_t>(r.x) * 4,
                             src + static_cast<size_t>(c.y + y) * f.stride + static_cast<size_t>(c.x + r.x) * 4, r.w,
                             f.format);
      }
    });
    return Image{std::move(buf), c.w, c.h, c.w * 4};
  }

  void Watch(std::stop_token st) {
    std::optional<SteadyTime> not_streaming_since;
    while (clock_.SleepFor(opts_.watch_tick, st)) {
      int state = 0;
      {
        std::shared_lock lock(mu_);
        if (closed_) return;
        state = frames_->StreamState();
      }
      if (!pipewire::WatchDecide(state, clock_.Now(), not_streaming_since, opts_.not_streaming_limit)) continue;
      log::Info("screen: PipeWire stream died externally",
                {{"state", state}, {"state_name", pipewire::StreamStateName(state)}});
      std::function<void()> fn;
      {
        std::lock_guard lock(died_mu_);
        died_ = true;
        if (callbacks_off_ || !callback_) return;
        fired_ = true;
        fn = std::move(callback_);
      }
      fn();
      return;
    }
  }

  std::shared_mutex mu_;  // captures, ScreenSize and the watcher read; Close writes
  bool closed_ = false;
  std::unique_ptr<PwFrames> frames_;      // null once closed
  std::optional<PortalSession> session_;  // closed by Close
  const uint32_t node_id_;
  const DesktopRect capture_rect_;
  const PipeWireOptions opts_;
  Clock& clock_;
  const bool can_pin_;

  CaptureGate gate_;
  ConvTarget conv_;
  std::mutex damage_mu_;
  std::vector<Rect> damage_;
  bool damage_known_ = false;

  BoundsCache bounds_;

  std::mutex died_mu_;
  bool died_ = false;           // the watcher declared the stream dead
  bool fired_ = false;          // a callback ran (or runs) for it
  bool callbacks_off_ = false;  // closed: no callback runs any more
  std::function<void()> callback_;
  std::jthread late_;  // a callback registered after the death

  std::jthread watcher_;  // last: it starts once everything above exists
};

// Polls for the first frame until the limit.
Status WaitForFrame(const PwStream& stream, const PipeWireOptions& opts, Clock& clock) {
  const SteadyTime deadline = clock.Now() + opts.first_frame_limit;
  for (;;) {
    if (stream.HasFrame()) return {};
    if (stream.StreamState() == kPwStreamError) return Fail("pipewire: stream error during init");
    if (clock.Now() >= deadline) return Fail("pipewire: timeout waiting for first frame");
    clock.SleepFor(std::min<Duration>(opts.first_frame_poll, deadline - clock.Now()));
  }
}

// The connector the node shows and its place on the desktop, when the compositor says.
std::optional<LogicalRect> OriginFromConnector(uint32_t node_id, const PipeWireOptions& opts) {
  auto connector = ConnectorFromPWNode(node_id, ConnectorNames(), opts.pin.pw_cli_limit);
  if (!connector) {
    log::Debug("screen: cannot resolve the captured connector", {{"node_id", node_id}, {"error", connector.error()}});
    return std::nullopt;
  }
  auto geometries = ConnectorGeometries();
  auto it = geometries.find(*connector);
  if (it == geometries.end()) {
    log::Debug("screen: connector has no geometry from the compositor", {{"connector", *connector}});
    return std::nullopt;
  }
  const LogicalRect& g = it->second;
  log::Debug("screen: resolved capture origin from the connector",
             {{"connector", *connector}, {"geometry", fmt::format("{},{} {}x{}", g.x, g.y, g.w, g.h)}});
  return g;
}

}  // namespace

Result<std::unique_ptr<Backend>> NewPipeWire(const PipeWireOptions& opts) {
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  auto set_up = CreateScreenCast(LoadRestoreToken(), opts.portal_timeout);
  if (!set_up) return Fail(Wrap("pipewire", set_up.error()));
  PortalSession session = std::move(*set_up);
  // From here on every way out closes the session (its destructor) and the native state.
  if (session.streams.empty()) return Fail("pipewire: no streams selected");
  const PortalStream first = session.streams.front();

  std::unique_ptr<PwStream> cap = opts.new_stream ? opts.new_stream() : NewPwCaptureStream();
  if (!cap) return Fail("pipewire: failed to create capture state");
  if (opts.whole_frame_copies) cap->ForceWholeCopies();
  // The stream's connection takes a duplicate; the portal's descriptor is closed right after,
  // whatever the outcome, so it never outlives a failed start.
  const int rc = cap->Connect(session.pipewire_fd, first.node_id);
  session.pipewire_fd = ostrand::UnixFd();
  if (rc != 0) return Fail(fmt::format("pipewire: stream connect failed ({})", rc));
  ZORVIK_TRY(WaitForFrame(*cap, opts, clock));
  auto format = cap->Format();
  if (!format) return Fail("pipewire: stream negotiated no format");

  log::Info("screen: PipeWire stream connected", {{"node_id", first.node_id},
                                                  {"width", format->width},
                                                  {"height", format->height},
                                                  {"format", pipewire::FormatName(format->format)}});
  for (size_t i = 0; i < session.streams.size(); ++i) {
    const PortalStream& s = session.streams[i];
    log::Debug("screen: portal stream", {{"index", i},
                                         {"node_id", s.node_id},
                                         {"position", fmt::format("({}, {})", s.position_x, s.position_y)},
                                         {"has_position", s.has_position},
                                         {"size", fmt::format("{}x{}", s.size_w, s.size_h)},
                                         {"has_size", s.has_size}});
  }
  std::optional<LogicalRect> connector;
  if (!first.has_position) connector = OriginFromConnector(first.node_id, opts);
  const DesktopRect rect = pipewire::ResolveCaptureRect(first, connector, static_cast<int>(format->width),
                                                        static_cast<int>(format->height));
  log::Debug("screen: capture rect", {{"x", rect.x},
                                      {"y", rect.y},
                                      {"w", rect.width},
                                      {"h", rect.height},
                                      {"origin_known", rect.known},
                                      {"pixel_width", format->width},
                                      {"pixel_height", format->height},
                                      {"stride", format->stride}});
  if (!rect.known) {
    log::Warn("screen: capture origin unknown, desktop mapping disabled",
              {{"portal_sent_position", first.has_position},
               {"connector_resolved", connector.has_value()},
               {"size", fmt::format("{}x{}", rect.width, rect.height)}});
  }
  // Only a cast that delivered a frame earns the next start without the picker.
  SaveRestoreToken(session.restore_token);

  Parts parts;
  parts.frames = std::move(cap);
  std::shared_ptr<ostrand::Conn> conn = session.conn;
  parts.session = std::move(session);
  parts.node_id = first.node_id;
  parts.capture_rect = rect;
  parts.opts = opts;
  parts.bounds = [conn] { return DesktopBoundingBoxOn(conn); };
  parts.can_pin = true;
  return std::make_unique<PipeWireBackend>(std::move(parts));
}

namespace pipewire {

std::unique_ptr<Backend> NewBackendOver(std::unique_ptr<PwFrames> frames, const PipeWireOptions& opts,
                                        DesktopRect capture_rect, std::function<DesktopRect()> bounds) {
  Parts parts;
  parts.frames = std::move(frames);
  parts.capture_rect = capture_rect;
  parts.opts = opts;
  parts.bounds = std::move(bounds);
  return std::make_unique<PipeWireBackend>(std::move(parts));
}

}  // namespace pipewire
}  // namespace zorvik::screen
