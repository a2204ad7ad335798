// Replays every checked-in fuzz corpus input through Parse with the fuzz target's checks, so
// the plain test run covers what the fuzzer found without needing clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/protocol_parse_check.h"

namespace zorvik::protocol {
namespace {

TEST(FuzzCorpus, EveryInputKeepsTheParseProperties) {
  const std::filesystem::path dir =
      std::filesystem::path(ZORVIK_SOURCE_DIR) / "fuzz" / "corpus" / "protocol_parse";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fuzzcheck::CheckParse(data), "") << entry.path().filename();
    ++files;
  }
  EXPECT_GT(files, 29u);  // at least the seeds: one or more per decoded opcode
}

}  // namespace
}  // namespace zorvik::protocol
