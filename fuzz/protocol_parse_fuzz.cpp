// Fuzz target: protocol::Parse on arbitrary bytes, under ASan and UBSan, with the properties of
// protocol_parse_check.h checked on every input.
#include <cstddef>
#include <cstdint>

#include "fuzz/protocol_parse_check.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorvik::fuzzcheck::Report("protocol_parse", zorvik::protocol::fuzzcheck::CheckParse({data, size}));
}
