/*
 * Checks the id and ownership rules of PixelBuffer: a fresh non-zero id per allocation, id 0 and a
 * null pointer without memory, moves that carry memory and id and empty the source, Resize reusing
 * memory within capacity and reallocating beyond it, and ids that stay distinct across reused
 * addresses and threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "src/screen/screen.h"

namespace zorvik::screen {
namespace {

TEST(PixelBufferTest, NewMemoryHasAFreshIdAndZeroes) {
  PixelBuffer a(16), b(16);
  EXPECT_NE(a.id(), 0u);
  EXPECT_NE(b.id(), 0u);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.capacity(), 16u);
  EXPECT_TRUE(std::all_of(a.bytes().begin(), a.bytes().end(), [](uint8_t v) { return v == 0; }));

  // A size of 0 allocates nothing, so it behaves like the default buffer: id 0 and a null data
  // pointer.
  PixelBuffer none(0), dflt;
  EXPECT_EQ(none.id(), 0u);
  EXPECT_EQ(dflt.id(), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(dflt.data(), nullptr);
}

TEST(PixelBufferTest, MovesCarryMemoryAndIdAndEmptyTheSource) {
  PixelBuffer a(8);
  a.data()[3] = 7;
  const uint64_t id = a.id();
  const uint8_t* mem = a.data();

  PixelBuffer b(std::move(a));
  EXPECT_EQ(b.id(), id);
  EXPECT_EQ(b.data(), mem);
  EXPECT_EQ(b.data()[3], 7);
  EXPECT_EQ(a.id(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 0u);

  PixelBuffer c(4);
  // Move assignment drops c's own 4-byte memory and takes b's, id included.
  c = std::move(b);
  EXPECT_EQ(c.id(), id);
  EXPECT_EQ(c.data(), mem);
  EXPECT_EQ(b.id(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(PixelBufferTest, ResizeKeepsTheIdWithinCapacityAndTakesANewOneBeyond) {
  PixelBuffer a(100);
  a.data()[9] = 42;
  const uint64_t id = a.id();
  const uint8_t* mem = a.data();

  a.Resize(10);  // shrink: same memory
  EXPECT_EQ(a.id(), id);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a.capacity(), 100u);
  a.Resize(100);  // grow back within the capacity: still the same memory and bytes
  EXPECT_EQ(a.id(), id);
  EXPECT_EQ(a.data(), mem);
  EXPECT_EQ(a.data()[9], 42);

  a.Resize(101);  // beyond: new memory, a new id, the old bytes and a zeroed tail
  EXPECT_NE(a.id(), id);
  EXPECT_NE(a.id(), 0u);
  EXPECT_EQ(a.size(), 101u);
  // Byte 9 survives because it lay within the 100 bytes in use when the buffer grew.
  EXPECT_EQ(a.data()[9], 42);
  EXPECT_EQ(a.data()[100], 0);

  // Growing a buffer without memory allocates as the constructor does, so it draws a fresh id.
  PixelBuffer e;
  e.Resize(5);
  EXPECT_NE(e.id(), 0u);
  EXPECT_EQ(e.size(), 5u);
}

TEST(PixelBufferTest, ResetAndCopyOf) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  PixelBuffer c = PixelBuffer::CopyOf(bytes);
  EXPECT_EQ(std::vector<uint8_t>(c.bytes().begin(), c.bytes().end()), bytes);
  EXPECT_NE(c.id(), 0u);
  c.Reset();
  EXPECT_EQ(c.id(), 0u);
  EXPECT_EQ(c.capacity(), 0u);
  EXPECT_EQ(c.data(), nullptr);
  // An empty span gives a buffer without memory, hence id 0.
  EXPECT_EQ(PixelBuffer::CopyOf({}).id(), 0u);
}

// The reason for ids: memory freed and taken again often comes back at the same address, and must
// still count as another buffer.
TEST(PixelBufferTest, MemoryTakenAgainAtTheSameAddressIsAnotherBuffer) {
  std::set<uint64_t> ids;
  for (int i = 0; i < 100; ++i) {
    // Each iteration frees the previous buffer, so the allocator may return the same address; the
    // id must still differ.
    PixelBuffer b(4096);
    EXPECT_TRUE(ids.insert(b.id()).second) << "id " << b.id() << " handed out twice";
  }
}

TEST(PixelBufferTest, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  {
    // The jthreads join when this block ends, so every vector in seen is complete before it is
    // read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&seen, t] {
        for (int i = 0; i < kEach; ++i) seen[t].push_back(PixelBuffer(1).id());
      });
    }
  }
  std::set<uint64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // 4 threads times 500 ids give 2000 distinct values only if no id was handed out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zorvik::screen
