// Choosing the active-window back-end once at start-up, from the session's environment.
#include <cctype>

#include "src/base/env.h"
#include "src/base/text.h"
#include "src/logging/log.h"
#include "src/window/gnome_backend.h"
#include "src/window/hyprland_backend.h"
#include "src/window/kde_backend.h"
#include "src/window/sway_backend.h"
#include "src/window/window.h"

namespace zorvik::window {
namespace {

// The ':'-separated parts of XDG_CURRENT_DESKTOP, trimmed and upper-cased.
std::vector<std::string> DesktopParts(std::string_view desktop) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = desktop.find(':', start);
    std::string part(TrimSpace(desktop.substr(start, colon == std::string_view::npos ? colon : colon - start)));
    for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    parts.push_back(std::move(part));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

bool AnyPartIs(std::string_view desktop, std::initializer_list<std::string_view> names) {
  for (const std::string& part : DesktopParts(desktop)) {
    for (std::string_view n : names) {
      if (part == n) return true;
    }
  }
  return false;
}

BackendResult Try(const Constructor& make, std::string_view name) {
  if (!make) return Fail("window/" + std::string(name) + ": no back-end given");
  auto r = make();
  if (r && *r == nullptr) return Fail("window/" + std::string(name) + ": no backend");
  return r;
}

struct Candidate {
  const Constructor* make;
  std::string_view name;
  std::string_view success;
  std::string_view failure;
};

std::unique_ptr<Backend> TryWaylandBackends(const Options& o) {
  bool gnome = IsGnomeFamily(o.xdg_current_desktop);
  bool kde = IsKde(o.xdg_current_desktop);
  const Candidate named[] = {
      {o.swaysock.empty() ? nullptr : &o.sway, "sway", "window: using Sway IPC backend", "window: Sway backend failed"},
      {o.hyprland_instance_signature.empty() ? nullptr : &o.hyprland, "hyprland",
       "window: using Hyprland IPC backend", "window: Hyprland backend failed"},
      {gnome ? &o.gnome : nullptr, "gnome", "window: using GNOME Shell.Introspect backend",
       "window: GNOME backend failed"},
      {kde ? &o.kde : nullptr, "kde", "window: using KDE KWin backend", "window: KDE backend failed"},
  };
  for (const Candidate& c : named) {
    if (c.make == nullptr) continue;
    auto r = Try(*c.make, c.name);
    if (r) {
      log::Info(c.success);
      return std::move(*r);
    }
    log::Debug(c.failure, {{"error", r.error()}});
  }
  // Only a session that named no desktop and no compositor socket is probed.
  if (o.swaysock.empty() && o.hyprland_instance_signature.empty() && !gnome && !kde) {
    if (auto r = Try(o.gnome, "gnome")) {
      log::Info("window: using GNOME Shell.Introspect backend (auto-detected)");
      return std::move(*r);
    }
    if (auto r = Try(o.kde, "kde")) {
      log::Info("window: using KDE KWin backend (auto-detected)");
      return std::move(*r);
    }
  }
  log::Debug("window: no Wayland compositor backend available");
  return nullptr;
}

}  // namespace

bool IsGnomeFamily(std::string_view xdg_current_desktop) {
  return AnyPartIs(xdg_current_desktop, {"GNOME", "UNITY", "CINNAMON", "BUDGIE"});
}

bool IsKde(std::string_view xdg_current_desktop) { return AnyPartIs(xdg_current_desktop, {"KDE"}); }

Options Options::FromEnvironment() {
  Options o;
  o.sway = [path = env::Get(env::kSwaySock)] {
    SwayOptions sway;
    sway.socket_path = path;
    return OpenSway(sway);
  };
  o.hyprland = [signature = env::Get(env::kHyprlandInstanceSignature), runtime = env::Get(env::kXdgRuntimeDir)] {
    HyprlandOptions hyprland;
    hyprland.runtime_dir = runtime;
    hyprland.instance_signature = signature;
    return OpenHyprland(hyprland);
  };
  o.gnome = [] { return OpenGnome({}); };
  o.kde = [] { return OpenKde(); };
  o.wayland_display = env::Get(env::kWaylandDisplay);
  o.display = env::Get(env::kDisplay);
  o.xdg_current_desktop = env::Get(env::kXdgCurrentDesktop);
  o.swaysock = env::Get(env::kSwaySock);
  o.hyprland_instance_signature = env::Get(env::kHyprlandInstanceSignature);
  return o;
}

std::unique_ptr<Backend> New(const Options& o) {
  log::Info("window: detecting display server", {{"DISPLAY", o.display},
                                                 {"WAYLAND_DISPLAY", o.wayland_display},
                                                 {"XDG_CURRENT_DESKTOP", o.xdg_current_desktop}});
  if (!o.wayland_display.empty()) {
    if (auto b = TryWaylandBackends(o)) return b;
  }
  if (o.display.empty()) {
    log::Warn("window: no supported display server detected, using noop");
    return std::make_unique<Noop>();
  }
  auto x11 = o.open_x11 ? o.open_x11(o.display) : OpenX11(o.display);
  if (x11 && *x11 != nullptr) return std::move(*x11);
  log::Warn("window: X11 backend failed, falling back to noop",
            {{"error", x11 ? Error("window/x11: no backend") : x11.error()}});
  return std::make_unique<Noop>();
}

}  // namespace zorvik::window
