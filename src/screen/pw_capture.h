// The native reader of the portal's screen cast: a PipeWire thread loop with one input stream on
// the shared node, asking for a 32-bit raw format and the compositor's damage regions. Every
// buffer is copied on PipeWire's thread into the frame pool (frame_pool.h), only its damaged
// rows where the slot's history allows; captures take the newest frame from the pool.
//
//   auto cap = PwCapture::New();                       // null when PipeWire cannot start
//   if (int rc = cap->Connect(session.pipewire_fd, session.streams[0].node_id); rc != 0) ...
//   if (auto got = cap->AcquireDamage()) ...           // once cap->HasFrame()
//
// PipeWire's headers stay in the .cpp file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrand/value.h"
#include "src/screen/frame_pool.h"

namespace zorvik::screen {

// PipeWire's stream states as the stream reports them.
enum PwStreamState : int {
  kPwStreamError = -1,
  kPwStreamUnconnected = 0,
  kPwStreamConnecting = 1,
  kPwStreamPaused = 2,
  kPwStreamStreaming = 3,
};

// The most damage regions one buffer may carry before its damage counts as unknown.
inline constexpr size_t kMaxBufferDamageRegions = 16;

// The damage regions of one buffer's VideoDamage block (16-byte regions: x, y as signed and
// w, h as unsigned 32-bit numbers), read in order up to the first zero-sized region or the end of
// the block; nullopt (unknown damage) when more than 16 valid regions come.
std::optional<std::vector<Rect>> ReadDamageRegions(std::span<const uint8_t> block);

class PwCapture {
 public:
  // A started thread loop with its context, not yet connected; null when PipeWire fails.
  static std::unique_ptr<PwCapture> New();
  // Stops the loop (its thread ends) before the stream, the connection and the pool go.
  ~PwCapture();
  PwCapture(const PwCapture&) = delete;
  PwCapture& operator=(const PwCapture&) = delete;

  // Connects over a duplicate of fd (PipeWire's from then on; fd stays the caller's) and
  // connects the input stream to the node. 0; -1 when the connection fails; -2 when the stream
  // cannot be made; or the stream connection's negative error.
  int Connect(const ostrand::UnixFd& fd, uint32_t node_id);

  // The newest frame (held until the result goes) and the damage since the previous take.
  std::optional<FramePool::Acquired> AcquireDamage() { return pool_.Acquire(); }
  // Damage a capture took but did not use.
  void PutDamage(const DamageAcc& damage) { pool_.PutDamage(damage); }
  std::optional<FrameFormat> GetFormat() const { return pool_.Format(); }
  bool HasFrame() const { return pool_.HasFrame(); }
  void ForceWholeCopies() { pool_.ForceWholeCopies(); }

  // Buffers the stream handed over so far, published or dropped (for tests and diagnostics).
  uint64_t BuffersSeen() const { return buffers_seen_.load(std::memory_order_acquire); }

  int StreamState() const { return stream_state_.load(std::memory_order_acquire); }
  bool IsStreaming() const { return StreamState() == kPwStreamStreaming; }
  bool HasError() const { return StreamState() == kPwStreamError; }

  // Tests: the pool (its test hook and bookkeeping).
  FramePool& PoolForTesting() { return pool_; }

 private:
  struct Native;
  PwCapture();

  // The stream's event trampolines (noexcept, on PipeWire's thread).
  friend struct PwCaptureEvents;

  FramePool pool_;
  std::unique_ptr<Native> native_;
  // The negotiated format: written and read on PipeWire's thread only.
  FrameFormat format_;
  std::atomic<int> stream_state_{kPwStreamUnconnected};
  std::atomic<uint64_t> buffers_seen_{0};
};

}  // namespace zorvik::screen
