/*
 * Opens the About window through the runner. The window's builder starts the update flow's About
 * check, whose completion invalidates the window, so the next frame shows any newer release. Each
 * frame then lays out the running version and a notice of the release the flow knows of, and it
 * opens the maker's or the notes link when they are clicked. Links go through opts.open_link when
 * it is set, otherwise through browser::Open; a failure is logged as a warning with the url and
 * the error.
 */
#include "src/app/about_window.h"

#include <memory>
#include <optional>
#include <utility>

#include "src/app/update_flow.h"
#include "src/assets/assets.h"
#include "src/browser/browser.h"
#include "src/logging/log.h"
#include "src/ui/about.h"
#include "src/ui/config_data.h"
#include "src/update/update.h"

namespace zorvik::app {

namespace {

void OpenLink(const AboutWindowOptions& opts, std::string_view url, const char* failure) {
  Status st = opts.open_link ? opts.open_link(url) : browser::Open(url);
  if (!st) log::Warn(failure, {{"url", url}, {"error", st.error()}});
}

}  // namespace

void OpenAboutWindow(WindowRunner& runner, AboutWindowOptions options) {
  runner.OpenWindow(ui::WindowKind::kAbout, [&runner, opts = std::move(options)] {
    runner.RunWindow(*SpecOf(ui::WindowKind::kAbout), [&runner, &opts](teglo::app::Window&) {
      if (opts.updates != nullptr) {
        // A release found while the window is open shows from the next frame on.
        opts.updates->StartAboutCheck(opts.quit, [&runner] { runner.Invalidate(ui::WindowKind::kAbout); });
      }
      // Shared with the frame closure, so the click state lasts across frames after the builder
      // returns.
      auto state = std::make_shared<ui::AboutState>(ui::AboutLicenses());
      WindowBody body;
      body.frame = [state, &opts](teglo::layout::Context gtx, ui::Theme& th) {
        state->Update(gtx);
        if (state->CompanyClicked(gtx)) OpenLink(opts, opts.vendor_url, kCompanyLinkFailed);
        std::optional<update::Manifest> newer;
        if (opts.updates != nullptr) newer = opts.updates->Available();
        std::optional<ui::AboutUpdate> notice;
        if (newer) {
          if (state->UpdateClicked(gtx)) OpenLink(opts, newer->notes_url, kNotesLinkFailed);
          // The notice pointer passed to Layout points at this frame's local optional, and it is
          // used only within the same expression.
          notice = ui::AboutUpdate{.Version = newer->version, .Security = newer->security};
        }
        return ui::AboutStyle{.Theme = &th,
                              .State = state.get(),
                              .Version = std::string(ui::Semver(opts.version)),
                              .Update = notice ? &*notice : nullptr}
            .Layout(gtx);
      };
      return body;
    });
  });
}

// Fills the options from the build's version and vendor URL; the App is not used.
void OpenAboutWindow(WindowRunner& runner, App& /*app*/, UpdateFlow* updates) {
  AboutWindowOptions opts;
  opts.version = std::string(assets::Version());
  opts.vendor_url = std::string(update::VendorUrl());
  opts.updates = updates;
  OpenAboutWindow(runner, std::move(opts));
}

}  // namespace zorvik::app
