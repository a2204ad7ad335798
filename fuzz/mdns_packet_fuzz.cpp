// Fuzz target: the properties of mdns_packet_check.h on arbitrary bytes, under ASan and UBSan.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/mdns_packet_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = zorvik::discovery::mdns::fuzzcheck::CheckMdnsPacket({data, size});
  if (!broken.empty()) {
    std::fprintf(stderr, "mdns_packet: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
