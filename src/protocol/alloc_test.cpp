// Decoding the hot commands (a pen sample, a pointer move) must not touch the heap. This binary
// counts every allocation made through the global operator new on the current thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "src/net/socket_stream.h"
#include "src/protocol/command.h"
#include "src/protocol/framing.h"

namespace {
thread_local size_t g_allocations = 0;
}  // namespace

void* operator new(size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace zorvik::protocol {
namespace {

TEST(ParseAllocations, PenAndMoveDecodeWithoutTheHeap) {
  const std::vector<uint8_t> pen = {12,   0x03, 0x34, 0x12, 0xFF, 0xFF, 0x00,
                                    0x80, 0xD8, 0xDC, 0x94, 0x11, 0x9F, 0x8C};
  const std::vector<uint8_t> move = {1, 0xFE, 0xFF, 0x10, 0x00};
  const std::vector<uint8_t> text = {26,  20,  0,   'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i',
                                     'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't'};

  // The counter sees allocations at all: a TEXT record copies its text out.
  size_t before = g_allocations;
  auto t = Parse(text);
  ASSERT_TRUE(t.has_value());
  EXPECT_GT(g_allocations, before);

  before = g_allocations;
  int decoded = 0;
  for (int i = 0; i < 100; ++i) {
    auto p = Parse(pen);
    auto m = Parse(move);
    decoded += p.has_value() && m.has_value() ? 1 : 0;
  }
  const size_t during = g_allocations - before;
  EXPECT_EQ(decoded, 100);
  EXPECT_EQ(during, 0u);
}

TEST(FramedWriterAllocations, FramesGoOutWithoutTheHeap) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair.has_value());
  FramedWriter writer(pair->first);
  const std::vector<uint8_t> msg = {16, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(writer.Write(msg).ok());  // first use out of the way
  const size_t before = g_allocations;
  size_t written = 0;
  for (int i = 0; i < 100; ++i) written += writer.Write(msg).n;  // 1000 bytes: fits the socket buffer
  EXPECT_EQ(g_allocations - before, 0u);
  EXPECT_EQ(written, 100 * msg.size());
}

}  // namespace
}  // namespace zorvik::protocol
