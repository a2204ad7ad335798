// Fuzz target: the server's USB handshake against a scripted device stream (raw bytes, and the device
// simulator's hello and auth, corrupted at will), and the simulator reading the server's answers, under ASan
// and UBSan, with the properties of usb_handshake_check.h checked on every input.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_log.h"
#include "fuzz/report.h"
#include "fuzz/usb_handshake_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzzcheck::SilenceLogs();
  static zorvik::fuzzcheck::PairedConfig paired;
  return zorvik::fuzzcheck::Report("usb_handshake",
                                   zorvik::fuzzcheck::CheckUsbHandshake(paired, {data, size}));
}
