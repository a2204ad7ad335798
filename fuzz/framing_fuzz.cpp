// Fuzz target: FramedReadLoop over an arbitrary byte stream handed out in arbitrary pieces, under
// ASan and UBSan, with the properties of framing_check.h checked on every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/framing_check.h"
#include "src/logging/log.h"

namespace {
// The loop logs every bad header; the fuzzer has no use for those lines.
class Discard final : public zorvik::log::Handler {
 public:
  void Handle(const zorvik::log::Record&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zorvik::log::SetHandler(std::make_shared<Discard>());
    return true;
  }();
  (void)quiet;
  const std::string broken = zorvik::protocol::fuzzcheck::CheckFraming({data, size});
  if (!broken.empty()) {
    std::fprintf(stderr, "framing: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
