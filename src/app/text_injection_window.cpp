/*
 * Shows the text-injection consent dialog and stores the user's answer. The dialog kind's window
 * spec is sized to the measured height for the asked change. Each frame updates the shared dialog
 * state. The first frame that sees an answer saves it to the configuration, logs it, invalidates
 * settings and closes the window.
 */
#include <memory>

#include "src/app/text_injection.h"
#include "src/app/window_runner.h"
#include "src/logging/log.h"
#include "src/ui/text_injection_consent.h"
#include "teglo/app/window.h"
#include "teglo/io/system.h"

namespace zorvik::app {

void RunTextInjectionConsent(WindowRunner& runner, config::Manager& cfg, input::textroute::Change change) {
  // The dialog's change has the text routes' values.
  const auto asked = static_cast<ui::TextInjectionChange>(static_cast<int>(change));
  // Dereferencing copies the spec, so the heights set below change only this window; min_height
  // equal to height keeps the window from shrinking below the dialog.
  WindowSpec spec = *SpecOf(ui::WindowKind::kTextInjection);
  const auto height = static_cast<float>(ui::TextInjectionConsentHeight(asked));
  spec.size.height = height;
  spec.size.min_height = height;
  runner.RunWindow(spec, [&runner, &cfg, asked](teglo::app::Window& w) {
    auto state = std::make_shared<ui::TextInjectionConsentState>(asked);
    auto stored = std::make_shared<bool>(false);
    WindowBody body;
    body.frame = [&runner, &cfg, &w, state, stored](teglo::layout::Context gtx, ui::Theme& th) {
      state->Update(gtx);
      // The answer is acted on once: frames drawn before the window is gone ask nothing again.
      if (state->Answered() && !*stored) {
        *stored = true;
        const bool allowed = state->Allowed();
        // A failed save is only logged; the window still closes below.
        if (Status st = cfg.SetTextInjection(allowed); !st) {
          log::Error("text injection consent save failed", {{"error", st.error()}});
        } else {
          log::Info("text injection permission answered", {{"allowed", allowed}});
        }
        runner.InvalidateSettings();
        w.Perform(teglo::io::system::Action::kClose);
      }
      return ui::TextInjectionConsentStyle{.Theme = &th, .State = state.get()}.Layout(gtx);
    };
    return body;
  });
}

}  // namespace zorvik::app
