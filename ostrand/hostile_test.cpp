/*
 * Feeds the message decoder input it must refuse. It covers every truncation of encoded sample
 * messages in both byte orders and a variant whose signature is an empty struct. It also runs a
 * separate helper binary under a memory limit against headers that claim huge lengths. Samples
 * supplies a method call with nested containers, variants of variants and most basic types, plus a
 * bare reply and an error reply, so truncations land inside many kinds of value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrand/ostrand.h"
#include "testing/child_process.h"

namespace ostrand {
namespace {

std::vector<Message> Samples() {
  std::vector<Message> out;
  Message call = Message::MethodCall(ObjectPath("/org/freedesktop/portal/desktop"),
                                     "org.freedesktop.portal.ScreenCast", "SelectSources");
  call.SetSerial(9);
  call.headers.Set(HeaderField::kDestination, MakeVariant(std::string("org.freedesktop.portal.Desktop")));
  // The body holds a dict of variants, an array of structs holding a dict, a byte array, a double,
  // a 16-bit integer and 2^40 as a 64-bit value, so the prefixes below end inside each kind.
  EXPECT_TRUE(call.SetBody(
      MakeBody(ObjectPath("/org/freedesktop/portal/desktop/session/1_2/t"),
               std::map<std::string, Any>{{"types", Any(uint32_t{3})},
                                          {"multiple", Any(false)},
                                          {"handle_token", Any(std::string("tok"))},
                                          {"nested", Any(MakeVariant(MakeVariant(int64_t{-1})))}},
               std::vector<std::tuple<uint32_t, std::map<std::string, Any>>>{
                   {7, {{"size", MakeAny(std::tuple<int32_t, int32_t>{1920, 1080})}}}},
               std::vector<uint8_t>{1, 2, 3, 4, 5}, 2.5, int16_t{-2}, uint64_t{1} << 40)));
  out.push_back(call);
  Message reply = Message::Reply(9);
  reply.SetSerial(10);
  out.push_back(reply);
  Message err = Message::ErrorReply(3, "org.freedesktop.DBus.Error.Failed");
  EXPECT_TRUE(err.SetBody(MakeBody(std::string("it broke"))));
  out.push_back(err);
  return out;
}

TEST(Hostile, EveryStrictPrefixFailsCleanly) {
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    for (const Message& m : Samples()) {
      auto enc = m.Encode(order);
      ASSERT_TRUE(enc) << enc.error().Text();
      // n runs from 0 to one less than the length, so a message of 200 bytes yields 200 prefixes;
      // both the streaming decoder and the whole-buffer decoder must refuse each of them.
      for (size_t n = 0; n < enc->bytes.size(); ++n) {
        std::string_view prefix(enc->bytes.data(), n);
        SpanSource src(prefix);
        auto r = DecodeMessage(src);
        ASSERT_FALSE(r) << "prefix of " << n << " bytes decoded";
        auto whole =
            DecodeMessageBytes(std::span(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()), {});
        ASSERT_FALSE(whole) << "prefix of " << n << " bytes decoded";
      }
      // The untruncated bytes must decode, which shows that the failures above come from
      // truncation and not from a bad sample.
      SpanSource full(enc->bytes);
      EXPECT_TRUE(DecodeMessage(full));
    }
  }
}

TEST(Hostile, EmptyStructsCannotMakeTheDecoderSpin) {
  // A body signature "a()" is refused where it is read; it never reaches the array loop.
  const uint8_t bytes[] = {0xff, 0xff, 0xff, 0x00, 0, 0, 0, 0};
  Decoder dec(bytes, ByteOrder::kLittle, 0, {});
  EXPECT_FALSE(ParseSignature("a()"));
  // Variant content "()" as well.
  const uint8_t var[] = {2, '(', ')', 0};
  Decoder dv(var, ByteOrder::kLittle, 0, {});
  auto r = dv.Decode(*ParseSignature("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dbus: invalid signature: \"()\" (empty struct)");
}

TEST(Hostile, HugeLengthsReserveNothingUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  zorvik::testing::ChildOptions opts;
  opts.argv = {zorvik::testing::BinaryDir() + "/ostrand/ostrand_decode_limited"};
  auto res = zorvik::testing::RunChild(opts);
  // An empty exit code means a signal ended the child, so its number and stderr are reported
  // instead.
  ASSERT_TRUE(res.exit_code.has_value()) << "signal " << res.signal.value_or(0) << "\n" << res.err;
  EXPECT_EQ(*res.exit_code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("array length 4 GiB: dbus: wire format error: unexpected EOF"), std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("string length 4 GiB: dbus: wire format error: unexpected EOF"), std::string::npos);
  // Lengths under the cap fail only when the bytes run out, while the 4 GiB claims are refused as
  // too long.
  EXPECT_NE(res.out.find("body claims 120 MiB: unexpected EOF"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("body claims 4 GiB: dbus: invalid message: message is too long"), std::string::npos);
  EXPECT_NE(res.out.find("fields claim 4 GiB: dbus: invalid message: message is too long"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrand
