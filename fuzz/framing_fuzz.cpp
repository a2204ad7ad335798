// Fuzz target: FramedReadLoop over an arbitrary byte stream handed out in arbitrary pieces, under
// ASan and UBSan, with the properties of framing_check.h checked on every input.
#include <cstddef>
#include <cstdint>

#include "fuzz/framing_check.h"
#include "fuzz/quiet_log.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzzcheck::SilenceLogs();
  return zorvik::fuzzcheck::Report("framing", zorvik::protocol::fuzzcheck::CheckFraming({data, size}));
}
