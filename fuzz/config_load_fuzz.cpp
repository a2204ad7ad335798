// Fuzz target: config::Load over arbitrary server.json or server_key contents, repairs and backups included,
// under ASan and UBSan, with the properties of config_load_check.h checked on every input.
#include <cstddef>
#include <cstdint>

#include "fuzz/config_load_check.h"
#include "fuzz/quiet_log.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzzcheck::SilenceLogs();
  static const zorvik::fuzzcheck::ConfigLoadRig rig;
  return zorvik::fuzzcheck::Report("config_load", zorvik::fuzzcheck::CheckConfigLoad(rig, {data, size}));
}
