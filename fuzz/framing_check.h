// What must hold when FramedReadLoop reads an arbitrary byte stream, delivered in arbitrary
// pieces. Shared by the fuzz target and the unit test that replays the checked-in corpus.
//
// Input layout: byte 0 picks the size of the pieces the stream hands out (1 to 256 bytes); the
// rest is the stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/piecewise_stream.h"
#include "src/protocol/framing.h"

namespace zorvik::protocol::fuzzcheck {

// An empty string when every property holds, otherwise what broke.
inline std::string CheckFraming(std::span<const uint8_t> input) {
  if (input.empty()) return {};
  const size_t piece = size_t{input[0]} + 1;
  const std::span<const uint8_t> data = input.subspan(1);
  zorvik::fuzzcheck::PiecewiseStream stream(data, piece);
  std::vector<std::vector<uint8_t>> frames;
  FramedReadLoop(stream, [&](std::vector<uint8_t> payload) {
    frames.push_back(std::move(payload));
    return true;
  });
  // Every payload is exactly the bytes its header announced, in stream order.
  size_t off = 0;
  for (const auto& f : frames) {
    if (off + 2 > data.size()) return "payload without a header";
    const size_t len = data[off] | data[off + 1] << 8;
    if (len == 0 || len > kMaxFrameSize) return "bad header dispatched";
    if (f.size() != len) return "payload length differs from its header";
    if (off + 2 + len > data.size()) return "payload longer than the stream";
    if (!std::equal(f.begin(), f.end(), data.begin() + static_cast<ptrdiff_t>(off + 2)))
      return "payload bytes differ";
    off += 2 + len;
  }
  // The loop stopped only where the next frame could not be read whole or was bad.
  if (off + 2 <= data.size()) {
    const size_t len = data[off] | data[off + 1] << 8;
    if (len != 0 && len <= kMaxFrameSize && off + 2 + len <= data.size())
      return "a whole good frame was not dispatched";
  }
  return {};
}

}  // namespace zorvik::protocol::fuzzcheck
