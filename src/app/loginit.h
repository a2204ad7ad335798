// Opens the program's logs at start: server.log and crash.log in the configuration directory,
// with standard error. Failures never stop start-up; they are logged and the user gets one
// desktop notification naming what is lost.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/logging/log.h"

namespace zorvik::app {

// Sends one desktop notification and waits for the notification service.
using Notifier = std::function<void(const std::string& summary, const std::string& body)>;

// The crash banner's version text: "1.1.0", or "1.1.0 (teglo 0123456789ab)" when the toolkit
// commit is known.
std::string VersionText(std::string_view version, std::string_view teglo_commit);

// config_dir is the configuration directory or the error of looking it up; level is Debug with
// the v flag, else Info.
void InitLogging(const Result<std::string>& config_dir, log::Level level, const Notifier& notify);

}  // namespace zorvik::app
