// Fuzz target: protocol::Parse on arbitrary bytes, under ASan and UBSan, with the properties of
// protocol_parse_check.h checked on every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/protocol_parse_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = zorvik::protocol::fuzzcheck::CheckParse({data, size});
  if (!broken.empty()) {
    std::fprintf(stderr, "protocol_parse: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
