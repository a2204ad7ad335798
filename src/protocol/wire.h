// Little-endian field access for the codec. Internal to the protocol component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvik::protocol::wire {

// Readers; the caller has checked that the field lies inside `d`.
inline uint16_t U16(std::span<const uint8_t> d, size_t off) {
  return static_cast<uint16_t>(d[off] | (d[off + 1] << 8));
}
inline int16_t I16(std::span<const uint8_t> d, size_t off) { return static_cast<int16_t>(U16(d, off)); }
inline uint32_t U32(std::span<const uint8_t> d, size_t off) {
  return static_cast<uint32_t>(U16(d, off)) | static_cast<uint32_t>(U16(d, off + 2)) << 16;
}
inline uint64_t U64(std::span<const uint8_t> d, size_t off) {
  return static_cast<uint64_t>(U32(d, off)) | static_cast<uint64_t>(U32(d, off + 4)) << 32;
}

// Stores at p and returns the position after the field.
inline uint8_t* StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}

// Writers that append to a message under construction.
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace zorvik::protocol::wire
