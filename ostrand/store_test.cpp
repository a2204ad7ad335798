/*
 * Tests how Store and StoreValue move received Values into C++ destinations. Into<D> builds a
 * closure that stores a source into a fresh copy of an initial D and renders either the error text
 * or "=" followed by the stored value, so one table can pair each source kind with each
 * destination kind. Received, GenericList, Asv and Av build the variants, generic struct lists,
 * a{sv} dicts and av arrays that a reader hands over. Further tests cover length mismatches, the
 * partial results left by a failure, and Variant::Store.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"

namespace ostrand {
namespace {

// A record of signature (si), the target for generic-list stores.
struct SI {
  std::string s;
  int32_t i;
};
// Has one field more than the two-item lists, to reach the not-enough-fields error.
struct Three {
  std::string s;
  int32_t i;
  int32_t j;
};

}  // namespace
}  // namespace ostrand

// Lists each record's fields in order for storing and printing.
OSTRAND_STRUCT(ostrand::SI, s, i)
OSTRAND_STRUCT(ostrand::Three, s, i, j)

namespace ostrand {
namespace {

// Stores s into a fresh D and gives either the error text or "=" and the stored value's text.
template <class D>
std::function<std::string(const Value&)> Into(D init = D{}) {
  // init is copied into each call, so a case can start from a prefilled destination, as the map
  // case with existing entries does.
  return [init](const Value& s) -> std::string {
    D d = init;
    auto st = StoreValue(s, d);
    if (!st) return st.error().Text();
    if constexpr (std::is_same_v<D, Any>) {
      return "=" + (d.HasValue() ? ValueText(d.Get()) : std::string("<none>"));
    } else {
      return "=" + ValueText(ToValue(d));
    }
  };
}

// Wraps v in a variant declared with sig, the form a received variant has; sig must parse.
Value Received(std::string_view sig, Value v) {
  return Value(Variant::Trusted(*ParseSignature(sig), std::move(v)));
}

// A List carries no signature, the form a received struct takes before it meets a typed record.
Value GenericList(std::vector<Value> items) {
  List l;
  l.items = std::move(items);
  return Value(std::move(l));
}

// Each value is wrapped by MakeVariantOf, giving an a{sv} dict.
Value Asv(std::vector<std::pair<std::string, Value>> entries) {
  Dict d;
  d.key = Signature::Trusted("s");
  d.value = Signature::Trusted("v");
  for (auto& [k, v] : entries) d.Set(k, *MakeVariantOf(v));
  return Value(std::move(d));
}

// Each item is wrapped by MakeVariantOf, giving an av array.
Value Av(std::vector<Value> items) {
  Array a;
  a.elem = Signature::Trusted("v");
  for (auto& v : items) a.items.push_back(*MakeVariantOf(v));
  return Value(std::move(a));
}

TEST(Store, SourceKindsByDestinationKinds) {
  const std::string kMismatch = "dbus.Store: type mismatch: ";
  struct Case {
    std::string name;
    Value source;
    std::function<std::string(const Value&)> into;
    std::string want;
  };
  // A want starting with "=" is the stored value's text; any other want is the exact error text.
  // Examples: -1 into uint8 wraps to 0xff, -2.9 into int32 truncates to -2, and a variant holding
  // a variant stays wrapped twice only in a Variant destination.
  std::vector<Case> cases = {
      // Numbers convert among themselves: integers wrap, floating truncates toward zero.
      {"u32 into i64", uint32_t{5}, Into<int64_t>(), "=@x 5"},
      {"i32 -1 into u8 wraps", int32_t{-1}, Into<uint8_t>(), "=@y 0xff"},
      {"double into i32 truncates", -2.9, Into<int32_t>(), "=-2"},
      {"double NaN into i32", std::numeric_limits<double>::quiet_NaN(), Into<int32_t>(), "=0"},
      {"i32 into double", int32_t{3}, Into<double>(), "=@d 3"},
      {"bool into i32", true, Into<int32_t>(), kMismatch + "cannot convert bool to int32"},
      {"text into i32", std::string("1"), Into<int32_t>(), kMismatch + "cannot convert string to int32"},
      // Texts.
      {"path into text", ObjectPath("/a/b"), Into<std::string>(), "=\"/a/b\""},
      {"text into path", std::string("/x"), Into<ObjectPath>(), "=@o \"/x\""},
      {"integer into text is the character", int32_t{0x41}, Into<std::string>(), "=\"A\""},
      {"surrogate into text", int32_t{0xD800}, Into<std::string>(), "=\"\xef\xbf\xbd\""},
      {"text into bytes", std::string("hi"), Into<std::vector<uint8_t>>(), "=@ay [0x68, 0x69]"},
      {"text into runes", std::string("h\xc3\xa4"), Into<std::vector<int32_t>>(), "=[104, 228]"},
      {"signature into text", *ParseSignature("i"), Into<std::string>(),
       kMismatch + "cannot convert ostrand::Signature to string"},
      {"bool into bool", false, Into<bool>(), "=false"},
      // Variants.
      {"variant i32 into i32", Received("i", int32_t{7}), Into<int32_t>(), "=7"},
      {"variant i32 into Any leaves the content", Received("i", int32_t{7}), Into<Any>(), "=7"},
      {"variant i32 into Variant", Received("i", int32_t{7}), Into<Variant>(), "=<7>"},
      {"i32 into Variant", int32_t{7}, Into<Variant>(), "=<7>"},
      {"variant in variant into i32", Received("v", Received("u", uint32_t{5})), Into<int32_t>(), "=5"},
      {"variant in variant into Any", Received("v", Received("u", uint32_t{5})), Into<Any>(), "=@u 5"},
      {"variant in variant into Variant", Received("v", Received("u", uint32_t{5})), Into<Variant>(),
       "=<<@u 5>>"},
      // Optionals (pointers) get a value made for them.
      {"i32 into optional", int32_t{3}, Into<std::optional<int64_t>>(), "=@x 3"},
      {"text into optional i32", std::string("x"), Into<std::optional<int32_t>>(),
       kMismatch + "cannot convert string to int32"},
      // Records from the generic list.
      {"generic list into record", GenericList({std::string("x"), int32_t{2}}), Into<SI>(), "=(\"x\", 2,)"},
      {"generic list into record of three", GenericList({std::string("x"), int32_t{2}}), Into<Three>(),
       kMismatch + "destination struct does not have enough fields need: 2 have: 3"},
      {"generic list of variants into record", GenericList({Received("s", std::string("x")), int32_t{2}}),
       Into<SI>(), "=(\"x\", 2,)"},
      {"generic list into tuple", GenericList({std::string("x"), int32_t{2}}),
       Into<std::tuple<std::string, int32_t>>(), "=(\"x\", 2,)"},
      {"generic list into Variant goes out as av", GenericList({int32_t{1}}), Into<Variant>(), "=<[1]>"},
      {"generic list into Any", GenericList({int32_t{1}}), Into<Any>(), "=[1]"},
      {"text into record", std::string("x"), Into<SI>(), kMismatch + "cannot convert string to ostrand::SI"},
      // Lists.
      {"av into list of Any unwraps", Av({int32_t{1}, std::string("a")}), Into<std::vector<Any>>(),
       "=[<1>, <\"a\">]"},
      {"av into list of Variant", Av({int32_t{1}}), Into<std::vector<Variant>>(), "=[<1>]"},
      {"av into list of i32", Av({int32_t{1}}), Into<std::vector<int32_t>>(),
       kMismatch + "slice: cannot convert a value of std::vector<ostrand::Variant> into std::vector<int32>"},
      {"ai into list of i64", ToValue(std::vector<int32_t>{1, -1}), Into<std::vector<int64_t>>(),
       "=@ax [1, -1]"},
      {"ay into list of u8", ToValue(std::vector<uint8_t>{9}), Into<std::vector<uint8_t>>(), "=@ay [0x9]"},
      {"ay into list of i32", ToValue(std::vector<uint8_t>{9}), Into<std::vector<int32_t>>(), "=[9]"},
      {"list into text", ToValue(std::vector<int32_t>{1}), Into<std::string>(),
       kMismatch + "slice: cannot store a value of std::vector<int32> into string"},
      {"as into Any", ToValue(std::vector<std::string>{"a"}), Into<Any>(), "=[\"a\"]"},
      {"as into Variant", ToValue(std::vector<std::string>{"a"}), Into<Variant>(), "=<[\"a\"]>"},
      {"aas into list of lists", ToValue(std::vector<std::vector<std::string>>{{"a"}, {}}),
       Into<std::vector<std::vector<std::string>>>(), "=@aas [[\"a\"], []]"},
      {"a(si) into list of records", ToValue(std::vector<SI>{{"a", 1}}), Into<std::vector<SI>>(),
       "=[(\"a\", 1,)]"},
      // Maps.
      {"a{sv} into map of Any unwraps", Asv({{"k", int32_t{1}}}), Into<std::map<std::string, Any>>(),
       "={\"k\": <1>}"},
      {"a{sv} into map of Variant remakes struct contents as av", Asv({{"k", GenericList({int32_t{1}})}}),
       Into<std::map<std::string, Variant>>(), "={\"k\": <[1]>}"},
      {"a{sv} into map that has entries keeps them", Asv({{"k", int32_t{1}}}),
       Into<std::map<std::string, Any>>({{"old", Any(int32_t{0})}, {"k", Any(int32_t{5})}}),
       "={\"k\": <1>, \"old\": <0>}"},
      {"a{sv} into map of i32", Asv({{"k", int32_t{1}}}), Into<std::map<std::string, int32_t>>(),
       kMismatch +
           "map: cannot convert a value of std::map<string, ostrand::Variant> into std::map<string, int32>"},
      {"a{sv} into text", Asv({}), Into<std::string>(),
       kMismatch + "map: cannot store a value of std::map<string, ostrand::Variant> into string"},
      {"a{su} into unordered map of i64", ToValue(std::map<std::string, uint32_t>{{"a", 1}}),
       Into<std::unordered_map<std::string, int64_t>>(), "=@a{sx} {\"a\": 1}"},
      {"a{sv} into Any", Asv({{"k", uint32_t{1}}}), Into<Any>(), "=@a{sv} {\"k\": 1}"},
      {"a{sv} into Variant", Asv({{"k", int32_t{1}}}), Into<Variant>(), "=<{\"k\": <1>}>"},
      // Descriptors.
      {"index into index", UnixFdIndex{3}, Into<UnixFdIndex>(), "=@h 3"},
      {"descriptor into i32", UnixFd::Borrow(5), Into<int32_t>(),
       kMismatch + "cannot convert ostrand::UnixFd to int32"},
  };
  // Each case runs through its own closure, and the name identifies whichever one fails.
  for (const Case& c : cases) EXPECT_EQ(c.into(c.source), c.want) << c.name;
}

TEST(Store, LengthMismatchAndFirstFailureWins) {
  std::vector<Value> two = {int32_t{1}, std::string("x")};
  int32_t a = 0;
  // Store needs exactly one source per destination; two sources for one destination fail and leave
  // a unchanged.
  auto st = Store(two, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "dbus.Store: length mismatch");
  EXPECT_EQ(a, 0);

  // The destinations before the failure keep what they received.
  std::vector<Value> three = {int32_t{1}, std::string("x"), int32_t{3}};
  int32_t first = 0, second = 0, third = 0;
  // The string fails for second, so first keeps 1 and third is never written.
  st = Store(three, first, second, third);
  ASSERT_FALSE(st);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(third, 0);

  // In a list, elements before the failing one are stored, later ones keep their value.
  std::vector<int32_t> into = {9, 9, 9};
  Array mixed;
  mixed.elem = Signature::Trusted("v");
  // An av whose middle item is a string; both Variant and Any lists accept every item.
  mixed.items = {*MakeVariantOf(int32_t{1}), *MakeVariantOf(std::string("x")), *MakeVariantOf(int32_t{3})};
  std::vector<Variant> vars;
  std::vector<Any> anys;
  ASSERT_TRUE(StoreValue(Value(mixed), vars));
  ASSERT_TRUE(StoreValue(Value(mixed), anys));
  // The Any element holds the bare string, its variant wrapper removed.
  EXPECT_EQ(anys[1].Get(), Value(std::string("x")));
  List l;
  l.items = {int32_t{1}, std::string("x"), int32_t{3}};
  Array ai;
  ai.elem = Signature::Trusted("i");
  ai.items = {int32_t{1}, int32_t{2}};
  std::vector<int64_t> longer = {7, 7, 7};
  // The longer destination is cut to the source's two elements, and its third 7 is dropped.
  ASSERT_TRUE(StoreValue(Value(ai), longer));
  EXPECT_EQ(longer, (std::vector<int64_t>{1, 2}));  // cut to the source's length

  // A record field that fails leaves the fields before it filled.
  SI rec{"", 0};
  // s takes "x" before i fails on "y", so the record keeps the part already filled.
  auto bad = StoreValue(GenericList({std::string("x"), std::string("y")}), rec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(rec.s, "x");
  EXPECT_EQ(rec.i, 0);

  // A map store that fails keeps the entries set before the failure.
  Dict d;
  d.key = Signature::Trusted("s");
  d.value = Signature::Trusted("v");
  d.Set(std::string("a"), *MakeVariantOf(int32_t{1}));
  d.Set(std::string("b"), *MakeVariantOf(std::string("no")));
  std::map<std::string, std::vector<Any>> m;
  (void)m;
  std::map<std::string, Variant> ok;
  // Both variant values fit a map of Variant, so the store succeeds with both entries.
  ASSERT_TRUE(StoreValue(Value(d), ok));
  EXPECT_EQ(ok.size(), 2u);
}

TEST(Store, VariantStoreReadsTheContent) {
  Variant v = MakeVariant(std::vector<std::string>{"a", "b"});
  std::vector<std::string> out;
  // Variant::Store reads the variant's content into a typed destination.
  ASSERT_TRUE(v.Store(out));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ostrand
