// Replays the checked-in fuzz corpus of the message decoder with the fuzz target's checks, so
// the plain test run (g++, no libFuzzer) keeps every finding fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/ostrand_decode_check.h"

namespace ostrand {
namespace {

TEST(FuzzCorpus, DecodeChecksHold) {
  std::filesystem::path dir(OSTRAND_CORPUS_DIR);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string broken =
        fuzzcheck::CheckDecode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(broken, "") << entry.path();
    ++n;
  }
  EXPECT_GT(n, 5);
}

}  // namespace
}  // namespace ostrand
