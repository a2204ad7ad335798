/*
 * StandInUi answers window requests by writing info log records instead of opening anything; a
 * message dialog's title, text, tone and theme go into the record.
 */
#include "src/app/desktop_ui.h"

#include "src/logging/log.h"

namespace zorvik::app {

void StandInUi::OpenMainWindow() { log::Info("ui stand-in: would open the main window"); }

void StandInUi::ShowMessage(const MessageDialog& d) {
  log::Info("ui stand-in: would show a message dialog",
            {{"title", d.title},
             {"text", d.text},
             {"tone", d.tone == MessageTone::kDanger ? "danger" : "primary"},
             {"theme", d.theme == ui::ThemeMode::kLight ? "light" : "dark"}});
}

// The colour-scheme detector is still the platform one from systheme::New.
std::unique_ptr<SchemeDetector> StandInUi::NewSchemeDetector() { return systheme::New(); }

}  // namespace zorvik::app
