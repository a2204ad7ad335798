/*
 * Tests the signature rules: the texts ParseSignature accepts, its error reasons and quoted
 * failing parts, the nesting and length limits, compile-time signatures of typed values, which C++
 * types are Marshallable, the limits on dynamic values and message bodies, and the three name
 * validators. A table covers most parsing cases, and static_asserts check that the same constexpr
 * validator runs while the program is compiled.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"
#include "src/base/text.h"

namespace ostrand {
namespace {

// Prefixes inner with the given number of array codes, e.g. Nested(2, "y") is "aay".
std::string Nested(int arrays, std::string_view inner) {
  return std::string(arrays, 'a') + std::string(inner);
}

TEST(ParseSignature, TableOfCases) {
  struct Case {
    std::string text;
    std::string reason;  // empty: valid
    std::string sig;     // the failing part
  };
  // "a{s}" reports an empty signature because the value part after the one-character key is empty;
  // "a{(i)s}" fails as an unmatched paren because the key is checked on "(" alone.
  std::vector<Case> cases = {
      {"", "", ""},
      {"a{sv}", "", ""},
      {"a{vs}", "", ""},
      {"iso", "", ""},
      {"(ia{sv}av)", "", ""},
      {"a{s}", "empty signature", ""},
      {"a{sii}", "too many types in dict", "sii"},
      {"a{}", "empty dict", ""},
      {"(ii", "unmatched ')'", "(ii"},
      {"a{si", "unmatched '{'", "a{si"},
      {"z", "invalid type character", "z"},
      {")", "invalid type character", ")"},
      {"{", "invalid type character", "{"},
      {"a", "empty signature", ""},
      {"()", "empty struct", "()"},
      {"a()", "empty struct", "()"},
      {"a{(i)s}", "unmatched ')'", "("},
      {"a{as}", "empty signature", ""},
      {Nested(32, "y"), "", ""},
      {Nested(33, "y"), "container nesting too deep", "y"},
      {std::string(32, '(') + "y" + std::string(32, ')'), "", ""},
      {std::string(33, '(') + "y" + std::string(33, ')'), "container nesting too deep",
       "y" + std::string(1, ')')},
      {std::string(255, 'i'), "", ""},
      {std::string(256, 'i'), "too long", std::string(256, 'i')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSignature(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->String(), c.text);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const SignatureError* e = r.error().As<SignatureError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, c.reason);
    // The failing part is compared only for short texts and never for nesting failures.
    if (c.text.size() < 200 && c.reason != "container nesting too deep") {
      EXPECT_EQ(e->sig, c.sig);
    }
    // The full error text is checked as well, with the failing part quoted.
    EXPECT_EQ(r.error().Text(), "dbus: invalid signature: " + zorvik::Quote(e->sig) + " (" + c.reason + ")");
  }
}

TEST(ParseSignature, ErrorTextQuotesTheFailingPart) {
  auto r = ParseSignature("a{sii}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dbus: invalid signature: \"sii\" (too many types in dict)");
}

TEST(ParseSignature, DictNestingCountsArrayAndEntry) {
  // 31 arrays around a dict: the dict's entries sit at array depth 32.
  EXPECT_TRUE(ParseSignature(Nested(31, "a{sy}")));
  // 31 arrays plus the dict's own "a" put the entries at array depth 32, the limit; with 32 outer
  // arrays the key is checked at depth 33 and refused.
  auto r = ParseSignature(Nested(32, "a{sy}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<SignatureError>()->reason, "container nesting too deep");
}

// Becomes the struct "(is)" once OSTRAND_STRUCT below lists its fields.
struct Rec {
  int32_t a;
  std::string b;
};
// Gives "(aa{sv}ov)": the optional path contributes "o" and Any contributes "v".
struct Deep {
  std::vector<std::map<std::string, Variant>> list;
  std::optional<ObjectPath> path;
  Any any;
};

}  // namespace
}  // namespace ostrand

// Lists Rec's fields in order; SignatureOf(Rec{}) below relies on it for "(is)".
OSTRAND_STRUCT(ostrand::Rec, a, b)

// Typed nesting is checked by the same validator while compiling (deeply nested types are not
// spelled out here: g++ 12 fails writing debug information for them).
static_assert(ostrand::sig::IsSingleType("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay"));    // 32
// 33 array levels are one past kMaxNesting, so the constexpr check fails while compiling.
static_assert(!ostrand::sig::IsSingleType("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay"));  // 33
// Any in a map value gives "v", so two vectors around map<string, Any> spell "aaa{sv}".
static_assert(ostrand::Traits<std::vector<std::vector<std::map<std::string, ostrand::Any>>>>::kSig.View() ==
              "aaa{sv}");
OSTRAND_STRUCT(ostrand::Deep, list, path, any)

namespace ostrand {
namespace {

TEST(SignatureOf, Typed) {
  EXPECT_EQ(SignatureOf(int32_t{1}, std::string("x"), ObjectPath("/")).String(), "iso");
  EXPECT_EQ(SignatureOf(std::vector<uint8_t>{}).String(), "ay");
  EXPECT_EQ(SignatureOf(std::map<std::string, Variant>{}).String(), "a{sv}");
  EXPECT_EQ(SignatureOf(std::vector<Any>{}).String(), "av");
  EXPECT_EQ(SignatureOf(UnixFd()).String(), "h");
  EXPECT_EQ(SignatureOf(UnixFdIndex{}).String(), "h");
  // long and long long both map to "x", and their unsigned forms to "t".
  EXPECT_EQ(SignatureOf(1L, 1LL, 1UL, 1ULL).String(), "xxtt");
  EXPECT_EQ(SignatureOf(true, 1.5, uint16_t{}, int16_t{}, uint8_t{}, Signature()).String(), "bdqnyg");
  EXPECT_EQ(SignatureOf(Rec{}).String(), "(is)");
  EXPECT_EQ(SignatureOf(Deep{}).String(), "(aa{sv}ov)");
  EXPECT_EQ(SignatureOf(std::tuple<uint32_t, std::unordered_map<uint64_t, double>>{}).String(), "(ua{td})");
  // An optional contributes only its content's type, so optional<vector<Rec>> is "a(is)".
  EXPECT_EQ(SignatureOf(std::optional<std::vector<Rec>>{}).String(), "a(is)");
}

// What has no D-Bus form does not compile.
static_assert(!Marshallable<int8_t>);
static_assert(!Marshallable<float>);
static_assert(!Marshallable<char>);
// As dict keys, bool, signature, variant, struct and array are refused, while double and object
// path keys are accepted.
static_assert(!Marshallable<std::map<bool, int32_t>>);
static_assert(!Marshallable<std::map<Signature, int32_t>>);
static_assert(!Marshallable<std::map<Variant, int32_t>>);
static_assert(!Marshallable<std::map<Rec, int32_t>>);
static_assert(!Marshallable<std::map<std::vector<uint8_t>, int32_t>>);
static_assert(!Marshallable<std::vector<int8_t>>);
// An empty tuple would be an empty struct, which signatures refuse.
static_assert(!Marshallable<std::tuple<>>);
static_assert(Marshallable<std::map<double, int32_t>>);
static_assert(Marshallable<std::map<ObjectPath, Any>>);

TEST(SignatureOf, DynamicValuesAtTheLimits) {
  Value v = uint8_t{1};
  // Each level's elem is the signature of the level inside it, so 32 levels give Nested(32, "y");
  // the 33rd level is then refused at run time.
  for (int i = 0; i < 32; ++i) {
    Array a;
    a.elem = *SignatureOf(v);
    a.items.push_back(v);
    v = Value(std::move(a));
  }
  EXPECT_EQ(SignatureOf(v)->String(), Nested(32, "y"));
  Array a;
  a.elem = *SignatureOf(v);
  a.items.push_back(v);
  auto r = SignatureOf(Value(std::move(a)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "container nesting too deep");

  // A struct of 253 fields has a signature of 255 bytes; an array of it would need 256.
  Record rec;
  // 253 "i" codes plus two parentheses make exactly 255 bytes.
  rec.sig = *ParseSignature("(" + std::string(253, 'i') + ")");
  for (int i = 0; i < 253; ++i) rec.fields.emplace_back(int32_t{i});
  EXPECT_EQ(SignatureOf(Value(rec))->size(), 255u);
  Array outer;
  outer.elem = rec.sig;
  outer.items.push_back(Value(rec));
  auto too_long = SignatureOf(Value(outer));
  ASSERT_FALSE(too_long);
  // The dynamic check reports the overlong array with its own wording, not ParseSignature's "too
  // long".
  EXPECT_EQ(too_long.error().Text(), "signature exceeds the length limitation");

  EXPECT_FALSE(SignatureOf(Value()));  // missing
}

TEST(SignatureOfValues, BodyPastTheLimitIsRefused) {
  // 255 int32 values make a body signature of exactly 255 bytes; one more makes 256, which is
  // refused as a SignatureError with reason "too long".
  std::vector<Value> body(255, Value(int32_t{1}));
  EXPECT_EQ(SignatureOfValues(body)->size(), 255u);
  body.push_back(int32_t{2});
  auto r = SignatureOfValues(body);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<SignatureError>(), nullptr);
  EXPECT_EQ(r.error().As<SignatureError>()->reason, "too long");
}

TEST(Names, ObjectPaths) {
  for (const char* ok : {"/", "/a/0b/c_d", "/org/freedesktop/DBus"}) EXPECT_TRUE(IsValidObjectPath(ok)) << ok;
  // Refused because of an empty text, a missing leading slash, a trailing or doubled slash, a
  // dash, or non-ASCII bytes; "//" fails as a trailing slash.
  for (const char* bad : {"", "a", "/a/", "/a//b", "/a-b", "/\xc3\xa4", "//"}) {
    EXPECT_FALSE(IsValidObjectPath(bad)) << bad;
  }
  EXPECT_TRUE(ObjectPath("/x").IsValid());
}

TEST(Names, Interfaces) {
  for (const char* ok : {"a.b", "org.freedesktop.DBus", "_a.b_1"})
    EXPECT_TRUE(IsValidInterfaceName(ok)) << ok;
  for (const char* bad : {"", "a", ".a.b", "a..b", "a.b.", "a.1b", "a.b-c", "\xc3\xa4.b"}) {
    EXPECT_FALSE(IsValidInterfaceName(bad)) << bad;
  }
  // "a." plus 253 bytes is exactly 255, the limit; one byte more fails.
  std::string max = "a." + std::string(253, 'b');
  EXPECT_TRUE(IsValidInterfaceName(max));
  EXPECT_FALSE(IsValidInterfaceName(max + "b"));
}

TEST(Names, Members) {
  EXPECT_TRUE(IsValidMemberName("Get_1"));
  for (const char* bad : {"1Get", "Get.All", "", "Get-x"}) EXPECT_FALSE(IsValidMemberName(bad)) << bad;
  // 255 bytes is the largest member name accepted.
  EXPECT_TRUE(IsValidMemberName(std::string(255, 'm')));
  EXPECT_FALSE(IsValidMemberName(std::string(256, 'm')));
}

}  // namespace
}  // namespace ostrand
