// The two-slot frame pool between PipeWire's thread and the captures: the stream's thread copies
// each buffer, only the rows that changed where it can, into the slot no reader can hold and
// publishes it; a capture takes the newest published frame, reads it in place and gives the slot
// back, together with the damage gathered since the previous take.
//
//   pool.AddDamage(rects);                       // PipeWire thread, per buffer
//   pool.TakeChunk(chunk, format);               // copies and publishes, or drops the buffer
//
//   if (auto got = pool.Acquire()) {             // a capture
//     Read(got->frame.Data(), got->frame.Ref());  // the slot stays held until `frame` goes
//     if (!used) pool.PutDamage(got->damage);     // hand back damage the capture did not consume
//   }
//
// Plain C++ without PipeWire types, so that tests and benchmarks drive it directly. One writer
// (the stream's thread) at a time; any number of readers. Pixels are never copied under the
// pool's mutex: the writer only writes a slot that is neither the newest frame nor held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "src/screen/screen.h"

namespace zorvik::screen {

// SPA's numbers of the 32-bit raw video formats the stream accepts, all 4 bytes a pixel.
enum VideoFormat : uint32_t {
  kFormatRGBx = 7,
  kFormatBGRx = 8,
  kFormatRGBA = 11,
  kFormatBGRA = 12,
};

// Damage rectangles further out than this are nonsense from the compositor (2^29 - 1).
inline constexpr int kMaxDamageCoord = 536870911;
// The most rectangles an accumulator keeps before it folds them into their bounding box.
inline constexpr size_t kMaxAccRects = 32;

// 1 <= w, h <= 2^29 - 1 and -(2^29 - 1) <= x, y <= 2^29 - 1.
bool DamageRectSane(const Rect& r);

// Damage gathered over several frames: up to 32 rectangles, or "all" (unknown or whole).
class DamageAcc {
 public:
  static DamageAcc All() { return DamageAcc(true); }
  static DamageAcc None() { return DamageAcc(false); }

  bool Full() const { return full_; }
  std::span<const Rect> Rects() const { return {r_.data(), n_}; }
  bool Empty() const { return !full_ && n_ == 0; }

  // Adds rectangles in order: an insane one makes the accumulator all; the 33rd turns the 32
  // kept ones and itself into their bounding box, after which rectangles are appended again.
  // Nothing happens once the accumulator is all.
  void Add(std::span<const Rect> rects);
  // Adds another accumulator: all stays all, rectangles are added as by Add.
  void Merge(const DamageAcc& other);
  void MarkAll() { *this = All(); }
  void Clear() { *this = None(); }

 private:
  explicit DamageAcc(bool full) : full_(full) {}
  std::array<Rect, kMaxAccRects> r_{};
  size_t n_ = 0;
  bool full_ = true;
};

// Why a buffer was published or dropped.
enum class TakeResult {
  kPublished,
  kNoData,        // no mapped memory, or none of it
  kNoFormat,      // no usable negotiated format yet
  kCorrupted,     // the producer flagged the chunk
  kEmpty,         // the chunk holds no bytes
  kShort,         // the chunk is smaller than the frame, or its stride narrower than a row
  kOutOfBounds,   // the frame would reach past the mapped memory
  kNoBuffer,      // the only slot to write is held by a reader, or memory ran out
};
const char* TakeResultName(TakeResult r);

// The geometry and SPA format of a frame (stride in bytes).
struct FrameFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t format = 0;
  friend bool operator==(const FrameFormat&, const FrameFormat&) = default;
};

// One buffer as PipeWire hands it over: its mapped memory and its chunk's fields as they came
// from the producer (another process: nothing here is trusted).
struct Chunk {
  const uint8_t* data = nullptr;
  uint32_t data_size = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  int32_t stride = 0;
  int32_t flags = 0;
};
inline constexpr int32_t kChunkFlagCorrupted = 1;

class FramePool {
 public:
  // A published frame held by a reader: its slot is neither written nor freed while this lives.
  class Held {
   public:
    Held(Held&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), index_(o.index_), data_(o.data_),
                              format_(o.format_), serial_(o.serial_) {}
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }

    const uint8_t* Data() const { return data_; }
    const FrameFormat& Format() const { return format_; }
    uint64_t Serial() const { return serial_; }
    int Index() const { return index_; }
    // Gives the slot back now (the destructor does it otherwise).
    void Release();

   private:
    friend class FramePool;
    Held(FramePool* pool, int index, const uint8_t* data, FrameFormat f, uint64_t serial)
        : pool_(pool), index_(index), data_(data), format_(f), serial_(serial) {}
    FramePool* pool_;
    int index_;
    const uint8_t* data_;
    FrameFormat format_;
    uint64_t serial_;
  };

  struct Acquired {
    Held frame;
    DamageAcc damage;  // since the previous take
  };

  FramePool();
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // ---- the writer (PipeWire's thread) ----

  // The damage of the buffer about to be taken. It counts for both slots at once, and reaches
  // the readers only with the next publication, so that no reader sees a frame's damage before
  // the frame.
  void AddDamage(std::span<const Rect> rects);
  // The next copy of both slots is whole and the readers' next damage unknown (a new format, a
  // restarted stream, a buffer without damage data).
  void DamageUnknown();
  // Checks the buffer, copies it into the slot to write (only its damaged rows where that slot's
  // history allows) and publishes it; any other result drops the buffer, whose damage then waits
  // for the next publication.
  TakeResult TakeChunk(const Chunk& chunk, const FrameFormat& fmt);
  // From now on every frame is copied whole.
  void ForceWholeCopies();

  // ---- the readers ----

  // The newest frame, held, and the damage since the previous take (then cleared); nullopt
  // before the first publication, leaving the damage alone.
  std::optional<Acquired> Acquire();
  // Returns damage that a reader took but did not consume.
  void PutDamage(const DamageAcc& damage);
  // The newest frame's format, or nullopt before the first publication.
  std::optional<FrameFormat> Format() const;
  bool HasFrame() const;

 private:
  friend class FramePoolTesting;

  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    FrameFormat format;
    uint64_t serial = 0;  // 0: never published
    int in_use = 0;
    DamageAcc since = DamageAcc::All();
  };

  void Release(int index);
  // The slot to write, or -1 when it is held or its memory cannot be had. Under mu_.
  int Claim(size_t bytes);
  // The damage that describes what changed in the slot since it was last written, or nullopt
  // when it must be copied whole; the slot's record starts afresh. Under mu_.
  std::optional<DamageAcc> TakeSlotDamage(Slot& s, const FrameFormat& fmt);

  mutable std::mutex mu_;
  std::array<Slot, 2> slots_;
  int front_ = -1;
  uint64_t serial_ = 0;
  DamageAcc acc_ = DamageAcc::All();       // handed to the next reader
  DamageAcc pending_ = DamageAcc::None();  // of buffers not yet published
  bool force_whole_ = false;
  // Tests: runs between the copy and the publication, without the mutex.
  std::function<void()> before_publish_;
};

}  // namespace zorvik::screen
