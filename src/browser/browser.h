// Opening a web link in the user's browser through the desktop's xdg-open. Only http and https
// links with a host are opened; anything else (file:, mailto:, custom schemes) is refused before
// anything runs. xdg-open is started and left to itself: Open does not wait for it, and the
// process's reaper collects it when it ends.
//
//   if (auto st = browser::Open(url); !st) log::Warn("could not open the link", {{"error", st.error()}});
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/elevate/elevate.h"

namespace zorvik::browser {

struct Options {
  // The sandbox's marker. xdg-open runs as it is even inside a Flatpak sandbox, never through
  // flatpak-spawn: the sandbox's own xdg-open hands the link to the desktop portal. Tests set the
  // marker to pin that.
  elevate::Paths paths = {};
};

// The link's normal form (its parsed parts joined again, the scheme in lower case), or why Open
// refuses it: "parse URL: <reason>", "refusing to open \"<link>\": scheme must be http or https",
// "refusing to open \"<link>\": no host".
Result<std::string> Check(std::string_view link);

// Check, then starts xdg-open with the normal form as its only argument and returns once it runs.
// A failure to start it: "xdg-open: <cause>" (elevate::kNotFound when it is missing).
Status Open(std::string_view link, const Options& opts = {});

}  // namespace zorvik::browser
