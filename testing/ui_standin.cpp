/*
 * Logs what each window call would have shown and returns at once, so the program can run without
 * windows.
 */
#include "testing/ui_standin.h"

#include "src/logging/log.h"

namespace zorvik::testing {

void StandInUi::OpenMainWindow() { log::Info("ui stand-in: would open the main window"); }

void StandInUi::ShowMessage(const app::MessageDialog& d) {
  // Tone and theme are each logged as one of two values: anything but kDanger logs as primary, and
  // anything but kLight logs as dark.
  log::Info("ui stand-in: would show a message dialog",
            {{"title", d.title},
             {"text", d.text},
             {"tone", d.tone == app::MessageTone::kDanger ? "danger" : "primary"},
             {"theme", d.theme == ui::ThemeMode::kLight ? "light" : "dark"}});
}

std::unique_ptr<app::SchemeDetector> StandInUi::NewSchemeDetector() { return systheme::New(); }

}  // namespace zorvik::testing
