#include "src/app/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "src/app/instance.h"
#include "src/base/poll_wait.h"
#include "src/config/config.h"
#include "src/logging/log.h"

namespace zorvik::app {
namespace {

int signal_pipe[2] = {-1, -1};

void OnQuitSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &b, 1);
  errno = saved;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

int CatchQuitSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  return signal_pipe[0];
}

Status Run(const RunOptions& opts) {
  log::Info("starting Zorvik Server", {{"version", opts.version}, {"teglo", opts.teglo_commit}});

  Claim claim = ClaimInstance({opts.version, opts.config_dir, opts.ui, opts.clock});
  if (!claim.proceed) return {};
  // From here on every way out releases the claim: the lock's destructor does it on early
  // returns, the end of the wait does it explicitly after shutdown.

  auto manager = config::Load({});
  if (!manager) return Fail(Wrap("load config", manager.error()));
  config::Config cfg = (*manager)->Get();
  log::Info("config loaded", {{"server_id", cfg.server_id}});

  // Later starts open (or raise) the main window until the quit request.
  Context answering = Context::WithCancel(opts.quit);
  std::jthread answerer;
  if (claim.later_starts) {
    answerer = std::jthread([later = claim.later_starts, answering, ui = opts.ui] {
      AnswerLaterStarts(*later, answering, [ui] { ui->OpenMainWindow(); });
    });
  }

  int signals = CatchQuitSignals();
  log::Info("Zorvik Server ready",
            {{"friendly_name", cfg.friendly_name}, {"port", cfg.port}, {"devices", cfg.devices.size()}});

  // Wait for the quit request or a signal.
  for (;;) {
    pollfd p{signals, POLLIN, 0};
    auto st = PollWait({&p, 1}, opts.quit);
    if (!st) {
      log::Info("quit requested");
      break;
    }
    unsigned char signo = 0;
    if (::read(signals, &signo, 1) == 1) {
      log::Info("received signal", {{"signal", SignalName(signo)}});
      break;
    }
  }

  if (claim.lock) claim.lock->Quitting();
  // The application's shutdown runs here, between the quitting mark and the release.
  answering.Cancel();
  if (claim.lock) claim.lock->Release();
  return {};
}

}  // namespace zorvik::app
