// The About window as the application runs it: one check for a newer release when it opens, the
// maker's and the release notes' links opened in the user's browser, and in every frame the
// running version and what the update flow knows of a newer release.
//
//   actions.about = [&runner, &app, updates] { OpenAboutWindow(runner, app, updates); };
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "src/app/window_runner.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace zorvik::app {

class App;
class UpdateFlow;

inline constexpr char kCompanyLinkFailed[] = "failed to open company URL";
inline constexpr char kNotesLinkFailed[] = "failed to open the release notes";

struct AboutWindowOptions {
  std::string version;     // the build's version; shown without its pre-release suffix
  std::string vendor_url;  // the maker's web site
  // The program's update flow: the opening starts its About check, and each frame shows the newer
  // release it knows of. Null: no check and no notice.
  UpdateFlow* updates = nullptr;
  Context quit;  // ends the check early
  // Opens a link in the browser; null: browser::Open.
  std::function<Status(std::string_view)> open_link;
};

// Opens the About window (raising it when it is open already) on a thread the runner owns.
void OpenAboutWindow(WindowRunner& runner, AboutWindowOptions options);
// The program's About window: the build's version, the vendor site of the build settings, the
// links through browser::Open.
void OpenAboutWindow(WindowRunner& runner, App& app, UpdateFlow* updates);

}  // namespace zorvik::app
