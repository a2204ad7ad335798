// A PipeWire video source for tests: an output stream (Video/Source) on a thread loop of its own
// that drives its graph, one cycle after another every few milliseconds while it streams, and
// sends one frame each time the test pushes one. It offers one fixed raw format and size, a
// Buffers parameter of the buffer size it is told (without one PipeWire hands out 8 KiB
// buffers) and, unless told not to, the VideoDamage metadata. Per frame the test gives the
// pixels, the damage regions and the chunk's offset, stride, size and flags exactly as a
// compositor would write them.
//
//   testing::PwTestSource src({.socket = pw.Socket(), .width = 64, .height = 48});
//   cap->Connect(fd, src.NodeId());
//   src.Push({.pixels = px, .damage = {{0, 0, 8, 8}}});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/screen/screen.h"

namespace zorvik::testing {

class PwTestSource {
 public:
  struct Options {
    std::filesystem::path socket = {};  // the daemon's pipewire-0
    uint32_t format = 8;           // SPA video format (BGRx)
    uint32_t width = 64;
    uint32_t height = 48;
    uint32_t buffer_size = 0;  // bytes a buffer; 0: width × 4 × height
    bool damage_meta = true;
    std::string media_name = "zorvik test source";
  };
  struct Frame {
    std::vector<uint8_t> pixels = {};  // width × 4 bytes a row, rows one after another
    std::vector<screen::Rect> damage = {};  // the regions, ended by a zero-sized one when room is left
    uint32_t offset = 0;             // the chunk's offset; rows are written from there
    int32_t stride = 0;              // the chunk's stride (0 in the chunk: rows at width × 4)
    std::optional<uint32_t> size = std::nullopt;  // the chunk's size; default stride × height
    int32_t flags = 0;
  };

  explicit PwTestSource(Options opts);
  ~PwTestSource();
  PwTestSource(const PwTestSource&) = delete;
  PwTestSource& operator=(const PwTestSource&) = delete;

  // Whether the stream reached the paused state (it has a node) within 10 s.
  bool Ready() const;
  uint32_t NodeId() const;
  // The stream's state (PipeWire's numbers: -1 error, 0 unconnected, 1 connecting, 2 paused, 3
  // streaming).
  int State() const;
  // Whether the graph runs: a consumer linked and negotiated.
  bool Streaming() const { return State() == 3; }
  // Makes one frame: the next cycle that finds a buffer free fills it and sends it on, and
  // Push returns once that cycle ended (the consumer, when wired into the graph, has it then).
  // False when no buffer came free within the limit (or the stream does not stream). The
  // consumer must have taken a frame before the next is pushed: a second frame sent before the
  // consumer ran takes the place of the first.
  bool Push(const Frame& f, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Pauses or resumes the stream.
  void SetActive(bool active);
  // Disconnects the stream (its consumers see it end).
  void Disconnect();

  // The stream and its event handlers (in the .cpp file).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Keeps a test source producing: every 20 ms it pushes the picture it was last shown. The
// damage given with a picture goes with the first push that succeeds; later pushes of the same
// picture name no damage, so each change arrives downstream once. The stream has frames
// whenever a consumer links to it (a capture set-up waiting for its first frame, a watcher that
// must see the stream run).
class PwFrameFeeder {
 public:
  PwFrameFeeder(PwTestSource& src, std::vector<uint8_t> pixels, std::vector<screen::Rect> damage)
      : src_(src), px_(std::move(pixels)), damage_(std::move(damage)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        PwTestSource::Frame f;
        {
          std::lock_guard lock(mu_);
          f.pixels = px_;
          f.damage = damage_;
        }
        if (src_.Push(f, std::chrono::milliseconds(100))) {
          std::lock_guard lock(mu_);
          damage_.erase(damage_.begin(), damage_.begin() + static_cast<long>(f.damage.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // The next picture and what changed in it (added to damage not pushed yet).
  void Show(std::vector<uint8_t> pixels, const std::vector<screen::Rect>& damage) {
    std::lock_guard lock(mu_);
    px_ = std::move(pixels);
    damage_.insert(damage_.end(), damage.begin(), damage.end());
  }

 private:
  PwTestSource& src_;
  std::mutex mu_;
  std::vector<uint8_t> px_;
  std::vector<screen::Rect> damage_;  // not pushed yet
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace zorvik::testing
