// A frame streamer that records what the device server asks of it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/streamer/streamer.h"

namespace zorvik::testing {

class RecordingStreamer : public streamer::Streamer {
 public:
  void Rebind(std::shared_ptr<protocol::MessageWriter> writer) override {
    std::lock_guard lock(mu_);
    writer_ = std::move(writer);
    calls_.push_back("Rebind");
  }
  void InvalidateAll() override { Note("InvalidateAll"); }
  bool InvalidateAllThrottled() override {
    std::lock_guard lock(mu_);
    calls_.push_back("InvalidateAllThrottled");
    return grant_refresh;
  }
  void InvalidateTiles(std::span<const protocol::FrameTile> tiles) override {
    Note("InvalidateTiles " + std::to_string(tiles.size()));
  }
  void Stop() override { Note("Stop"); }
  void ObserveRTT(uint32_t rtt_us) override { Note("ObserveRTT " + std::to_string(rtt_us)); }
  void ObserveThroughput(uint32_t bps) override { Note("ObserveThroughput " + std::to_string(bps)); }
  void PenAt(uint16_t x, uint16_t y) override {
    Note("PenAt " + std::to_string(x) + " " + std::to_string(y));
  }
  void Unwatch(uint8_t stream_id) override { Note("Unwatch " + std::to_string(stream_id)); }
  int WatchCount() override {
    std::lock_guard lock(mu_);
    return watch_count;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::shared_ptr<protocol::MessageWriter> Writer() const {
    std::lock_guard lock(mu_);
    return writer_;
  }

  bool grant_refresh = true;
  int watch_count = 0;

 private:
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::shared_ptr<protocol::MessageWriter> writer_;
};

}  // namespace zorvik::testing
