// How arguments reach the target of a FunctionRef: a heavy by-value parameter is made exactly once
// (copied from an lvalue, moved from anything else), references stay references, and small values
// convert on the way.
#include "teglo/base/function_ref.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace teglo {
namespace {

// Counts how it was made; a copy never shares the original's address.
struct Tracked {
  int copies = 0;
  int moves = 0;
  const Tracked* origin = this;
  std::string payload = "p";  // not trivially copyable, like a context holding shared pointers

  Tracked() = default;
  Tracked(const Tracked& o) : copies(o.copies + 1), moves(o.moves), origin(&o), payload(o.payload) {}
  Tracked(Tracked&& o) noexcept : copies(o.copies), moves(o.moves + 1), origin(o.origin), payload(std::move(o.payload)) {}
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() = default;
};

struct Seen {
  int copies = -1;
  int moves = -1;
  const Tracked* origin = nullptr;
  const Tracked* at = nullptr;
};

int Call(FunctionRef<int(Tracked, int64_t)> f, Tracked& lvalue, int which) {
  switch (which) {
    case 0:
      return f(lvalue, 7);
    case 1:
      return f(std::as_const(lvalue), 7);
    case 2:
      return f(Tracked{}, 7);
    default:
      return f(std::move(lvalue), 7);
  }
}

TEST(FunctionRefTest, AHeavyValueIsMadeOnce) {
  struct Case {
    const char* name;
    int which;
    int copies;
    int moves;
    bool from_lvalue;
  };
  const Case cases[] = {
      {"lvalue", 0, 1, 0, true},
      {"const lvalue", 1, 1, 0, true},
      {"temporary", 2, 0, 1, false},
      {"moved lvalue", 3, 0, 1, true},
  };
  for (const Case& c : cases) {
    Tracked original;
    Seen by_value;
    auto take = [&](Tracked t, int64_t n) {
      by_value = {t.copies, t.moves, t.origin, &t};
      return static_cast<int>(n) + static_cast<int>(t.payload.size());
    };
    EXPECT_EQ(Call(take, original, c.which), 8) << c.name;
    EXPECT_EQ(by_value.copies, c.copies) << c.name;
    EXPECT_EQ(by_value.moves, c.moves) << c.name;
    EXPECT_NE(by_value.at, &original) << c.name;
    if (c.from_lvalue) {
      EXPECT_EQ(by_value.origin, &original) << c.name;
    }
    // A target reading a const reference still gets a value of its own, never the caller's.
    Tracked other;
    Seen by_ref;
    auto read = [&](const Tracked& t, int64_t n) {
      by_ref = {t.copies, t.moves, t.origin, &t};
      return static_cast<int>(n);
    };
    EXPECT_EQ(Call(read, other, c.which), 7) << c.name;
    EXPECT_NE(by_ref.at, &other) << c.name;
    EXPECT_EQ(by_ref.copies, c.copies) << c.name;
  }
}

TEST(FunctionRefTest, TemporariesAreMovedNotCopiedForAnRvalueTarget) {
  int seen_copies = -1;
  auto sink = [&](Tracked&& t) { seen_copies = t.copies; };
  FunctionRef<void(Tracked)> f(sink);
  Tracked t;
  f(t);  // the target takes an rvalue: the lvalue is copied once, then handed over
  EXPECT_EQ(seen_copies, 1);
  f(Tracked{});
  EXPECT_EQ(seen_copies, 0);
  EXPECT_EQ(t.payload, "p");  // the caller's lvalue was not moved from
}

TEST(FunctionRefTest, ReferencesAndSmallValuesPassThrough) {
  auto bump = [](std::string& s, int64_t n) {
    s.append(static_cast<size_t>(n), '!');
    return s.size();
  };
  FunctionRef<size_t(std::string&, int64_t)> f(bump);
  std::string s = "a";
  const int small = 2;
  EXPECT_EQ(f(s, small), 3U);  // an int converts to the int64_t parameter
  EXPECT_EQ(s, "a!!");

  auto take = [](std::string&& moved) { return moved.size(); };
  FunctionRef<size_t(std::string&&)> g(take);
  EXPECT_EQ(g(std::string("four")), 4U);
  EXPECT_EQ(g("three"), 5U);  // made into a string on the way

  FunctionRef<int()> none([] { return 5; });
  EXPECT_EQ(none(), 5);
}

int Twice(Tracked t, int64_t n) { return static_cast<int>(2 * n) + t.copies; }

TEST(FunctionRefTest, AFunctionTarget) {
  Tracked t;
  EXPECT_EQ(Call(Twice, t, 0), 15);  // one copy
  EXPECT_EQ(Call(Twice, t, 2), 14);  // no copy
}

TEST(FunctionRefDeathTest, AnEmptyReferenceStops) {
  FunctionRef<int(Tracked, int64_t)> empty;
  Tracked t;
  EXPECT_FALSE(empty);
  EXPECT_DEATH(empty(t, 1), "call of an empty function reference");
}

}  // namespace
}  // namespace teglo
