// Messages from other D-Bus implementations: signals sent by gdbus to a private dbus-daemon and
// captured with dbus-monitor (testdata/capture_gdbus.sh tells how).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace ostrand {
namespace {

struct Captured {
  Message message;
  std::string bytes;  // exactly this message's bytes
};

std::vector<Captured> ReadCapture(const std::string& path = std::string(OSTRAND_TESTDATA_DIR) +
                                                            "/gdbus_signals.bin") {
  std::string all = zorvik::testing::ReadFile(path);
  std::vector<Captured> out;
  size_t at = 0;
  while (at < all.size()) {
    std::string_view rest(all.data() + at, all.size() - at);
    SpanSource src(rest);
    auto m = DecodeMessage(src);
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) break;
    out.push_back({std::move(*m), std::string(rest.substr(0, src.Consumed()))});
    at += src.Consumed();
  }
  return out;
}

const Captured* Find(const std::vector<Captured>& c, std::string_view member) {
  for (const Captured& m : c) {
    const std::string* s = m.message.headers.String(HeaderField::kMember);
    if (s && *s == member) return &m;
  }
  return nullptr;
}

TEST(Interop, GdbusSignalsDecode) {
  std::vector<Captured> caps = ReadCapture();
  ASSERT_GE(caps.size(), 3u);

  const Captured* props = Find(caps, "Props");
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->message.type, MessageType::kSignal);
  EXPECT_EQ(props->message.headers.Path()->String(), "/com/zorvik/Test");
  EXPECT_EQ(*props->message.headers.String(HeaderField::kInterface), "com.zorvik.Test");
  EXPECT_EQ(props->message.headers.Sig()->String(), "a{sv}");
  std::map<std::string, Any> m;
  ASSERT_TRUE(Store(props->message.body, m));
  EXPECT_EQ(m.at("count").Get(), Value(uint32_t{5}));
  EXPECT_EQ(m.at("nested").Get(), Value(int64_t{-7}));  // variants of variants unwrap into Any
  EXPECT_EQ(m.at("name").Get(), Value(std::string("text")));
  std::tuple<int32_t, std::string> pair;
  ASSERT_TRUE(StoreValue(m.at("pair").Get(), pair));
  EXPECT_EQ(pair, std::make_tuple(1, std::string("two")));
  std::vector<ObjectPath> paths;
  ASSERT_TRUE(StoreValue(m.at("paths").Get(), paths));
  EXPECT_EQ(paths, (std::vector<ObjectPath>{ObjectPath("/a"), ObjectPath("/b/c")}));
  std::map<std::string, Variant> raw;
  ASSERT_TRUE(Store(props->message.body, raw));
  EXPECT_EQ(raw.at("nested").String(), "<@x -7>");

  const Captured* st = Find(caps, "Struct");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->message.headers.Sig()->String(), "(isoaybd)");
  std::tuple<int32_t, std::string, ObjectPath, std::vector<uint8_t>, bool, double> rec;
  ASSERT_TRUE(Store(st->message.body, rec));
  EXPECT_EQ(rec, std::make_tuple(-1, std::string("two"), ObjectPath("/three"), std::vector<uint8_t>{1, 2, 3},
                                 true, 2.5));

  const Captured* arrays = Find(caps, "Arrays");
  ASSERT_NE(arrays, nullptr);
  EXPECT_EQ(arrays->message.headers.Sig()->String(), "aiasaada{uab}a(qnty)");
  std::vector<int32_t> ints;
  std::vector<std::string> texts{"stale"};
  std::vector<std::vector<double>> doubles;
  std::map<uint32_t, std::vector<bool>> flags;
  std::vector<std::tuple<uint16_t, int16_t, uint64_t, uint8_t>> structs;
  ASSERT_TRUE(Store(arrays->message.body, ints, texts, doubles, flags, structs));
  EXPECT_EQ(ints, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(doubles, (std::vector<std::vector<double>>{{1.5, -2.0}, {}}));
  EXPECT_EQ(flags.at(7), (std::vector<bool>{true, false}));
  ASSERT_EQ(structs.size(), 1u);
  EXPECT_EQ(structs[0], std::make_tuple(uint16_t{1}, int16_t{-2}, uint64_t{3}, uint8_t{4}));
}

TEST(Interop, BodiesGoOutAgainAlike) {
  int byte_equal = 0;
  for (const Captured& c : ReadCapture()) {
    const Signature* sig = c.message.headers.Sig();
    if (sig == nullptr) continue;
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    FixedHeader h = *ParseFixedHeader(bytes.first<16>());
    const std::string* member = c.message.headers.String(HeaderField::kMember);
    if (*member == "Plain" || *member == "NameAcquired") {
      // No dict of several entries (kept in key order): the body goes out byte for byte.
      std::string again;
      BufferSink sink(&again);
      Encoder enc(sink, h.order, 0, nullptr);
      ASSERT_TRUE(enc.EncodeAs(*sig, c.message.body));
      EXPECT_EQ(again, c.bytes.substr(c.bytes.size() - h.body_length)) << *member;
      ++byte_equal;
    }
    // Every message goes out in the other byte order and comes back equal: structs, now
    // generic lists, are written by the signatures they came with.
    auto big = c.message.Encode(ByteOrder::kBig);
    ASSERT_TRUE(big) << big.error().Text();
    SpanSource src(big->bytes);
    auto back = DecodeMessage(src);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->body == c.message.body) << *member;
    EXPECT_TRUE(back->headers.fields() == c.message.headers.fields()) << *member;
  }
  EXPECT_EQ(byte_equal, 2);
}

// The same capture made now, against this machine's dbus-daemon and gdbus.
TEST(Interop, LiveCaptureFromAPrivateBus) {
  zorvik::testing::TempDir dir;
  zorvik::testing::ChildOptions opts;
  opts.argv = {"bash", std::string(OSTRAND_TESTDATA_DIR) + "/capture_gdbus.sh"};
  opts.cwd = dir.path().string();
  auto res = zorvik::testing::RunChild(opts);
  ASSERT_EQ(res.exit_code.value_or(-1), 0) << res.out << res.err;
  std::vector<Captured> caps = ReadCapture((dir.path() / "gdbus_signals.bin").string());
  // Every signal came from a client the bus had registered (Hello gave it its unique name). The
  // bus drops a client that sends before registering right after its first message, and gdbus
  // then fails now and then to flush what it sent.
  for (const char* member : {"Props", "Struct", "Arrays", "Plain"}) {
    const Captured* c = Find(caps, member);
    ASSERT_NE(c, nullptr) << member;
    const std::string* sender = c->message.headers.String(HeaderField::kSender);
    ASSERT_NE(sender, nullptr) << member;
    EXPECT_TRUE(sender->starts_with(":1.")) << member << " came from " << *sender;
  }
  std::map<std::string, Variant> props;
  ASSERT_TRUE(Store(Find(caps, "Props")->message.body, props));
  EXPECT_EQ(props.at("count").String(), "@u 5");
  EXPECT_EQ(props.at("pair").String(), "[1, \"two\"]");  // a received struct prints as its list
  std::vector<int32_t> ints;
  ASSERT_TRUE(Find(caps, "Plain")->message.body.at(0).Is<Array>());
  ASSERT_TRUE(StoreValue(Find(caps, "Plain")->message.body.at(0), ints));
  EXPECT_EQ(ints, (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace ostrand
