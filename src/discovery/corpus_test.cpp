// Replays every checked-in mDNS fuzz corpus input with the fuzz targets' checks.
#include "fuzz/mdns_packet_check.h"
#include "fuzz/mdns_parse_check.h"
#include "testing/fuzz_corpus.h"

namespace zorvik::discovery::mdns {
namespace {

TEST(MdnsFuzzCorpus, EveryInputKeepsTheParseProperties) {
  EXPECT_GE(testing::ReplayCorpus("mdns_parse", fuzzcheck::CheckMdnsParse), 11u);
}

TEST(MdnsFuzzCorpus, EveryInputKeepsTheResponderProperties) {
  EXPECT_GE(testing::ReplayCorpus("mdns_packet", fuzzcheck::CheckMdnsPacket), 51u);
}

}  // namespace
}  // namespace zorvik::discovery::mdns
