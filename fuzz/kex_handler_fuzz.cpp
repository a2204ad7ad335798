// Fuzz target: the key-exchange handler answering scripted datagrams (raw, and the device simulator's hellos
// and auths, corrupted at will) over a real configuration store, under ASan and UBSan, with the properties of
// kex_handler_check.h checked on every input.
#include <cstddef>
#include <cstdint>

#include "fuzz/kex_handler_check.h"
#include "fuzz/quiet_log.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzzcheck::SilenceLogs();
  static zorvik::fuzzcheck::KexRig rig;
  return zorvik::fuzzcheck::Report("kex_handler", zorvik::fuzzcheck::CheckKex(rig, {data, size}));
}
