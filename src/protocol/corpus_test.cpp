// Replays every checked-in fuzz corpus input with the fuzz targets' checks, so the plain test run
// covers what the fuzzers found without needing clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/framing_check.h"
#include "fuzz/protocol_parse_check.h"
#include "testing/log_capture.h"

namespace zorvik::protocol {
namespace {

// Calls check on every file of fuzz/corpus/<name>; returns how many there were.
template <class Check>
size_t Replay(const char* name, Check check) {
  const std::filesystem::path dir = std::filesystem::path(ZORVIK_SOURCE_DIR) / "fuzz" / "corpus" / name;
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(check(data), "") << entry.path().filename();
    ++files;
  }
  return files;
}

TEST(FuzzCorpus, EveryInputKeepsTheParseProperties) {
  // At least the seeds: one or more per decoded opcode.
  EXPECT_GT(Replay("protocol_parse", fuzzcheck::CheckParse), 29u);
}

TEST(FuzzCorpus, EveryInputKeepsTheFramingProperties) {
  testing::LogCapture logs;  // bad headers are logged; keep them out of the test output
  EXPECT_GE(Replay("framing", fuzzcheck::CheckFraming), 7u);
}

}  // namespace
}  // namespace zorvik::protocol
