/*
 * Sets up the program's logging at start-up from the result of the configuration directory lookup.
 * Without a directory it logs the error, sends the notification if there is a notifier and, only
 * at Debug, switches standard error to the record form; otherwise it opens the file log and the
 * crash log independently, collects what failed, and sends at most one notification naming every
 * lost file. VersionText gives the version shown in the crash log's banner.
 */
#include "src/app/loginit.h"

#include <vector>

#include "src/assets/assets.h"
#include "src/logging/crashlog.h"
#include "src/logging/filelog.h"
#include "teglo/base/log.h"

namespace zorvik::app {

namespace {
constexpr std::string_view kNoLogSummary = "Zorvik is not recording a log";
}  // namespace

std::string VersionText(std::string_view version, std::string_view teglo_commit) {
  std::string text(version);
  // Both "unknown" and an empty commit leave the version bare, as "1.1.0".
  if (!teglo_commit.empty() && teglo_commit != "unknown") {
    text += " (teglo ";
    text += teglo_commit;
    text += ")";
  }
  return text;
}

void InitLogging(const Result<std::string>& config_dir, log::Level level, const Notifier& notify) {
  if (!config_dir) {
    log::Error("no config dir, so this run is being recorded nowhere", {{"error", config_dir.error()}});
    if (notify) {
      notify(std::string(kNoLogSummary),
             "Zorvik has nowhere to keep its log, so nothing from this run is being recorded. Zorvik "
             "itself is working normally.");
    }
    // At Info the initial standard-error logger stays; at Debug, records in the file form.
    if (level == log::Level::kDebug) {
      log::SetLevel(level);
      log::SetHandler(filelog::NewStderrHandler());
    }
    return;
  }

  const std::string& dir = *config_dir;
  std::vector<std::string> lost;
  // When the file log cannot open, the earlier logger stays in place, so this error record still
  // lands somewhere.
  if (auto st = filelog::Init(dir, level); !st) {
    log::Error("could not open the log file", {{"path", filelog::LogPath(dir)}, {"error", st.error()}});
    lost.push_back("log");
  } else {
    // The toolkit's own lines (the "[text] " debug log) become Warn records, like every line a
    // library prints through a plain logger.
    teglo::SetLogSink([](std::string_view line) { log::Warn(line); });
  }
  std::string version = VersionText(assets::Version(), assets::TegloCommit());
  // The crash log is tried even when the file log failed; each failure is recorded separately.
  if (auto st = crashlog::Init(dir, version); !st) {
    log::Error("could not open the crash log", {{"path", crashlog::LogPath(dir)}, {"error", st.error()}});
    lost.push_back("crash report");
  }
  // Nothing lost, or no notifier, means no notification at all.
  if (lost.empty() || !notify) return;
  std::string items;
  // Joins the lost items: "log", "crash report", or "log or its crash report" when both fail.
  for (size_t i = 0; i < lost.size(); ++i) items += (i == 0 ? "" : " or its ") + lost[i];
  notify(std::string(kNoLogSummary),
         "Zorvik cannot write its " + items + " in " + dir +
             ". Zorvik itself is working normally, but a problem report from this run " +
             "will have nothing in it to read.");
}

}  // namespace zorvik::app
