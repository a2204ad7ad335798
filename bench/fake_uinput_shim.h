// The benchmarks that inject through the uinput back-end run under the fake_uinput shim. Each
// re-runs itself with the shim preloaded when started without it. Needs the target's
// ZORVIK_FAKE_UINPUT_PRELOAD definition (the shim's path).
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "src/base/env.h"

namespace zorvik::bench {

// The shim's run-time control (log path, failure rules), or nullptr when it is not loaded.
using FakeUinputConfigureFn = int (*)(const char*, const char*);
inline FakeUinputConfigureFn FakeUinputConfigure() {
  return reinterpret_cast<FakeUinputConfigureFn>(dlsym(RTLD_DEFAULT, "zorvik_fake_uinput_configure"));
}

// Returns when the shim is loaded; otherwise replaces the process with itself under the shim,
// with recording and failure rules off.
inline void EnsureFakeUinput(char** argv, const char* name) {
  if (FakeUinputConfigure() != nullptr) return;
  env::Set("LD_PRELOAD", ZORVIK_FAKE_UINPUT_PRELOAD);
  env::Unset("ZORVIK_FAKE_UINPUT_LOG");
  env::Unset("ZORVIK_FAKE_UINPUT_FAIL");
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "%s: re-running under fake_uinput: ", name);
  std::perror("");
  std::exit(1);
}

}  // namespace zorvik::bench
