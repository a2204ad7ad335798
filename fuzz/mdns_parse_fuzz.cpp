// Fuzz target: the properties of mdns_parse_check.h on arbitrary bytes, under ASan and UBSan.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/mdns_parse_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = zorvik::discovery::mdns::fuzzcheck::CheckMdnsParse({data, size});
  if (!broken.empty()) {
    std::fprintf(stderr, "mdns_parse: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
