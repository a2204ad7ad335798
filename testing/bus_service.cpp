#include "testing/bus_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "testing/child_process.h"

namespace zorvik::testing {

BusService::BusService(const DbusDaemon& bus, std::string script, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3", Script(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + bus.Dir().string(), "PYTHONDONTWRITEBYTECODE=1"};
  for (const auto& [k, v] : bus.ChildEnv()) env.push_back(k + "=" + v);
  BackgroundChild child = StartBackground(argv, env);
  if (child.pid < 0) {
    ADD_FAILURE() << "cannot start " << script;
    return;
  }
  pid_ = child.pid;
  out_fd_ = child.out;
  // Python's start-up can take a while on a loaded machine; the limit only catches a script that
  // failed (its traceback is on standard error).
  std::string got;
  auto line = ReadFirstLine(out_fd_, std::chrono::seconds(30), &got);
  if (line != "ready") {
    ADD_FAILURE() << script << " did not become ready: " << got;
    Stop();
  }
}

BusService::~BusService() { Stop(); }

void BusService::Stop() {
  KillAndReap(pid_);
  pid_ = -1;
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

std::string BusService::Script(const std::string& name) { return std::string(ZORVIK_STANDINS_DIR) + "/" + name; }

}  // namespace zorvik::testing
