/*
 * Byte-level builders and parsers for the device protocol's messages. Out appends an opcode and
 * then little-endian fields in call order, and each builder is a single chain of it. Each parser
 * first checks the opcode and a minimum size through Expect. It then reads fixed offsets with
 * U16At, or length-prefixed strings with Str, and returns an error rather than reading past the
 * message.
 */
#include "testing/device_sim/wire.h"

namespace zorvik::device_sim::wire {
namespace {

// Fluent builder; Done moves the buffer out, so the Out is not used afterwards.
class Out {
 public:
  explicit Out(uint8_t opcode) { b_.push_back(opcode); }
  Out& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  // Little-endian: 0x1234 appends 0x34 then 0x12.
  Out& U16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  // Signed values go out as their two's-complement bits: −1 becomes 0xFF 0xFF.
  Out& I16(int16_t v) { return U16(static_cast<uint16_t>(v)); }
  // Wider values are built from 16-bit halves, low half first, so the whole number stays
  // little-endian.
  Out& U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
  Out& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
  Out& Raw(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes Done() { return std::move(b_); }

 private:
  Bytes b_;
};

uint16_t U16At(std::span<const uint8_t> m, size_t off) {
  // The caller must already know that off + 1 lies inside m; Expect or an explicit size check
  // ensures this before each use.
  return static_cast<uint16_t>(m[off] | (m[off + 1] << 8));
}

Status Expect(std::span<const uint8_t> m, uint8_t opcode, size_t min_len, const char* name) {
  if (m.empty() || m[0] != opcode) return Fail(std::string("not a ") + name + " message");
  // min_len includes the opcode byte.
  if (m.size() < min_len) return Fail(std::string("short ") + name + " message");
  return {};
}

// One length byte, then that many bytes.
Result<std::string> Str(std::span<const uint8_t> m, size_t& off) {
  if (off >= m.size()) return Fail("string offset out of bounds");
  const size_t len = m[off];
  // Example: at offset 2 with bytes 3 'a' 'b' 'c', the result is "abc" and off becomes 6 for the
  // next field.
  if (off + 1 + len > m.size()) return Fail("string runs past the message");
  std::string s(m.begin() + off + 1, m.begin() + off + 1 + len);
  off += 1 + len;
  return s;
}

}  // namespace

Bytes Move(int16_t dx, int16_t dy) { return Out(1).I16(dx).I16(dy).Done(); }
Bytes Btn(uint8_t button, uint8_t state) { return Out(2).U8(button).U8(state).Done(); }
Bytes Scroll(int16_t dy, uint8_t style) { return Out(3).I16(dy).U8(style).Done(); }
Bytes HScroll(int16_t dx, uint8_t style) { return Out(4).I16(dx).U8(style).Done(); }
Bytes DblClick(uint8_t button) { return Out(5).U8(button).Done(); }
Bytes Key(uint16_t keycode, uint8_t state) { return Out(6).U16(keycode).U8(state).Done(); }
Bytes GamepadAxis(uint8_t axis, int16_t value) { return Out(7).U8(axis).I16(value).Done(); }
Bytes GamepadBtn(uint8_t button, uint8_t state) { return Out(8).U8(button).U8(state).Done(); }
Bytes Ping(uint64_t timestamp) { return Out(9).U64(timestamp).Done(); }
Bytes LatencyReport(uint32_t rtt_us, uint32_t throughput) {
  return Out(11).U32(rtt_us).U32(throughput).Done();
}
Bytes PenSample(const Pen& p) {
  return Out(12)
      .U8(p.flags)
      .U16(p.x)
      .U16(p.y)
      .U16(p.pressure)
      .I16(p.tilt_x)
      .I16(p.tilt_y)
      .U16(p.rotation)
      .Done();
}
Bytes TileNack(std::span<const Tile> tiles) {
  Out o(17);
  // The count comes first, so zero tiles gives the three-byte empty TILE_NACK that asks for a full
  // refresh.
  o.U16(static_cast<uint16_t>(tiles.size()));
  for (const Tile& t : tiles) o.U8(t.level).U16(t.x).U16(t.y);
  return o.Done();
}
Bytes Version(uint8_t version) { return Out(18).U8(version).Done(); }
Bytes ModeSwitch(uint8_t mode) { return Out(19).U8(mode).Done(); }
Bytes Gesture(uint8_t fingers, uint8_t direction) { return Out(22).U8(fingers).U8(direction).Done(); }
Bytes Text(std::string_view utf8) { return Out(26).U16(static_cast<uint16_t>(utf8.size())).Raw(utf8).Done(); }
Bytes MoveAbs(uint16_t x, uint16_t y) { return Out(27).U16(x).U16(y).Done(); }
Bytes Watch(uint8_t stream, uint8_t level, uint16_t origin_x, uint16_t origin_y, uint16_t tiles_w,
            uint16_t tiles_h, uint16_t seq) {
  // Thirteen bytes: the opcode, two single bytes and five 16-bit fields.
  return Out(29).U8(stream).U8(level).U16(origin_x).U16(origin_y).U16(tiles_w).U16(tiles_h).U16(seq).Done();
}
Bytes Unwatch(uint8_t stream) { return Out(30).U8(stream).Done(); }
Bytes StreamSettings(uint8_t quality, uint8_t max_fps, bool refine_idle) {
  return Out(31).U8(quality).U8(max_fps).U8(refine_idle ? 1 : 0).Done();
}
Bytes PanZoom(uint8_t phase, uint8_t intent, int16_t dx, int16_t dy, uint16_t scale, uint16_t anchor_x,
              uint16_t anchor_y) {
  return Out(32).U8(phase).U8(intent).I16(dx).I16(dy).U16(scale).U16(anchor_x).U16(anchor_y).Done();
}
Bytes InstallGamepad() { return Out(36).Done(); }
Bytes Shortcut(std::span<const Step> steps) {
  Out o(37);
  o.U8(static_cast<uint8_t>(steps.size()));
  for (const Step& s : steps) o.U8(s.kind).U16(s.code);
  return o.Done();
}

bool IsPong(std::span<const uint8_t> m) { return m.size() == 9 && m[0] == 10; }
uint64_t ParsePong(std::span<const uint8_t> m) {
  if (!IsPong(m)) return 0;
  uint64_t v = 0;
  // Bytes 8 down to 1 are shifted in, so byte 1 ends lowest: the timestamp is little-endian.
  for (int i = 8; i >= 1; --i) v = (v << 8) | m[i];
  return v;
}

Result<uint8_t> ParseError(std::span<const uint8_t> m) {
  ZORVIK_TRY(Expect(m, 20, 2, "ERROR"));
  return m[1];
}

Result<WatchAck> ParseWatchAck(std::span<const uint8_t> m) {
  ZORVIK_TRY(Expect(m, 21, 4, "WATCH_ACK"));
  // Four bytes: the opcode, one byte, then a 16-bit value at offset 2.
  return WatchAck{m[1], U16At(m, 2)};
}

Result<ServerCaps> ParseServerCaps(std::span<const uint8_t> m) {
  // Minimum 3: the opcode, a byte, and the length byte of the string after it.
  ZORVIK_TRY(Expect(m, 35, 3, "SERVER_CAPS"));
  size_t off = 2;
  ZORVIK_TRY_ASSIGN(std::string os, Str(m, off));
  return ServerCaps{m[1], std::move(os)};
}

Result<ActiveWindow> ParseActiveWindow(std::span<const uint8_t> m) {
  // Minimum 5: the opcode and four length bytes, as when all four strings are empty; Str refuses
  // any string that runs past the end.
  ZORVIK_TRY(Expect(m, 25, 5, "ACTIVE_WINDOW"));
  size_t off = 1;
  ActiveWindow w;
  ZORVIK_TRY_ASSIGN(w.title, Str(m, off));
  ZORVIK_TRY_ASSIGN(w.app_id, Str(m, off));
  ZORVIK_TRY_ASSIGN(w.version, Str(m, off));
  ZORVIK_TRY_ASSIGN(w.os, Str(m, off));
  return w;
}

Result<FrameEnd> ParseFrameEnd(std::span<const uint8_t> m) {
  ZORVIK_TRY(Expect(m, 28, 5, "FRAME_END"));
  FrameEnd f{U16At(m, 1), {}};
  const size_t n = U16At(m, 3);
  // Five header bytes (opcode, 16-bit sequence, 16-bit count) plus five per tile (a level byte and
  // two 16-bit coordinates). Two tiles need exactly 15 bytes, so an extra or missing byte fails.
  if (m.size() != 5 + 5 * n) return Fail("FRAME_END size does not match its tile count");
  for (size_t i = 0; i < n; ++i) {
    const size_t off = 5 + 5 * i;
    f.tiles.push_back(Tile{m[off], U16At(m, off + 1), U16At(m, off + 3)});
  }
  return f;
}

Result<ScreenConfig> ParseScreenConfig(std::span<const uint8_t> m) {
  ZORVIK_TRY(Expect(m, 15, 1, "SCREEN_CONFIG"));
  // Exactly 10 bytes: the opcode, three 16-bit fields, a byte at offset 7 and a 16-bit field at 8,
  // taken in the struct's member order.
  if (m.size() != 10) return Fail("SCREEN_CONFIG: size " + std::to_string(m.size()) + ", want 10");
  return ScreenConfig{U16At(m, 1), U16At(m, 3), U16At(m, 5), m[7], U16At(m, 8)};
}

Result<ScreenTile> ParseScreenTile(std::span<const uint8_t> m) {
  ZORVIK_TRY(Expect(m, 16, 1, "SCREEN_TILE"));
  if (m.size() < 15) return Fail("SCREEN_TILE: truncated header (" + std::to_string(m.size()) + " bytes, want 15)");
  ScreenTile t{m[1], U16At(m, 2), U16At(m, 4), U16At(m, 6), U16At(m, 8), m[10], m[11], m[12], {}};
  const size_t n = U16At(m, 13);
  // The 16-bit length at offset 13 must equal the bytes after the 15-byte header exactly; too few
  // and too many are both refused.
  if (n > m.size() - 15) {
    return Fail("SCREEN_TILE: data length " + std::to_string(n) + " runs past the message end (" +
                std::to_string(m.size() - 15) + " bytes follow the header)");
  }
  if (n < m.size() - 15) {
    return Fail("SCREEN_TILE: " + std::to_string(m.size() - 15 - n) + " bytes after the data length " +
                std::to_string(n));
  }
  if (t.encoding != 1 && t.encoding != 2) return Fail("SCREEN_TILE: encoding " + std::to_string(t.encoding));
  // Ensures index < count, so count is at least 1 and TileDecoder can use the index as a slot.
  if (t.index >= t.count) {
    return Fail("SCREEN_TILE: fragment index " + std::to_string(t.index) + " is not below the fragment count " +
                std::to_string(t.count));
  }
  // data views the bytes of m, so it is valid only while the message lives.
  t.data = m.subspan(15, n);
  return t;
}

}  // namespace zorvik::device_sim::wire
