/*
 * Checks that UniqueFd closes a descriptor once, when its last owner goes, and that moves and
 * Release hand ownership on without closing it. Also checks that CHandle calls its free function
 * only for a non-null pointer.
 */
#include "src/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace zorvik {
namespace {

// F_GETFD fails on a descriptor that is not open, so success means the number is still open in
// this process.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceAndMovesOwnership) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe) << pipe.error().Text();
  const int r = pipe->read.Get(), w = pipe->write.Get();
  EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
  {
    UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read.Valid());
    EXPECT_EQ(moved.Get(), r);
    UniqueFd other;
    other = std::move(moved);
    EXPECT_TRUE(IsOpen(r));
  }
  // Both moved and other are destroyed at the block's end, but only other still held r, so r is
  // closed exactly once.
  EXPECT_FALSE(IsOpen(r)) << "the last owner closed it";

  int raw = pipe->write.Release();
  EXPECT_EQ(raw, w);
  EXPECT_TRUE(IsOpen(w)) << "release gives it up unclosed";
  UniqueFd again(raw);
  EXPECT_TRUE(again.Close());
  EXPECT_FALSE(IsOpen(w));
  EXPECT_TRUE(again.Close()) << "nothing held: success";
}

TEST(UniqueFdTest, ResetToTheSameDescriptorKeepsItOpen) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  int r = pipe->read.Get();
  pipe->read.Reset(r);
  EXPECT_TRUE(IsOpen(r));
  pipe->read.Reset();
  EXPECT_FALSE(IsOpen(r));
}

int frees = 0;
void CountingFree(int* p) {
  ++frees;
  delete p;
}

TEST(CHandleTest, FreesWithTheLibraryFunctionOnlyWhenSet) {
  frees = 0;
  { CHandle<int, CountingFree> none; }
  EXPECT_EQ(frees, 0);
  {
    CHandle<int, CountingFree> h(new int(7));
    EXPECT_EQ(*h, 7);
  }
  EXPECT_EQ(frees, 1);
  CHandle<char, std::free> c(static_cast<char*>(std::malloc(4)));
  EXPECT_NE(c.get(), nullptr);
}

}  // namespace
}  // namespace zorvik
