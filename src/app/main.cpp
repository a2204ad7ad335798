// zorvik-server: the program's entry.
#include <csignal>
#include <string>

#include "src/app/loginit.h"
#include "src/assets/assets.h"
#include "src/base/env.h"
#include "src/logging/log.h"

namespace {

using namespace zorvik;

// ~/.config/zorvik. Stands in until the configuration store's own lookup is wired in here.
Result<std::string> ConfigDirFromHome() {
  std::string home = env::Get("HOME");
  if (home.empty()) return Fail(Wrap("get home directory", Error("$HOME is not defined")));
  return home + "/.config/zorvik";
}

}  // namespace

int main() {
  // A peer that goes away must not end the process through a write.
  std::signal(SIGPIPE, SIG_IGN);

  // Desktop notifications come with the notification client; until it is wired in, a lost log
  // is reported on standard error only.
  app::Notifier notify;
  app::InitLogging(ConfigDirFromHome(), log::Level::kInfo, notify);
  log::Info("starting Zorvik Server", {{"version", assets::Version()}, {"teglo", assets::TegloCommit()}});
  return 0;
}
