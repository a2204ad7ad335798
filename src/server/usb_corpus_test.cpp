// Replays the USB-handshake fuzz corpus with the fuzz target's checks: the server's handshake
// against scripted device streams, and the device simulator reading the server's answers.
#include <gtest/gtest.h>

#include "fuzz/usb_handshake_check.h"
#include "testing/fuzz_corpus.h"
#include "testing/log_capture.h"

namespace zorvik::server {
namespace {

TEST(FuzzCorpus, EveryInputKeepsTheUsbHandshakeProperties) {
  testing::LogCapture logs;  // refusals are logged; keep them out of the test output
  fuzzcheck::PairedConfig paired;
  EXPECT_GE(testing::ReplayCorpus("usb_handshake",
                                  [&](auto input) { return fuzzcheck::CheckUsbHandshake(paired, input); }),
            10u);
}

}  // namespace
}  // namespace zorvik::server
