// What start-up needs of the program's windows and of the desktop: opening the main window, the
// standalone message dialog, the tray-host test and the colour-scheme detector. The program's own
// is WindowUi (window_ui.h); tests and benchmarks without windows use testing/ui_standin.h.
#pragma once

#include <memory>
#include <string>

#include "src/base/error.h"
#include "src/systheme/systheme.h"
#include "src/ui/theme_mode.h"

namespace zorvik::app {

// The desktop's colour-scheme detector (unknown, light or dark, and its changes).
using SchemeDetector = systheme::Detector;

// Which palette colour a message dialog writes its text in.
enum class MessageTone { kPrimary, kDanger };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageTone tone = MessageTone::kPrimary;
  ui::ThemeMode theme = ui::ThemeMode::kDark;  // resolved: light or dark
};

class DesktopUi {
 public:
  virtual ~DesktopUi() = default;
  // Opens the main window, or raises it when it is open; returns at once.
  virtual void OpenMainWindow() = 0;
  // Shows a standalone message window; returns when the user has closed it.
  virtual void ShowMessage(const MessageDialog& dialog) = 0;
  // Whether a tray host exists.
  virtual bool TrayAvailable() = 0;
  // A new colour-scheme detector; never fails (a detector without a source reports 0).
  virtual std::unique_ptr<SchemeDetector> NewSchemeDetector() = 0;
};

}  // namespace zorvik::app
