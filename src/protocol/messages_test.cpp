/*
 * Checks the encoders against hand-written golden bytes, the UTF-8-aware cut in Truncate, and
 * round trips through Parse for PONG and ACTIVE_WINDOW. Small helpers build the expected byte
 * strings: B turns a string or array into bytes, Cat joins pieces, and CountingArr fills an array
 * with rising values. Those rising values keep each byte of a nonce, signature or key distinct, so
 * its position in a message can be seen. Table-driven cases run under SCOPED_TRACE, so a failure
 * names its case.
 */
#include "src/protocol/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zorvik::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
template <size_t N>
std::array<uint8_t, N> CountingArr(uint8_t first) {
  std::array<uint8_t, N> a;
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Golden messages, written byte by byte from the message layouts.
TEST(Encode, GoldenBytes) {
  // The fields use distinct byte values so a swapped byte order shows up: tile_x 0x0203 must
  // appear as 03 02.
  const FrameTile two[] = {{.level = 1, .tile_x = 0x0203, .tile_y = 0x0405},
                           {.level = 0xFF, .tile_x = 0, .tile_y = 0xFFFF}};
  const struct {
    const char* name;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"server caps linux", EncodeServerCaps(1, "linux"), {35, 1, 5, 'l', 'i', 'n', 'u', 'x'}},
      {"server caps empty", EncodeServerCaps(2, ""), {35, 2, 0}},
      {"active window empty", EncodeActiveWindow("", "", "", ""), {25, 0, 0, 0, 0}},
      {"active window",
       EncodeActiveWindow("Doc", "org.x", "", "linux"),
       {25, 3, 'D', 'o', 'c', 5, 'o', 'r', 'g', '.', 'x', 0, 5, 'l', 'i', 'n', 'u', 'x'}},
      {"frame end empty", EncodeFrameEnd(0xBEEF, {}), {28, 0xEF, 0xBE, 0, 0}},
      {"frame end two tiles",
       EncodeFrameEnd(7, two),
       {28, 7, 0, 2, 0, 1, 0x03, 0x02, 0x05, 0x04, 0xFF, 0, 0, 0xFF, 0xFF}},
      {"pong", EncodePong(0x0102030405060708), {10, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"error", EncodeError(0x0D), {20, 0x0D}},
      {"watch ack", EncodeWatchAck(0, 0x1234), {21, 0, 0x34, 0x12}},
      {"watch ack stream 255", EncodeWatchAck(255, 1), {21, 255, 1, 0}},
      {"usb auth ok", EncodeUsbAuthOk(), {24}},
      {"usb challenge", EncodeUsbChallenge(CountingArr<32>(0x10), CountingArr<64>(0x80)),
       Cat({{34}, B(CountingArr<32>(0x10)), B(CountingArr<64>(0x80))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The size is also checked on its own, against the 97 of kUsbChallengeSize.
  EXPECT_EQ(EncodeUsbChallenge(CountingArr<32>(0), CountingArr<64>(0)).size(), 97u);
}

TEST(Encode, FrameEndOfTheLargestListIs1200Bytes) {
  std::vector<FrameTile> tiles(kMaxFrameEndTiles);
  for (size_t i = 0; i < tiles.size(); ++i)
    tiles[i] = {static_cast<uint8_t>(i % 4), static_cast<uint16_t>(i), 0};
  const Bytes msg = EncodeFrameEnd(1, tiles);
  // The message is 5 header bytes plus 5 per tile: 5 + 1195 = 1200, the size named in the test.
  ASSERT_EQ(msg.size(), 5u + 5u * 239u);
  // The tile count sits at bytes 3 and 4, low byte first, and 239 fits in the low byte alone.
  EXPECT_EQ(msg[3], 239);
  EXPECT_EQ(msg[4], 0);
  // The last tile: level 238 % 4 = 2, x = 238.
  EXPECT_EQ(Bytes(msg.end() - 5, msg.end()), (Bytes{2, 238, 0, 0, 0}));
}

TEST(Encode, PongEchoesThePingTimestampBytes) {
  // The second ping's timestamp mixes high, low and sign-bit bytes. Any reordering or sign
  // extension between the parser's read and PutU64 would change the echo.
  const Bytes pings[] = {{9, 0, 0, 0, 0, 0, 0, 0, 0}, {9, 0xFF, 1, 0x80, 0x7F, 0, 0xAA, 0x55, 0xFF}};
  for (const Bytes& ping : pings) {
    auto cmd = Parse(ping);
    ASSERT_TRUE(cmd.has_value());
    const Bytes pong = EncodePong(std::get<PingCmd>(*cmd).timestamp);
    ASSERT_EQ(pong.size(), 9u);
    EXPECT_EQ(pong[0], 10);
    // Byte equality after the opcode shows that the parser's read and the encoder's write use the
    // same byte order.
    EXPECT_EQ(Bytes(pong.begin() + 1, pong.end()), Bytes(ping.begin() + 1, ping.end()));
  }
}

TEST(Truncate, CutsOnlyBetweenSequences) {
  // Filler lengths are chosen so a multibyte character straddles byte 255. With 254, 253 or 252
  // leading bytes, a two-, three- or four-byte character crosses the limit.
  const std::string a253(253, 'a');
  const std::string a254(254, 'a');
  const std::string a252(252, 'a');
  const struct {
    const char* name;
    std::string in;
    size_t want;
  } cases[] = {
      {"short stays whole", "linux", 5},
      {"exactly 255", std::string(255, 'x'), 255},
      {"300 ascii", std::string(300, 'x'), 255},
      // Bytes 254..256 (counting from 1) are one euro sign: cut before it.
      {"three-byte char across the limit", a253 + "\xE2\x82\xAC" + "tail", 253},
      {"two-byte char across the limit", a254 + "\xC3\xA9" + "tail", 254},
      {"four-byte char across the limit", a252 + "\xF0\x9F\x98\x80" + "tail", 252},
      {"char ending at the limit stays", a252 + "\xE2\x82\xAC" + "tail", 255},
      {"only continuation bytes: hard cut", a252 + std::string(10, '\x80'), 255},
      {"lead byte at the limit", std::string(255, 'x') + "\xE2\x82\xAC", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is cut at 255, the wire string limit.
    const std::string_view got = Truncate(c.in, 255);
    EXPECT_EQ(got.size(), c.want);
    // Besides the length, the kept bytes must be exactly the input's prefix.
    EXPECT_EQ(got, std::string_view(c.in).substr(0, c.want));
  }
}

TEST(Encode, LengthByteIsTheLengthAfterTheCut) {
  // The euro sign occupies bytes 253 to 255, so a plain 255-byte cut would split it. Truncate
  // backs off to 253.
  const std::string os = std::string(253, 'a') + "\xE2\x82\xAC" + std::string(50, 'b');
  const Bytes caps = EncodeServerCaps(0, os);
  ASSERT_EQ(caps.size(), 3u + 253u);
  EXPECT_EQ(caps[2], 253);
  // The last byte is still ASCII, so no part of the euro sign got through.
  EXPECT_EQ(caps.back(), 'a');

  const Bytes long300 = EncodeServerCaps(0, std::string(300, 'z'));
  ASSERT_EQ(long300.size(), 3u + 255u);
  EXPECT_EQ(long300[2], 255);

  // Every string of ACTIVE_WINDOW is cut on its own, and the message still decodes.
  const Bytes aw = EncodeActiveWindow(os, std::string(400, 'i'), "1.0", os);
  // The size is 5 bytes of opcode and length bytes, then 253 + 255 + 3 + 253 for title, app_id,
  // version and os: 769 bytes.
  ASSERT_EQ(aw.size(), 5u + 253u + 255u + 3u + 253u);
  // Decoding only succeeds if each length byte matches its cut string. Otherwise the later fields
  // would be read from the wrong offsets.
  auto back = Parse(aw);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  const auto& cmd = std::get<ActiveWindowCmd>(*back);
  EXPECT_EQ(cmd.title, os.substr(0, 253));
  EXPECT_EQ(cmd.app_id, std::string(255, 'i'));
  EXPECT_EQ(cmd.version, "1.0");
  EXPECT_EQ(cmd.os, os.substr(0, 253));
}

TEST(Transcripts, LayoutAndLabels) {
  // Distinct starting values keep the four inputs' bytes apart, so a field placed at the wrong
  // offset fails the comparison.
  const auto cn = CountingArr<32>(0x01);
  const auto sn = CountingArr<32>(0x40);
  const auto id = CountingArr<16>(0xA0);
  const auto pub = CountingArr<32>(0xC0);
  const Bytes server = UsbServerTranscript(cn, sn);
  // 85 is the 21-byte label plus two 32-byte nonces. The client transcript's 133 adds the 16-byte
  // device id and the 32-byte key.
  EXPECT_EQ(server.size(), 85u);
  EXPECT_EQ(server, Cat({B("ZORVIK_USB_SERVER_V01"), B(cn), B(sn)}));
  const Bytes client = UsbClientTranscript(cn, sn, id, pub);
  EXPECT_EQ(client.size(), 133u);
  EXPECT_EQ(client, Cat({B("ZORVIK_USB_CLIENT_V01"), B(cn), B(sn), B(id), B(pub)}));
  // Swapped nonces make a different transcript.
  EXPECT_NE(UsbServerTranscript(sn, cn), server);
}

}  // namespace
}  // namespace zorvik::protocol
