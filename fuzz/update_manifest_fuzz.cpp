// Fuzz target: the update manifest and its signature text through update::Parse, signed by the checks' own
// key when the input asks, under ASan and UBSan, with the properties of update_manifest_check.h checked on
// every input.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_log.h"
#include "fuzz/report.h"
#include "fuzz/update_manifest_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzzcheck::SilenceLogs();
  return zorvik::fuzzcheck::Report("update_manifest", zorvik::fuzzcheck::CheckUpdateManifest({data, size}));
}
