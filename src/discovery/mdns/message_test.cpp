// The DNS codec: round trips, the malformed inputs it must refuse, and a response compared with
// bytes laid out by hand after RFC 1035 §4.
#include "src/discovery/mdns/message.h"

#include <gtest/gtest.h>

namespace zorvik::discovery::mdns {
namespace {

// Dereferences FromText's result without checking it, so only names FromText accepts belong here;
// the rejected ones are tested through FromText itself.
Name NameOf(const char* text) { return *Name::FromText(text); }

// Builds one message that uses every RecordData alternative across all three record sections: Name
// for PTR, SrvData, TxtData, RawData for an unknown type, and IpAddr for both A and AAAA. It then
// checks that Parse gives the message back and a second Write reproduces the same bytes.
TEST(MdnsMessage, RoundTripsEveryRecordKind) {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  // The last field sets the QU bit, which must come back from the top bit of the class.
  m.questions.push_back({NameOf("_zorvik._udp.local."), kTypePtr, kClassIn, true});
  m.answers.push_back({NameOf("_zorvik._udp.local."), kTypePtr, kClassIn, false, 4500,
                       NameOf("zorvik-abc._zorvik._udp.local.")});
  m.answers.push_back({NameOf("zorvik-abc._zorvik._udp.local."), kTypeSrv, kClassIn, true, 120,
                       SrvData{1, 2, 4444, NameOf("zorvik-abc.local.")}});
  m.answers.push_back(
      {NameOf("zorvik-abc._zorvik._udp.local."), kTypeTxt, kClassIn, true, 4500, TxtData{{"", "a=b"}}});
  // Type 47 is not one the codec decodes, so its five bytes travel as RawData and must come back
  // byte for byte, with no name handling applied to them.
  m.authorities.push_back({NameOf("x.local."), 47, kClassIn, false, 5, RawData{{0xc0, 0x0c, 0, 1, 0x40}}});
  m.additionals.push_back(
      {NameOf("zorvik-abc.local."), kTypeA, kClassIn, true, 120, *net::IpAddr::Parse("192.0.2.7")});
  m.additionals.push_back(
      {NameOf("zorvik-abc.local."), kTypeAaaa, kClassIn, true, 120, *net::IpAddr::Parse("fd00::5")});

  const auto bytes = Write(m);
  auto back = Parse(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].name.Equals(m.questions[0].name));
  EXPECT_TRUE(back->questions[0].unicast_response);
  // Record equality here is SameData plus the TTL and the cache-flush bit, the two fields SameData
  // leaves out.
  auto same = [](const std::vector<Record>& a, const std::vector<Record>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!a[i].SameData(b[i]) || a[i].ttl != b[i].ttl || a[i].cache_flush != b[i].cache_flush) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(back->answers, m.answers));
  EXPECT_TRUE(same(back->authorities, m.authorities));
  EXPECT_TRUE(same(back->additionals, m.additionals));
  // Compression: "_zorvik._udp.local." is written once in full, "local." once.
  size_t locals = 0;
  // Slides a six-byte window over the output, looking for the label local with its length byte 5.
  // A second copy would mean some later name ending in local. was written in full instead of as a
  // pointer.
  for (size_t i = 0; i + 6 <= bytes.size(); ++i) locals += std::string(bytes.begin() + i, bytes.begin() + i + 6) == "\x05local";
  EXPECT_EQ(locals, 1u);
  // And the same bytes again.
  EXPECT_EQ(Write(*back), bytes);
}

TEST(MdnsMessage, NamesCompareCaseInsensitivelyAndKeepDots) {
  EXPECT_TRUE(NameOf("Zorvik-ABC.Local.").Equals(NameOf("zorvik-abc.local")));
  Message m;
  // One label holding a dot must stay one label through the round trip. It must also differ from
  // the three-label name with the same text, since Equals compares labels, not dotted text.
  m.questions.push_back({Name{{"a.b", "local"}}, kTypeA, kClassIn, false});
  auto back = Parse(Write(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->questions[0].name.labels, (std::vector<std::string>{"a.b", "local"}));
  EXPECT_FALSE(back->questions[0].name.Equals(NameOf("a.b.local.")));
  // A 64-byte label is one over kMaxLabel; "a..local" has an empty label between the dots.
  EXPECT_FALSE(Name::FromText(std::string(64, 'x') + ".local"));
  EXPECT_FALSE(Name::FromText("a..local"));
  std::string long_name;
  // Five 60-byte labels take 5 × 61 = 305 wire bytes plus the root zero, well over kMaxName.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'x') + ".";
  EXPECT_FALSE(Name::FromText(long_name));
}

// Suffixes are shared whatever their case: a later name points at the earlier one's bytes.
TEST(MdnsMessage, CompressionIgnoresCase) {
  Message m;
  for (const char* n : {"x.Local.", "y.local.", "X.LOCAL.", "a.b.local."}) {
    m.questions.push_back({NameOf(n), kTypeA, kClassIn, false});
  }
  m.questions.push_back({Name{{"x.local"}}, kTypeA, kClassIn, false});  // one label with a dot
  const std::vector<uint8_t> q = {0x00, 0x01, 0x00, 0x01};  // type A, class IN
  // Header: ID 0, flags 0, five questions and no records. Each name follows either the 12 header
  // bytes or the previous question's four type and class bytes.
  std::vector<uint8_t> want = {0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0};
  auto add = [&](std::initializer_list<uint8_t> bytes) {
    want.insert(want.end(), bytes);
    want.insert(want.end(), q.begin(), q.end());
  };
  add({1, 'x', 5, 'L', 'o', 'c', 'a', 'l', 0});  // at 12; "Local" at 14
  // The pointer leads to bytes spelled Local, so a reader gets y.Local., which Equals still treats
  // as y.local.
  add({1, 'y', 0xC0, 14});
  // "X.LOCAL." equals the whole first name when case is ignored, so it is nothing but a pointer to
  // offset 12.
  add({0xC0, 12});
  add({1, 'a', 1, 'b', 0xC0, 14});
  // Labels are matched whole, so the single seven-byte label x.local shares nothing with the
  // earlier names and is written in full.
  add({7, 'x', '.', 'l', 'o', 'c', 'a', 'l', 0});
  EXPECT_EQ(Write(m), want);
}

// A response written by hand: header, one A answer for "h.local", then a PTR whose data points
// back at "local".
TEST(MdnsMessage, ResponseMatchesHandWrittenBytes) {
  const std::vector<uint8_t> want = {
      0x00, 0x00, 0x84, 0x00,  // ID 0; QR, AA
      0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // QD 0, AN 2, NS 0, AR 0
      // offset 12: 1 "h" 5 "local" 0
      0x01, 'h', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00,
      0x00, 0x01, 0x80, 0x01,  // A, IN with cache-flush
      0x00, 0x00, 0x00, 0x78,  // TTL 120
      0x00, 0x04, 192, 0, 2, 7,
      // offset 35: 2 "_s" then a pointer to "local" at 14
      0x02, '_', 's', 0xC0, 0x0E,
      0x00, 0x0C, 0x00, 0x01,  // PTR, IN
      0x00, 0x00, 0x11, 0x94,  // TTL 4500
      0x00, 0x02, 0xC0, 0x0C,  // data: pointer to "h.local" at 12
  };
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers.push_back({NameOf("h.local."), kTypeA, kClassIn, true, 120, *net::IpAddr::Parse("192.0.2.7")});
  // The PTR's owner shares local at offset 14, and its data shares all of h.local at offset 12, so
  // compression also reaches into PTR data.
  m.answers.push_back({NameOf("_s.local."), kTypePtr, kClassIn, false, 4500, NameOf("h.local.")});
  EXPECT_EQ(Write(m), want);
  auto back = Parse(want);
  ASSERT_TRUE(back) << back.error().Text();
  // Parsing must follow the pointer inside the record data back to offset 12, counted from the
  // message start.
  EXPECT_EQ(std::get<Name>(back->answers[1].data).Text(), "h.local.");
}

TEST(MdnsMessage, EmptyTxtIsOneZeroByte) {
  Message m;
  m.answers.push_back({NameOf("i.local."), kTypeTxt, kClassIn, false, 1, TxtData{}});
  const auto bytes = Write(m);
  ASSERT_GE(bytes.size(), 3u);
  // The last three bytes are the data length 0x0001 and then the single zero byte that stands for
  // an empty TXT.
  EXPECT_EQ((std::vector<uint8_t>(bytes.end() - 3, bytes.end())), (std::vector<uint8_t>{0, 1, 0}));
}

// Only the low byte of each count is set, so counts go up to 255; ID, flags, NS and AR stay zero.
std::vector<uint8_t> Header(uint16_t qd, uint16_t an) {
  return {0, 0, 0, 0, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

TEST(MdnsMessage, MalformedInputsAreClearErrors) {
  // A 64-byte label at offset 12, then the root zero, type A and class IN.
  std::vector<uint8_t> long_label = Header(1, 0);
  long_label.push_back(64);
  long_label.insert(long_label.end(), 64, 'x');
  long_label.insert(long_label.end(), {0, 0, 1, 0, 1});
  // Five 60-byte labels put 305 bytes of name before the root zero.
  std::vector<uint8_t> long_name = Header(1, 0);
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'x');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  // In "pointer forward", the pointer at 12 aims at 14, past itself. With two chasing pointers,
  // the first, at 12, already aims forward at 18, so that error comes before any loop. "counts
  // beyond the data" claims three questions with only five bytes after the header, and 0x80 is
  // reported as an over-long label.
  const Case cases[] = {
      {"shorter than a header", {0, 0, 0}, "dns: message shorter than its header"},
      {"pointer to itself", Cat(Header(1, 0), {0xC0, 12, 0, 1, 0, 1}), "dns: compression pointer loop"},
      {"pointer forward", Cat(Header(1, 0), {0xC0, 14, 0, 1, 0, 1, 0}), "dns: compression pointer points forward"},
      {"pointer out of range", Cat(Header(1, 0), {0xC0, 200, 0, 1, 0, 1}), "dns: compression pointer out of range"},
      {"two pointers chasing each other",
       Cat(Header(2, 0), {0xC0, 18, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1}),
       "dns: compression pointer points forward"},
      {"label over 63 bytes", long_label, "dns: label longer than 63 bytes"},
      {"name over 255 bytes", long_name, "dns: name longer than 255 bytes"},
      {"label past the end", Cat(Header(1, 0), {5, 'a', 'b', 0, 0, 0}), "dns: truncated name"},
      {"record data past the end",
       Cat(Header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2}),
       "dns: truncated record"},
      {"record cut in its TTL", Cat(Header(0, 1), {3, 'a', 'b', 'c', 0, 0, 1, 0, 1, 0, 0}), "dns: truncated record"},
      {"counts beyond the data", Cat(Header(3, 0), {0, 0, 1, 0, 1}), "dns: section counts exceed the message"},
      {"huge answer count", {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0}, "dns: section counts exceed the message"},
      {"A record of 3 bytes", Cat(Header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}),
       "dns: malformed record of type 1"},
      {"PTR name running past its data",
       Cat(Header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a', 'b', 'c', 0}),
       "dns: truncated name"},
      {"TXT string past its data", Cat(Header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'}),
       "dns: malformed record of type 16"},
      {"reserved label type", Cat(Header(1, 0), {0x80, 0, 1, 0, 1}), "dns: label longer than 63 bytes"},
  };
  // Each case must fail with exactly its message, so the error wording is part of what this test
  // pins down.
  for (const auto& c : cases) {
    auto got = Parse(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(MdnsMessage, UnknownTypesKeepTheirRawData) {
  // An answer of type 99 with TTL 9 and three data bytes. The codec does not decode this type, so
  // the bytes must stay RawData and Write must give back the identical packet.
  auto bytes = Cat(Header(0, 1), {0, 0, 99, 0, 1, 0, 0, 0, 9, 0, 3, 7, 8, 9});
  auto m = Parse(bytes);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->answers[0].type, 99);
  EXPECT_EQ(std::get<RawData>(m->answers[0].data).bytes, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(Write(*m), bytes);
}

}  // namespace
}  // namespace zorvik::discovery::mdns
