// The program's windows as start-up sees them: the main window opened (or raised) through the
// window runner, the standalone message window, whether a tray host runs (asked on the session
// bus), and the desktop's colour-scheme detector.
//
//   WindowRunner runner;
//   WindowUi ui(runner);
//   opts.ui = &ui;
//   opts.on_app = [&](App& a) { ui.Attach(a); };
#pragma once

#include <atomic>
#include <memory>

#include "src/app/app.h"
#include "src/app/desktop_ui.h"
#include "src/app/window_runner.h"
#include "src/input/textroute/textroute.h"

namespace zorvik::app {

// Makes the registrations every window needs, once, before the first window opens: the
// application id, the Wayland and X11 drivers, the GPU back-ends and contexts, the title bar.
void RegisterWindowSystem();

// The theme source of the application's windows: the UI model's resolved mode.
ThemeSource ThemeSourceOf(const UiModel& model);

// Opens the main window (kind 0), or raises it when open. Its first frame releases the start-window
// gate (as does its closing before that); its closing ends the program when no tray host exists.
void OpenMainWindow(WindowRunner& runner, App& app);

class WindowUi final : public DesktopUi {
 public:
  explicit WindowUi(WindowRunner& runner) : runner_(runner) {}

  // The application, once it exists (before any later start can ask for the main window): its
  // theme for the runner's windows, and the main window's owner.
  void Attach(App& app);

  // Needs Attach first; before that the request is logged and dropped.
  void OpenMainWindow() override;
  void ShowMessage(const MessageDialog& dialog) override;
  bool TrayAvailable() override;
  // The text-injection consent window, returning once it closed (the consent gate's task waits
  // in it). Needs Attach first; before that nothing is asked.
  void ShowTextInjectionConsent(input::textroute::Change change);
  std::unique_ptr<SchemeDetector> NewSchemeDetector() override;

 private:
  WindowRunner& runner_;
  std::atomic<App*> app_{nullptr};
};

}  // namespace zorvik::app
