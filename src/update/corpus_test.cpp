// Replays the update-manifest fuzz corpus with the fuzz target's checks.
#include <gtest/gtest.h>

#include "fuzz/update_manifest_check.h"
#include "testing/fuzz_corpus.h"

namespace zorvik::update {
namespace {

TEST(FuzzCorpus, EveryInputKeepsTheManifestProperties) {
  EXPECT_GE(zorvik::testing::ReplayCorpus("update_manifest", fuzzcheck::CheckUpdateManifest), 10u);
}

}  // namespace
}  // namespace zorvik::update
