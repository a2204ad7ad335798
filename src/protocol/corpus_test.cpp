// Replays every checked-in fuzz corpus input with the fuzz targets' checks, so the plain test run
// covers what the fuzzers found without needing clang.
#include "fuzz/framing_check.h"
#include "fuzz/protocol_parse_check.h"
#include "testing/fuzz_corpus.h"
#include "testing/log_capture.h"

namespace zorvik::protocol {
namespace {

TEST(FuzzCorpus, EveryInputKeepsTheParseProperties) {
  // At least the seeds: one or more per decoded opcode.
  EXPECT_GT(testing::ReplayCorpus("protocol_parse", fuzzcheck::CheckParse), 29u);
}

TEST(FuzzCorpus, EveryInputKeepsTheFramingProperties) {
  testing::LogCapture logs;  // bad headers are logged; keep them out of the test output
  EXPECT_GE(testing::ReplayCorpus("framing", fuzzcheck::CheckFraming), 7u);
}

}  // namespace
}  // namespace zorvik::protocol
