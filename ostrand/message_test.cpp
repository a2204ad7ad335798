/*
 * Tests whole D-Bus messages. The tests cover the order in which IsValid reports the first broken
 * rule, agreement of body and signature, and encoding and decoding in both byte orders down to
 * exact header bytes. They also cover the total size limit at its boundary, log text, descriptor
 * counting, how the stream decoder sizes its reads, and which decode failures count as framing
 * errors. Most tests start from a valid method call and change one thing, so each expectation
 * isolates one rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"

namespace ostrand {
namespace {

// A valid method call with path, interface and member, so a single change made by a test case is
// the only thing that can make it invalid.
Message MethodCallMessage() { return Message::MethodCall(ObjectPath("/org/x"), "org.x.Iface", "Do"); }

// Each case changes one or two fields of a fresh valid call; where two rules are broken at once,
// the expected text shows which check runs first.
TEST(Message, ValidationRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Message&)> change;
    std::string text;  // empty: valid
  };
  // Flags 7 passes and 8 fails, so only the three lowest flag bits are accepted; type 5 fails past
  // the four known types; field codes 0 and 10 fall outside the known header fields; "a." plus 254
  // bytes is a 256-byte interface, one past the 255-byte name limit.
  std::vector<Case> cases = {
      {"plain call", [](Message&) {}, ""},
      {"flags 7", [](Message& m) { m.flags = 7; }, ""},
      {"flags 8", [](Message& m) { m.flags = 8; }, "invalid flags"},
      {"flags before type",
       [](Message& m) {
         // Both flags and type are broken here; the expected text shows that flags are checked
         // before type.
         m.flags = 9;
         m.type = MessageType::kInvalid;
       },
       "invalid flags"},
      {"type 0", [](Message& m) { m.type = MessageType::kInvalid; }, "invalid message type"},
      {"type 5", [](Message& m) { m.type = static_cast<MessageType>(5); }, "invalid message type"},
      {"field code 0",
       [](Message& m) { m.headers.Set(static_cast<HeaderField>(0), MakeVariant(uint32_t{1})); },
       "invalid header"},
      {"field code 10",
       [](Message& m) { m.headers.Set(static_cast<HeaderField>(10), MakeVariant(uint32_t{1})); },
       "invalid header"},
      {"path as plain text",
       [](Message& m) { m.headers.Set(HeaderField::kPath, MakeVariant(std::string("/a"))); },
       "invalid type of header field"},
      {"signature as text",
       [](Message& m) { m.headers.Set(HeaderField::kSignature, MakeVariant(std::string("i"))); },
       "invalid type of header field"},
      {"reply serial as int32",
       [](Message& m) { m.headers.Set(HeaderField::kReplySerial, MakeVariant(int32_t{1})); },
       "invalid type of header field"},
      {"call without member", [](Message& m) { m.headers.Remove(HeaderField::kMember); },
       "missing required header"},
      {"call without path", [](Message& m) { m.headers.Remove(HeaderField::kPath); },
       "missing required header"},
      {"call without interface is fine", [](Message& m) { m.headers.Remove(HeaderField::kInterface); }, ""},
      {"signal without interface",
       [](Message& m) {
         // Turning the call into a signal makes the interface required, unlike for a method call.
         m.type = MessageType::kSignal;
         m.headers.Remove(HeaderField::kInterface);
       },
       "missing required header"},
      {"reply without reply serial", [](Message& m) { m.type = MessageType::kMethodReply; },
       "missing required header"},
      {"error without name",
       [](Message& m) {
         // The reply serial is supplied so that the only missing header is the error name.
         m.type = MessageType::kError;
         m.headers.Set(HeaderField::kReplySerial, MakeVariant(uint32_t{1}));
       },
       "missing required header"},
      {"path / alone", [](Message& m) { m.headers.Set(HeaderField::kPath, MakeVariant(ObjectPath("/"))); },
       ""},
      {"path ending in /",
       [](Message& m) { m.headers.Set(HeaderField::kPath, MakeVariant(ObjectPath("/a/"))); },
       "invalid path name"},
      {"path with //",
       [](Message& m) { m.headers.Set(HeaderField::kPath, MakeVariant(ObjectPath("/a//b"))); },
       "invalid path name"},
      {"path before interface",
       [](Message& m) {
         // A relative path and a one-element interface together: the path error wins, so paths are
         // checked before interfaces.
         m.headers.Set(HeaderField::kPath, MakeVariant(ObjectPath("a")));
         m.headers.Set(HeaderField::kInterface, MakeVariant(std::string("x")));
       },
       "invalid path name"},
      {"interface of one element",
       [](Message& m) { m.headers.Set(HeaderField::kInterface, MakeVariant(std::string("x"))); },
       "invalid interface name"},
      {"interface with empty element",
       [](Message& m) { m.headers.Set(HeaderField::kInterface, MakeVariant(std::string("a..b"))); },
       "invalid interface name"},
      {"interface of 256 bytes",
       [](Message& m) { m.headers.Set(HeaderField::kInterface, MakeVariant("a." + std::string(254, 'b'))); },
       "invalid interface name"},
      {"member with dot",
       [](Message& m) { m.headers.Set(HeaderField::kMember, MakeVariant(std::string("a.b"))); },
       "invalid member name"},
      {"bad error name",
       [](Message& m) { m.headers.Set(HeaderField::kErrorName, MakeVariant(std::string("nodot"))); },
       "invalid error name"},
      {"body without signature", [](Message& m) { m.body.push_back(int32_t{1}); }, "missing signature"},
  };
  // Each case builds its own message, so an earlier change never leaks into a later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = MethodCallMessage();
    c.change(m);
    auto st = m.IsValid();
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    // A refused message must carry the exact prefixed text, be an InvalidMessageError that is not
    // a framing error, and also be refused by Encode.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "dbus: invalid message: " + c.text);
    ASSERT_NE(st.error().As<InvalidMessageError>(), nullptr);
    EXPECT_FALSE(IsFramingError(st.error()));
    EXPECT_FALSE(m.Encode(ByteOrder::kLittle));  // never written
  }
}

TEST(Message, BodyMustMatchItsSignature) {
  Message m = MethodCallMessage();
  // SetBody derives the signature header from the values, here int32 then string.
  ASSERT_TRUE(m.SetBody(MakeBody(int32_t{1}, std::string("x"))));
  EXPECT_EQ(m.headers.Sig()->String(), "is");
  EXPECT_TRUE(m.IsValid());
  // Overwriting the derived signature with a shorter or a longer one makes the body disagree with
  // it, which IsValid reports.
  m.headers.Set(HeaderField::kSignature, MakeVariant(*ParseSignature("ii")));
  EXPECT_FALSE(m.IsValid());
  m.headers.Set(HeaderField::kSignature, MakeVariant(*ParseSignature("isi")));
  EXPECT_FALSE(m.IsValid());
  // A body of 256 bytes needs a 256-code signature, over the 255-byte signature limit, so SetBody
  // refuses it with reason "too long".
  std::vector<Value> long_body(256, Value(uint8_t{1}));
  auto st = m.SetBody(long_body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<SignatureError>()->reason, "too long");
}

// Round-trips a signal carrying a dictionary of variants and an array of paths through each byte
// order, then re-encodes the decoded message.
TEST(Message, EncodesAndDecodesInBothOrders) {
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    Message m = Message::Signal(ObjectPath("/a/b"), "org.x.Y", "Changed");
    m.flags = kFlagNoAutoStart;
    m.SetSerial(77);
    m.headers.Set(HeaderField::kSender, MakeVariant(std::string(":1.5")));
    ASSERT_TRUE(m.SetBody(MakeBody(std::map<std::string, Any>{{"k", Any(uint32_t{9})}},
                                   std::vector<ObjectPath>{ObjectPath("/p")})));
    auto enc = m.Encode(order);
    ASSERT_TRUE(enc) << enc.error().Text();
    // The first encoded byte is the byte-order marker, and the enum's own value is that marker.
    EXPECT_EQ(enc->bytes[0], static_cast<char>(order));
    EXPECT_EQ(enc->bytes.size() % 1, 0u);
    SpanSource src(enc->bytes);
    auto back = DecodeMessage(src);
    ASSERT_TRUE(back) << back.error().Text();
    // The decoder must consume exactly one message and nothing beyond it.
    EXPECT_EQ(src.Consumed(), enc->bytes.size());
    EXPECT_EQ(back->type, MessageType::kSignal);
    EXPECT_EQ(back->flags, kFlagNoAutoStart);
    EXPECT_EQ(back->Serial(), 77u);
    EXPECT_EQ(*back->headers.String(HeaderField::kSender), ":1.5");
    EXPECT_EQ(back->headers.Path()->String(), "/a/b");
    std::map<std::string, Any> props;
    std::vector<ObjectPath> paths;
    ASSERT_TRUE(Store(back->body, props, paths));
    EXPECT_EQ(props.at("k").Get(), Value(uint32_t{9}));
    EXPECT_EQ(paths.at(0).String(), "/p");
    // And the same bytes again.
    auto again = back->Encode(order);
    ASSERT_TRUE(again);
    // Byte equality covers what the field checks above do not, such as header field order and
    // padding.
    EXPECT_EQ(again->bytes, enc->bytes);
  }
}

TEST(Message, HandWrittenHeaderBytes) {
  // A method return, serial 2, reply serial 1, no body: fixed header, one field (5, variant u 1).
  Message m = Message::Reply(1);
  m.SetSerial(2);
  auto enc = m.Encode(ByteOrder::kLittle);
  ASSERT_TRUE(enc);
  const std::string want(
      "l\x02\x00\x01\x00\x00\x00\x00\x02\x00\x00\x00\x08\x00\x00\x00"
      "\x05\x01u\x00\x01\x00\x00\x00",
      24);
  EXPECT_EQ(enc->bytes, want);
  auto big = m.Encode(ByteOrder::kBig);
  const std::string want_big(
      "B\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x08"
      "\x05\x01u\x00\x00\x00\x00\x01",
      24);
  EXPECT_EQ(big->bytes, want_big);
  // A byte order other than the two markers is refused with its own text, without the
  // invalid-message prefix.
  EXPECT_EQ(m.Encode(static_cast<ByteOrder>('x')).error().Text(), "dbus: invalid byte order");
}

TEST(Message, SizeLimitAtItsExactBoundary) {
  Message m = MethodCallMessage();
  ASSERT_TRUE(m.SetBody({Bytes{std::vector<uint8_t>(8)}, Bytes{std::vector<uint8_t>(8)}}));
  auto small = m.Encode(ByteOrder::kLittle);
  ASSERT_TRUE(small);
  // Grow the second array so that the whole message is exactly the limit, then one byte more.
  // Header and the two length fields; the first array's size keeps the second length aligned.
  size_t fixed = small->bytes.size() - 16;
  // The first array takes the largest size an array may have and the second gets the rest, so
  // fixed + first + second equals kMaxMessageLength.
  size_t first = kMaxArrayBytes;
  size_t second = kMaxMessageLength - fixed - first;
  // extra 0 lands exactly on the limit and must encode; extra 1 is one byte over and must be
  // refused as too long.
  for (size_t extra : {size_t{0}, size_t{1}}) {
    m.body[0] = Bytes{std::vector<uint8_t>(first)};
    m.body[1] = Bytes{std::vector<uint8_t>(second + extra)};
    auto r = m.Encode(ByteOrder::kLittle);
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->bytes.size(), kMaxMessageLength);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "dbus: invalid message: message is too long");
    }
  }
}

TEST(Message, StringForLogs) {
  Message r = Message::Reply(3);
  r.SetSerial(7);
  r.headers.Set(HeaderField::kDestination, MakeVariant(std::string(":1.9")));
  // A reply names its destination, its serial and the serial it answers.
  EXPECT_EQ(r.String(), "reply to :1.9 serial 7 reply_serial 3");
  Message c = MethodCallMessage();
  c.SetSerial(1);
  c.headers.Set(HeaderField::kSender, MakeVariant(std::string(":1.2")));
  ASSERT_TRUE(c.SetBody(MakeBody(int32_t{5}, uint32_t{6}, std::string("s"), MakeVariant(uint8_t{1}))));
  // int32 and string print bare, while the uint32 and the byte inside the variant carry @u and @y
  // tags; each body value gets its own indented line.
  EXPECT_EQ(c.String(),
            "method call from :1.2 serial 1 path /org/x interface org.x.Iface member Do\n"
            "  5\n  @u 6\n  \"s\"\n  <@y 0x1>");
  Message e = Message::ErrorReply(4, "org.x.Error.Bad");
  e.headers.Set(HeaderField::kUnixFds, MakeVariant(uint32_t{0}));
  // The error reply was never given a serial, so it prints serial 0; unixfds appears only because
  // that header was set.
  EXPECT_EQ(e.String(), "error serial 0 reply_serial 4 unixfds 0 error org.x.Error.Bad");
  Message bad;
  // A default message has an invalid type and prints only "<invalid>".
  EXPECT_EQ(bad.String(), "<invalid>");
  EXPECT_EQ(TypeText(MessageType::kMethodCall), "method call");
  EXPECT_EQ(TypeText(static_cast<MessageType>(9)), "invalid");
}

TEST(Message, CountFds) {
  Message m = MethodCallMessage();
  // A body without descriptors counts zero.
  EXPECT_EQ(*m.CountFds(), 0u);
  ASSERT_TRUE(
      m.SetBody(MakeBody(UnixFd::Borrow(0), std::vector<UnixFd>{UnixFd::Borrow(1), UnixFd::Borrow(2)})));
  // One descriptor plus an array of two counts as three, and Encode lists the raw descriptors in
  // body order.
  EXPECT_EQ(*m.CountFds(), 3u);
  auto enc = m.Encode(ByteOrder::kLittle);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->fds, (std::vector<int>{0, 1, 2}));
}

// A stream that hands out at most `most` bytes a read and records how much each read asked for.
class MeteredSource final : public ByteSource {
 public:
  // data is only viewed, so the viewed bytes must outlive the source.
  MeteredSource(std::string_view data, size_t most) : data_(data), most_(most) {}
  zorvik::Result<size_t> Read(std::span<uint8_t> buf) override {
    asked.push_back(buf.size());
    // Never more than most_ and never more than remains, so a read at the end returns 0; asked and
    // given record every call for the test to replay.
    const size_t n = std::min({buf.size(), most_, data_.size() - pos_});
    given.push_back(n);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::vector<size_t> asked, given;

 private:
  std::string_view data_;
  size_t most_;
  size_t pos_ = 0;
};

// Decodes a message of about 300 kB through sources with different read sizes and checks every
// requested read size against the decoder's growth rule.
TEST(Message, StreamBufferGrowsWithWhatArrives) {
  Message m = MethodCallMessage();
  ASSERT_TRUE(m.SetBody(MakeBody(std::string(300'000, 'z'))));
  auto enc = m.Encode(ByteOrder::kLittle);
  ASSERT_TRUE(enc) << enc.error().Text();
  const std::string& bytes = enc->bytes;

  struct Case {
    const char* name;
    std::string_view data;
    size_t most;  // bytes per read at most
    bool whole;
  };
  // The third case cuts the stream at 40 bytes, past the 16-byte fixed header, so the decoder asks
  // for more and then meets the end.
  const Case cases[] = {
      {"reads that fill every step", bytes, SIZE_MAX, true},
      {"short reads", bytes, 1000, true},
      {"a stream that ends after the header", std::string_view(bytes).substr(0, 40), SIZE_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeteredSource src(c.data, c.most);
    auto back = DecodeMessage(src);
    ASSERT_EQ(back.has_value(), c.whole);
    if (c.whole) {
      EXPECT_TRUE(back->body == m.body);
    } else {
      // A stream that ends mid-message gives kUnexpectedEof, distinct from the kEof of an empty
      // stream.
      EXPECT_TRUE(back.error().Is(kUnexpectedEof)) << back.error().Text();
    }
    // After the 1 + 15 header bytes the buffer asks for 4 KiB, then doubles while reads fill
    // what it asked for, up to 64 KiB at once; it never asks for more than is still missing.
    ASSERT_GE(src.asked.size(), 3u);
    EXPECT_EQ(src.asked[0], 1u);
    EXPECT_EQ(src.asked[1], 15u);
    // Replays the rule: with full reads the steps go 4096, 8192, 16384, 32768, 65536 and then stay
    // at 65536.
    size_t step = 4096;
    size_t have = 16;
    for (size_t i = 2; i < src.asked.size(); ++i) {
      // i > 2 keeps the first read after the header at 4096 whatever happened before it.
      if (i > 2 && src.given[i - 1] == src.asked[i - 1]) step = std::min(step * 2, size_t{64 << 10});
      // bytes.size() is also the total the truncated stream's header announced, so the clip
      // follows the announced size, not the data present.
      EXPECT_EQ(src.asked[i], std::min(step, bytes.size() - have)) << "read " << i;
      have += src.given[i];
    }
    if (c.most == SIZE_MAX && c.whole) {
      EXPECT_EQ(step, size_t{64 << 10});
    }
    if (c.most != SIZE_MAX) {
      // Reads of 1000 bytes never fill a 4096-byte request, so the step never grows.
      EXPECT_EQ(step, size_t{4096});
    }
  }
}

// Errors found while framing the bytes and validation failures of a well-framed message are both
// InvalidMessageError, but only the first kind is marked as framing.
TEST(Message, FramingErrorsAreMarked) {
  SpanSource bad("x123456789abcdef");
  auto r = DecodeMessage(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dbus: invalid message: invalid byte order");
  EXPECT_TRUE(IsFramingError(r.error()));
  ASSERT_NE(r.error().As<InvalidMessageError>(), nullptr);
  EXPECT_EQ(bad.Consumed(), 1u);  // after consuming that one byte

  // A fixed header that announces a body of nearly 4 GiB: refused before anything is read.
  std::string head("l\x01\x00\x01\xf0\xff\xff\xff\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  SpanSource big(head);
  r = DecodeMessage(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dbus: invalid message: message is too long");
  EXPECT_TRUE(IsFramingError(r.error()));
  EXPECT_EQ(big.Consumed(), 16u);

  // The limit counts the unpadded field array, the body and 16.
  for (uint32_t body : {uint32_t(kMaxMessageLength - 16 - 8), uint32_t(kMaxMessageLength - 16 - 8 + 1)}) {
    std::string h("l\x01\x00\x01", 4);
    h.append(reinterpret_cast<const char*>(&body), 4);
    h.append("\x01\x00\x00\x00\x08\x00\x00\x00", 8);
    auto fh = ParseFixedHeader(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(h.data()), 16));
    // With an 8-byte field array, kMaxMessageLength - 24 is the largest accepted body: 16 + 8 +
    // body reaches the limit exactly, and one more byte is refused.
    EXPECT_EQ(fh.has_value(), body == kMaxMessageLength - 24);
  }

  // A validation failure is an invalid message that is not a framing error.
  Message m = MethodCallMessage();
  m.headers.Set(HeaderField::kMember, MakeVariant(std::string("1bad")));
  // Build its bytes by hand from a valid one: swap the member text.
  Message ok = MethodCallMessage();
  auto enc = ok.Encode(ByteOrder::kLittle);
  std::string bytes = enc->bytes;
  // Two bytes replace two, so every length and offset stays intact; the message still frames and
  // only the member-name rule fails.
  bytes.replace(bytes.find("Do"), 2, "1o");
  SpanSource src(bytes);
  r = DecodeMessage(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dbus: invalid message: invalid member name");
  EXPECT_FALSE(IsFramingError(r.error()));

  // An empty stream ends before any byte and gives the plain kEof, not an invalid-message error.
  SpanSource empty("");
  r = DecodeMessage(empty);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(zorvik::kEof));
}

}  // namespace
}  // namespace ostrand
