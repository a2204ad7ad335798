// Fuzz target: usbmux messages (header and property-list body, XML or binary) read one after another from a
// stream handed out in pieces, under ASan and UBSan, with the properties of usbmux_message_check.h checked on
// every input.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_log.h"
#include "fuzz/report.h"
#include "fuzz/usbmux_message_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzzcheck::SilenceLogs();
  return zorvik::fuzzcheck::Report("usbmux_message", zorvik::fuzzcheck::CheckUsbmuxMessages({data, size}));
}
