/*
 * Decodes one device message into the Command variant. Parse looks the first byte up in the opcode
 * table and rejects unknown or undecoded opcodes, and fixed-size messages of the wrong size. It
 * then either builds the record from fixed offsets or hands variable-length messages to the Parse*
 * helpers. The static asserts at the top keep the table's decoded entries and the variant's record
 * types in step at compile time. Each failure returns an error Result whose text names the message
 * and the problem, and unknown opcodes also carry UnknownOpcodeError with the byte.
 */
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "src/protocol/command.h"
#include "src/protocol/wire.h"

namespace zorvik::protocol {
namespace {

// The table and the record types describe the same set of decoded opcodes.
constexpr bool Decoded(uint8_t opcode) {
  // The bounds check comes first, so an opcode past the table's end counts as not decoded instead
  // of reading outside the table.
  return opcode < kOpcodeTable.size() && kOpcodeTable[opcode].decoded;
}
template <size_t... I>
constexpr bool RecordsMatchTable(std::index_sequence<I...>) {
  // Folds over every record type of Command and requires each one's kOpcode to be marked decoded
  // in the table.
  return (Decoded(std::variant_alternative_t<I, Command>::kOpcode) && ...);
}
constexpr size_t DecodedOpcodeCount() {
  size_t n = 0;
  for (const OpcodeInfo& info : kOpcodeTable) n += info.decoded ? 1 : 0;
  return n;
}
// The record count is written out here, so adding or removing a record type requires changing it.
static_assert(std::variant_size_v<Command> == 29);
// Together with the next check, this breaks the build in two cases. One is adding a record whose
// opcode is not marked decoded. The other is marking an opcode decoded without adding a record,
// which makes the counts differ.
static_assert(DecodedOpcodeCount() == std::variant_size_v<Command>);
static_assert(RecordsMatchTable(std::make_index_sequence<std::variant_size_v<Command>>{}));

using wire::I16;
using wire::U16;
using wire::U32;
using wire::U64;
using Bytes = std::span<const uint8_t>;

Error UnknownOpcode(uint8_t opcode) {
  // The payload carries the raw byte alongside the text, which shows it as two uppercase hex
  // digits such as 0x0D.
  return Error::WithPayload(fmt::format("unknown opcode: 0x{:02X}", opcode), UnknownOpcodeError{opcode});
}

// A length-prefixed string at `off`: one length byte, then that many bytes.
Result<std::string> ReadString(Bytes d, size_t off, size_t& next) {
  // An off at or past the end means the length byte itself is missing.
  if (off >= d.size()) return Fail(fmt::format("offset {} out of bounds (len={})", off, d.size()));
  const size_t len = d[off];
  // Example: off 1 with length byte 3 needs bytes 2 to 4, so d must hold at least 5 bytes. next is
  // written only on success, so a caller passing its offset as next keeps it unchanged on failure.
  if (off + 1 + len > d.size()) {
    return Fail(fmt::format("string length {} exceeds data at offset {} (len={})", len, off, d.size()));
  }
  next = off + 1 + len;
  return std::string(reinterpret_cast<const char*>(d.data() + off + 1), len);
}

Result<Command> ParseScroll(Bytes d, std::string_view name, bool horizontal) {
  const uint8_t style = d[3];
  // Only styles 0, 1 and 2 are accepted. For either direction, the delta is the signed 16-bit
  // value at byte 1.
  if (style >= 3) return Fail(fmt::format("invalid {} style: 0x{:02x}", name, style));
  if (horizontal) return HScrollCmd{.dx = I16(d, 1), .style = style};
  return ScrollCmd{.dy = I16(d, 1), .style = style};
}

Result<Command> ParseTileNack(Bytes d) {
  // The three bytes are the opcode and the 16-bit tile count.
  if (d.size() < 3)
    return Fail(fmt::format("invalid TILE_NACK command size: got {}, want at least 3", d.size()));
  const size_t count = U16(d, 1);
  // Bytes past the listed tiles are allowed and ignored; only a list shorter than its count fails.
  // Example: a count of 2 with 5-byte tiles needs at least 13 bytes.
  if (d.size() < 3 + kFrameTileLen * count) {
    return Fail(fmt::format("truncated TILE_NACK tile list: got {} bytes for {} tiles", d.size() - 3, count));
  }
  TileNackCmd cmd;
  cmd.tiles.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t off = 3 + kFrameTileLen * i;
    cmd.tiles[i] = FrameTile{.level = d[off], .tile_x = U16(d, off + 1), .tile_y = U16(d, off + 3)};
  }
  return cmd;
}

Result<Command> ParseText(Bytes d) {
  // Unlike TILE_NACK, TEXT must match its 16-bit length exactly. A length of 5 needs exactly 8
  // bytes, and trailing bytes are an error.
  if (d.size() < 3) return Fail(fmt::format("invalid TEXT command size: got {}, want at least 3", d.size()));
  const size_t want = 3 + size_t{U16(d, 1)};
  if (d.size() != want)
    return Fail(fmt::format("invalid TEXT command size: got {}, want {}", d.size(), want));
  // The text bytes are copied as they are, with no UTF-8 check.
  return TextCmd{.text = std::string(reinterpret_cast<const char*>(d.data() + 3), want - 3)};
}

Result<Command> ParseShortcut(Bytes d) {
  if (d.size() < 2)
    return Fail(fmt::format("invalid SHORTCUT command size: got {}, want at least 2", d.size()));
  const size_t count = d[1];
  // A step count of zero is rejected before the size check.
  if (count == 0) return Fail("invalid SHORTCUT: no steps");
  if (count > kMaxShortcutSteps) {
    return Fail(fmt::format("invalid SHORTCUT: {} steps, limit is {}", count, kMaxShortcutSteps));
  }
  // The size must be exact: each step is a kind byte and a 16-bit code at a fixed stride, and
  // extra or missing bytes fail.
  const size_t want = 2 + kShortcutStepSize * count;
  if (d.size() != want) {
    return Fail(
        fmt::format("invalid SHORTCUT command size: got {}, want {} for {} steps", d.size(), want, count));
  }
  ShortcutCmd cmd;
  cmd.steps.reserve(count);
  // held counts hold steps since the last release, not distinct keys, so holding the same code
  // twice counts as two.
  size_t held = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t off = 2 + kShortcutStepSize * i;
    const ShortcutStep step{.kind = d[off], .code = U16(d, off + 1)};
    switch (step.kind) {
      case kShortcutHoldKey:
        if (++held > kMaxShortcutHeldKeys) {
          return Fail(fmt::format("invalid SHORTCUT step {}: more than {} keys held at once", i,
                                  kMaxShortcutHeldKeys));
        }
        break;
      case kShortcutClick:
        // Only button codes 1, 2 and 4 are accepted for a click.
        if (step.code != 1 && step.code != 2 && step.code != 4) {
          return Fail(fmt::format("invalid SHORTCUT step {}: click on button 0x{:02X}", i, step.code));
        }
        break;
      case kShortcutRelease:
        // A release step clears the whole count at once, so the next hold starts again from one.
        held = 0;
        break;
      case kShortcutWait:
        // Waits are allowed only while no keys are held.
        if (held > 0)
          return Fail(fmt::format("invalid SHORTCUT step {}: a wait while {} keys are held", i, held));
        if (step.code > kMaxShortcutWaitMs) {
          return Fail(fmt::format("invalid SHORTCUT step {}: wait of {} ms, limit is {}", i, step.code,
                                  kMaxShortcutWaitMs));
        }
        break;
      default:
        // The first bad step rejects the whole command, naming its index, and no partial step list
        // is returned.
        return Fail(fmt::format("invalid SHORTCUT step {}: unknown kind 0x{:02X}", i, step.kind));
    }
    cmd.steps.push_back(step);
  }
  return cmd;
}

Result<Command> ParseActiveWindow(Bytes d) {
  ActiveWindowCmd cmd;
  size_t off = 1;
  // off is passed by value as the start and by reference as next, so each read starts where the
  // last one ended. Errors from these three reads carry the field's name.
  cmd.title = ZORVIK_TRY_WRAP("invalid ACTIVE_WINDOW title", ReadString(d, off, off));
  cmd.app_id = ZORVIK_TRY_WRAP("invalid ACTIVE_WINDOW app_id", ReadString(d, off, off));
  cmd.version = ZORVIK_TRY_WRAP("invalid ACTIVE_WINDOW version", ReadString(d, off, off));
  // The OS name came later in the protocol's life: absent or unreadable simply means unknown.
  if (off < d.size()) {
    // An unreadable os field leaves cmd.os at its default and the message is still accepted. Bytes
    // after os are ignored.
    if (auto os = ReadString(d, off, off)) cmd.os = std::move(*os);
  }
  return cmd;
}

Result<Command> ParseServerCaps(Bytes d) {
  if (d.size() < 3)
    return Fail(fmt::format("invalid SERVER_CAPS command size: got {}, want at least 3", d.size()));
  ServerCapsCmd cmd;
  // Gamepad values of 3 and above become kGamepadNone instead of failing the parse.
  cmd.gamepad = d[1] < 3 ? d[1] : kGamepadNone;
  size_t next = 0;
  // next is not used afterwards, so bytes after the os string are ignored.
  cmd.os = ZORVIK_TRY_WRAP("invalid SERVER_CAPS os", ReadString(d, 2, next));
  return cmd;
}

}  // namespace

uint8_t Opcode(const Command& cmd) {
  // Dispatches to the Opcode() of whichever record the variant holds.
  return std::visit([](const auto& c) { return c.Opcode(); }, cmd);
}

Result<Command> Parse(std::span<const uint8_t> d) {
  // Empty input is refused before d[0] is read.
  if (d.empty()) return Fail("empty data");
  const uint8_t op = d[0];
  const OpcodeInfo* info = LookupOpcode(op);
  // An opcode that is in the table but not marked decoded is reported the same way as an unknown
  // one.
  if (info == nullptr || !info->decoded) return Fail(UnknownOpcode(op));
  // Fixed-size messages: the size is checked before anything is read.
  if (info->fixed_size != 0 && d.size() != info->fixed_size) {
    return Fail(
        fmt::format("invalid {} command size: got {}, want {}", info->wire_name, d.size(), info->fixed_size));
  }
  // Records built inline read at fixed offsets with no checks of their own. ParseTileNack,
  // ParseText, ParseShortcut, ParseActiveWindow and ParseServerCaps measure their input
  // themselves.
  switch (op) {
    case kOpcodeMove:
      // Fields sit at consecutive offsets in message order: the signed dx at bytes 1 to 2, then dy
      // at bytes 3 to 4.
      return MoveCmd{.dx = I16(d, 1), .dy = I16(d, 3)};
    case kOpcodeBtn:
      return BtnCmd{.button = d[1], .state = d[2]};
    case kOpcodeScroll:
      return ParseScroll(d, "SCROLL", false);
    case kOpcodeHScroll:
      return ParseScroll(d, "HSCROLL", true);
    case kOpcodeDblClick:
      return DblClickCmd{.button = d[1]};
    case kOpcodeKey:
      return KeyCmd{.keycode = U16(d, 1), .state = d[3]};
    case kOpcodeGamepadAxis:
      return GamepadAxisCmd{.axis_id = d[1], .value = I16(d, 2)};
    case kOpcodeGamepadBtn:
      return GamepadBtnCmd{.button_id = d[1], .state = d[2]};
    case kOpcodePing:
      // Example: PING is 9 bytes, the opcode followed by the timestamp at bytes 1 to 8.
      return PingCmd{.timestamp = U64(d, 1)};
    case kOpcodePong:
      return PongCmd{.timestamp = U64(d, 1)};
    case kOpcodeLatencyReport:
      return LatencyReportCmd{.rtt = U32(d, 1), .throughput = U32(d, 5)};
    case kOpcodePen:
      return PenCmd{.flags = d[1],
                    .x = U16(d, 2),
                    .y = U16(d, 4),
                    .pressure = U16(d, 6),
                    .tilt_x = I16(d, 8),
                    .tilt_y = I16(d, 10),
                    .rotation = U16(d, 12)};
    case kOpcodeTileNack:
      return ParseTileNack(d);
    case kOpcodeVersion:
      return VersionCmd{.version = d[1]};
    case kOpcodeModeSwitch:
      // The mode byte is copied without a range check.
      return ModeSwitchCmd{.mode = d[1]};
    case kOpcodeError:
      return ErrorCmd{.rejected_opcode = d[1]};
    case kOpcodeGesture:
      return GestureCmd{.fingers = d[1], .direction = d[2]};
    case kOpcodeUsbAuth: {
      UsbAuthCmd cmd;
      // The device id starts at byte 1 and the signature follows it directly: 1 + 16 + 64 = 81
      // bytes.
      std::memcpy(cmd.device_id.data(), d.data() + 1, kUsbDeviceIdSize);
      std::memcpy(cmd.signature.data(), d.data() + 1 + kUsbDeviceIdSize, kUsbSigSize);
      return cmd;
    }
    case kOpcodeActiveWindow:
      return ParseActiveWindow(d);
    case kOpcodeText:
      return ParseText(d);
    case kOpcodeMoveAbs:
      return MoveAbsCmd{.x = U16(d, 1), .y = U16(d, 3)};
    case kOpcodeWatch:
      return WatchCmd{.stream_id = d[1],
                      .level = d[2],
                      .origin_tile_x = U16(d, 3),
                      .origin_tile_y = U16(d, 5),
                      .tiles_w = U16(d, 7),
                      .tiles_h = U16(d, 9),
                      .seq = U16(d, 11)};
    case kOpcodeUnwatch:
      return UnwatchCmd{.stream_id = d[1]};
    case kOpcodeStreamSettings:
      // Any nonzero byte counts as true for refine_idle.
      return StreamSettingsCmd{.quality = d[1], .max_fps = d[2], .refine_idle = d[3] != 0};
    case kOpcodePanZoom:
      return PanZoomCmd{.phase = d[1],
                        .intent = d[2],
                        .dx = I16(d, 3),
                        .dy = I16(d, 5),
                        .scale = U16(d, 7),
                        .anchor_x = U16(d, 9),
                        .anchor_y = U16(d, 11)};
    case kOpcodeUsbHello: {
      UsbHelloCmd cmd{.version = d[1]};
      // The nonce starts at byte 2, after the version byte.
      std::memcpy(cmd.nonce.data(), d.data() + 2, kUsbNonceSize);
      return cmd;
    }
    case kOpcodeServerCaps:
      return ParseServerCaps(d);
    case kOpcodeInstallGamepad:
      // Nothing beyond the opcode is read.
      return InstallGamepadCmd{};
    case kOpcodeShortcut:
      return ParseShortcut(d);
    default:
      break;
  }
  // Unreachable while the table and this switch agree (checked by the tests over all opcodes).
  return Fail(UnknownOpcode(op));
}

}  // namespace zorvik::protocol
