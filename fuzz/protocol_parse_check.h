// What must hold for any input to protocol::Parse, whatever the bytes. Shared by the fuzz target
// (which aborts on a finding) and by the ordinary unit test that replays the checked-in corpus.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "src/protocol/command.h"
#include "src/protocol/messages.h"

namespace zorvik::protocol::fuzzcheck {

// An empty string when every property holds, otherwise what broke.
inline std::string CheckParse(std::span<const uint8_t> data) {
  // Every input must either fail with an error that has text or parse to a command that matches
  // its bytes; the empty string means every property held.
  auto parsed = Parse(data);
  if (!parsed) {
    const Error& err = parsed.error();
    if (err.Text().empty()) return "error without text";
    // Only an unknown-opcode error is checked further: it must name byte 0, and that byte must not
    // be one the table marks as decoded. Any other error passes once it has text.
    if (const auto* u = err.As<UnknownOpcodeError>()) {
      if (data.empty() || u->opcode != data[0]) return "unknown opcode names another byte";
      const OpcodeInfo* info = LookupOpcode(u->opcode);
      if (info != nullptr && info->decoded) return "decoded opcode reported unknown";
    }
    return {};
  }
  const Command& cmd = *parsed;
  // An accepted command must come from non-empty input and carry byte 0's opcode. A table entry
  // with a fixed_size of 0 skips the size check.
  if (data.empty()) return "empty input decoded";
  if (Opcode(cmd) != data[0]) return "record of another opcode";
  const OpcodeInfo* info = LookupOpcode(data[0]);
  if (info == nullptr || !info->decoded) return "unassigned opcode decoded";
  if (info->fixed_size != 0 && data.size() != info->fixed_size) return "fixed-size record of the wrong size";

  // Strict form: re-encoding gives back exactly the input bytes.
  const auto same = [&](const std::vector<uint8_t>& encoded) {
    return encoded.size() == data.size() && std::equal(encoded.begin(), encoded.end(), data.begin());
  };
  // Weaker form: the re-encoded bytes parse back to an equal command, even where they differ from
  // the input.
  const auto reparses_to = [&](const std::vector<uint8_t>& encoded) {
    auto again = Parse(encoded);
    return again.has_value() && *again == cmd;
  };
  if (const auto* p = std::get_if<PongCmd>(&cmd)) {
    if (!same(EncodePong(p->timestamp))) return "PONG does not re-encode to its bytes";
  } else if (const auto* e = std::get_if<ErrorCmd>(&cmd)) {
    if (!same(EncodeError(e->rejected_opcode))) return "ERROR does not re-encode to its bytes";
  } else if (const auto* t = std::get_if<TextCmd>(&cmd)) {
    // The text takes all but 3 bytes, so a 5-byte text needs an 8-byte input.
    if (t->text.size() + 3 != data.size()) return "TEXT length disagrees with the message";
  } else if (const auto* n = std::get_if<TileNackCmd>(&cmd)) {
    // Bytes 1 and 2 hold a little-endian count. For example, 0x02, 0x01 gives 258 tiles, which
    // needs at least 3 + 5 × 258 = 1293 bytes.
    const size_t count = data[1] | data[2] << 8;
    if (n->tiles.size() != count || data.size() < 3 + 5 * count) return "TILE_NACK count disagrees";
  } else if (const auto* s = std::get_if<ShortcutCmd>(&cmd)) {
    // Two bytes plus 3 per step, so 4 steps need exactly 14 bytes.
    if (s->steps.empty() || s->steps.size() > kMaxShortcutSteps || data.size() != 2 + 3 * s->steps.size()) {
      return "SHORTCUT step count disagrees";
    }
  } else if (const auto* w = std::get_if<ActiveWindowCmd>(&cmd)) {
    if (!reparses_to(EncodeActiveWindow(w->title, w->app_id, w->version, w->os))) {
      return "ACTIVE_WINDOW does not survive re-encoding";
    }
  } else if (const auto* c = std::get_if<ServerCapsCmd>(&cmd)) {
    if (c->gamepad > kGamepadNeedsDriver) return "SERVER_CAPS gamepad out of range";
    if (!reparses_to(EncodeServerCaps(c->gamepad, c->os))) return "SERVER_CAPS does not survive re-encoding";
  }
  // Command types not named above pass on the opcode and size checks alone.
  return {};
}

}  // namespace zorvik::protocol::fuzzcheck
