// Replays every checked-in mDNS fuzz corpus input with the fuzz targets' checks, so the plain
// test run covers what the fuzzers found without needing clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/mdns_packet_check.h"
#include "fuzz/mdns_parse_check.h"

namespace zorvik::discovery::mdns {
namespace {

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

TEST(MdnsFuzzCorpus, EveryInputKeepsTheParseProperties) {
  EXPECT_GE(Replay("mdns_parse", fuzzcheck::CheckMdnsParse), 11u);
}

TEST(MdnsFuzzCorpus, EveryInputKeepsTheResponderProperties) {
  EXPECT_GE(Replay("mdns_packet", fuzzcheck::CheckMdnsPacket), 51u);
}

}  // namespace
}  // namespace zorvik::discovery::mdns
