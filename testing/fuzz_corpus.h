// Replays a checked-in fuzz corpus (fuzz/corpus/<name>) with its target's check, so the plain
// test run covers what the fuzzers found without needing clang. The check returns "" when every
// property holds, else what broke.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::testing {

std::filesystem::path FuzzCorpusDir(std::string_view name);
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);

// Runs check on every file of the corpus, failing the test for each finding; how many there were.
template <class Check>
size_t ReplayCorpus(std::string_view name, Check check) {
  const std::filesystem::path dir = FuzzCorpusDir(name);
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> data = ReadBytes(entry.path());
    EXPECT_EQ(check(std::span<const uint8_t>(data)), "") << entry.path().filename();
    ++files;
  }
  return files;
}

}  // namespace zorvik::testing
