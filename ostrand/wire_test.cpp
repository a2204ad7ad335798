/*
 * Tests of Encoder and Decoder, run in both byte orders: hand-written golden bytes that are also
 * decoded back, how descriptors are collected and resolved, the depth and array-size limits,
 * refusal texts, a full round trip through a record, alignment counted from a non-zero offset, and
 * packed lists of fixed-size elements. EncodeAll is the common way in: it encodes with alignment
 * base 0 into a string. Hex turns bytes into text so that a failed EXPECT_EQ shows which bytes
 * differ.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"

namespace ostrand {
namespace {

using Bytes8 = std::vector<uint8_t>;

// Two lowercase hex digits and a space per byte, so bytes 0x01 0xfe give "01 fe "; equal dumps
// mean equal bytes.
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    static const char* d = "0123456789abcdef";
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}
std::string Hex(const Bytes8& b) {
  return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// When fds is null, descriptors go into a local vector, so UnixFd values still encode instead of
// failing. A failed Encode is only a non-fatal expectation, and the bytes written so far are still
// returned.
std::string EncodeAll(ByteOrder order, const std::vector<Value>& values, std::vector<int>* fds = nullptr) {
  std::string out;
  BufferSink sink(&out);
  std::vector<int> own;
  Encoder enc(sink, order, 0, fds ? fds : &own);
  auto st = enc.Encode(values);
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

// Golden bytes written from the wire format by hand: alignment from the start of the part,
// padding with zeros, booleans as 32-bit numbers, lengths before arrays.
TEST(Wire, GoldenBytesInBothOrders) {
  struct Case {
    std::string name;
    std::vector<Value> values;
    Bytes8 little;
    Bytes8 big;
  };
  // The a{sv} case below traces as: length at 0..3, padding to the dict entry's 8-alignment at
  // 4..7, "k" as length 1, 'k', nul at 8..13, variant signature 1 'i' nul at 14..16, padding to
  // 20, int32 1 at 20..23; the elements run from 8 to 24, hence the length 16.
  Dict dict;
  dict.key = Signature::Trusted("s");
  dict.value = Signature::Trusted("v");
  dict.Set(std::string("k"), MakeVariant(int32_t{1}));
  // In the descriptor case, the two borrowed descriptors become indexes 0 and 1 in the order they
  // were collected, while UnixFdIndex{5} is written as the number it holds.
  std::vector<Case> cases = {
      {"bool true", {true}, {1, 0, 0, 0}, {0, 0, 0, 1}},
      {"bool false", {false}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"byte then uint32 padded to 4",
       {uint8_t{5}, uint32_t{0x01020304}},
       {5, 0, 0, 0, 4, 3, 2, 1},
       {5, 0, 0, 0, 1, 2, 3, 4}},
      {"int16 after byte pads to 2", {uint8_t{1}, int16_t{-2}}, {1, 0, 0xfe, 0xff}, {1, 0, 0xff, 0xfe}},
      {"int64 array: 4 zero bytes after the length, length counts elements only",
       {ToValue(std::vector<int64_t>{1})},
       {8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"empty array of structs still pads to 8",
       {ToValue(std::vector<std::tuple<int32_t>>{})},
       {0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"string", {std::string("ab")}, {2, 0, 0, 0, 'a', 'b', 0}, {0, 0, 0, 2, 'a', 'b', 0}},
      {"object path", {ObjectPath("/a")}, {2, 0, 0, 0, '/', 'a', 0}, {0, 0, 0, 2, '/', 'a', 0}},
      {"signature", {*ParseSignature("ai")}, {2, 'a', 'i', 0}, {2, 'a', 'i', 0}},
      {"variant of uint16", {MakeVariant(uint16_t{7})}, {1, 'q', 0, 0, 7, 0}, {1, 'q', 0, 0, 0, 7}},
      {"double", {1.0}, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"uint64", {uint64_t{0x0102030405060708}}, {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"struct (yt) aligns the struct and the uint64 to 8",
       {ToValue(std::tuple<uint8_t, uint64_t>{0x2a, 1})},
       {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       {0x2a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"a{sv}",
       {Value(dict)},
       {16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'k', 0, 1, 'i', 0, 0, 0, 0, 1, 0, 0, 0},
       {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 1, 'k', 0, 1, 'i', 0, 0, 0, 0, 0, 0, 0, 1}},
      {"byte array", {ToValue(std::vector<uint8_t>{1, 2, 3})}, {3, 0, 0, 0, 1, 2, 3}, {0, 0, 0, 3, 1, 2, 3}},
      {"descriptor indexes",
       {UnixFd::Borrow(7), UnixFd::Borrow(9), UnixFdIndex{5}},
       {0, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
      SCOPED_TRACE(c.name + (order == ByteOrder::kLittle ? " (little)" : " (big)"));
      const Bytes8& want = order == ByteOrder::kLittle ? c.little : c.big;
      std::vector<int> fds;
      std::string got = EncodeAll(order, c.values, &fds);
      EXPECT_EQ(Hex(got), Hex(want));
      // And back.
      std::string sig;
      // Each case's signature is the concatenation of its values' own signatures, e.g. "yu" for
      // the byte-then-uint32 case.
      for (const Value& v : c.values) sig += SignatureOf(v)->String();
      std::vector<UnixFd> received;
      // The received descriptor list is empty, so an "h" decodes to a UnixFdIndex rather than to a
      // UnixFd.
      Decoder dec(std::span(reinterpret_cast<const uint8_t*>(want.data()), want.size()), order, 0, received);
      auto back = dec.Decode(*ParseSignature(sig));
      ASSERT_TRUE(back) << back.error().Text();
      ASSERT_EQ(back->size(), c.values.size());
      for (size_t i = 0; i < c.values.size(); ++i) {
        if (c.values[i].Is<UnixFd>()) {
          // With no descriptors received, the index read back is the collection order. Only the
          // first two values of the descriptor case are UnixFd, at positions 0 and 1, so the index
          // equals i.
          EXPECT_EQ(back->at(i).Get<UnixFdIndex>().index, i);  // no descriptors came with it
        } else if (const Record* r = c.values[i].If<Record>()) {
          // A struct comes back as the generic list of its fields.
          ASSERT_TRUE(back->at(i).Is<List>());
          EXPECT_TRUE(back->at(i).Get<List>().items == r->fields);
        } else {
          EXPECT_EQ(back->at(i), c.values[i]) << i;
        }
      }
      // The decoder must end exactly at the last golden byte: no byte is left unread and none is
      // read past the end.
      EXPECT_EQ(dec.offset(), want.size());
    }
  }
}

// Descriptors are collected in the order they are written, including those inside arrays: 7 from
// the top-level value, then 9 from the list.
TEST(Wire, DescriptorsAreCollectedInOrder) {
  std::vector<int> fds;
  EncodeAll(ByteOrder::kLittle, {UnixFd::Borrow(7), ToValue(std::vector<UnixFd>{UnixFd::Borrow(9)})}, &fds);
  EXPECT_EQ(fds, (std::vector<int>{7, 9}));
}

TEST(Wire, ReceivedIndexesResolveToDescriptors) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::vector<UnixFd> received = {UnixFd::Adopt(p[0]), UnixFd::Adopt(p[1])};
  // "hah" traced: index 1 at 0..3 picks received[1] (p[1]); the array length 4 at 4..7 is followed
  // by one element, index 0 at 8..11, which picks received[0] (p[0]).
  const uint8_t bytes[] = {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  Decoder dec(bytes, ByteOrder::kLittle, 0, received);
  auto v = dec.Decode(*ParseSignature("hah"));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)[0].Get<UnixFd>().Fd(), p[1]);
  // A list of "h" that came with descriptors decodes to descriptors.
  EXPECT_EQ((*v)[1].Get<Array>().items[0].Get<UnixFd>().Fd(), p[0]);
  // The same leading bytes decoded without descriptors give the bare index 1.
  Decoder without(bytes, ByteOrder::kLittle, 0, {});
  auto w = without.Decode(*ParseSignature("h"));
  EXPECT_EQ((*w)[0].Get<UnixFdIndex>().index, 1u);
}

// p[1] is closed at once, so only the read end matters. The copies b and v go first while a still
// holds the descriptor, which must stay open. Once a goes, fcntl fails because the descriptor is
// closed. A Borrow of the same number is not owned.
TEST(Wire, OwnedDescriptorClosesWithItsLastCopy) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ::close(p[1]);
  {
    UnixFd a = UnixFd::Adopt(p[0]);
    {
      UnixFd b = a;
      Value v = b;
    }
    EXPECT_NE(fcntl(p[0], F_GETFD), -1);
    UnixFd borrowed = UnixFd::Borrow(p[0]);
    EXPECT_FALSE(borrowed.Owned());
  }
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
}

// Wraps a byte in n variants. 64 is the deepest the encoder accepts, because it fails only above
// kMaxEncodeDepth.
Value VariantChain(int n) {
  Value v = uint8_t{1};
  for (int i = 0; i < n; ++i) v = Value(*MakeVariantOf(v));
  return v;
}

// The encoder and the decoder refuse the 65th level with different texts, and both texts are
// checked.
TEST(Wire, DepthLimits) {
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    std::string ok = EncodeAll(order, {VariantChain(64)});
    Decoder dec(std::span(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()), order, 0, {});
    EXPECT_TRUE(dec.Decode(*ParseSignature("v")));

    std::string out;
    BufferSink sink(&out);
    Encoder enc(sink, order, 0, nullptr);
    Value deep = VariantChain(65);
    auto st = enc.Encode(std::span(&deep, 1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "dbus: wire format error: input exceeds depth limitation");

    // 65 variants by hand: the decoder refuses the 65th.
    std::string bytes;
    // Each level is a variant whose signature is "v": a one-byte length, 'v' and a nul. The
    // innermost one holds byte 1. A signature length is a single byte and variants align to 1, so
    // these bytes are the same in both orders.
    for (int i = 0; i < 65; ++i) bytes += std::string("\x01v\0", 3);
    bytes += std::string("\x01y\0\x01", 4);
    Decoder d65(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), order, 0, {});
    auto r = d65.Decode(*ParseSignature("v"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "dbus: wire format error: input exceeds container depth limit");
  }
}

// Each refusal must be a FormatError: an embedded nul, the invalid UTF-8 byte 0xff, a path without
// its leading slash, and four kinds of empty value that all report "value is missing".
TEST(Wire, EncoderRefusals) {
  struct Case {
    Value v;
    std::string text;
  };
  std::vector<Case> cases = {
      {std::string("a\0b", 3), "dbus: wire format error: input has a null char('\\000') in string"},
      {std::string("\xff"), "dbus: wire format error: input has a not-utf8 char in string"},
      {ObjectPath("a/b"), "dbus: wire format error: invalid object path"},
      {Value(), "dbus: wire format error: value is missing"},
      {Variant(), "dbus: wire format error: value is missing"},
      {ToValue(std::optional<int32_t>{}), "dbus: wire format error: value is missing"},
      {ToValue(Any()), "dbus: wire format error: value is missing"},
  };
  for (const Case& c : cases) {
    std::string out;
    BufferSink sink(&out);
    Encoder enc(sink, ByteOrder::kLittle, 0, nullptr);
    auto st = enc.Encode(std::span(&c.v, 1));
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_NE(st.error().As<FormatError>(), nullptr);
  }
  // A dict keyed by a bool (put together by hand) cannot be written.
  Dict bad;
  bad.key = Signature::Trusted("b");
  bad.value = Signature::Trusted("i");
  bad.Set(true, int32_t{1});
  std::string out;
  BufferSink sink(&out);
  Encoder enc(sink, ByteOrder::kLittle, 0, nullptr);
  Value bv = bad;
  auto st = enc.Encode(std::span(&bv, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "dbus: invalid type std::map<bool, int32>");
}

// Exactly kMaxArrayBytes of elements encodes and one byte more fails, both for compact Bytes and
// for a general array. CountingSink counts the output without storing it.
TEST(Wire, ArraySizeLimitAtItsBoundary) {
  const size_t limit = kMaxArrayBytes;
  for (size_t extra : {size_t{0}, size_t{1}}) {
    // Bytes (the compact "ay").
    Value b = Bytes{std::vector<uint8_t>(limit + extra)};
    CountingSink sink;
    Encoder enc(sink, ByteOrder::kLittle, 0, nullptr);
    auto st = enc.Encode(std::span(&b, 1));
    EXPECT_EQ(st.has_value(), extra == 0);
    // The general path: "aay" of two elements that together take limit + extra bytes.
    Array a;
    a.elem = Signature::Trusted("ay");
    a.items.push_back(Bytes{std::vector<uint8_t>(limit / 2 - 4)});
    a.items.push_back(Bytes{std::vector<uint8_t>(limit / 2 - 4 + extra)});
    Value av = std::move(a);
    CountingSink sink2;
    Encoder enc2(sink2, ByteOrder::kLittle, 0, nullptr);
    auto st2 = enc2.Encode(std::span(&av, 1));
    EXPECT_EQ(st2.has_value(), extra == 0);
    if (extra) {
      EXPECT_EQ(st2.error().Text(), "dbus: wire format error: input exceeds array size limitation");
    }
  }
}

// The cases cover: a boolean of 2; an empty variant signature and one with two types; an unknown
// type character; a string of length 5 with only 2 bytes left; an array of length 0xffffffff,
// which is refused as a short input before anything is reserved; and dict keys of bool or variant
// type in a one-entry dict.
TEST(Wire, DecoderRefusals) {
  struct Case {
    std::string sig;
    Bytes8 bytes;
    std::string text;
  };
  std::vector<Case> cases = {
      {"b", {2, 0, 0, 0}, "dbus: wire format error: invalid value for boolean"},
      {"v", {0, 0}, "dbus: wire format error: variant signature is empty"},
      {"v",
       {2, 'i', 'i', 0, 1, 0, 0, 0, 2, 0, 0, 0},
       "dbus: wire format error: variant signature has multiple types"},
      {"v", {1, 'z', 0}, "dbus: invalid signature: \"z\" (invalid type character)"},
      {"s", {5, 0, 0, 0, 'a', 0}, "dbus: wire format error: unexpected EOF"},
      {"ai", {0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}, "dbus: wire format error: unexpected EOF"},
      {"a{bi}", {8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "dbus: invalid type std::map<bool, int32>"},
      {"a{vi}",
       {8, 0, 0, 0, 0, 0, 0, 0, 1, 'y', 0, 1, 1, 0, 0, 0},
       "dbus: invalid type std::map<ostrand::Variant, int32>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    Decoder dec(c.bytes, ByteOrder::kLittle, 0, {});
    auto r = dec.Decode(*ParseSignature(c.sig));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // An empty dict with a key the encoder would refuse still decodes.
  const Bytes8 empty = {0, 0, 0, 0, 0, 0, 0, 0};
  Decoder dec(empty, ByteOrder::kLittle, 0, {});
  EXPECT_TRUE(dec.Decode(*ParseSignature("a{bi}")));
  // A received "o" that is not a valid path decodes without complaint.
  const Bytes8 path = {3, 0, 0, 0, 'a', '/', 'b', 0};
  Decoder dp(path, ByteOrder::kLittle, 0, {});
  EXPECT_EQ((*dp.Decode(*ParseSignature("o")))[0].Get<ObjectPath>().String(), "a/b");
}

// One field per basic type, plus a variant, an array, two dicts and a nested struct, so that a
// single record exercises every encoder and decoder path.
struct Everything {
  uint8_t y;
  bool b;
  int16_t n;
  uint16_t q;
  int32_t i;
  uint32_t u;
  int64_t x;
  uint64_t t;
  double d;
  std::string s;
  ObjectPath o;
  Signature g;
  Variant v;
  std::vector<std::string> as;
  std::map<std::string, Any> dict;
  std::map<uint32_t, std::vector<double>> nested;
  std::tuple<std::string, std::vector<ObjectPath>> tuple;
};

}  // namespace
}  // namespace ostrand

OSTRAND_STRUCT(ostrand::Everything, y, b, n, q, i, u, x, t, d, s, o, g, v, as, dict, nested, tuple)

namespace ostrand {
namespace {

// The values sit at the edges: INT64_MIN, UINT64_MAX, -0.0, non-ASCII UTF-8 and a variant inside a
// variant.
TEST(Wire, EveryTypeRoundTripsInBothOrders) {
  Everything e{0xfe,
               true,
               -3,
               65535,
               -100000,
               4000000000u,
               INT64_MIN,
               UINT64_MAX,
               -0.0,
               "t\xc3\xa4xt",
               ObjectPath("/o/p"),
               *ParseSignature("a{sv}"),
               MakeVariant(MakeVariant(std::vector<int32_t>{1, 2})),
               {"a", "", "c"},
               {{"one", Any(int32_t{1})}, {"v", Any(MakeVariant(uint8_t{3}))}},
               {{7, {1.5, -2.25}}, {1, {}}},
               {"s", {ObjectPath("/"), ObjectPath("/x")}}};
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    Value v = ToValue(e);
    std::string bytes = EncodeAll(order, {v});
    Decoder dec(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), order, 0, {});
    auto back = dec.Decode(SignatureOf(e));
    ASSERT_TRUE(back) << back.error().Text();
    Everything out{};
    auto st = Store(*back, out);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(out.y, e.y);
    EXPECT_EQ(out.b, e.b);
    EXPECT_EQ(out.n, e.n);
    EXPECT_EQ(out.q, e.q);
    EXPECT_EQ(out.i, e.i);
    EXPECT_EQ(out.u, e.u);
    EXPECT_EQ(out.x, e.x);
    EXPECT_EQ(out.t, e.t);
    // -0.0 compares equal to 0.0, so the sign bit is checked instead.
    EXPECT_TRUE(std::signbit(out.d));
    EXPECT_EQ(out.s, e.s);
    EXPECT_EQ(out.o, e.o);
    EXPECT_EQ(out.g, e.g);
    EXPECT_EQ(out.v, e.v);
    EXPECT_EQ(out.v.String(), "<[1, 2]>");
    EXPECT_EQ(out.as, e.as);
    EXPECT_EQ(out.dict.at("one").Get(), Value(int32_t{1}));
    // A variant held in an Any went out as a variant inside a variant; storing into Any unwraps.
    EXPECT_EQ(out.dict.at("v").Get(), Value(uint8_t{3}));
    EXPECT_EQ(out.nested, e.nested);
    EXPECT_EQ(out.tuple, e.tuple);
    // Stored back into the record, everything goes out as it came, except the variant that an
    // Any held: Store into Any unwrapped it, so it now goes out one level shallower.
    Everything e2 = e;
    // e2 holds what Store into Any produced, so encoding out and e2 must give identical bytes.
    e2.dict["v"] = Any(uint8_t{3});
    EXPECT_EQ(Hex(EncodeAll(order, {ToValue(out)})), Hex(EncodeAll(order, {ToValue(e2)})));
  }
}

// A decoded struct is a List whose own signature is "av". Written again it becomes an array of
// variants: length 16, then 1 'i' nul and one pad byte, int 1, then 1 'u' nul and one pad byte,
// uint 2. The elements run from byte 4 to byte 20.
TEST(Wire, GenericListGoesOutAsVariantArray) {
  const Bytes8 bytes = {1, 0, 0, 0, 2, 0, 0, 0};  // (iu) little-endian, 1 and 2
  Decoder dec(bytes, ByteOrder::kLittle, 0, {});
  auto v = dec.Decode(*ParseSignature("(iu)"));
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)[0].Is<List>());
  EXPECT_EQ(SignatureOf((*v)[0])->String(), "av");
  std::string out = EncodeAll(ByteOrder::kLittle, *v);
  EXPECT_EQ(Hex(out), Hex(Bytes8{16, 0, 0, 0, 1, 'i', 0, 0, 1, 0, 0, 0, 1, 'u', 0, 0, 2, 0, 0, 0}));
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

// Base 4 means the uint64 must start at 8: four zero bytes, then eight value bytes, so pos ends at
// 4 + 12 = 16. A decoder given the same base skips the same padding.
TEST(Wire, AlignmentCountsFromTheGivenOffset) {
  std::string out;
  BufferSink sink(&out);
  Encoder enc(sink, ByteOrder::kLittle, 4, nullptr);
  Value v = uint64_t{1};
  ASSERT_TRUE(enc.Encode(std::span(&v, 1)));
  EXPECT_EQ(Hex(out), Hex(Bytes8{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(enc.pos(), 16u);
  // And the decoder the same way.
  Decoder dec(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()), ByteOrder::kLittle, 4, {});
  EXPECT_EQ((*dec.Decode(*ParseSignature("t")))[0], v);
}

// The bytes trace as: signature "(is)" at 0..5, padding to 8 for the struct, int 1 at 8..11,
// string length 1 at 12..15, 'x' and a nul at 16..17. Reset on a default-constructed decoder must
// give the same result as the constructor.
TEST(Wire, ReceivedStructInAVariantGoesOutByItsSignature) {
  // v of (is): 1, "x" — decoded, the content is the generic list; written again, it keeps the
  // struct layout its variant's signature names.
  const Bytes8 bytes = {4, '(', 'i', 's', ')', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'x', 0};
  Decoder dec(bytes, ByteOrder::kLittle, 0, {});
  auto v = dec.Decode(*ParseSignature("v"));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE((*v)[0].Get<Variant>().Content().Is<List>());
  std::string out = EncodeAll(ByteOrder::kLittle, *v);
  EXPECT_EQ(Hex(out), Hex(bytes));
  Decoder reset;
  reset.Reset(bytes, ByteOrder::kLittle, 0, {});
  EXPECT_EQ(*reset.Decode(*ParseSignature("v")), *v);
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

// The list a received "a<code>" is equal to: the same elements as Values, built one by one.
Value Unpacked(char code, std::vector<Value> elems) {
  Array a;
  a.elem = Signature::Trusted(std::string(1, code));
  for (auto& e : elems) a.items.push_back(std::move(e));
  return Value(std::move(a));
}

TEST(PackedLists, FixedSizeElementsArriveInOneBufferAndReadAsValues) {
  struct Case {
    char code;
    std::vector<Value> elems;
  };
  const std::vector<Case> cases = {
      {'n', {int16_t{-2}, int16_t{300}}},
      {'q', {uint16_t{65535}, uint16_t{1}}},
      {'i', {int32_t{-7}, int32_t{1} << 30, int32_t{0}}},
      {'u', {uint32_t{0xDEADBEEF}}},
      {'x', {int64_t{-1}, int64_t{1} << 40}},
      {'t', {uint64_t{0xFFFFFFFFFFFFFFFF}, uint64_t{3}}},
      {'d', {2.5, -0.0, 1e300}},
      {'b', {true, false, true}},
      {'h', {UnixFdIndex{4}, UnixFdIndex{0}}},
      {'i', {}},
  };
  for (const auto& c : cases) {
    const Value want = Unpacked(c.code, c.elems);
    for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
      // A leading byte makes the list start off its alignment.
      const std::string bytes = EncodeAll(order, {uint8_t{9}, want});
      Decoder dec(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), order, 0, {});
      auto got = dec.Decode(*ParseSignature(std::string("ya") + c.code));
      ASSERT_TRUE(got) << c.code << ": " << got.error().Text();
      const Items& items = (*got)[1].Get<Array>().items;
      EXPECT_EQ(items.PackedCode(), c.code);
      ASSERT_EQ(items.size(), c.elems.size()) << c.code;
      for (size_t i = 0; i < c.elems.size(); ++i) EXPECT_EQ(items.At(i), c.elems[i]) << c.code << " " << i;
      // Equality is checked in both directions, packed against unpacked and unpacked against
      // packed.
      EXPECT_EQ((*got)[1], want) << c.code;
      EXPECT_EQ(want, (*got)[1]) << c.code;
      // Written again, a packed list gives the bytes it came from, in either order.
      EXPECT_EQ(Hex(EncodeAll(order, *got)), Hex(bytes)) << c.code;
      // Read by reference, element by element, it is the same list.
      EXPECT_TRUE(std::equal(items.begin(), items.end(), c.elems.begin(), c.elems.end())) << c.code;
    }
  }
}

TEST(PackedLists, TypedAccessProgramListsAndChanges) {
  // The program's own lists of numbers and bools are packed too, as their wire type.
  Value v = Traits<std::vector<int64_t>>::ToValue({5, -6});
  // Packed<T> yields elements only for the exact stored type: the int64 list seen as uint64 is
  // empty.
  ASSERT_EQ(v.Get<Array>().items.Packed<int64_t>().size(), 2u);
  EXPECT_EQ(v.Get<Array>().items.Packed<int64_t>()[1], -6);
  EXPECT_TRUE(v.Get<Array>().items.Packed<uint64_t>().empty());
  Value flags = Traits<std::vector<bool>>::ToValue({true, false});
  EXPECT_EQ(flags.Get<Array>().items.PackedCode(), 'b');
  // A bool list is stored as 32-bit 1 and 0, its wire form, but it still prints as booleans.
  EXPECT_EQ(std::vector<uint32_t>(flags.Get<Array>().items.Packed<uint32_t>().begin(),
                                  flags.Get<Array>().items.Packed<uint32_t>().end()),
            (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(ValueText(flags), "[true, false]");
  std::vector<int16_t> narrow;
  // Storing into narrower int16 elements succeeds for values that fit, as 5 and -6 do.
  ASSERT_TRUE(StoreValue(v, narrow));
  EXPECT_EQ(narrow, (std::vector<int16_t>{5, -6}));

  // Changing a packed list makes it a list of Values; copies keep their own form.
  Value copy = v;
  // Any change turns the copy into a list of Values, so PackedCode becomes '\0'; the original v
  // keeps its packed form.
  copy.Get<Array>().items.push_back(int64_t{7});
  EXPECT_EQ(copy.Get<Array>().items.PackedCode(), '\0');
  EXPECT_EQ(copy, Unpacked('x', {int64_t{5}, int64_t{-6}, int64_t{7}}));
  EXPECT_EQ(v.Get<Array>().items.PackedCode(), 'x');
  EXPECT_NE(copy, v);
}

TEST(PackedLists, RefusalsMatchTheElementRules) {
  // A bool other than 0 or 1 anywhere in the list.
  const uint8_t bools[] = {8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  Decoder b(bools, ByteOrder::kLittle, 0, {});
  auto rb = b.Decode(*ParseSignature("ab"));
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().Text(), "dbus: wire format error: invalid value for boolean");
  // A length that cuts the last element short reads it whole, as element by element does; past
  // the end of the bytes it is an unexpected end.
  const uint8_t cut[] = {6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  Decoder c(cut, ByteOrder::kLittle, 0, {});
  auto rc = c.Decode(*ParseSignature("ai"));
  ASSERT_TRUE(rc) << rc.error().Text();
  EXPECT_EQ((*rc)[0], Unpacked('i', {int32_t{1}, int32_t{2}}));
  // With only 10 bytes, the second element's bytes 8..11 run past the end, so decoding fails.
  const std::span<const uint8_t> shorter(cut, 10);
  Decoder d(shorter, ByteOrder::kLittle, 0, {});
  auto rd = d.Decode(*ParseSignature("ai"));
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().Text(), "dbus: wire format error: unexpected EOF");
}

}  // namespace
}  // namespace ostrand
