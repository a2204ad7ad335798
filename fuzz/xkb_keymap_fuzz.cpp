// Fuzz target: keymap text compiled as the compositor's keymap and built into chord tables for any layout
// index, under ASan and UBSan, with the properties of xkb_keymap_check.h checked on every input.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_log.h"
#include "fuzz/report.h"
#include "fuzz/xkb_keymap_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzzcheck::SilenceLogs();
  return zorvik::fuzzcheck::Report("xkb_keymap", zorvik::fuzzcheck::CheckXkbKeymap({data, size}));
}
