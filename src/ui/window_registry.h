// The one shared record of which windows are open. Every window runs its loop on a thread of its
// own and at most one window of each kind may be open: the application checks the registry before
// opening a window (raising the registered one instead), registers a window before running its
// loop and unregisters it once the window is destroyed; it finds a window here to raise it or to
// ask it for a frame, and asks every open window for a frame when the theme changes.
//
//   if (!registry.Register(ui::WindowKind::kAbout, window)) {
//     registry.Get(ui::WindowKind::kAbout)->Perform(io::system::Action::kRaise);
//     return;
//   }
//   RunLoop(*window);
//   registry.Unregister(ui::WindowKind::kAbout);
//
// Any thread may call every operation. The registry holds shared references only; it neither
// creates nor destroys windows, but a window it hands out stays valid while the caller holds it.
#pragma once

#include <map>
#include <memory>

#include "src/base/mutex.h"
#include "teglo/app/window.h"

namespace zorvik::ui {

// The kinds of window the application opens; the registry gives them no meaning of its own.
enum class WindowKind : int {
  kConfig = 0,
  kFirstRun = 1,
  kAddDevice = 2,
  kRenameDevice = 3,
  kRenameServer = 4,
  kDeleteDevice = 5,
  kQRCode = 6,
  kAbout = 7,
  kScreenWarning = 8,
  kRepairQR = 9,
  kUinputSetup = 10,
  kSettings = 11,
  kCosmicDisplayPicker = 12,
  kCaptureDisplayPicker = 13,
  kChangeScreen = 14,
  kTesting = 15,
  kNoNetwork = 16,
  kTextInjection = 17,
  kFirewall = 18,
  kAppNotice = 19,
  kScreenPermission = 20,
};

class WindowRegistry {
 public:
  using WindowPtr = std::shared_ptr<teglo::app::Window>;

  WindowRegistry() = default;
  WindowRegistry(const WindowRegistry&) = delete;
  WindowRegistry& operator=(const WindowRegistry&) = delete;

  // Records window under kind; false, recording nothing, when the kind already has a window. A
  // null window is a programming error and stops the program.
  bool Register(WindowKind kind, WindowPtr window);
  // Forgets the kind's window, if any.
  void Unregister(WindowKind kind);
  // The kind's window; null when none is open.
  WindowPtr Get(WindowKind kind) const;
  bool IsOpen(WindowKind kind) const;
  // Asks every open window for a new frame. The windows are called after the lock is released, so
  // a window's own thread may register or unregister meanwhile; one that closed in between stays
  // alive until its call has returned (and then asks its ended loop for nothing).
  void InvalidateAll() const;

 private:
  mutable Mutex mu_;
  std::map<WindowKind, WindowPtr> windows_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace zorvik::ui
