// Fuzz target: the D-Bus message decoder (stream and whole-buffer forms) and re-encoding of what
// it accepts, under ASan and UBSan, with the properties of ostrand_decode_check.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/ostrand_decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = ostrand::fuzzcheck::CheckDecode({data, size});
  if (!broken.empty()) {
    std::fprintf(stderr, "ostrand_decode: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
