// Replays the keymap fuzz corpus with the fuzz target's checks.
#include <gtest/gtest.h>

#include "fuzz/xkb_keymap_check.h"
#include "testing/fuzz_corpus.h"

namespace zorvik::input::xkbmap {
namespace {

TEST(FuzzCorpus, EveryInputKeepsTheKeymapProperties) {
  EXPECT_GE(testing::ReplayCorpus("xkb_keymap", fuzzcheck::CheckXkbKeymap), 5u);
}

}  // namespace
}  // namespace zorvik::input::xkbmap
