// What must hold for any bytes given to the D-Bus message decoder. Shared by the fuzz target
// (which aborts on a finding) and by the unit test that replays the checked-in corpus.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"

namespace ostrand::fuzzcheck {

// An empty string when every property holds, otherwise what broke.
inline std::string CheckDecode(std::span<const uint8_t> data) {
  SpanSource src(data);
  auto stream = DecodeMessageWithFds(src, {});
  auto whole = DecodeMessageBytes(data, {});
  if (!stream) {
    if (stream.error().Text().empty()) return "error without text";
    return {};
  }
  if (src.Consumed() > data.size()) return "consumed more than given";
  if (!whole) return "whole-buffer decode disagrees with the stream decode";
  const Message& m = *stream;
  if (!m.ValidateHeader()) return "decoded message is not valid";
  const Signature* sig = m.headers.Sig();
  bool has_struct = sig != nullptr && sig->String().find('(') != std::string::npos;
  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    // Re-encoding never crashes; it may refuse (texts need not have been valid UTF-8).
    auto enc = m.Encode(order);
    if (!enc) {
      if (enc.error().Text().empty()) return "encoding error without text";
      continue;
    }
    if (has_struct) continue;
    SpanSource again_src(enc->bytes);
    auto again = DecodeMessage(again_src);
    if (!again) return "re-encoded message does not decode: " + again.error().Text();
    if (!(again->body == m.body)) return "body differs after a round trip";
    if (!(again->headers.fields() == m.headers.fields())) return "headers differ after a round trip";
    if (again->type != m.type || again->flags != m.flags || again->Serial() != m.Serial()) {
      return "fixed header differs after a round trip";
    }
    (void)again->String();
  }
  (void)m.String();
  return {};
}

}  // namespace ostrand::fuzzcheck
