// Fuzz target: the D-Bus message decoder (stream and whole-buffer forms) and re-encoding of what
// it accepts, under ASan and UBSan, with the properties of ostrand_decode_check.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/ostrand_decode_check.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorvik::fuzzcheck::Report("ostrand_decode", ostrand::fuzzcheck::CheckDecode({data, size}));
}
