// Screen watches and stream settings per device, the screen slot's frame source, and the
// streamers that serve the watches.
//
// A device in pencil mode declares the tile rectangles it watches (WATCH, per stream id). The
// session remembers every declared watch; applying one makes the device's streamer (one per
// watching device, over one frame source shared by all, made on first need) and sets the
// rectangle on it. While the screen slot is empty a WATCH is parked: acknowledged, remembered,
// and applied once ReplaceScreen installs a back-end. Every ReplaceScreen stops all streamers
// and the old frame source and re-applies the remembered watches over the new back-end.
//
// Lock order: streamer creation runs under the tracker's write lock and takes mu_ (with the
// slot's lock inside it) and the session's mutex; nothing here takes them the other way round.
// ReplaceScreen stops streamers and sources with no lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/protocol/command.h"
#include "src/screen/screen.h"
#include "src/server/core.h"
#include "src/server/pen.h"
#include "src/streamer/streamer.h"

namespace zorvik::server {

inline constexpr ErrorKind kErrNoScreen{"no screen backend"};
inline constexpr ErrorKind kErrScreenReplaced{"screen replaced while starting streamer"};
inline constexpr ErrorKind kErrNoStreaming{"screen streaming is not available"};

inline constexpr uint8_t kDefaultStreamQuality = 75;
inline constexpr uint8_t kDefaultStreamMaxFps = 60;
// A streamer start that loses the race with ReplaceScreen is tried again this many times.
inline constexpr int kScreenSwapRetries = 3;

class Watches {
 public:
  // `factory` makes frame sources and streamers; null: WATCH can never stream.
  explicit Watches(Core& core, streamer::Factory* factory = nullptr) : core_(core), pen_(core), factory_(factory) {}

  // WATCH: declare, then apply.
  void Watch(std::string_view device_id, const protocol::WatchCmd& cmd);
  // UNWATCH: forget the declared watch (all for stream 255) and drop the streamer with its last
  // rectangle.
  void Unwatch(std::string_view device_id, const protocol::UnwatchCmd& cmd);
  void Settings(std::string_view device_id, const protocol::StreamSettingsCmd& cmd);
  void TileNack(std::string_view device_id, const protocol::TileNackCmd& cmd);

  // Installs a capture back-end (none clears the slot). Stops every streamer and the old frame
  // source, gives the pen its warp and tablet pin, then re-applies the declared watches.
  void ReplaceScreen(std::shared_ptr<screen::Backend> backend);
  // Stops the frame source; the server is closing.
  void Close();

  // The device's settings, or the defaults.
  StreamSettings SettingsFor(std::string_view device_id);

 private:
  struct SourceView {
    std::shared_ptr<screen::Backend> backend;
    std::shared_ptr<streamer::FrameSource> source;
    uint64_t gen = 0;
  };
  SourceView ScreenSource();
  bool ScreenGenIs(uint64_t gen);
  void RetireSource(const std::shared_ptr<streamer::FrameSource>& source);
  Result<std::shared_ptr<streamer::Streamer>> CreateStreamer(std::string_view device_id,
                                                             std::shared_ptr<protocol::MessageWriter> writer);
  Result<ConnectionTracker::Ensured> StartStreamer(std::string_view device_id, const protocol::WatchCmd& cmd);
  void Apply(std::string_view device_id, const protocol::WatchCmd& cmd, bool rearm);
  bool NoteWatchSeq(std::string_view device_id, uint8_t stream_id, uint16_t seq);
  void Ack(protocol::MessageWriter& writer, std::string_view device_id, const protocol::WatchCmd& cmd);

  Core& core_;
  Pen pen_;  // pending warps and re-entry, the tablet pin
  streamer::Factory* factory_;
  // Also held while the slot's back-end and generation are read together with source_.
  Mutex mu_;
  std::shared_ptr<streamer::FrameSource> source_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace zorvik::server
