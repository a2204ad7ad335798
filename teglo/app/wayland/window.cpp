#include "teglo/app/wayland/window.h"

#include <wayland-client.h>
#include <wayland-cursor.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "teglo/app/wayland/display.h"
#include "teglo/app/wayland/egl_context.h"
#include "teglo/app/wayland/protocols/xdg-activation-v1-client-protocol.h"
#include "teglo/app/wayland/protocols/xdg-decoration-unstable-v1-client-protocol.h"
#include "teglo/app/wayland/protocols/xdg-shell-client-protocol.h"

namespace teglo::app::wayland {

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

int CursorThemeSize(const char* xcursor_size) {
  if (xcursor_size == nullptr || *xcursor_size == '\0') return 32;
  std::string_view s(xcursor_size);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 32;
  return v;
}

namespace {

class WlWindow final : public Driver, public EGLWindowHost, public OutputClient {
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
  app::Event Event() override {
    for (;;) {
      if (std::optional<app::Event> e = cb_.NextEvent()) return std::move(*e);
      Dispatch();
    }
  }
  void Frame(op::Ops& ops) override { cb_.ProcessFrame(ops, nullptr); }
  void Invalidate() override { PostWakeup(); }
  Result<std::unique_ptr<GPUContext>> NewContext() override { return wayland::NewContext(*this); }
  void Perform(io::system::Action actions) override;
  void ProcessEvent(const DriverEvent& e) override { cb_.ProcessEvent(e); }
  void ReadClipboard() override {}
  void Run(const std::function<void()>& f) override { f(); }
  void SetAnimating(bool on) override {
    animating_ = on;
    if (on) Draw(false);
  }
  void SetCursor(io::pointer::Cursor c) override { cursor_ = LoadCursor(c); }
  void SetInputHint(io::key::InputHint) override {}
  void ShowTextInput(bool) override {}
  void WriteClipboard(std::string, std::string) override {}

  // EGLWindowHost.
  wl_display* Display() override { return disp_open_ ? disp_->display() : nullptr; }
  wl_surface* Surface() override { return surf_; }
  int WidthPx() override { return size_.X * scale_; }
  int HeightPx() override { return size_.Y * scale_; }
  void SetEGLResize(std::function<void(int, int)> resize) override { resize_egl_ = std::move(resize); }

  // OutputClient.
  void UpdateOutputs() override;

 private:
  static const xdg_surface_listener kXdgSurfaceListener;
  static const xdg_toplevel_listener kToplevelListener;
  static const wl_surface_listener kSurfaceListener;
  static const zxdg_toplevel_decoration_v1_listener kDecorationListener;
  static const wl_callback_listener kFrameListener;
  static const xdg_activation_token_v1_listener kTokenListener;

  unit::Metric Metric() const { return {.PxPerDp = ppdp_ * static_cast<float>(scale_), .PxPerSp = ppsp_ * static_cast<float>(scale_)}; }
  int DecoHeight() const { return static_cast<int>(config_.DecoHeight.V); }
  wl_cursor* LoadCursor(io::pointer::Cursor c) {
    std::string_view name = XCursorName(c);
    if (name.empty() || theme_ == nullptr) return nullptr;
    wl_cursor* cur = wl_cursor_theme_get_cursor(theme_, std::string(name).c_str());
    return cur != nullptr ? cur : default_cursor_;
  }
  void Draw(bool sync);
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
  bool configured_ = false;
  wl_callback* last_frame_callback_ = nullptr;
  std::function<void(int, int)> resize_egl_;
  bool animating_ = false;
  uint32_t serial_ = 0;
  int scale_ = 1;
  image::Point size_{};
  Config config_{};
  image::Point wsize_{};
  bool closing_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool wakeup_ = false;
};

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
          std::erase(out->windows, static_cast<OutputClient*>(w));
          w->UpdateOutputs();
        },
};

const zxdg_toplevel_decoration_v1_listener WlWindow::kDecorationListener = {
    .configure =
        [](void* data, zxdg_toplevel_decoration_v1*, uint32_t mode) {
          auto* w = static_cast<WlWindow*>(data);
          bool decorated = w->config_.Decorated;
          if (mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_CLIENT_SIDE) decorated = false;
          if (mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE) decorated = true;
          if (decorated == w->config_.Decorated) return;
          w->config_.Decorated = decorated;
          w->SetWindowConstraints();
          w->size_.Y += decorated ? -w->DecoHeight() : w->DecoHeight();
          w->cb_.ProcessEvent(ConfigEvent{w->config_});
          w->Draw(true);
        },
};

const wl_callback_listener WlWindow::kFrameListener = {
    .done =
        [](void* data, wl_callback* cb, uint32_t) {
          auto* w = static_cast<WlWindow*>(data);
          wl_callback_destroy(cb);
          if (cb != w->last_frame_callback_) return;  // replaced by a later request
          w->last_frame_callback_ = nullptr;
          w->Draw(false);
        },
};

const xdg_activation_token_v1_listener WlWindow::kTokenListener = {
    .done =
        [](void* data, xdg_activation_token_v1* token, const char* text) {
          auto* w = static_cast<WlWindow*>(data);
          if (w->disp_open_ && w->disp_->activation() != nullptr && w->surf_ != nullptr) {
            xdg_activation_v1_activate(w->disp_->activation(), text, w->surf_);
          }
          xdg_activation_token_v1_destroy(token);
        },
};

Status WlWindow::CreateNative() {
  wayland::Display& d = *disp_;
  if (d.compositor() == nullptr) return Fail("wayland: no compositor available");
  if (d.wm() == nullptr) return Fail("wayland: no xdg_wm_base available");
  if (d.shm() == nullptr) return Fail("wayland: no wl_shm available");
  if (d.outputs().empty()) return Fail("wayland: no outputs available");
  scale_ = 1;
  bool any = false;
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
  wm_surf_ = xdg_wm_base_get_xdg_surface(d.wm(), surf_);
  if (wm_surf_ == nullptr) return Fail("wayland: xdg_wm_base_get_xdg_surface failed");
  toplevel_ = xdg_surface_get_toplevel(wm_surf_);
  if (toplevel_ == nullptr) return Fail("wayland: xdg_surface_get_toplevel failed");
  xdg_toplevel_set_app_id(toplevel_, ID().c_str());
  const char* theme_name = std::getenv("XCURSOR_THEME");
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

void WlWindow::UpdateOpaqueRegion() {
  if (disp_ == nullptr || disp_->compositor() == nullptr || surf_ == nullptr) return;
  wl_region* r = wl_compositor_create_region(disp_->compositor());
  wl_region_add(r, 0, 0, size_.X, size_.Y);
  wl_surface_set_opaque_region(surf_, r);
  wl_region_destroy(r);
}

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

void WlWindow::Draw(bool sync) {
  if (!configured_) return;
  unit::Metric m = Metric();
  if (m.PxPerDp == 0 && m.PxPerSp == 0) return;
  image::Point px{size_.X * scale_, size_.Y * scale_};
  if (px != config_.Size) {
    config_.Size = px;
    cb_.ProcessEvent(ConfigEvent{config_});
  }
  bool anim = animating_;
  if (!sync && !(anim && last_frame_callback_ == nullptr)) return;
  if (anim) {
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
  xdg_activation_token_v1_set_surface(token, surf_);
  xdg_activation_token_v1_commit(token);
}

void WlWindow::Perform(io::system::Action actions) {
  using A = io::system::Action;
  if ((actions & A::kRaise) == A::kRaise) Raise();
  if ((actions & A::kClose) == A::kClose) closing_ = true;
  PostWakeup();
}

void WlWindow::Dispatch() {
  if (!disp_open_) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return wakeup_; });
    wakeup_ = false;
    l.unlock();
    cb_.Invalidate();
    return;
  }
  Status st = disp_->Dispatch();
  if (!st) {
    Close(st.error());
    return;
  }
  if (closing_) {
    Close(std::nullopt);
    return;
  }
  if (TakeWakeup()) cb_.Invalidate();
}

void WlWindow::Close(std::optional<Error> err) {
  cb_.ProcessEvent(WaylandViewEvent{});
  cb_.ProcessEvent(DestroyEvent{std::move(err)});
  DestroyObjects();
  disp_->Destroy();
  std::lock_guard l(mu_);
  disp_open_ = false;
}

void WlWindow::DestroyObjects() {
  if (last_frame_callback_ != nullptr) wl_callback_destroy(last_frame_callback_);
  last_frame_callback_ = nullptr;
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

}  // namespace

Status NewWindow(Callbacks& cb, std::span<const Option> options) {
  TEGLO_TRY_ASSIGN(auto disp, Display::New());
  auto w = std::make_unique<WlWindow>(cb, std::move(disp));
  // On failure the record's destructor releases what was made and the display.
  TEGLO_TRY(w->CreateNative());
  WlWindow* win = w.get();
  cb.SetDriver(std::move(w));
  win->Configure(options);
  win->Commit();
  cb.ProcessEvent(WaylandViewEvent{.Display = win->Display(), .Surface = win->surface()});
  return {};
}

}  // namespace teglo::app::wayland
