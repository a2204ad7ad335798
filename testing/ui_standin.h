// The stand-in for the program's windows where a test or benchmark wants none: it logs
// "ui stand-in: ..." records of what it would show and returns at once, finds no tray host, and
// hands out the desktop's own colour-scheme detector (systheme::New).
//
//   testing::StandInUi ui;
//   app::AppDeps deps;
//   deps.ui = &ui;
#pragma once

#include <memory>

#include "src/app/desktop_ui.h"

namespace zorvik::testing {

class StandInUi final : public app::DesktopUi {
 public:
  void OpenMainWindow() override;
  void ShowMessage(const app::MessageDialog& dialog) override;
  bool TrayAvailable() override { return false; }
  std::unique_ptr<app::SchemeDetector> NewSchemeDetector() override;
};

}  // namespace zorvik::testing
