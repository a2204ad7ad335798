// Path-segment records: the body of a path's Aux operation is a run of 40-byte records, each a
// little-endian u32 contour number followed by a 36-byte command of nine u32 words (word 0 the
// segment kind, words 1 to 8 the points' floats by their bits, unused words 0). The path builder
// writes them; the renderer, the stroker and the tests read them through Segments, the one
// iterator over records.
//
//   for (const scene::Segment& s : scene::Segments(aux_body)) {
//     switch (s.cmd.Op()) { case scene::SegmentOp::kLine: auto l = scene::DecodeLine(s.cmd); ... }
//   }
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <type_traits>

#include "teglo/base/le.h"
#include "teglo/f32/f32.h"

namespace teglo::scene {

enum class SegmentOp : uint32_t {
  kLine = 1,
  kQuad = 2,
  kCubic = 3,
  // The closing edge of a contour from the pen back to its start: filling treats it as a line,
  // stroking skips it.
  kGap = 11,
};

inline constexpr size_t kCommandSize = 36;
inline constexpr size_t kRecordSize = 40;

struct Command {
  std::array<uint32_t, 9> words{};

  SegmentOp Op() const { return static_cast<SegmentOp>(words[0]); }
  // Point i (0 to 3) of the command, whatever its kind; for readers that switch on Op() already.
  f32::Point PointAt(size_t i) const {
    return {std::bit_cast<float>(words[1 + 2 * i]), std::bit_cast<float>(words[2 + 2 * i])};
  }
  friend bool operator==(const Command&, const Command&) = default;
};

struct Line {
  f32::Point From, To;
};
struct Quad {
  f32::Point From, Ctrl, To;
};
struct Cubic {
  f32::Point From, Ctrl0, Ctrl1, To;
};

namespace internal {
constexpr Command Make(SegmentOp op, f32::Point a, f32::Point b, f32::Point c = {}, f32::Point d = {}) {
  return {{static_cast<uint32_t>(op), std::bit_cast<uint32_t>(a.X), std::bit_cast<uint32_t>(a.Y),
           std::bit_cast<uint32_t>(b.X), std::bit_cast<uint32_t>(b.Y), std::bit_cast<uint32_t>(c.X),
           std::bit_cast<uint32_t>(c.Y), std::bit_cast<uint32_t>(d.X), std::bit_cast<uint32_t>(d.Y)}};
}
}  // namespace internal

// Unused points stay zero words.
constexpr Command LineCommand(f32::Point from, f32::Point to) {
  return internal::Make(SegmentOp::kLine, from, to);
}
constexpr Command GapCommand(f32::Point from, f32::Point to) {
  return internal::Make(SegmentOp::kGap, from, to);
}
constexpr Command QuadCommand(f32::Point from, f32::Point ctrl, f32::Point to) {
  return internal::Make(SegmentOp::kQuad, from, ctrl, to);
}
constexpr Command CubicCommand(f32::Point from, f32::Point ctrl0, f32::Point ctrl1, f32::Point to) {
  return internal::Make(SegmentOp::kCubic, from, ctrl0, ctrl1, to);
}

// The nine words little-endian into out (records are stored as host words; teglo/base/le.h
// holds the build to a little-endian host).
inline void EncodeCommand(std::span<uint8_t, kCommandSize> out, const Command& cmd) {
  le::Store(out.data(), cmd.words);
}
inline Command DecodeCommand(std::span<const uint8_t, kCommandSize> d) {
  return {le::Load<std::array<uint32_t, 9>>(d.data())};
}

// Each stops with "invalid command" when cmd is of another kind.
Line DecodeLine(const Command& cmd);
Line DecodeGap(const Command& cmd);
Quad DecodeQuad(const Command& cmd);
Cubic DecodeCubic(const Command& cmd);

// One record.
struct Segment {
  uint32_t contour;
  Command cmd;
};

// The records of a path's data (the bytes after the Aux type byte), in order. Bytes after the
// last whole record are ignored: a reference-carrying write made while the path was open can
// leave some. A record of a kind other than line, quadratic, cubic and gap stops with
// "unsupported scene command" when the iterator reaches it.
class Segments {
 public:
  explicit Segments(std::span<const uint8_t> data)
      : data_(data.first(data.size() - data.size() % kRecordSize)) {}

  // Reads each record straight from the data when it is dereferenced: a copy kept in the
  // iterator would be stored and then read back by the caller at other widths (two points in
  // one load), which stalls until the stores reach the cache.
  class Iterator {
   public:
    using value_type = Segment;
    using difference_type = std::ptrdiff_t;

    // For it->field: the record, held while the expression lasts.
    struct Arrow {
      Segment seg;
      const Segment* operator->() const { return &seg; }
    };

    Iterator() = default;
    Segment operator*() const {
      Segment s;
      if constexpr (std::endian::native == std::endian::little) {
        static_assert(std::is_trivially_copyable_v<Segment> && sizeof(Segment) == kRecordSize &&
                      offsetof(Segment, cmd) == 4 && sizeof(Command) == kCommandSize);
        std::memcpy(&s, rest_.data(), kRecordSize);
      } else {
        s.contour = le::U32(rest_.data());
        s.cmd = DecodeCommand(rest_.subspan<4, kCommandSize>());
      }
      return s;
    }
    Arrow operator->() const { return {**this}; }
    Iterator& operator++() {
      rest_ = rest_.subspan(kRecordSize);
      Check();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return rest_.empty(); }

   private:
    friend class Segments;
    explicit Iterator(std::span<const uint8_t> rest) : rest_(rest) { Check(); }
    // Stops on a record of an unknown kind.
    void Check() const {
      if (rest_.empty()) return;
      switch (static_cast<SegmentOp>(le::U32(rest_.data() + 4))) {
        case SegmentOp::kLine:
        case SegmentOp::kQuad:
        case SegmentOp::kCubic:
        case SegmentOp::kGap:
          return;
      }
      Unsupported();
    }
    [[noreturn, gnu::cold]] static void Unsupported();

    std::span<const uint8_t> rest_;
  };

  Iterator begin() const { return Iterator(data_); }
  std::default_sentinel_t end() const { return {}; }
  // The number of whole records.
  size_t size() const { return data_.size() / kRecordSize; }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace teglo::scene
