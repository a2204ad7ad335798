/*
 * Drives one Wayland toplevel window for the toolkit's callbacks. CreateNative builds the surface,
 * its xdg surface and toplevel, an optional decoration object and a cursor theme. The listeners
 * turn compositor configures, output enter and leave, decoration modes and frame callbacks into
 * ConfigEvents and DriverFrameEvents. The SeatWindow methods turn pointer, axis, touch, pen and
 * key input into io events, batching scroll per pointer frame and starting flings. Event()
 * repeatedly runs Dispatch, which drives the display, while a one-slot wake-up under mu_ lets
 * other threads interrupt it. NewWindow must run CreateNative, SetDriver, Configure and the first
 * commit in that order.
 */
#include "teglo/app/wayland/window.h"

#include <wayland-client.h>
#include <wayland-cursor.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "teglo/app/wayland/display.h"
#include "teglo/io/transfer.h"
#include "teglo/app/wayland/egl_context.h"
#include "teglo/app/wayland/protocols/xdg-activation-v1-client-protocol.h"
#include "teglo/app/wayland/protocols/xdg-decoration-unstable-v1-client-protocol.h"
#include "teglo/app/wayland/protocols/xdg-shell-client-protocol.h"
#include "teglo/app/wayland/seat.h"
#include "teglo/app/xkb/xkb.h"
#include "teglo/fling/fling.h"

namespace teglo::app::wayland {

// Maps toolkit cursors to X cursor theme names. kNone maps to an empty name, which LoadCursor
// turns into no cursor. A value outside the enum falls back to the arrow.
std::string_view XCursorName(io::pointer::Cursor c) {
  using C = io::pointer::Cursor;
  switch (c) {
    case C::kDefault: return "left_ptr";
    case C::kNone: return "";
    case C::kText: return "xterm";
    case C::kVerticalText: return "vertical-text";
    case C::kPointer: return "hand2";
    case C::kCrosshair: return "crosshair";
    case C::kAllScroll: return "fleur";
    case C::kColResize: return "sb_h_double_arrow";
    case C::kRowResize: return "sb_v_double_arrow";
    case C::kGrab: return "hand1";
    case C::kGrabbing: return "move";
    case C::kNotAllowed: return "crossed_circle";
    case C::kWait: return "watch";
    case C::kProgress: return "left_ptr_watch";
    case C::kNorthWestResize: return "top_left_corner";
    case C::kNorthEastResize: return "top_right_corner";
    case C::kSouthWestResize: return "bottom_left_corner";
    case C::kSouthEastResize: return "bottom_right_corner";
    case C::kNorthSouthResize: return "sb_v_double_arrow";
    case C::kEastWestResize: return "sb_h_double_arrow";
    case C::kWestResize: return "left_side";
    case C::kEastResize: return "right_side";
    case C::kNorthResize: return "top_side";
    case C::kSouthResize: return "bottom_side";
    case C::kNorthEastSouthWestResize: return "fd_double_arrow";
    case C::kNorthWestSouthEastResize: return "bd_double_arrow";
  }
  return "left_ptr";
}

// Parses XCURSOR_SIZE strictly. Unset, empty, non-numeric or trailing text gives 32, so "24" gives
// 24 but "24px" gives 32.
int CursorThemeSize(const char* xcursor_size) {
  if (xcursor_size == nullptr || *xcursor_size == '\0') return 32;
  std::string_view s(xcursor_size);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 32;
  return v;
}

// Corners are tested before sides, so a point inside two bands gets the diagonal edge. For a 400
// by 300 window with border 3, (398.6, 1) truncates to (398, 1). That is north (1 <= 3) and east
// (398 >= 397), so the result is TOP_RIGHT. (150, 150) is in no band and gives NONE.
uint32_t ResizeEdge(f32::Point pos, image::Point size, int border) {
  // Truncated toward zero, as the pixel the pointer is in.
  const auto x = static_cast<int64_t>(pos.X);
  const auto y = static_cast<int64_t>(pos.Y);
  const bool n = y <= border;
  const bool s = y >= size.Y - border;
  const bool w = x <= border;
  const bool e = x >= size.X - border;
  if (n && w) return XDG_TOPLEVEL_RESIZE_EDGE_TOP_LEFT;
  if (n && e) return XDG_TOPLEVEL_RESIZE_EDGE_TOP_RIGHT;
  if (s && w) return XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM_LEFT;
  if (s && e) return XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM_RIGHT;
  if (n) return XDG_TOPLEVEL_RESIZE_EDGE_TOP;
  if (s) return XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM;
  if (w) return XDG_TOPLEVEL_RESIZE_EDGE_LEFT;
  if (e) return XDG_TOPLEVEL_RESIZE_EDGE_RIGHT;
  return XDG_TOPLEVEL_RESIZE_EDGE_NONE;
}

// Anything that is not one of the eight edges, NONE included, gives the plain cursor.
io::pointer::Cursor ResizeCursor(uint32_t edge) {
  using C = io::pointer::Cursor;
  switch (edge) {
    case XDG_TOPLEVEL_RESIZE_EDGE_TOP_LEFT: return C::kNorthWestResize;
    case XDG_TOPLEVEL_RESIZE_EDGE_TOP_RIGHT: return C::kNorthEastResize;
    case XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM_LEFT: return C::kSouthWestResize;
    case XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM_RIGHT: return C::kSouthEastResize;
    case XDG_TOPLEVEL_RESIZE_EDGE_TOP: return C::kNorthResize;
    case XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM: return C::kSouthResize;
    case XDG_TOPLEVEL_RESIZE_EDGE_LEFT: return C::kWestResize;
    case XDG_TOPLEVEL_RESIZE_EDGE_RIGHT: return C::kEastResize;
    default: return C::kDefault;
  }
}

// The border is 3 dp in buffer pixels, rounded. For ppdp 1.5 at scale 2, p is 3 and the border is
// 9. A zero product counts as 1, so the border is never 0.
int ResizeBorder(float ppdp, int scale) {
  float p = static_cast<float>(scale) * ppdp;
  if (p == 0) p = 1;
  return static_cast<int>(std::lround(3 * p));
}

namespace {

namespace pointer = io::pointer;
namespace key = io::key;
using std::chrono::nanoseconds;

// How often an animating window that has shown nothing yet makes a frame: a display's usual rate.
constexpr std::chrono::microseconds kUnshownFrameInterval{16667};

// Sizes come in two units. size_ is in surface units, while config_.Size and the EGL size are
// buffer pixels, which are size_ times scale_. Pointer and touch positions are kept in pixels too.
class WlWindow final : public Driver, public EGLWindowHost, public OutputClient, public SeatWindow {
 public:
  WlWindow(Callbacks& cb, std::unique_ptr<wayland::Display> disp) : cb_(cb), disp_(std::move(disp)) {}
  ~WlWindow() override {
    DestroyObjects();
    if (disp_ != nullptr) disp_->Destroy();
  }

  Status CreateNative();
  void Commit() { wl_surface_commit(surf_); }
  wl_surface* surface() const { return surf_; }

  // Driver.
  void Configure(std::span<const Option> options) override;
  void EditorStateChanged(const EditorState&, const EditorState&) override {}
  // Blocks inside Dispatch until the callbacks have an event to hand out. Dispatch may also
  // deliver events itself while it runs.
  app::Event Event() override {
    for (;;) {
      if (std::optional<app::Event> e = cb_.NextEvent()) return std::move(*e);
      Dispatch();
    }
  }
  void Frame(op::Ops& ops) override {
    // Cleared before processing so that only a FrameSkipped call made during this frame counts.
    frame_skipped_ = false;
    cb_.ProcessFrame(ops, nullptr);
    // A frame not skipped put a buffer on the surface: from now on the compositor shows it.
    if (!frame_skipped_) shown_ = true;
  }
  // Presenting commits the surface, and the frame request made for the frame goes with it. A frame
  // that presented nothing commits the request here (the buffer on screen stays): unsent, its
  // answer would never come and an animating window would wait for it until the next configure.
  void FrameSkipped() override {
    frame_skipped_ = true;
    if (last_frame_callback_ != nullptr && surf_ != nullptr) Commit();
  }
  // Waking the loop lets Dispatch call cb_.Invalidate. Several calls before that wake-up count as
  // one.
  void Invalidate() override { PostWakeup(); }
  Result<std::unique_ptr<GPUContext>> NewContext() override { return wayland::NewContext(*this); }
  void Perform(io::system::Action actions) override;
  void ProcessEvent(const DriverEvent& e) override { cb_.ProcessEvent(e); }
  void ReadClipboard() override {
    if (disp_open_) disp_->ReadClipboard();
  }
  void Run(const std::function<void()>& f) override { f(); }
  // Turning animation on draws unsynced, which starts the frame-callback or timer chain only if
  // none is running.
  void SetAnimating(bool on) override {
    animating_ = on;
    if (on) Draw(false);
  }
  void SetCursor(io::pointer::Cursor c) override {
    cursor_ = LoadCursor(c);
    UpdateCursor();
  }
  void SetInputHint(io::key::InputHint) override {}
  void ShowTextInput(bool) override {}
  // The type is the toolkit's; the text is offered under every text type.
  void WriteClipboard(std::string, std::string bytes) override {
    if (disp_open_) disp_->WriteClipboard(std::move(bytes));
  }

  // EGLWindowHost.
  wl_display* Display() override { return disp_open_ ? disp_->display() : nullptr; }
  wl_surface* Surface() override { return surf_; }
  int WidthPx() override { return size_.X * scale_; }
  int HeightPx() override { return size_.Y * scale_; }
  void SetEGLResize(std::function<void(int, int)> resize) override { resize_egl_ = std::move(resize); }

  // OutputClient.
  void UpdateOutputs() override;

  // SeatWindow.
  void PointerEnter(uint32_t serial, float x, float y) override;
  void PointerLeave() override;
  void PointerMotion(nanoseconds t, float x, float y) override;
  void PointerButton(uint32_t serial, nanoseconds t, pointer::Buttons b, bool pressed) override;
  void PointerAxis(nanoseconds t, uint32_t axis, float value) override;
  void PointerAxisDiscrete(uint32_t axis, int32_t steps) override;
  // Only marks the batch. The fling starts in PointerFrame, after the frame's scroll has been
  // sampled.
  void PointerAxisStop() override { fling_.start = true; }
  void PointerFrame() override {
    // Scroll first: FlushScroll feeds the estimators that FlushFling then reads.
    FlushScroll();
    FlushFling();
  }
  void TouchDown(nanoseconds t, int32_t id, float x, float y) override;
  void TouchUp(nanoseconds t, int32_t id) override;
  void TouchMotion(nanoseconds t, int32_t id, float x, float y) override;
  void TouchCancel(int32_t id) override;
  // The focus change reaches the toolkit as a whole new config.
  void KeyboardFocus(bool focused) override {
    config_.Focused = focused;
    cb_.ProcessEvent(ConfigEvent{config_});
  }
  void StopFling() override {
    fling_.anim = {};
    fling_.start = false;
  }
  void DeliverKeys(std::vector<io::event::Event>& events) override;
  int BufferScale() override { return scale_; }
  // A cancel carries no position, so it leaves the last one alone. A mouse press after a pen stay
  // is then reported where the pen was.
  void PenEvent(const pointer::Event& e) override {
    if (e.Kind != pointer::Kind::kCancel) last_pos_ = e.Position;
    Deliver(e);
  }

 private:
  static const xdg_surface_listener kXdgSurfaceListener;
  static const xdg_toplevel_listener kToplevelListener;
  static const wl_surface_listener kSurfaceListener;
  static const zxdg_toplevel_decoration_v1_listener kDecorationListener;
  static const wl_callback_listener kFrameListener;
  static const xdg_activation_token_v1_listener kTokenListener;

  // Both densities are per buffer pixel. For example, ppdp 1.25 at scale 2 gives PxPerDp 2.5.
  unit::Metric Metric() const { return {.PxPerDp = ppdp_ * static_cast<float>(scale_), .PxPerSp = ppsp_ * static_cast<float>(scale_)}; }
  int DecoHeight() const { return static_cast<int>(config_.DecoHeight.V); }
  // A null result makes ShowCursor hide the pointer. A name the theme lacks falls back to the
  // arrow.
  wl_cursor* LoadCursor(io::pointer::Cursor c) {
    std::string_view name = XCursorName(c);
    if (name.empty() || theme_ == nullptr) return nullptr;
    wl_cursor* cur = wl_cursor_theme_get_cursor(theme_, std::string(name).c_str());
    return cur != nullptr ? cur : default_cursor_;
  }
  void Draw(bool sync);
  // Without an open display or a keyboard, no modifiers are reported.
  key::Modifiers Modifiers() const {
    xkb::Context* kb = disp_open_ ? disp_->keyboard() : nullptr;
    return kb != nullptr ? kb->Modifiers() : key::Modifiers{};
  }
  Seat* SeatOf() const { return disp_open_ ? disp_->seat() : nullptr; }
  void Deliver(const pointer::Event& e) { cb_.ProcessEvent(io::event::Event(e)); }
  // A mouse event at the last position with the held buttons.
  pointer::Event MouseEvent(pointer::Kind kind, nanoseconds t) const {
    return {.Kind = kind, .Source = pointer::Source::kMouse, .Time = t, .Buttons = pointer_btns_,
            .Position = last_pos_, .Modifiers = Modifiers()};
  }
  // Every touch event uses last_touch_, which the latest down or motion of any id set.
  pointer::Event TouchEvent(pointer::Kind kind, nanoseconds t, int32_t id) const {
    return {.Kind = kind, .Source = pointer::Source::kTouch, .PointerID = static_cast<pointer::ID>(id), .Time = t,
            .Position = last_touch_, .Modifiers = Modifiers()};
  }
  // The resize edge under the pointer while the toolkit draws the borders of a windowed window;
  // XDG_TOPLEVEL_RESIZE_EDGE_NONE otherwise.
  uint32_t SystemGesture() const;
  void ShowCursor(wl_pointer* p, uint32_t serial);
  void UpdateCursor();
  void StartMove(uint32_t serial);
  void StartResize(uint32_t serial, uint32_t edge);
  // Adds a scroll amount to the batch's sum by the wheel rule.
  template <class P, class V>
  void AddScroll(P& sum, uint32_t axis, V v) const;
  void FlushScroll();
  void FlushFling();
  void UpdateOpaqueRegion();
  void SetWindowConstraints();
  void SetTitle(const Config& prev, const Config& req);
  void Raise();
  void Dispatch();
  void Close(std::optional<Error> err);
  void DestroyObjects();
  // One-slot wake-up: true when the token went in.
  bool PostWakeup() {
    std::lock_guard l(mu_);
    if (wakeup_) return false;
    wakeup_ = true;
    if (disp_open_) disp_->Wakeup();
    cv_.notify_all();
    return true;
  }
  bool TakeWakeup() {
    std::lock_guard l(mu_);
    return std::exchange(wakeup_, false);
  }

  Callbacks& cb_;
  std::unique_ptr<wayland::Display> disp_;
  // Written only under mu_ by Close, so PostWakeup on another thread stops calling into the
  // display once it is gone.
  bool disp_open_ = true;  // under mu_ for other threads
  wl_surface* surf_ = nullptr;
  xdg_surface* wm_surf_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  zxdg_toplevel_decoration_v1* decor_ = nullptr;
  float ppdp_ = 1;
  float ppsp_ = 1;
  wl_cursor_theme* theme_ = nullptr;
  wl_cursor* cursor_ = nullptr;
  wl_cursor* default_cursor_ = nullptr;
  wl_surface* cursor_surf_ = nullptr;
  // The resize border's cursor while the pointer is over one, and its edge.
  wl_cursor* system_cursor_ = nullptr;
  uint32_t system_edge_ = XDG_TOPLEVEL_RESIZE_EDGE_NONE;
  // Draw does nothing until the first xdg_surface configure has been acknowledged.
  bool configured_ = false;
  wl_callback* last_frame_callback_ = nullptr;
  // Whether a frame has been shown: compositors answer no frame request of a surface that shows
  // nothing, so until then an animating window makes its next frame after kUnshownFrameInterval
  // by itself (next_unshown_frame_), and asks the compositor for none.
  bool shown_ = false;
  bool frame_skipped_ = false;  // FrameSkipped came during the frame being processed
  std::optional<std::chrono::steady_clock::time_point> next_unshown_frame_;
  // Callbacks replaced by a later request before their done came: freed at done or teardown.
  std::vector<wl_callback*> replaced_frame_callbacks_;
  std::function<void(int, int)> resize_egl_;
  bool animating_ = false;
  // The serial of the last xdg_surface configure, acknowledged as it arrives.
  uint32_t serial_ = 0;
  int scale_ = 1;
  // The surface size in surface units, from the toplevel configure or from Configure.
  image::Point size_{};
  Config config_{};
  // The pixel size saved when entering fullscreen or maximized; restore() divides it back into
  // surface units.
  image::Point wsize_{};
  // Set by the compositor's close or a kClose action. Dispatch acts on it after the events it is
  // handling.
  bool closing_ = false;
  // An interactive move or resize went to the compositor and has not ended.
  bool in_compositor_ = false;

  // Pointer and touch.
  struct {
    // Set from the first axis event whose distance finds the sum at zero; the scroll event reports
    // this time.
    nanoseconds time{0};  // of the batch's first axis event
    image::Point steps{};
    f32::Point dist{};
  } scroll_;
  // The mouse buttons held, added at press and removed at release, reported with every mouse
  // event.
  pointer::Buttons pointer_btns_{};
  f32::Point last_pos_{};
  f32::Point last_touch_{};
  struct {
    fling::Extrapolation x;
    fling::Extrapolation y;
    fling::Animation anim;
    bool start = false;  // an axis stop came: the frame's end may start a fling
    f32::Point dir{};
  } fling_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool wakeup_ = false;
};

// The configure is acknowledged before drawing, then a synced frame is drawn at the size the
// toplevel configure may just have set.
const xdg_surface_listener WlWindow::kXdgSurfaceListener = {
    .configure =
        [](void* data, xdg_surface* s, uint32_t serial) {
          auto* w = static_cast<WlWindow*>(data);
          w->serial_ = serial;
          xdg_surface_ack_configure(s, serial);
          w->configured_ = true;
          w->Draw(true);
        },
};

// The toplevel configure comes before its xdg_surface configure, so the new size is in place when
// that one draws.
const xdg_toplevel_listener WlWindow::kToplevelListener = {
    .configure =
        [](void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
          auto* w = static_cast<WlWindow*>(data);
          // 0 leaves the size to the client.
          if (width != 0 && height != 0) {
            w->size_ = {width, height};
            w->UpdateOpaqueRegion();
          }
        },
    .close = [](void* data, xdg_toplevel*) { static_cast<WlWindow*>(data)->closing_ = true; },
    .configure_bounds = nullptr,
    .wm_capabilities = nullptr,
};

// The window joins the output's list once. Its scale is then recomputed, and a minimized window
// that shows up on an output is reported as windowed again.
const wl_surface_listener WlWindow::kSurfaceListener = {
    .enter =
        [](void* data, wl_surface*, wl_output* o) {
          auto* w = static_cast<WlWindow*>(data);
          if (w->disp_ == nullptr) return;
          Output* out = w->disp_->FindOutput(o);
          if (out == nullptr) return;
          if (std::ranges::find(out->windows, w) == out->windows.end()) out->windows.push_back(w);
          w->UpdateOutputs();
          if (w->config_.Mode == WindowMode::kMinimized) {
            w->config_.Mode = WindowMode::kWindowed;
            w->cb_.ProcessEvent(ConfigEvent{w->config_});
          }
        },
    .leave =
        [](void* data, wl_surface*, wl_output* o) {
          auto* w = static_cast<WlWindow*>(data);
          if (w->disp_ == nullptr) return;
          Output* out = w->disp_->FindOutput(o);
          if (out == nullptr) return;
          // Once it leaves, the output's scale no longer counts in UpdateOutputs.
          std::erase(out->windows, static_cast<OutputClient*>(w));
          w->UpdateOutputs();
        },
};

const zxdg_toplevel_decoration_v1_listener WlWindow::kDecorationListener = {
    .configure =
        [](void* data, zxdg_toplevel_decoration_v1*, uint32_t mode) {
          // A mode other than client side or server side keeps the current state, as does a repeat
          // of it.
          auto* w = static_cast<WlWindow*>(data);
          bool decorated = w->config_.Decorated;
          if (mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_CLIENT_SIDE) decorated = false;
          if (mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE) decorated = true;
          if (decorated == w->config_.Decorated) return;
          w->config_.Decorated = decorated;
          w->SetWindowConstraints();
          // A server-drawn bar takes the deco height out of the surface, and a client-drawn one
          // gives it back. With DecoHeight 30, a size_.Y of 300 becomes 270 when the server starts
          // decorating.
          w->size_.Y += decorated ? -w->DecoHeight() : w->DecoHeight();
          w->cb_.ProcessEvent(ConfigEvent{w->config_});
          w->Draw(true);
        },
};

const wl_callback_listener WlWindow::kFrameListener = {
    .done =
        [](void* data, wl_callback* cb, uint32_t) {
          // A done for a callback that was replaced only frees it. Only the current callback's
          // done clears it and draws again, which, while animating, asks for the next one.
          auto* w = static_cast<WlWindow*>(data);
          if (cb != w->last_frame_callback_) {  // replaced by a later request
            std::erase(w->replaced_frame_callbacks_, cb);
            wl_callback_destroy(cb);
            return;
          }
          wl_callback_destroy(cb);
          w->last_frame_callback_ = nullptr;
          w->Draw(false);
        },
};

const xdg_activation_token_v1_listener WlWindow::kTokenListener = {
    .done =
        [](void* data, xdg_activation_token_v1* token, const char* text) {
          // The token text activates this surface. The token is destroyed whether or not the
          // activation could be sent.
          auto* w = static_cast<WlWindow*>(data);
          if (w->disp_open_ && w->disp_->activation() != nullptr && w->surf_ != nullptr) {
            xdg_activation_v1_activate(w->disp_->activation(), text, w->surf_);
          }
          xdg_activation_token_v1_destroy(token);
        },
};

// Each early return leaves the objects made so far in their fields. DestroyObjects frees them when
// the window is destroyed.
Status WlWindow::CreateNative() {
  wayland::Display& d = *disp_;
  if (d.compositor() == nullptr) return Fail("wayland: no compositor available");
  if (d.wm() == nullptr) return Fail("wayland: no xdg_wm_base available");
  if (d.shm() == nullptr) return Fail("wayland: no wl_shm available");
  if (d.outputs().empty()) return Fail("wayland: no outputs available");
  scale_ = 1;
  bool any = false;
  // The largest positive output scale wins. Outputs at 1 and 2 give 2, and if none reports a
  // positive scale, 1 is kept.
  for (auto& [name, out] : d.outputs()) {
    if (out.scale > 0 && (!any || out.scale > scale_)) {
      scale_ = out.scale;
      any = true;
    }
  }
  ppdp_ = ppsp_ = DetectUIScale();
  surf_ = wl_compositor_create_surface(d.compositor());
  if (surf_ == nullptr) return Fail("wayland: wl_compositor_create_surface failed");
  wl_surface_set_buffer_scale(surf_, scale_);
  d.AddWindow(this);
  wm_surf_ = xdg_wm_base_get_xdg_surface(d.wm(), surf_);
  if (wm_surf_ == nullptr) return Fail("wayland: xdg_wm_base_get_xdg_surface failed");
  toplevel_ = xdg_surface_get_toplevel(wm_surf_);
  if (toplevel_ == nullptr) return Fail("wayland: xdg_surface_get_toplevel failed");
  xdg_toplevel_set_app_id(toplevel_, ID().c_str());
  const char* theme_name = std::getenv("XCURSOR_THEME");
  // The theme is loaded at buffer pixels. XCURSOR_SIZE 24 at scale 2 loads 48-pixel cursors, and
  // ShowCursor divides the hotspot back by the scale.
  int size = CursorThemeSize(std::getenv("XCURSOR_SIZE"));
  theme_ = wl_cursor_theme_load(theme_name != nullptr && *theme_name != '\0' ? theme_name : nullptr, size * scale_,
                                d.shm());
  if (theme_ == nullptr) return Fail("wayland: wl_cursor_theme_load failed");
  default_cursor_ = wl_cursor_theme_get_cursor(theme_, "left_ptr");
  if (default_cursor_ == nullptr) return Fail("wayland: wl_cursor_theme_get_cursor failed");
  cursor_ = default_cursor_;
  cursor_surf_ = wl_compositor_create_surface(d.compositor());
  if (cursor_surf_ == nullptr) return Fail("wayland: wl_compositor_create_surface failed");
  wl_surface_set_buffer_scale(cursor_surf_, scale_);
  // Listeners go on last, and the first configure needs a commit, which NewWindow makes after
  // Configure.
  wl_surface_add_listener(surf_, &kSurfaceListener, this);
  xdg_surface_add_listener(wm_surf_, &kXdgSurfaceListener, this);
  xdg_toplevel_add_listener(toplevel_, &kToplevelListener, this);
  if (d.decor() != nullptr) {
    decor_ = zxdg_decoration_manager_v1_get_toplevel_decoration(d.decor(), toplevel_);
    if (decor_ != nullptr) zxdg_toplevel_decoration_v1_add_listener(decor_, &kDecorationListener, this);
  }
  UpdateOpaqueRegion();
  return {};
}

// The whole surface is marked opaque. The region may be destroyed once it is set, because the
// surface keeps its own copy.
void WlWindow::UpdateOpaqueRegion() {
  if (disp_ == nullptr || disp_->compositor() == nullptr || surf_ == nullptr) return;
  wl_region* r = wl_compositor_create_region(disp_->compositor());
  wl_region_add(r, 0, 0, size_.X, size_.Y);
  wl_surface_set_opaque_region(surf_, r);
  wl_region_destroy(r);
}

// Uses the largest scale among the outputs that list this window. If none does, nothing changes;
// otherwise a synced frame follows, even when the scale stayed the same.
void WlWindow::UpdateOutputs() {
  int scale = 1;
  bool found = false;
  for (auto& [name, out] : disp_->outputs()) {
    if (std::ranges::find(out.windows, static_cast<OutputClient*>(this)) == out.windows.end()) continue;
    found = true;
    scale = std::max(scale, out.scale);
  }
  if (!found) return;
  if (scale != scale_) {
    scale_ = scale;
    wl_surface_set_buffer_scale(surf_, scale_);
  }
  Draw(true);
}

// Pixels become surface units. When the toolkit draws its own bar, its height is added. MinSize
// 400 by 300 at scale 2 with DecoHeight 30 gives 200 by 180. A zero pair sends nothing.
void WlWindow::SetWindowConstraints() {
  int allowance = config_.Decorated ? 0 : DecoHeight();
  image::Point mn{config_.MinSize.X / scale_, config_.MinSize.Y / scale_};
  if (mn.X != 0 || mn.Y != 0) xdg_toplevel_set_min_size(toplevel_, mn.X, mn.Y + allowance);
  image::Point mx{config_.MaxSize.X / scale_, config_.MaxSize.Y / scale_};
  if (mx.X != 0 || mx.Y != 0) xdg_toplevel_set_max_size(toplevel_, mx.X, mx.Y + allowance);
}

void WlWindow::SetTitle(const Config& prev, const Config& req) {
  if (prev.Title == req.Title) return;
  config_.Title = req.Title;
  xdg_toplevel_set_title(toplevel_, config_.Title.c_str());
}

// The options are applied to a copy, and only the allowed changes are copied into config_. A
// ConfigEvent with the result always follows.
void WlWindow::Configure(std::span<const Option> options) {
  unit::Metric m = Metric();
  Config prev = config_;
  Config req = config_;
  Apply(req, m, options);
  config_.DecoHeight = req.DecoHeight;
  using M = WindowMode;
  bool windowed_steps = false;
  auto restore = [&] { size_ = {wsize_.X / scale_, wsize_.Y / scale_}; };
  switch (req.Mode) {
    case M::kFullscreen:
    case M::kMinimized:
    case M::kMaximized:
      // Fullscreen, minimized and maximized are entered only from windowed or maximized. Any other
      // request leaves the mode as it was.
      if (prev.Mode == M::kWindowed || prev.Mode == M::kMaximized) {
        config_.Mode = req.Mode;
        if (req.Mode == M::kFullscreen) {
          wsize_ = config_.Size;
          xdg_toplevel_set_fullscreen(toplevel_, nullptr);
        } else if (req.Mode == M::kMinimized) {
          xdg_toplevel_set_minimized(toplevel_);
        } else {
          wsize_ = config_.Size;
          xdg_toplevel_set_maximized(toplevel_);
          SetTitle(prev, req);
        }
      }
      break;
    case M::kWindowed:
      // Leaving fullscreen or maximized restores the pixel size saved on entry, in surface units.
      if (prev.Mode == M::kFullscreen) {
        config_.Mode = M::kWindowed;
        restore();
        xdg_toplevel_unset_fullscreen(toplevel_);
      } else if (prev.Mode == M::kMaximized) {
        config_.Mode = M::kWindowed;
        restore();
        xdg_toplevel_unset_maximized(toplevel_);
      } else {
        config_.Mode = M::kWindowed;
      }
      windowed_steps = true;
      break;
  }
  if (windowed_steps) {
    SetTitle(prev, req);
    if (req.Size != prev.Size) {
      config_.Size = req.Size;
      // Size is in pixels. With client-drawn decoration, 800 by 600 at scale 2 with DecoHeight 30
      // becomes 800 by 660, so size_ is 400 by 330.
      if (!config_.Decorated) config_.Size.Y += DecoHeight() * scale_;
      size_ = {config_.Size.X / scale_, config_.Size.Y / scale_};
      if (resize_egl_) resize_egl_(size_.X * scale_, size_.Y * scale_);
    }
    config_.MinSize = req.MinSize;
    config_.MaxSize = req.MaxSize;
    SetWindowConstraints();
  }
  cb_.ProcessEvent(ConfigEvent{config_});
}

// Synced draws always make a frame. Unsynced ones only do so while animating or flinging with no
// frame callback and no unshown-frame timer pending. The pending scroll goes out before the frame,
// and a size change goes out as a ConfigEvent first.
void WlWindow::Draw(bool sync) {
  if (!configured_) return;
  FlushScroll();
  unit::Metric m = Metric();
  if (m.PxPerDp == 0 && m.PxPerSp == 0) return;
  image::Point px{size_.X * scale_, size_.Y * scale_};
  if (px != config_.Size) {
    config_.Size = px;
    cb_.ProcessEvent(ConfigEvent{config_});
  }
  bool anim = animating_ || fling_.anim.Active();
  if (!sync && !(anim && last_frame_callback_ == nullptr && !next_unshown_frame_)) return;
  // A surface showing nothing gets no frame callback answered, so the next frame comes from the
  // timer that Dispatch checks.
  if (anim && !shown_) {
    next_unshown_frame_ = std::chrono::steady_clock::now() + kUnshownFrameInterval;
  } else if (anim) {
    // A synced draw while a callback is pending keeps the old callback so its done can still free
    // it.
    if (last_frame_callback_ != nullptr) replaced_frame_callbacks_.push_back(last_frame_callback_);
    last_frame_callback_ = wl_surface_frame(surf_);
    wl_callback_add_listener(last_frame_callback_, &kFrameListener, this);
  }
  cb_.ProcessEvent(DriverFrameEvent::At(std::chrono::steady_clock::now(), config_.Size, m, sync));
}

void WlWindow::Raise() {
  if (!disp_open_ || disp_->activation() == nullptr || surf_ == nullptr) return;
  xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(disp_->activation());
  if (token == nullptr) return;
  xdg_activation_token_v1_add_listener(token, &kTokenListener, this);
  // Without an input serial the compositor decides on its own whether to honour the request.
  wl_surface* requester = surf_;
  // With an input serial, the seat's keyboard-focused window becomes the requester; without one,
  // the request names this surface.
  if (Seat* s = SeatOf(); s != nullptr && s->serial != 0) {
    xdg_activation_token_v1_set_serial(token, s->serial, s->seat());
    if (s->keyboard_focus != nullptr) requester = s->keyboard_focus->Surface();
  }
  xdg_activation_token_v1_set_surface(token, requester);
  xdg_activation_token_v1_commit(token);
}

void WlWindow::Perform(io::system::Action actions) {
  using A = io::system::Action;
  // Close is only marked here. Dispatch closes after the wake-up posted below.
  if ((actions & A::kRaise) == A::kRaise) Raise();
  if ((actions & A::kClose) == A::kClose) closing_ = true;
  PostWakeup();
}

void WlWindow::Dispatch() {
  // Once closed, only wake-ups remain. Each one wakes the wait and asks the toolkit to invalidate.
  if (!disp_open_) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return wakeup_; });
    wakeup_ = false;
    l.unlock();
    cb_.Invalidate();
    return;
  }
  // A paste answered without reading (nothing to read) is delivered before the step waits:
  // nothing else may come to wake it.
  if (std::optional<io::transfer::DataEvent> paste = disp_->TakePaste()) {
    cb_.ProcessEvent(io::event::Event{std::move(*paste)});
    return;
  }
  // The wait also ends at the unshown-frame deadline, if one is set. A dispatch error closes the
  // window with that error.
  Status st = disp_->Dispatch(next_unshown_frame_);
  if (!st) {
    Close(st.error());
    return;
  }
  if (next_unshown_frame_ && std::chrono::steady_clock::now() >= *next_unshown_frame_) {
    next_unshown_frame_.reset();
    Draw(false);
  }
  // A paste completed during this dispatch is delivered in the same step.
  if (std::optional<io::transfer::DataEvent> paste = disp_->TakePaste()) {
    cb_.ProcessEvent(io::event::Event{std::move(*paste)});
  }
  if (closing_) {
    Close(std::nullopt);
    return;
  }
  if (TakeWakeup()) cb_.Invalidate();
}

void WlWindow::Close(std::optional<Error> err) {
  // The empty view event tells the view that the display and surface are going, before the destroy
  // event and before they are actually destroyed.
  cb_.ProcessEvent(WaylandViewEvent{});
  cb_.ProcessEvent(DestroyEvent{std::move(err)});
  DestroyObjects();
  disp_->Destroy();
  std::lock_guard l(mu_);
  disp_open_ = false;
}

// Roles go before the surfaces they were made for. Pending and replaced frame callbacks are freed
// here. The window is also removed from every output's list.
void WlWindow::DestroyObjects() {
  if (disp_open_) disp_->RemoveWindow(this);
  if (last_frame_callback_ != nullptr) wl_callback_destroy(last_frame_callback_);
  last_frame_callback_ = nullptr;
  for (wl_callback* cb : std::exchange(replaced_frame_callbacks_, {})) wl_callback_destroy(cb);
  if (cursor_surf_ != nullptr) wl_surface_destroy(cursor_surf_);
  cursor_surf_ = nullptr;
  if (theme_ != nullptr) wl_cursor_theme_destroy(theme_);
  theme_ = nullptr;
  cursor_ = default_cursor_ = nullptr;
  if (decor_ != nullptr) zxdg_toplevel_decoration_v1_destroy(decor_);
  decor_ = nullptr;
  if (toplevel_ != nullptr) xdg_toplevel_destroy(toplevel_);
  toplevel_ = nullptr;
  // The xdg surface before the surface it was made for.
  if (wm_surf_ != nullptr) xdg_surface_destroy(wm_surf_);
  wm_surf_ = nullptr;
  if (surf_ != nullptr) wl_surface_destroy(surf_);
  surf_ = nullptr;
  for (auto& [name, out] : disp_->outputs()) std::erase(out.windows, static_cast<OutputClient*>(this));
}

// A resize-border cursor overrides the toolkit's cursor. A null cursor hides the pointer.
void WlWindow::ShowCursor(wl_pointer* p, uint32_t serial) {
  wl_cursor* c = system_cursor_ != nullptr ? system_cursor_ : cursor_;
  if (c == nullptr) {
    wl_pointer_set_cursor(p, serial, nullptr, 0, 0);
    return;
  }
  // The first image only: cursors are not animated.
  wl_cursor_image* img = c->images[0];
  wl_buffer* buf = wl_cursor_image_get_buffer(img);
  if (buf == nullptr) return;
  const auto scale = static_cast<uint32_t>(scale_);
  // The cursor surface has the window's buffer scale, so the hotspot is given in surface units:
  // hotspot 8 in a scale-2 image becomes 4.
  wl_pointer_set_cursor(p, serial, cursor_surf_, static_cast<int32_t>(img->hotspot_x / scale),
                        static_cast<int32_t>(img->hotspot_y / scale));
  wl_surface_attach(cursor_surf_, buf, 0, 0);
  wl_surface_damage(cursor_surf_, 0, 0, static_cast<int32_t>(img->width), static_cast<int32_t>(img->height));
  wl_surface_commit(cursor_surf_);
}

// Only the window under the pointer sets the cursor, using the serial of the seat's latest pointer
// enter.
void WlWindow::UpdateCursor() {
  Seat* s = SeatOf();
  if (s == nullptr || s->pointer == nullptr || s->pointer_focus != this) return;
  ShowCursor(s->pointer, s->pointer_serial);
}

// Only a windowed window whose toolkit draws the borders has resize edges; the border width
// follows ResizeBorder.
uint32_t WlWindow::SystemGesture() const {
  if (config_.Mode != WindowMode::kWindowed || config_.Decorated) return XDG_TOPLEVEL_RESIZE_EDGE_NONE;
  return ResizeEdge(last_pos_, config_.Size, ResizeBorder(ppdp_, scale_));
}

void WlWindow::StartMove(uint32_t serial) {
  Seat* s = SeatOf();
  // in_compositor_ stops a second move or resize from being sent until a leave or a button release
  // clears it.
  if (in_compositor_ || s == nullptr || s->pointer_focus != this) return;
  in_compositor_ = true;
  xdg_toplevel_move(toplevel_, s->seat(), serial);
}

void WlWindow::StartResize(uint32_t serial, uint32_t edge) {
  Seat* s = SeatOf();
  if (in_compositor_ || s == nullptr || s->pointer_focus != this) return;
  in_compositor_ = true;
  xdg_toplevel_resize(toplevel_, s->seat(), serial, edge);
}

void WlWindow::PointerEnter(uint32_t serial, float x, float y) {
  // Surface coordinates times the scale: (10.5, 20) at scale 2 is stored as (21, 40).
  last_pos_ = {x * static_cast<float>(scale_), y * static_cast<float>(scale_)};
  if (Seat* s = SeatOf(); s != nullptr && s->pointer != nullptr) ShowCursor(s->pointer, serial);
}

void WlWindow::PointerLeave() {
  // A plain leave delivers nothing. Only a leave during a compositor move or resize cancels.
  if (!in_compositor_) return;
  // The compositor's move or resize took the pointer: whatever the press began is cancelled.
  in_compositor_ = false;
  Deliver({.Kind = pointer::Kind::kCancel});
}

void WlWindow::PointerMotion(nanoseconds t, float x, float y) {
  // Motion ends any fling, and a pending scroll batch is delivered before the move.
  StopFling();
  FlushScroll();
  last_pos_ = {x * static_cast<float>(scale_), y * static_cast<float>(scale_)};
  Deliver(MouseEvent(pointer::Kind::kMove, t));
  uint32_t edge = SystemGesture();
  // The cursor is reloaded only when the edge under the pointer changes.
  if (edge != system_edge_) {
    system_edge_ = edge;
    system_cursor_ = edge == XDG_TOPLEVEL_RESIZE_EDGE_NONE ? nullptr : LoadCursor(ResizeCursor(edge));
    UpdateCursor();
  }
}

void WlWindow::PointerButton(uint32_t serial, nanoseconds t, pointer::Buttons b, bool pressed) {
  // A primary press on a resize border, or on a spot the toolkit marks for moving while windowed,
  // goes to the compositor. Such a press is never delivered as a press.
  if (pressed && b == pointer::Buttons::kPrimary) {
    if (uint32_t edge = SystemGesture(); edge != XDG_TOPLEVEL_RESIZE_EDGE_NONE) {
      StartResize(serial, edge);
      return;
    }
    std::optional<io::system::Action> a = cb_.ActionAt(last_pos_);
    if (a == io::system::Action::kMove && config_.Mode == WindowMode::kWindowed) {
      StartMove(serial);
      return;
    }
  }
  pointer::Kind kind = pointer::Kind::kPress;
  if (pressed) {
    pointer_btns_ = pointer_btns_ | b;
  } else {
    pointer_btns_ = pointer_btns_ & ~b;
    // Any release ends the window's record of a compositor move or resize.
    in_compositor_ = false;
    kind = pointer::Kind::kRelease;
  }
  FlushScroll();
  StopFling();
  Deliver(MouseEvent(kind, t));
}

template <class P, class V>
void WlWindow::AddScroll(P& sum, uint32_t axis, V v) const {
  if (axis == WL_POINTER_AXIS_VERTICAL_SCROLL) {
    // Shift alone turns the wheel sideways.
    if (Modifiers() == key::Modifiers::kShift) {
      sum.X += v;
    } else {
      sum.Y += v;
    }
  } else if (axis == WL_POINTER_AXIS_HORIZONTAL_SCROLL) {
    sum.X += v;
  }
}

void WlWindow::PointerAxis(nanoseconds t, uint32_t axis, float value) {
  StopFling();
  // The batch's time comes from its first distance, found by the sum still being zero.
  if (scroll_.dist == f32::Point{}) scroll_.time = t;
  AddScroll(scroll_.dist, axis, value);
}

void WlWindow::PointerAxisDiscrete(uint32_t axis, int32_t steps) {
  StopFling();
  AddScroll(scroll_.steps, axis, steps);
}

void WlWindow::FlushScroll() {
  f32::Point fling{};
  if (fling_.anim.Active()) {
    // A running fling adds its current step along the saved direction to the scroll.
    auto step = static_cast<float>(fling_.anim.Tick(std::chrono::steady_clock::now()));
    fling = {step * fling_.dir.X, step * fling_.dir.Y};
  }
  // A batch with wheel steps counts ten times its distance.
  if (scroll_.steps.X != 0) scroll_.dist.X *= 10;
  if (scroll_.steps.Y != 0) scroll_.dist.Y *= 10;
  f32::Point total{scroll_.dist.X + fling.X, scroll_.dist.Y + fling.Y};
  // With nothing to send, the batch is kept as it is.
  if (total == f32::Point{}) return;
  if (scroll_.steps == image::Point{}) {
    // A continuous source (a touchpad): its speed may carry on as a fling. The estimators read a
    // falling total as a positive velocity, so the fling runs the way the scroll went.
    fling_.x.SampleDelta(scroll_.time, -scroll_.dist.X);
    fling_.y.SampleDelta(scroll_.time, -scroll_.dist.Y);
  }
  // Reset before delivering: a flush while the event is handled finds nothing.
  scroll_.dist = {};
  scroll_.steps = {};
  pointer::Event e = MouseEvent(pointer::Kind::kScroll, scroll_.time);
  e.Scroll = total;
  Deliver(e);
}

void WlWindow::FlushFling() {
  // Runs only after an axis stop. The estimators are emptied either way, so the next fling starts
  // from fresh samples.
  if (!fling_.start) return;
  fling_.start = false;
  float vx = fling_.x.Estimate().Velocity;
  float vy = fling_.y.Estimate().Velocity;
  fling_.x = {};
  fling_.y = {};
  // The velocity splits into speed and direction: (300, 400) gives speed 500 and direction (0.6,
  // 0.8).
  float speed = std::sqrt(vx * vx + vy * vy);
  if (fling_.anim.Start(Metric(), std::chrono::steady_clock::now(), speed)) {
    fling_.dir = {vx / speed, vy / speed};
    // Frames carry the fling's steps from here on.
    Draw(false);
  }
}

void WlWindow::TouchDown(nanoseconds t, int32_t id, float x, float y) {
  last_touch_ = {x * static_cast<float>(scale_), y * static_cast<float>(scale_)};
  Deliver(TouchEvent(pointer::Kind::kPress, t, id));
}

// The release reports the last position received from any touch id.
void WlWindow::TouchUp(nanoseconds t, int32_t id) { Deliver(TouchEvent(pointer::Kind::kRelease, t, id)); }

void WlWindow::TouchMotion(nanoseconds t, int32_t id, float x, float y) {
  last_touch_ = {x * static_cast<float>(scale_), y * static_cast<float>(scale_)};
  Deliver(TouchEvent(pointer::Kind::kMove, t, id));
}

// One touch cancel is delivered, whatever the id.
void WlWindow::TouchCancel(int32_t) { Deliver({.Kind = pointer::Kind::kCancel, .Source = pointer::Source::kTouch}); }

void WlWindow::DeliverKeys(std::vector<io::event::Event>& events) {
  for (io::event::Event& e : events) {
    // Edit events go to the editor as text. Every other key event is passed on as a driver event.
    if (auto* edit = std::get_if<key::EditEvent>(&e)) {
      cb_.EditorInsert(edit->Text);
    } else {
      cb_.ProcessEvent(DriverEvent{std::move(e)});
    }
  }
}

}  // namespace

Status NewWindow(Callbacks& cb, std::span<const Option> options) {
  // The display is made first, because CreateNative needs its globals.
  TEGLO_TRY_ASSIGN(auto disp, Display::New());
  auto w = std::make_unique<WlWindow>(cb, std::move(disp));
  // On failure the record's destructor releases what was made and the display.
  TEGLO_TRY(w->CreateNative());
  // A raw pointer is kept because the driver's ownership passes to the callbacks.
  WlWindow* win = w.get();
  cb.SetDriver(std::move(w));
  // Configure applies the options before the first commit, so the toplevel's title and size limits
  // go out with it; the view then receives the display and surface.
  win->Configure(options);
  win->Commit();
  cb.ProcessEvent(WaylandViewEvent{.Display = win->Display(), .Surface = win->surface()});
  return {};
}

}  // namespace teglo::app::wayland
