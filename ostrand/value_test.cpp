/*
 * Checks how variants render as text, how Dict normalizes its entries, how Value compares doubles
 * and differently typed numbers, and the readable names given to C++ types and signatures. Each
 * test builds values directly and compares the output with fixed expected text or results.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"

namespace ostrand {
namespace {

struct Pair {
  int32_t a;
  int32_t b;
};

}  // namespace
}  // namespace ostrand

// Lets Pair be used as a struct value below, where it prints as "(1, 2,)" with a trailing comma
// after the last field.
OSTRAND_STRUCT(ostrand::Pair, a, b)

namespace ostrand {
namespace {

TEST(VariantText, EveryKind) {
  Dict by_text;
  // The key and value signatures are set by hand. "b" is inserted before "a", yet the expected
  // text lists "a" first, so the dict prints in sorted key order.
  by_text.key = Signature::Trusted("s");
  by_text.value = Signature::Trusted("i");
  by_text.Set(std::string("b"), int32_t{2});
  by_text.Set(std::string("a"), int32_t{1});
  struct Case {
    Variant v;
    std::string text;
  };
  // int32, string, bool and container values made of them print bare, while other types carry an
  // "@" signature prefix. Bytes print in hex, so 255 becomes "@y 0xff". A nested variant prints in
  // angle brackets, and its content follows the same prefix rules, so an inner int32 prints as
  // "<5>".
  std::vector<Case> cases = {
      {MakeVariant(int32_t{5}), "5"},
      {MakeVariant(uint32_t{5}), "@u 5"},
      {MakeVariant(std::string("x")), "\"x\""},
      {MakeVariant(std::string("a\"b\n")), "\"a\\\"b\\n\""},
      {MakeVariant(uint8_t{255}), "@y 0xff"},
      {MakeVariant(uint8_t{5}), "@y 0x5"},
      {MakeVariant(true), "true"},
      {MakeVariant(int16_t{-3}), "@n -3"},
      {MakeVariant(uint16_t{3}), "@q 3"},
      {MakeVariant(int64_t{-3}), "@x -3"},
      {MakeVariant(uint64_t{3}), "@t 3"},
      {MakeVariant(1.5), "@d 1.5"},
      {MakeVariant(1e300), "@d 1e+300"},
      {MakeVariant(UnixFdIndex{2}), "@h 2"},
      {MakeVariant(ObjectPath("/a")), "@o \"/a\""},
      {MakeVariant(*ParseSignature("ai")), "@g \"ai\""},
      {MakeVariant(MakeVariant(uint32_t{5})), "<@u 5>"},
      {MakeVariant(MakeVariant(int32_t{5})), "<5>"},
      {MakeVariant(MakeVariant(MakeVariant(uint8_t{1}))), "<<@y 0x1>>"},
      {MakeVariant(std::vector<int32_t>{1, 2}), "[1, 2]"},
      {MakeVariant(std::vector<uint32_t>{1, 2}), "@au [1, 2]"},
      {MakeVariant(std::vector<std::string>{}), "@as []"},
      {*MakeVariantOf(by_text), "{\"a\": 1, \"b\": 2}"},
      {MakeVariant(std::map<std::string, uint32_t>{{"k", 1}}), "@a{su} {\"k\": 1}"},
      {MakeVariant(std::map<std::string, int32_t>{}), "@a{si} {}"},
      {MakeVariant(Pair{1, 2}), "(1, 2,)"},
      {MakeVariant(std::tuple<int32_t, uint8_t>{1, 2}), "@(iy) (1, 0x2,)"},
      {MakeVariant(std::vector<uint8_t>{1, 16}), "@ay [0x1, 0x10]"},
      {MakeVariant(std::vector<Variant>{MakeVariant(int32_t{1}), MakeVariant(std::string("s"))}),
       "[<1>, <\"s\">]"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported, not just the first.
  for (const Case& c : cases) EXPECT_EQ(c.v.String(), c.text);
  // A received struct is the generic list: printed as a list of its fields.
  List l;
  l.items = {int32_t{1}, std::string("x")};
  // The List form decides the printing even though the signature says struct: the output uses list
  // brackets and has no trailing comma.
  EXPECT_EQ(Variant::Trusted(Signature::Trusted("(is)"), l).String(), "[1, \"x\"]");
}

TEST(Dict, KeepsKeysSortedAndUnique) {
  Dict d;
  d.key = Signature::Trusted("s");
  d.value = Signature::Trusted("i");
  d.entries.emplace_back(std::string("b"), int32_t{1});
  d.entries.emplace_back(std::string("a"), int32_t{2});
  d.entries.emplace_back(std::string("b"), int32_t{3});  // later one wins, as on the wire
  // Normalize sorts the entries and keeps only the last entry for a repeated key, so three entries
  // become two and "b" maps to 3.
  d.Normalize();
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(*d.Find(std::string("b")), Value(int32_t{3}));
  EXPECT_EQ(*d.Find(std::string("a")), Value(int32_t{2}));
  // A key that is absent gives a null pointer rather than an error.
  EXPECT_EQ(d.Find(std::string("c")), nullptr);
}

TEST(Value, EqualityComparesDoublesBitForBit) {
  // 0.0 and -0.0 differ only in the sign bit, so they compare unequal, while a NaN equals itself.
  // The same number held as int32 and as uint32 is also unequal.
  EXPECT_FALSE(Value(0.0) == Value(-0.0));
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Value(nan) == Value(nan));
  EXPECT_FALSE(Value(int32_t{1}) == Value(uint32_t{1}));
}

TEST(TypeNames, AreStableAndReadable) {
  EXPECT_EQ(TypeName<int32_t>(), "int32");
  // long long has the same name as int64_t here.
  EXPECT_EQ(TypeName<long long>(), "int64");
  EXPECT_EQ((TypeName<std::map<std::string, Variant>>()), "std::map<string, ostrand::Variant>");
  EXPECT_EQ(TypeName<std::vector<std::optional<ObjectPath>>>(),
            "std::vector<std::optional<ostrand::ObjectPath>>");
  EXPECT_EQ((TypeName<std::tuple<int32_t, Any>>()), "std::tuple<int32, ostrand::Any>");
  EXPECT_EQ(TypeName<Pair>(), "ostrand::Pair");
  EXPECT_EQ(TypeNameOfSignature("a{sv}"), "std::map<string, ostrand::Variant>");
  // A struct signature maps to the generic List, the type a received struct becomes.
  EXPECT_EQ(TypeNameOfSignature("a(ii)"), "std::vector<ostrand::List>");
}

}  // namespace
}  // namespace ostrand
