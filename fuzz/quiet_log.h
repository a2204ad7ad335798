// The fuzz targets' logger: the code under test logs every refusal, and the fuzzer has no use
// for those lines.
#pragma once

#include <memory>

#include "src/logging/log.h"

namespace zorvik::fuzzcheck {

inline void SilenceLogs() {
  class Discard final : public log::Handler {
   public:
    void Handle(const log::Record&) override {}
  };
  static const bool done = [] {
    log::SetHandler(std::make_shared<Discard>());
    return true;
  }();
  (void)done;
}

}  // namespace zorvik::fuzzcheck
