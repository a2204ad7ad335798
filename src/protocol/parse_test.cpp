/*
 * Tests Parse, which turns one message's bytes into a Command variant or into an error whose text
 * is checked word for word. Table-driven tests check each opcode's field layout, the rejection
 * texts and their order of checks, every wrong length of each fixed-size record, and all 256
 * opcode values. The helpers Piece, Msg, Repeat, Ramp and Arr build messages from byte lists,
 * texts and repeated runs. The last tests cover WireName, PanZoomCmd::ScaleFactor and
 * TileNackCmd::FullRefresh.
 */
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "src/protocol/command.h"

namespace zorvik::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Concatenates byte lists, texts and repeated runs into one message.
struct Piece {
  Bytes bytes;
  // Each int is narrowed to uint8_t by static_cast, so an out-of-range value such as 0x1FF would
  // be stored as 0xFF. The constructor is implicit so that a bare brace list can serve as a Piece
  // inside Msg.
  Piece(std::initializer_list<int> b) {  // NOLINT: implicit for readable tables
    for (int x : b) bytes.push_back(static_cast<uint8_t>(x));
  }
  // Copies the characters without the terminating NUL, so "abc" adds exactly 3 bytes, which
  // matches the one-byte length prefixes written before it.
  Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text)) {}  // NOLINT
  Piece(Bytes b) : bytes(std::move(b)) {}                                                // NOLINT
};
Bytes Msg(std::initializer_list<Piece> pieces) {
  Bytes out;
  // Pieces are appended in the order given, so Msg({{25, 3}, "abc"}) gives 25, 3, 'a', 'b', 'c'.
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}
Bytes Repeat(size_t n, Bytes unit) {
  Bytes out;
  // If n is zero, the result is empty.
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}
Bytes Ramp(size_t n, uint8_t first) {  // first, first+1, ...
  Bytes out(n);
  // Wraps modulo 256. Ramp(32, 0xE0) runs from 0xE0 up to exactly 0xFF.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}
template <size_t N>
std::array<uint8_t, N> Arr(uint8_t first) {
  std::array<uint8_t, N> a;
  // Builds the same sequence as Ramp with the same first value, so an expected fixed-size array
  // matches the bytes that Ramp put into the message.
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

// One accepted message: a label, the bytes, and the Command it must decode to.
struct Accept {
  const char* name;
  Bytes data;
  Command want;
};

// Multi-byte fields are little-endian. In "move negative", 0xFE, 0xFF reads as 0xFFFE, which is -2
// as int16, and 0x10, 0x00 reads as 16. In "latency", rtt 0x10, 0x27, 0, 0 is 0x2710 = 10000. A
// TILE_NACK tile is 5 bytes (level, u16 x, u16 y) after a u16 count. A SHORTCUT step is 3 bytes
// (kind, u16 value), so 0x88, 0x13 is a wait of 5000. ACTIVE_WINDOW strings each carry a one-byte
// length, and an os that cannot be read decodes as empty instead of failing.
TEST(Parse, DecodesEveryField) {
  const Accept cases[] = {
      {"move negative", Msg({{1, 0xFE, 0xFF, 0x10, 0x00}}), MoveCmd{.dx = -2, .dy = 16}},
      {"btn", Msg({{2, 4, 1}}), BtnCmd{.button = 4, .state = 1}},
      {"scroll continuous", Msg({{3, 0x9C, 0xFF, 2}}), ScrollCmd{.dy = -100, .style = 2}},
      {"hscroll default", Msg({{4, 5, 0, 0}}), HScrollCmd{.dx = 5, .style = 0}},
      {"dblclick", Msg({{5, 2}}), DblClickCmd{.button = 2}},
      {"key", Msg({{6, 0x1E, 0x01, 1}}), KeyCmd{.keycode = 0x011E, .state = 1}},
      {"gamepad axis min", Msg({{7, 3, 0x00, 0x80}}), GamepadAxisCmd{.axis_id = 3, .value = -32768}},
      {"gamepad btn", Msg({{8, 9, 0}}), GamepadBtnCmd{.button_id = 9, .state = 0}},
      {"ping", Msg({{9, 1, 2, 3, 4, 5, 6, 7, 8}}), PingCmd{.timestamp = 0x0807060504030201}},
      {"pong", Msg({{10}, Repeat(8, {0xFF})}), PongCmd{.timestamp = UINT64_MAX}},
      {"latency", Msg({{11, 0x10, 0x27, 0, 0, 0x00, 0x00, 0x10, 0x80}}),
       LatencyReportCmd{.rtt = 10000, .throughput = 0x80100000}},
      // tilt x -9000 = 0xDCD8, tilt y 4500 = 0x1194, rotation 35999 = 0x8C9F
      {"pen with negative tilt",
       Msg({{12, 0x07, 0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80, 0xD8, 0xDC, 0x94, 0x11, 0x9F, 0x8C}}),
       PenCmd{.flags = 7,
              .x = 0x1234,
              .y = 0xFFFF,
              .pressure = 0x8000,
              .tilt_x = -9000,
              .tilt_y = 4500,
              .rotation = 35999}},
      {"tile nack, one trailing byte ignored",
       Msg({{17, 2, 0, 1, 0x02, 0x01, 0x03, 0x00, 0, 0xFF, 0xFF, 0, 0, 0xEE}}),
       TileNackCmd{.tiles = {{.level = 1, .tile_x = 0x0102, .tile_y = 3},
                             {.level = 0, .tile_x = 0xFFFF, .tile_y = 0}}}},
      {"tile nack empty", Msg({{17, 0, 0}}), TileNackCmd{}},
      {"version", Msg({{18, 11}}), VersionCmd{.version = 11}},
      {"mode above 3 passes", Msg({{19, 7}}), ModeSwitchCmd{.mode = 7}},
      {"error", Msg({{20, 0x0D}}), ErrorCmd{.rejected_opcode = 0x0D}},
      {"gesture", Msg({{22, 3, 2}}), GestureCmd{.fingers = 3, .direction = 2}},
      {"usb auth", Msg({{23}, Ramp(16, 1), Ramp(64, 100)}),
       UsbAuthCmd{.device_id = Arr<16>(1), .signature = Arr<64>(100)}},
      {"active window with os", Msg({{25, 3}, "abc", {2}, "id", {1}, "v", {5}, "linux"}),
       ActiveWindowCmd{.title = "abc", .app_id = "id", .version = "v", .os = "linux"}},
      {"active window without os", Msg({{25, 0, 2}, "id", {0}}), ActiveWindowCmd{.app_id = "id"}},
      {"active window, unreadable os is empty", Msg({{25, 0, 0, 0, 9}, "ab"}), ActiveWindowCmd{}},
      {"active window, bytes after os ignored", Msg({{25, 0, 0, 0, 1}, "x", {0xAA, 0xBB}}),
       ActiveWindowCmd{.os = "x"}},
      {"text empty", Msg({{26, 0, 0}}), TextCmd{}},
      {"text bytes unchecked", Msg({{26, 4, 0}, "h", {0xFF, 0xC3}, "!"}), TextCmd{.text = "h\xFF\xC3!"}},
      {"move abs", Msg({{27, 0xFF, 0xFF, 0x00, 0x00}}), MoveAbsCmd{.x = 65535, .y = 0}},
      {"watch", Msg({{29, 4, 2, 1, 0, 2, 0, 3, 0, 4, 0, 0x34, 0x12}}),
       WatchCmd{.stream_id = 4,
                .level = 2,
                .origin_tile_x = 1,
                .origin_tile_y = 2,
                .tiles_w = 3,
                .tiles_h = 4,
                .seq = 0x1234}},
      {"unwatch all", Msg({{30, 255}}), UnwatchCmd{.stream_id = kUnwatchAllStreams}},
      {"stream settings, nonzero is true", Msg({{31, 75, 60, 2}}),
       StreamSettingsCmd{.quality = 75, .max_fps = 60, .refine_idle = true}},
      {"stream settings false", Msg({{31, 10, 10, 0}}), StreamSettingsCmd{.quality = 10, .max_fps = 10}},
      {"panzoom", Msg({{32, 1, 1, 0xF6, 0xFF, 10, 0, 0x80, 0x01, 0x00, 0x80, 0xFF, 0x7F}}),
       PanZoomCmd{.phase = 1,
                  .intent = 1,
                  .dx = -10,
                  .dy = 10,
                  .scale = 0x180,
                  .anchor_x = 0x8000,
                  .anchor_y = 0x7FFF}},
      {"usb hello", Msg({{33, 11}, Ramp(32, 0xE0)}), UsbHelloCmd{.version = 11, .nonce = Arr<32>(0xE0)}},
      {"server caps, gamepad 7 is none", Msg({{35, 7, 5}, "linux"}),
       ServerCapsCmd{.gamepad = 0, .os = "linux"}},
      {"server caps, bytes after os ignored", Msg({{35, 2, 1}, "x", {1, 2}}),
       ServerCapsCmd{.gamepad = 2, .os = "x"}},
      {"server caps empty os", Msg({{35, 1, 0}}), ServerCapsCmd{.gamepad = 1}},
      {"install gamepad", Msg({{36}}), InstallGamepadCmd{}},
      {"shortcut hold hold release wait 5000", Msg({{37, 4, 1, 29, 0, 1, 46, 0, 3, 0, 0, 4, 0x88, 0x13}}),
       ShortcutCmd{.steps = {{1, 29}, {1, 46}, {3, 0}, {4, 5000}}}},
      {"shortcut clicks, ends with a key held", Msg({{37, 4, 2, 1, 0, 2, 2, 0, 2, 4, 0, 1, 30, 0}}),
       ShortcutCmd{.steps = {{2, 1}, {2, 2}, {2, 4}, {1, 30}}}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name. Because ASSERT_TRUE returns from the test, a failure
    // here also skips the cases after it.
    SCOPED_TRACE(c.name);
    auto got = Parse(c.data);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // Opcode of the decoded variant must give back the message's first byte, so each variant maps
    // back to the opcode it came from.
    EXPECT_EQ(Opcode(*got), c.data[0]);
  }
}

TEST(Parse, ShortcutKeyCounterResetsOnRelease) {
  // 32 holds of key 30, a release step {3, 0, 0}, then 32 more holds: 65 steps in total, under the
  // limit of 128. This only passes if the release resets the held-key count, because 64 holds in a
  // row would break the 32-key rule shown in "shortcut 33 holds".
  Bytes steps = Repeat(32, {1, 30, 0});
  steps.insert(steps.end(), {3, 0, 0});
  const Bytes more = Repeat(32, {1, 31, 0});
  steps.insert(steps.end(), more.begin(), more.end());
  // A count byte of 65 followed by 65 × 3 = 195 step bytes, so the message is 197 bytes.
  auto got = Parse(Msg({{37, 65}, steps}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::get<ShortcutCmd>(*got).steps.size(), 65u);
}

struct Reject {
  const char* name;
  Bytes data;
  std::string want;
};

// Some cases pin down the order of checks. A 5-byte SCROLL with style 9 reports its size, not its
// style. A SHORTCUT count of 129 with no step bytes reports the step limit, not its size. The step
// that fails first is the one reported. Style errors print lower-case hex ("0xab"). ACTIVE_WINDOW
// offsets count from the opcode byte: in {25, 5, "ab"} the title length 5 sits at offset 1 of a
// 4-byte message.
TEST(Parse, RejectsWithExactTexts) {
  const Reject cases[] = {
      {"empty", {}, "empty data"},
      {"pen 13", Msg({{12}, Ramp(12, 0)}), "invalid PEN command size: got 13, want 14"},
      {"pen 15", Msg({{12}, Ramp(14, 0)}), "invalid PEN command size: got 15, want 14"},
      {"scroll style 3", Msg({{3, 1, 0, 3}}), "invalid SCROLL style: 0x03"},
      {"hscroll style lower-case hex", Msg({{4, 1, 0, 0xAB}}), "invalid HSCROLL style: 0xab"},
      {"scroll size before style", Msg({{3, 1, 0, 9, 9}}), "invalid SCROLL command size: got 5, want 4"},
      {"text short", Msg({{26, 5}}), "invalid TEXT command size: got 2, want at least 3"},
      {"text missing a byte", Msg({{26, 5, 0}, "abcd"}), "invalid TEXT command size: got 7, want 8"},
      {"text extra byte", Msg({{26, 1, 0}, "ab"}), "invalid TEXT command size: got 5, want 4"},
      {"tile nack short", Msg({{17, 1}}), "invalid TILE_NACK command size: got 2, want at least 3"},
      {"tile nack truncated", Msg({{17, 2, 0}, Ramp(9, 0)}),
       "truncated TILE_NACK tile list: got 9 bytes for 2 tiles"},
      {"tile nack huge count", Msg({{17, 0xFF, 0xFF}}),
       "truncated TILE_NACK tile list: got 0 bytes for 65535 tiles"},
      {"shortcut short", Msg({{37}}), "invalid SHORTCUT command size: got 1, want at least 2"},
      {"shortcut no steps", Msg({{37, 0}}), "invalid SHORTCUT: no steps"},
      {"shortcut limit before size", Msg({{37, 129}}), "invalid SHORTCUT: 129 steps, limit is 128"},
      {"shortcut size", Msg({{37, 2, 1, 30, 0, 3, 0}}),
       "invalid SHORTCUT command size: got 7, want 8 for 2 steps"},
      {"shortcut wait while held", Msg({{37, 2, 1, 30, 0, 4, 10, 0}}),
       "invalid SHORTCUT step 1: a wait while 1 keys are held"},
      {"shortcut 33 holds", Msg({{37, 33}, Repeat(33, {1, 30, 0})}),
       "invalid SHORTCUT step 32: more than 32 keys held at once"},
      {"shortcut click on 3", Msg({{37, 1, 2, 3, 0}}), "invalid SHORTCUT step 0: click on button 0x03"},
      {"shortcut click on 0x100", Msg({{37, 1, 2, 0, 1}}), "invalid SHORTCUT step 0: click on button 0x100"},
      {"shortcut wait too long", Msg({{37, 2, 3, 0, 0, 4, 0x89, 0x13}}),
       "invalid SHORTCUT step 1: wait of 5001 ms, limit is 5000"},
      {"shortcut unknown kind", Msg({{37, 1, 9, 0, 0}}), "invalid SHORTCUT step 0: unknown kind 0x09"},
      {"shortcut kind 0", Msg({{37, 1, 0, 0, 0}}), "invalid SHORTCUT step 0: unknown kind 0x00"},
      {"shortcut first failing step wins", Msg({{37, 3, 1, 1, 0, 2, 5, 0, 7, 0, 0}}),
       "invalid SHORTCUT step 1: click on button 0x05"},
      {"active window empty", Msg({{25}}), "invalid ACTIVE_WINDOW title: offset 1 out of bounds (len=1)"},
      {"active window title too long", Msg({{25, 5}, "ab"}),
       "invalid ACTIVE_WINDOW title: string length 5 exceeds data at offset 1 (len=4)"},
      {"active window no app id", Msg({{25, 1}, "a"}),
       "invalid ACTIVE_WINDOW app_id: offset 3 out of bounds (len=3)"},
      {"active window version past end", Msg({{25, 0, 0, 3}, "x"}),
       "invalid ACTIVE_WINDOW version: string length 3 exceeds data at offset 3 (len=5)"},
      {"server caps short", Msg({{35, 1}}), "invalid SERVER_CAPS command size: got 2, want at least 3"},
      {"server caps os past end", Msg({{35, 1, 4}, "a"}),
       "invalid SERVER_CAPS os: string length 4 exceeds data at offset 2 (len=4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    // None of these is an UnknownOpcodeError, so callers can tell a bad command body from an
    // unknown opcode.
    EXPECT_EQ(got.error().As<UnknownOpcodeError>(), nullptr);
  }
}

TEST(Parse, StringErrorsKeepTheirCause) {
  // The version length 3 at offset 3 runs past a 5-byte message. The outer text adds the "invalid
  // ACTIVE_WINDOW version: " prefix, while Cause() keeps the inner string error without it.
  auto got = Parse(Msg({{25, 0, 0, 3}, "x"}));
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Text(), "string length 3 exceeds data at offset 3 (len=5)");
}

// The size error of every fixed-size record, as the protocol documents them.
TEST(Parse, FixedSizeRecordsRejectEveryOtherSize) {
  const struct {
    uint8_t opcode;
    size_t size;
    const char* text;  // with {} for the length received
  } cases[] = {
      {1, 5, "invalid MOVE command size: got {}, want 5"},
      {2, 3, "invalid BTN command size: got {}, want 3"},
      {3, 4, "invalid SCROLL command size: got {}, want 4"},
      {4, 4, "invalid HSCROLL command size: got {}, want 4"},
      {5, 2, "invalid DBLCLICK command size: got {}, want 2"},
      {6, 4, "invalid KEY command size: got {}, want 4"},
      {7, 4, "invalid GAMEPAD_AXIS command size: got {}, want 4"},
      {8, 3, "invalid GAMEPAD_BTN command size: got {}, want 3"},
      {9, 9, "invalid PING command size: got {}, want 9"},
      {10, 9, "invalid PONG command size: got {}, want 9"},
      {11, 9, "invalid LATENCY_REPORT command size: got {}, want 9"},
      {12, 14, "invalid PEN command size: got {}, want 14"},
      {18, 2, "invalid VERSION command size: got {}, want 2"},
      {19, 2, "invalid MODE_SWITCH command size: got {}, want 2"},
      {20, 2, "invalid ERROR command size: got {}, want 2"},
      {22, 3, "invalid GESTURE command size: got {}, want 3"},
      {23, 81, "invalid USB_AUTH command size: got {}, want 81"},
      {27, 5, "invalid MOVE_ABS command size: got {}, want 5"},
      {29, 13, "invalid WATCH command size: got {}, want 13"},
      {30, 2, "invalid UNWATCH command size: got {}, want 2"},
      {31, 4, "invalid STREAM_SETTINGS command size: got {}, want 4"},
      {32, 13, "invalid PANZOOM command size: got {}, want 13"},
      {33, 34, "invalid USB_HELLO command size: got {}, want 34"},
      {36, 1, "invalid INSTALL_GAMEPAD command size: got {}, want 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A message of exactly the right size, zero after the opcode, must parse. SCROLL and HSCROLL
    // are left out of this positive check, so only their error texts are tested.
    Bytes right(c.size, 0);
    right[0] = c.opcode;
    if (c.opcode != kOpcodeScroll && c.opcode != kOpcodeHScroll) {
      EXPECT_TRUE(Parse(right).has_value());
    }
    // Tries lengths 1, size-1, size+1 and 200. A length equal to the size is skipped: for
    // INSTALL_GAMEPAD, 1 is its size. Zero is skipped too: size-1 is 0 when the size is 1. For
    // size 2, length 1 is simply tested twice.
    for (size_t len : {size_t{1}, c.size - 1, c.size + 1, size_t{200}}) {
      if (len == c.size || len == 0) continue;
      // 0xFF would also fail SCROLL's style check: the size must be the first complaint.
      Bytes data(len, 0xFF);
      data[0] = c.opcode;
      auto got = Parse(data);
      ASSERT_FALSE(got.has_value()) << len;
      std::string want = c.text;
      // Puts the received length in place of the {} placeholder, e.g. "got 200, want 5".
      want.replace(want.find("{}"), 2, std::to_string(len));
      EXPECT_EQ(got.error().Text(), want);
    }
  }
}

TEST(Parse, AcceptsExactlyTheTwentyNineOpcodes) {
  const std::set<int> decoded = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 17, 18, 19,
                                 20, 22, 23, 25, 26, 27, 29, 30, 31, 32, 33, 35, 36, 37};
  // A std::set drops duplicates, so a repeated opcode in the literal would make this count fall
  // below 29.
  ASSERT_EQ(decoded.size(), 29u);
  for (int op = 0; op < 256; ++op) {
    SCOPED_TRACE(op);
    // An unknown opcode is rejected before any size check, so one byte tells them apart.
    auto got = Parse(Bytes{static_cast<uint8_t>(op)});
    // A known opcode may still fail on one byte because of its size, so only the error's type
    // matters here, not whether the parse succeeded.
    const UnknownOpcodeError* unknown = got.has_value() ? nullptr : got.error().As<UnknownOpcodeError>();
    if (decoded.contains(op)) {
      EXPECT_EQ(unknown, nullptr) << (got.has_value() ? "" : got.error().Text());
      EXPECT_FALSE(WireName(static_cast<uint8_t>(op)).empty());
    } else {
      ASSERT_NE(unknown, nullptr);
      // The error carries the rejected opcode as a number, not only in its text.
      EXPECT_EQ(unknown->opcode, op);
    }
  }
}

TEST(Parse, UnknownOpcodeTexts) {
  const struct {
    uint8_t opcode;
    const char* text;
  } cases[] = {{13, "unknown opcode: 0x0D"}, {21, "unknown opcode: 0x15"}, {28, "unknown opcode: 0x1C"},
               {40, "unknown opcode: 0x28"}, {0, "unknown opcode: 0x00"},  {255, "unknown opcode: 0xFF"}};
  for (const auto& c : cases) {
    // The three trailing zero bytes do not change the text. Unknown opcodes print as upper-case
    // two-digit hex, unlike the lower-case style errors.
    auto got = Parse(Bytes{c.opcode, 0, 0, 0});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(Parse, WireNamesOfServerMessagesAndGaps) {
  // WireName also names opcodes that Parse does not accept, such as FRAME_END and USB_CHALLENGE.
  // It returns an empty name for gaps like 13 and 38.
  EXPECT_EQ(WireName(kOpcodePen), "PEN");
  EXPECT_EQ(WireName(kOpcodeFrameEnd), "FRAME_END");
  EXPECT_EQ(WireName(kOpcodeUsbChallenge), "USB_CHALLENGE");
  EXPECT_EQ(WireName(13), "");
  EXPECT_EQ(WireName(38), "");
}

TEST(Commands, ScaleFactorAndFullRefresh) {
  // A scale of 0 is treated as 1.0. Otherwise the factor is scale / 256, so 128 gives 0.5 and
  // 0xFFFF gives about 255.996.
  EXPECT_EQ(PanZoomCmd{.scale = 0}.ScaleFactor(), 1.0);
  EXPECT_EQ(PanZoomCmd{.scale = 256}.ScaleFactor(), 1.0);
  EXPECT_EQ(PanZoomCmd{.scale = 128}.ScaleFactor(), 0.5);
  EXPECT_EQ(PanZoomCmd{.scale = 0xFFFF}.ScaleFactor(), 65535.0 / 256.0);
  // An empty tile list asks for a full refresh. Any listed tile, even a default one, does not.
  EXPECT_TRUE(TileNackCmd{}.FullRefresh());
  EXPECT_FALSE(TileNackCmd{.tiles = {{}}}.FullRefresh());
}

}  // namespace
}  // namespace zorvik::protocol
