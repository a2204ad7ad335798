// The device wire protocol: opcodes, the decoded command records, and Parse.
//
// Every message is a little-endian byte string whose first byte is its opcode and whose size is
// fixed by that opcode (or by a size rule). A message always arrives whole (one DTLS record, one
// USB frame), so Parse sees exactly one message and rejects any other size.
//
//   ZORVIK_TRY_ASSIGN(Command cmd, protocol::Parse(record));
//   if (auto* pen = std::get_if<PenCmd>(&cmd)) ...
//   // An unrecognised opcode is answered with ERROR:
//   if (auto* u = err.As<UnknownOpcodeError>()) writer.Write(EncodeError(u->opcode));
//
// Everything here is pure: no state, no locks, callable from any thread. Fixed-size commands
// decode without touching the heap (the input paths call this for every pen sample).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/error.h"
#include "src/protocol/input_mode.h"

namespace zorvik::protocol {

// The protocol version both ends must speak.
inline constexpr uint8_t kCurrentProtocolVersion = 11;

// Opcodes of both directions.
inline constexpr uint8_t kOpcodeMove = 1;
inline constexpr uint8_t kOpcodeBtn = 2;
inline constexpr uint8_t kOpcodeScroll = 3;
inline constexpr uint8_t kOpcodeHScroll = 4;
inline constexpr uint8_t kOpcodeDblClick = 5;
inline constexpr uint8_t kOpcodeKey = 6;
inline constexpr uint8_t kOpcodeGamepadAxis = 7;
inline constexpr uint8_t kOpcodeGamepadBtn = 8;
inline constexpr uint8_t kOpcodePing = 9;
inline constexpr uint8_t kOpcodePong = 10;
inline constexpr uint8_t kOpcodeLatencyReport = 11;
inline constexpr uint8_t kOpcodePen = 12;
inline constexpr uint8_t kOpcodeScreenConfig = 15;
inline constexpr uint8_t kOpcodeScreenTile = 16;
inline constexpr uint8_t kOpcodeTileNack = 17;
inline constexpr uint8_t kOpcodeVersion = 18;
inline constexpr uint8_t kOpcodeModeSwitch = 19;
inline constexpr uint8_t kOpcodeError = 20;
inline constexpr uint8_t kOpcodeWatchAck = 21;
inline constexpr uint8_t kOpcodeGesture = 22;
inline constexpr uint8_t kOpcodeUsbAuth = 23;
inline constexpr uint8_t kOpcodeUsbAuthOk = 24;
inline constexpr uint8_t kOpcodeActiveWindow = 25;
inline constexpr uint8_t kOpcodeText = 26;
inline constexpr uint8_t kOpcodeMoveAbs = 27;
inline constexpr uint8_t kOpcodeFrameEnd = 28;
inline constexpr uint8_t kOpcodeWatch = 29;
inline constexpr uint8_t kOpcodeUnwatch = 30;
inline constexpr uint8_t kOpcodeStreamSettings = 31;
inline constexpr uint8_t kOpcodePanZoom = 32;
inline constexpr uint8_t kOpcodeUsbHello = 33;
inline constexpr uint8_t kOpcodeUsbChallenge = 34;
inline constexpr uint8_t kOpcodeServerCaps = 35;
inline constexpr uint8_t kOpcodeInstallGamepad = 36;
inline constexpr uint8_t kOpcodeShortcut = 37;

enum class Direction : uint8_t { kNone, kDevice, kServer };

struct OpcodeInfo {
  uint8_t opcode = 0;
  std::string_view wire_name{};  // the name in log and error texts; empty when unassigned
  Direction direction = Direction::kNone;
  bool decoded = false;    // Parse accepts it (a record exists)
  uint8_t fixed_size = 0;  // whole-message size of fixed-size messages; 0 when variable
};

// The opcode table, one row per opcode from 0 to 37, in order. Every opcode above it is
// unassigned.
inline constexpr std::array<OpcodeInfo, 38> kOpcodeTable = {{
    {0, {}, Direction::kNone, false, 0},  // unassigned
    {kOpcodeMove, "MOVE", Direction::kDevice, true, 5},
    {kOpcodeBtn, "BTN", Direction::kDevice, true, 3},
    {kOpcodeScroll, "SCROLL", Direction::kDevice, true, 4},
    {kOpcodeHScroll, "HSCROLL", Direction::kDevice, true, 4},
    {kOpcodeDblClick, "DBLCLICK", Direction::kDevice, true, 2},
    {kOpcodeKey, "KEY", Direction::kDevice, true, 4},
    {kOpcodeGamepadAxis, "GAMEPAD_AXIS", Direction::kDevice, true, 4},
    {kOpcodeGamepadBtn, "GAMEPAD_BTN", Direction::kDevice, true, 3},
    {kOpcodePing, "PING", Direction::kDevice, true, 9},
    {kOpcodePong, "PONG", Direction::kServer, true, 9},
    {kOpcodeLatencyReport, "LATENCY_REPORT", Direction::kDevice, true, 9},
    {kOpcodePen, "PEN", Direction::kDevice, true, 14},
    {13, {}, Direction::kNone, false, 0},  // unassigned
    {14, {}, Direction::kNone, false, 0},  // unassigned
    {kOpcodeScreenConfig, "SCREEN_CONFIG", Direction::kServer, false, 10},
    {kOpcodeScreenTile, "SCREEN_TILE", Direction::kServer, false, 0},
    {kOpcodeTileNack, "TILE_NACK", Direction::kDevice, true, 0},
    {kOpcodeVersion, "VERSION", Direction::kDevice, true, 2},
    {kOpcodeModeSwitch, "MODE_SWITCH", Direction::kDevice, true, 2},
    {kOpcodeError, "ERROR", Direction::kServer, true, 2},
    {kOpcodeWatchAck, "WATCH_ACK", Direction::kServer, false, 4},
    {kOpcodeGesture, "GESTURE", Direction::kDevice, true, 3},
    {kOpcodeUsbAuth, "USB_AUTH", Direction::kDevice, true, 81},
    {kOpcodeUsbAuthOk, "USB_AUTH_OK", Direction::kServer, false, 1},
    {kOpcodeActiveWindow, "ACTIVE_WINDOW", Direction::kServer, true, 0},
    {kOpcodeText, "TEXT", Direction::kDevice, true, 0},
    {kOpcodeMoveAbs, "MOVE_ABS", Direction::kDevice, true, 5},
    {kOpcodeFrameEnd, "FRAME_END", Direction::kServer, false, 0},
    {kOpcodeWatch, "WATCH", Direction::kDevice, true, 13},
    {kOpcodeUnwatch, "UNWATCH", Direction::kDevice, true, 2},
    {kOpcodeStreamSettings, "STREAM_SETTINGS", Direction::kDevice, true, 4},
    {kOpcodePanZoom, "PANZOOM", Direction::kDevice, true, 13},
    {kOpcodeUsbHello, "USB_HELLO", Direction::kDevice, true, 34},
    {kOpcodeUsbChallenge, "USB_CHALLENGE", Direction::kServer, false, 97},
    {kOpcodeServerCaps, "SERVER_CAPS", Direction::kServer, true, 0},
    {kOpcodeInstallGamepad, "INSTALL_GAMEPAD", Direction::kDevice, true, 1},
    {kOpcodeShortcut, "SHORTCUT", Direction::kDevice, true, 0},
}};

static_assert(
    [] {
      for (size_t i = 0; i < kOpcodeTable.size(); ++i) {
        if (kOpcodeTable[i].opcode != i) return false;
      }
      return true;
    }(),
    "the opcode table is indexed by opcode");

// The table row of an opcode, or nullptr when the opcode is unassigned.
constexpr const OpcodeInfo* LookupOpcode(uint8_t opcode) {
  if (opcode >= kOpcodeTable.size() || kOpcodeTable[opcode].wire_name.empty()) return nullptr;
  return &kOpcodeTable[opcode];
}

// The wire name of an opcode ("PEN"), or "" when it is unassigned.
constexpr std::string_view WireName(uint8_t opcode) {
  const OpcodeInfo* info = LookupOpcode(opcode);
  return info == nullptr ? std::string_view{} : info->wire_name;
}

// Named sizes and limits.
inline constexpr size_t kWatchCmdLen = 13;
inline constexpr size_t kFrameTileLen = 5;
inline constexpr size_t kShortcutStepSize = 3;
inline constexpr size_t kUsbHelloSize = 34;
inline constexpr size_t kUsbAuthSize = 81;
inline constexpr size_t kUsbNonceSize = 32;
inline constexpr size_t kUsbSigSize = 64;
inline constexpr size_t kUsbDeviceIdSize = 16;
inline constexpr size_t kMaxTextRunes = 256;  // enforced by command dispatch, not by Parse
inline constexpr uint16_t kPanZoomScaleUnit = 256;
inline constexpr size_t kMaxShortcutSteps = 128;
inline constexpr size_t kMaxShortcutHeldKeys = 32;
inline constexpr uint16_t kMaxShortcutWaitMs = 5000;

// Scroll styles.
inline constexpr uint8_t kScrollStyleDefault = 0;
inline constexpr uint8_t kScrollStyleSteps = 1;
inline constexpr uint8_t kScrollStyleContinuous = 2;
// Input modes as wire bytes (InputMode as a byte); values above 3 are passed on unchecked.
inline constexpr uint8_t kModeTouchpad = static_cast<uint8_t>(InputMode::kTouchpad);
inline constexpr uint8_t kModePointer = static_cast<uint8_t>(InputMode::kPointer);
inline constexpr uint8_t kModeGamepad = static_cast<uint8_t>(InputMode::kGamepad);
inline constexpr uint8_t kModePencil = static_cast<uint8_t>(InputMode::kPencil);
// Swipe directions of GESTURE.
inline constexpr uint8_t kDirUp = 0;
inline constexpr uint8_t kDirDown = 1;
inline constexpr uint8_t kDirLeft = 2;
inline constexpr uint8_t kDirRight = 3;
// Pan/zoom phases and intents.
inline constexpr uint8_t kPanZoomBegin = 0;
inline constexpr uint8_t kPanZoomChange = 1;
inline constexpr uint8_t kPanZoomEnd = 2;
inline constexpr uint8_t kPanZoomCancel = 3;
inline constexpr uint8_t kPanZoomIntentPan = 0;
inline constexpr uint8_t kPanZoomIntentZoom = 1;
// Gamepad support announced in SERVER_CAPS.
inline constexpr uint8_t kGamepadNone = 0;
inline constexpr uint8_t kGamepadReady = 1;
inline constexpr uint8_t kGamepadNeedsDriver = 2;
// UNWATCH of this stream drops every stream.
inline constexpr uint8_t kUnwatchAllStreams = 255;
// Bits of PenCmd::flags; other bits are ignored.
inline constexpr uint8_t kPenInRange = 1 << 0;
inline constexpr uint8_t kPenTouching = 1 << 1;
inline constexpr uint8_t kPenEraser = 1 << 2;

// Shortcut step kinds.
inline constexpr uint8_t kShortcutHoldKey = 1;  // press key `code` and keep it down
inline constexpr uint8_t kShortcutClick = 2;    // click mouse button `code` (1, 2 or 4)
inline constexpr uint8_t kShortcutRelease = 3;  // release every key held so far
inline constexpr uint8_t kShortcutWait = 4;     // pause `code` milliseconds

// One 128 × 128 tile of the screen pyramid (5 bytes on the wire).
struct FrameTile {
  uint8_t level = 0;
  uint16_t tile_x = 0;
  uint16_t tile_y = 0;
  friend bool operator==(const FrameTile&, const FrameTile&) = default;
};

struct ShortcutStep {
  uint8_t kind = 0;
  uint16_t code = 0;
  friend bool operator==(const ShortcutStep&, const ShortcutStep&) = default;
};

// The command records, one per decoded opcode. Each names its opcode as kOpcode and Opcode().
#define ZORVIK_PROTOCOL_RECORD(opcode_constant)       \
  static constexpr uint8_t kOpcode = opcode_constant; \
  static constexpr uint8_t Opcode() { return kOpcode; }

struct MoveCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeMove)
  int16_t dx = 0, dy = 0;  // relative motion in pointer counts
  friend bool operator==(const MoveCmd&, const MoveCmd&) = default;
};
struct BtnCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeBtn)
  uint8_t button = 0;  // 1 left, 2 right, 4 middle
  uint8_t state = 0;   // 1 pressed; anything else released
  friend bool operator==(const BtnCmd&, const BtnCmd&) = default;
};
struct ScrollCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeScroll)
  int16_t dy = 0;
  uint8_t style = 0;  // below 3
  friend bool operator==(const ScrollCmd&, const ScrollCmd&) = default;
};
struct HScrollCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeHScroll)
  int16_t dx = 0;
  uint8_t style = 0;  // below 3
  friend bool operator==(const HScrollCmd&, const HScrollCmd&) = default;
};
struct DblClickCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeDblClick)
  uint8_t button = 0;
  friend bool operator==(const DblClickCmd&, const DblClickCmd&) = default;
};
struct KeyCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeKey)
  uint16_t keycode = 0;  // Linux input key code
  uint8_t state = 0;
  friend bool operator==(const KeyCmd&, const KeyCmd&) = default;
};
struct GamepadAxisCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeGamepadAxis)
  uint8_t axis_id = 0;
  int16_t value = 0;
  friend bool operator==(const GamepadAxisCmd&, const GamepadAxisCmd&) = default;
};
struct GamepadBtnCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeGamepadBtn)
  uint8_t button_id = 0;
  uint8_t state = 0;
  friend bool operator==(const GamepadBtnCmd&, const GamepadBtnCmd&) = default;
};
struct PingCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodePing)
  uint64_t timestamp = 0;  // the device's own time value, echoed in PONG
  friend bool operator==(const PingCmd&, const PingCmd&) = default;
};
struct PongCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodePong)
  uint64_t timestamp = 0;
  friend bool operator==(const PongCmd&, const PongCmd&) = default;
};
struct LatencyReportCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeLatencyReport)
  uint32_t rtt = 0;         // microseconds
  uint32_t throughput = 0;  // bytes per second
  friend bool operator==(const LatencyReportCmd&, const LatencyReportCmd&) = default;
};
struct PenCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodePen)
  uint8_t flags = 0;               // kPenInRange | kPenTouching | kPenEraser
  uint16_t x = 0, y = 0;           // 0..65535 across the captured screen
  uint16_t pressure = 0;           // full scale 65535
  int16_t tilt_x = 0, tilt_y = 0;  // hundredths of a degree
  uint16_t rotation = 0;           // hundredths of a degree, 0..35999
  friend bool operator==(const PenCmd&, const PenCmd&) = default;
};
struct TileNackCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeTileNack)
  std::vector<FrameTile> tiles{};
  // An empty list asks for the whole picture again.
  bool FullRefresh() const { return tiles.empty(); }
  friend bool operator==(const TileNackCmd&, const TileNackCmd&) = default;
};
struct VersionCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeVersion)
  uint8_t version = 0;
  friend bool operator==(const VersionCmd&, const VersionCmd&) = default;
};
struct ModeSwitchCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeModeSwitch)
  uint8_t mode = 0;
  friend bool operator==(const ModeSwitchCmd&, const ModeSwitchCmd&) = default;
};
struct ErrorCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeError)
  uint8_t rejected_opcode = 0;
  friend bool operator==(const ErrorCmd&, const ErrorCmd&) = default;
};
struct GestureCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeGesture)
  uint8_t fingers = 0;
  uint8_t direction = 0;
  friend bool operator==(const GestureCmd&, const GestureCmd&) = default;
};
struct UsbAuthCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeUsbAuth)
  std::array<uint8_t, kUsbDeviceIdSize> device_id{};  // raw; its base64url text is the device id
  std::array<uint8_t, kUsbSigSize> signature{};       // Ed25519 over the client transcript
  friend bool operator==(const UsbAuthCmd&, const UsbAuthCmd&) = default;
};
struct ActiveWindowCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeActiveWindow)
  std::string title{}, app_id{}, version{}, os{};
  friend bool operator==(const ActiveWindowCmd&, const ActiveWindowCmd&) = default;
};
struct TextCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeText)
  std::string text{};  // bytes as sent; not checked for UTF-8 here
  friend bool operator==(const TextCmd&, const TextCmd&) = default;
};
struct MoveAbsCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeMoveAbs)
  uint16_t x = 0, y = 0;
  friend bool operator==(const MoveAbsCmd&, const MoveAbsCmd&) = default;
};
struct WatchCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeWatch)
  uint8_t stream_id = 0;
  uint8_t level = 0;
  uint16_t origin_tile_x = 0, origin_tile_y = 0;
  uint16_t tiles_w = 0, tiles_h = 0;
  uint16_t seq = 0;
  friend bool operator==(const WatchCmd&, const WatchCmd&) = default;
};
struct UnwatchCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeUnwatch)
  uint8_t stream_id = 0;  // kUnwatchAllStreams drops all
  friend bool operator==(const UnwatchCmd&, const UnwatchCmd&) = default;
};
struct StreamSettingsCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeStreamSettings)
  uint8_t quality = 0;
  uint8_t max_fps = 0;
  bool refine_idle = false;
  friend bool operator==(const StreamSettingsCmd&, const StreamSettingsCmd&) = default;
};
struct PanZoomCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodePanZoom)
  uint8_t phase = 0;
  uint8_t intent = 0;
  int16_t dx = 0, dy = 0;
  uint16_t scale = 0;  // 8.8 fixed point; 0 means 1.0
  uint16_t anchor_x = 0, anchor_y = 0;
  double ScaleFactor() const { return scale == 0 ? 1.0 : static_cast<double>(scale) / kPanZoomScaleUnit; }
  friend bool operator==(const PanZoomCmd&, const PanZoomCmd&) = default;
};
struct UsbHelloCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeUsbHello)
  uint8_t version = 0;
  std::array<uint8_t, kUsbNonceSize> nonce{};  // the client nonce
  friend bool operator==(const UsbHelloCmd&, const UsbHelloCmd&) = default;
};
struct ServerCapsCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeServerCaps)
  uint8_t gamepad = 0;  // kGamepadNone / kGamepadReady / kGamepadNeedsDriver
  std::string os{};
  friend bool operator==(const ServerCapsCmd&, const ServerCapsCmd&) = default;
};
struct InstallGamepadCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeInstallGamepad)
  friend bool operator==(const InstallGamepadCmd&, const InstallGamepadCmd&) = default;
};
struct ShortcutCmd {
  ZORVIK_PROTOCOL_RECORD(kOpcodeShortcut)
  std::vector<ShortcutStep> steps{};
  friend bool operator==(const ShortcutCmd&, const ShortcutCmd&) = default;
};

#undef ZORVIK_PROTOCOL_RECORD

// One decoded message.
using Command =
    std::variant<MoveCmd, BtnCmd, ScrollCmd, HScrollCmd, DblClickCmd, KeyCmd, GamepadAxisCmd, GamepadBtnCmd,
                 PingCmd, PongCmd, LatencyReportCmd, PenCmd, TileNackCmd, VersionCmd, ModeSwitchCmd, ErrorCmd,
                 GestureCmd, UsbAuthCmd, ActiveWindowCmd, TextCmd, MoveAbsCmd, WatchCmd, UnwatchCmd,
                 StreamSettingsCmd, PanZoomCmd, UsbHelloCmd, ServerCapsCmd, InstallGamepadCmd, ShortcutCmd>;

// The opcode of whichever record the command holds. A visit of every record: compiled once, in
// parse.cpp, rather than in each file that names a command's opcode.
uint8_t Opcode(const Command& cmd);

// The error payload of an unrecognised opcode ("unknown opcode: 0x0D"); find it with
// err.As<UnknownOpcodeError>() and answer the device with ERROR.
struct UnknownOpcodeError {
  uint8_t opcode = 0;
};

// Decodes one whole message. Texts and lists are copied out; nothing past `data` is read and no
// reference to it is kept.
Result<Command> Parse(std::span<const uint8_t> data);

}  // namespace zorvik::protocol
