// Little-endian loads and stores of the fixed-width fields in operation records (operation
// lists and path-segment records are little-endian byte strings).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace teglo::le {

static_assert(std::endian::native == std::endian::little, "operation records are stored as host words");

template <class T>
inline T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline uint32_t U32(const uint8_t* p) { return Load<uint32_t>(p); }
inline int32_t I32(const uint8_t* p) { return Load<int32_t>(p); }
inline uint64_t U64(const uint8_t* p) { return Load<uint64_t>(p); }
inline float F32(const uint8_t* p) { return Load<float>(p); }

inline void PutU32(uint8_t* p, uint32_t v) { Store(p, v); }
inline void PutI32(uint8_t* p, int32_t v) { Store(p, v); }
inline void PutU64(uint8_t* p, uint64_t v) { Store(p, v); }
inline void PutF32(uint8_t* p, float v) { Store(p, v); }

}  // namespace teglo::le
