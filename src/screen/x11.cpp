// The X11 capture back-end: one monitor of an X screen (a native X11 desktop or XWayland), read
// through MIT-SHM when the server offers it and plain image requests otherwise, with DAMAGE and
// XFIXES telling what changed and RandR monitors followed on a second connection.
#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/once.h"
#include "src/base/poll_wait.h"
#include "src/base/text.h"
#include "src/logging/log.h"
#include "src/parallel/parallel.h"
#include "src/screen/backends.h"
#include "src/screen/capture_gate.h"
#include "teglo/x11/errors.h"

// Xlib last: its macros (Status, Bool, None) would otherwise rename what follows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace zorvik::screen {
namespace {

constexpr int kMaxDamageRects = 32;
constexpr char kClosedText[] = "x11: backend closed";

std::string Geometry(const Rect& r) { return fmt::format("{}x{}+{}+{}", r.w, r.h, r.x, r.y); }

// Whether the display has RandR, with its first event number. The server is asked through the
// core request first: libXrandr, asked about a display without the extension, keeps a record of
// its own for it that closing the display never frees.
bool QueryRandr(Display* dpy, int* event_base) {
  int opcode = 0, error_base = 0;
  if (!XQueryExtension(dpy, RANDR_NAME, &opcode, event_base, &error_base)) return false;
  return XRRQueryExtension(dpy, event_base, &error_base);
}

// An X resource the back-end created on its connection (a DAMAGE object, an XFIXES region),
// destroyed with it; on a lost connection nothing is left to destroy, and Xlib is not entered.
class XResource {
 public:
  using Destroy = void (*)(Display*, XID);
  XResource() = default;
  XResource(Display* dpy, XID id, Destroy destroy) : dpy_(dpy), id_(id), destroy_(destroy) {}
  XResource(XResource&& o) noexcept : dpy_(o.dpy_), id_(std::exchange(o.id_, 0)), destroy_(o.destroy_) {}
  XResource& operator=(XResource&& o) noexcept {
    if (this != &o) {
      reset();
      dpy_ = o.dpy_;
      id_ = std::exchange(o.id_, 0);
      destroy_ = o.destroy_;
    }
    return *this;
  }
  ~XResource() { reset(); }
  void reset() {
    if (id_ != 0 && !teglo::x11::ConnectionLost(dpy_)) destroy_(dpy_, id_);
    id_ = 0;
  }
  XID get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

 private:
  Display* dpy_ = nullptr;
  XID id_ = 0;
  Destroy destroy_ = nullptr;
};

void DestroyDamage(Display* dpy, XID id) { XDamageDestroy(dpy, id); }
void DestroyRegion(Display* dpy, XID id) { XFixesDestroyRegion(dpy, id); }

struct XImageDestroyer {
  void operator()(XImage* img) const { XDestroyImage(img); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDestroyer>;

// An image in a System V shared-memory segment that the server writes into. Every step taken
// is undone when it goes: the server's attachment (unless the server was lost: Xlib is not
// entered then), the image, our attachment, the segment.
class ShmImage {
 public:
  enum class Outcome { kReady, kRefused };
  ShmImage(Display* dpy, int w, int h) : dpy_(dpy), w_(w), h_(h) {}
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    if (server_attached_ && !teglo::x11::ConnectionLost(dpy_)) XShmDetach(dpy_, &info_);
    if (img_ != nullptr) {
      img_->data = nullptr;  // the segment is not the image's to free
      XDestroyImage(img_);
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !removed_) shmctl(info_.shmid, IPC_RMID, nullptr);
  }

  // Makes the image and the segment and has the server attach it. kRefused: the server could not
  // attach the segment (it cannot see our System V memory).
  Result<Outcome> Create(int screen) {
    info_ = {};
    info_.shmid = -1;
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, nullptr,
                           &info_, w_, h_);
    if (img_ == nullptr) return Fail("x11: XShmCreateImage failed");
    info_.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return Fail("x11: shmget failed");
    void* addr = shmat(info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) return Fail("x11: shmat failed");
    info_.shmaddr = img_->data = static_cast<char*>(addr);
    info_.readOnly = False;
    // Errors are ignored process-wide, so XShmAttach's own answer says nothing about the server:
    // only a round trip under a trap tells whether the server could attach the segment.
    teglo::x11::ErrorTrap trap(dpy_);
    if (!XShmAttach(dpy_, &info_)) return Fail("x11: XShmAttach failed");
    if (trap.Check()) return Outcome::kRefused;
    server_attached_ = true;
    // Gone with the last attachment: nothing leaks if the process dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    removed_ = true;
    return Outcome::kReady;
  }

  XImage* image() const { return img_; }
  int w() const { return w_; }
  int h() const { return h_; }

 private:
  Display* dpy_;
  int w_, h_;
  XShmSegmentInfo info_{};
  XImage* img_ = nullptr;
  bool server_attached_ = false;
  bool removed_ = false;
};

// The captured monitor among the active RandR monitors, and the root window's size.
struct MonitorGeometry {
  int count = 1;
  int index = 0;
  Rect mon;
  int desk_w = 0;
  int desk_h = 0;
};

MonitorGeometry ReadGeometry(Display* dpy, int screen, bool has_randr, int index) {
  MonitorGeometry g;
  Window root = RootWindow(dpy, screen);
  int root_w = DisplayWidth(dpy, screen), root_h = DisplayHeight(dpy, screen);
  Window r;
  int x, y;
  unsigned w, h, border, depth;
  if (XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &border, &depth)) {
    root_w = static_cast<int>(w);
    root_h = static_cast<int>(h);
  }
  int n = 0;
  XRRMonitorInfo* mons = has_randr ? XRRGetMonitors(dpy, root, True, &n) : nullptr;
  if (mons == nullptr) n = 0;
  g.count = std::max(n, 1);
  g.index = index >= 0 && index < g.count ? index : 0;
  if (n > 0) {
    const XRRMonitorInfo& m = mons[g.index];
    g.mon = {m.x, m.y, m.width, m.height};
  } else {
    g.mon = {0, 0, root_w, root_h};  // no RandR monitors: one covering the root window
  }
  if (mons != nullptr) XRRFreeMonitors(mons);
  g.desk_w = root_w;
  g.desk_h = root_h;
  return g;
}

// Only 32-bit pixels in memory order B, G, R, X are handed on unchanged; every other layout
// would need a conversion the capture path does not have.
Status CheckPixelLayout(Display* dpy, int screen) {
  int depth = DefaultDepth(dpy, screen);
  const Visual* v = DefaultVisual(dpy, screen);
  int bpp = 0, n = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(dpy, &n)) {
    for (int i = 0; i < n; ++i) {
      if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
    }
    XFree(formats);
  }
  bool ok = (depth == 24 || depth == 32) && bpp == 32 && ImageByteOrder(dpy) == LSBFirst &&
            v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
  if (ok) return {};
  return Fail(fmt::format(
      "x11: unsupported pixel layout (depth {}, {} bits per pixel); only 32-bit pixels in B, G, R order are "
      "captured",
      depth, bpp));
}

// Copies the rows the rectangles cover, in parallel bands over all their rows together.
void CopyDamagedRows(uint8_t* dst, const uint8_t* src, int stride, std::span<const Rect> rects) {
  if (dst == src) return;
  int total = 0;
  for (const Rect& r : rects) total += r.h;
  parallel::Rows(total, [&](int lo, int hi) {
    int base = 0;
    for (const Rect& r : rects) {
      int from = std::max(lo, base), to = std::min(hi, base + r.h);
      for (int i = from; i < to; ++i) {
        size_t off = static_cast<size_t>(r.y + i - base) * stride + static_cast<size_t>(r.x) * 4;
        std::memcpy(dst + off, src + off, static_cast<size_t>(r.w) * 4);
      }
      base += r.h;
      if (base >= hi) break;
    }
  });
}

void CopyAllRows(uint8_t* dst, const uint8_t* src, int stride, int h) {
  parallel::Rows(h, [&](int lo, int hi) {
    std::memcpy(dst + static_cast<size_t>(lo) * stride, src + static_cast<size_t>(lo) * stride,
                static_cast<size_t>(hi - lo) * stride);
  });
}

class X11Backend final : public Backend,
                         public RegionCapturerInto,
                         public ChangeReportingCapturer,
                         public DamageReporter,
                         public DesktopBounder,
                         public CapturePositioner,
                         public Resharer {
 public:
  X11Backend(std::string display, teglo::x11::DisplayPtr dpy)
      : display_(std::move(display)), dpy_(std::move(dpy)), screen_(DefaultScreen(dpy_.get())) {
    has_shm_ = XShmQueryExtension(dpy_.get());
    int event_base = 0;
    has_randr_ = QueryRandr(dpy_.get(), &event_base);
  }
  ~X11Backend() override { (void)Close(); }

  // The parts of opening after the connection: monitor, damage tracking, the monitor watcher.
  void Start(int index) {
    {
      std::lock_guard lock(mu_);
      SelectMonitorLocked(index);
      StartDamageLocked();
    }
    StartMonitorWatcher();
  }

  Result<Image> CaptureRegion(const Rect& r) override {
    PixelBuffer none;
    return CaptureRegionInto(none, r);
  }

  Result<Image> CaptureRegionInto(PixelBuffer& buf, const Rect& r) override {
    std::lock_guard lock(mu_);
    ZORVIK_TRY_ASSIGN(std::optional<Image> img, CaptureLocked(buf, false, r));
    return std::move(*img);  // never skipped without allow_skip
  }

  Result<std::optional<Image>> CaptureRegionIntoIfChanged(PixelBuffer& buf, const Rect& r) override {
    std::lock_guard lock(mu_);
    return CaptureLocked(buf, true, r);
  }

  Result<Size> ScreenSize() override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kClosedText);
    return Size{mon_.w, mon_.h};
  }

  // A copy: the next capture replaces the list while the caller may still read it.
  DamageReport Damage() override {
    std::lock_guard lock(mu_);
    return {rects_, rects_known_};
  }

  DesktopRect DesktopBounds() override {
    std::lock_guard lock(mu_);
    if (desk_w_ <= 0 || desk_h_ <= 0) return {};
    return {0, 0, desk_w_, desk_h_, true};
  }

  DesktopRect CapturePosition() override {
    std::lock_guard lock(mu_);
    return {mon_.x, mon_.y, mon_.w, mon_.h, true};
  }

  bool CanReshare() override {
    std::lock_guard lock(mu_);
    return !closed_ && monitor_count_ > 1;
  }

  Result<std::unique_ptr<Backend>> Reshare() override {
    int next;
    {
      std::lock_guard lock(mu_);
      next = (monitor_index_ + 1) % std::max(monitor_count_, 1);
    }
    return NewX11ForMonitor(display_, next);
  }

  Status Close() override {
    close_once_.Do([this] {
      // The watcher's refresh takes mu_, so it is stopped and joined before mu_ is taken.
      watch_ctx_.Cancel();
      if (watcher_.joinable()) watcher_.join();
      evt_dpy_.reset();
      std::lock_guard lock(mu_);
      closed_ = true;
      shm_.reset();
      damage_.reset();
      parts_.reset();
      accum_.reset();
      dpy_.reset();
    });
    return {};
  }

 private:
  void SelectMonitorLocked(int index) {
    MonitorGeometry g = ReadGeometry(dpy_.get(), screen_, has_randr_, index);
    monitor_count_ = g.count;
    monitor_index_ = g.index;
    mon_ = g.mon;
    desk_w_ = g.desk_w;
    desk_h_ = g.desk_h;
  }

  void StartDamageLocked() {
    Display* dpy = dpy_.get();
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(dpy, &event_base, &error_base)) {
      log::Warn("x11: no DAMAGE extension, every capture reads the whole screen", {{"display", display_}});
      return;
    }
    int major = 1, minor = 1;
    XDamageQueryVersion(dpy, &major, &minor);
    damage_ =
        XResource(dpy, XDamageCreate(dpy, RootWindow(dpy, screen_), XDamageReportNonEmpty), DestroyDamage);
    XSync(dpy, False);
    damage_base_ = event_base;
    picture_ = 1;
    XResource parts = NewRegion(), accum = NewRegion();
    if (!parts || !accum) {
      log::Warn("x11: no XFIXES extension, every capture reads the whole screen", {{"display", display_}});
      return;  // unchanged frames are still recognised; changed ones are taken whole
    }
    parts_ = std::move(parts);
    accum_ = std::move(accum);
  }

  XResource NewRegion() {
    Display* dpy = dpy_.get();
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(dpy, &event_base, &error_base)) return {};
    int major = 5, minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
    return XResource(dpy, XFixesCreateRegion(dpy, nullptr, 0), DestroyRegion);
  }

  void StartMonitorWatcher() {
    teglo::x11::DisplayPtr evt = teglo::x11::OpenDisplay(display_);
    if (!evt) {
      log::Warn("x11: monitor watcher disabled, second display connection failed", {{"display", display_}});
      return;
    }
    int event_base = 0;
    if (!QueryRandr(evt.get(), &event_base)) {
      log::Warn("x11: monitor watcher disabled, no RandR extension", {{"display", display_}});
      return;
    }
    XRRSelectInput(evt.get(), RootWindow(evt.get(), DefaultScreen(evt.get())), RRScreenChangeNotifyMask);
    // Subscribed once the server has the request: a change right after opening is seen.
    XSync(evt.get(), False);
    evt_base_ = event_base;
    evt_dpy_ = std::move(evt);
    watcher_ = std::jthread([this] { WatchMonitors(); });
  }

  // Runs until Close cancels it or the second connection fails; the connection is the
  // watcher's alone while it runs.
  void WatchMonitors() {
    Display* dpy = evt_dpy_.get();
    for (;;) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      Status waited = PollWait({&p, 1}, watch_ctx_);
      if (!waited) {
        if (!watch_ctx_.Done()) {
          log::Warn("x11: monitor watcher stopped, poll failed", {{"error", waited.error()}});
        }
        return;
      }
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        log::Warn("x11: monitor watcher stopped, display connection lost");
        return;
      }
      bool changed = false;
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        XRRUpdateConfiguration(&ev);
        // The screen-change notify is RandR's first event.
        if (ev.type == evt_base_ + RRScreenChangeNotify) changed = true;
      }
      if (teglo::x11::ConnectionLost(dpy)) {
        log::Warn("x11: monitor watcher stopped, display connection lost");
        return;
      }
      if (changed) RefreshMonitor("randr");
    }
  }

  void RefreshMonitor(std::string_view reason) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    RegeometrizeLocked(reason);
  }

  // Reads the monitor again under the same index (a monitor that went falls back to monitor 0).
  // A new root size alone is taken silently; a new monitor rectangle or index forgets the last
  // capture, so the next one is whole.
  void RegeometrizeLocked(std::string_view reason) {
    // A lost server has nothing to say; keep the last geometry.
    if (teglo::x11::ConnectionLost(dpy_.get())) return;
    const Rect from = mon_;
    const int from_index = monitor_index_;
    SelectMonitorLocked(monitor_index_);
    if (mon_ == from && monitor_index_ == from_index) return;
    gate_.Reset();
    log::Info("x11: capture geometry changed", {{"reason", reason},
                                                {"monitor", monitor_index_},
                                                {"monitors", monitor_count_},
                                                {"from", Geometry(from)},
                                                {"to", Geometry(mon_)},
                                                {"desktop", fmt::format("{}x{}", desk_w_, desk_h_)}});
  }

  // The damage-batch serial: grows by one each time damage arrived since the last call, and
  // moves that damage into accum_.
  uint64_t CurrentPictureLocked() {
    if (!damage_) return 0;
    Display* dpy = dpy_.get();
    // A round trip first: every damage event the server sent before this capture is then in
    // the queue, so a change made just before the call is never taken for no change.
    XSync(dpy, False);
    bool damaged = false;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == damage_base_ + XDamageNotify) damaged = true;
    }
    if (damaged) {
      // The damage object reports when it turns non-empty; emptying it re-arms the report.
      if (accum_) {
        XDamageSubtract(dpy, damage_.get(), 0, parts_.get());
        XFixesUnionRegion(dpy, accum_.get(), accum_.get(), parts_.get());
      } else {
        XDamageSubtract(dpy, damage_.get(), 0, 0);
      }
      ++picture_;
    }
    return picture_;
  }

  // The accumulated damage inside the rectangle (root pixels), relative to its corner.
  DamageReport DamageForRegionLocked(bool same_region, const Rect& root_rect) {
    if (!damage_ || !accum_ || !same_region) return {};
    std::vector<Rect> rects;
    int n = 0;
    XRectangle bounds;
    if (XRectangle* list = XFixesFetchRegionAndBounds(dpy_.get(), accum_.get(), &n, &bounds)) {
      if (n > kMaxDamageRects) {
        rects.push_back({bounds.x, bounds.y, bounds.width, bounds.height});
      } else {
        for (int i = 0; i < n; ++i) rects.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
      }
      XFree(list);
    }
    DamageReport d = DamageForCapture(std::move(rects), true, true, root_rect);
    MergeOverlaps(d.rects);
    return d;
  }

  void EmptyAccumLocked() {
    if (accum_) XFixesSetRegion(dpy_.get(), accum_.get(), nullptr, 0);
  }

  Result<std::optional<Image>> CaptureLocked(PixelBuffer& dst, bool allow_skip, const Rect& asked) {
    if (closed_) return Fail(kClosedText);
    // A lost connection is not entered again, from this thread or any other.
    if (teglo::x11::ConnectionLost(dpy_.get())) return Fail("x11: display connection lost");
    const uint64_t picture = CurrentPictureLocked();
    // Without a server nothing changes any more; say so instead of reporting an idle screen.
    if (teglo::x11::ConnectionLost(dpy_.get())) return Fail("x11: display connection lost");
    if (allow_skip && picture != 0 && picture == gate_.SerialFor(asked)) return std::nullopt;
    auto clamped = ClampRegion(asked, mon_.w, mon_.h);
    if (!clamped) return Fail(Wrap("x11", std::move(clamped).error()));
    const Rect c = *clamped;
    const bool same_region = gate_.RegionMatches(asked);
    const Rect root_rect{mon_.x + c.x, mon_.y + c.y, c.w, c.h};
    DamageReport damage = DamageForRegionLocked(same_region, root_rect);
    if (allow_skip && damage.known && damage.rects.empty()) {
      // Damage only outside the region: nothing to send, and that damage is forgotten.
      EmptyAccumLocked();
      gate_.Record(picture, asked);
      return std::nullopt;
    }
    XImagePtr plain;
    const XImage* src = nullptr;
    ZORVIK_TRY(EnsureShmImageLocked(c.w, c.h));
    if (has_shm_) {
      if (!XShmGetImage(dpy_.get(), RootWindow(dpy_.get(), screen_), shm_->image(), root_rect.x, root_rect.y,
                        AllPlanes)) {
        RegeometrizeLocked("capture-failed");
        return Fail("x11: XShmGetImage failed");
      }
      src = shm_->image();
    } else {
      plain.reset(XGetImage(dpy_.get(), RootWindow(dpy_.get(), screen_), root_rect.x, root_rect.y,
                            static_cast<unsigned>(c.w), static_cast<unsigned>(c.h), AllPlanes, ZPixmap));
      if (!plain) {
        RegeometrizeLocked("capture-failed");
        return Fail("x11: XGetImage failed");
      }
      src = plain.get();
    }
    Image img = ConvertLocked(dst, *src, c.w, c.h, damage);
    EmptyAccumLocked();
    conv_.Record(img.pix, c.w, c.h);
    gate_.Record(picture, asked);
    rects_ = std::move(damage.rects);
    rects_known_ = damage.known;
    return img;
  }

  // Makes sure a shared-memory image of w x h exists while MIT-SHM is in use. A server that
  // refuses the segment (it cannot reach our System V memory, as from another IPC namespace)
  // ends the use of MIT-SHM for this back-end: plain image requests from then on.
  Status EnsureShmImageLocked(int w, int h) {
    if (!has_shm_) return {};
    if (shm_ && shm_->w() == w && shm_->h() == h) return {};
    shm_.reset();
    auto img = std::make_unique<ShmImage>(dpy_.get(), w, h);
    ZORVIK_TRY_ASSIGN(ShmImage::Outcome outcome, img->Create(screen_));
    if (outcome == ShmImage::Outcome::kRefused) {
      log::Warn("x11: MIT-SHM attach refused, using plain image requests", {{"display", display_}});
      has_shm_ = false;
      return {};
    }
    shm_ = std::move(img);
    return {};
  }

  // The server image as the result: only the damaged rows written into the caller's buffer
  // when it holds the previous image of this size, otherwise every row into memory of the
  // buffer's when it is large enough.
  Image ConvertLocked(PixelBuffer& dst, const XImage& src, int w, int h, const DamageReport& damage) {
    const int stride = src.bytes_per_line;
    const size_t n = static_cast<size_t>(h) * stride;
    const auto* from = reinterpret_cast<const uint8_t*>(src.data);
    if (CanConvertDamageOnly(conv_, dst, w, h, damage.known, damage.rects)) {
      CopyDamagedRows(dst.data(), from, stride, damage.rects);
      return Image{std::move(dst), w, h, stride};
    }
    PixelBuffer out;
    if (dst.capacity() >= n) {
      out = std::move(dst);
      out.Resize(n);
    } else {
      dst.Reset();
      out = PixelBuffer(n);
    }
    CopyAllRows(out.data(), from, stride, h);
    return Image{std::move(out), w, h, stride};
  }

  const std::string display_;
  teglo::x11::DisplayPtr dpy_;  // the captures' connection
  const int screen_;
  bool has_randr_ = false;  // set before any other thread runs
  Once close_once_;

  std::mutex mu_;  // over everything below; every Xlib call on dpy_ happens under it
  bool closed_ = false;
  bool has_shm_ = false;
  int monitor_index_ = 0;
  int monitor_count_ = 1;
  Rect mon_;  // the captured monitor in root pixels
  int desk_w_ = 0;
  int desk_h_ = 0;
  XResource damage_;
  int damage_base_ = 0;
  uint64_t picture_ = 0;
  XResource parts_;  // one batch of damage
  XResource accum_;  // batches until a capture takes them
  std::vector<Rect> rects_;
  bool rects_known_ = false;
  CaptureGate gate_;
  ConvTarget conv_;
  std::unique_ptr<ShmImage> shm_;

  // The monitor watcher: its own connection, cancelled through watch_ctx_ by Close.
  teglo::x11::DisplayPtr evt_dpy_;
  int evt_base_ = 0;
  Context watch_ctx_ = Context::WithCancel(Context::Background());
  std::jthread watcher_;
};

}  // namespace

Result<std::unique_ptr<Backend>> NewX11ForMonitor(std::string_view display, int index) {
  teglo::x11::DisplayPtr dpy = teglo::x11::OpenDisplay(display);
  if (!dpy) return Fail(fmt::format("x11: cannot open display {}", Quote(display)));
  ZORVIK_TRY(CheckPixelLayout(dpy.get(), DefaultScreen(dpy.get())));
  auto b = std::make_unique<X11Backend>(std::string(display), std::move(dpy));
  b->Start(index);
  return b;
}

}  // namespace zorvik::screen
