#include "testing/device_sim/screen_viewer.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace zorvik::device_sim {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kOpScreenConfig = 15;
constexpr uint8_t kOpScreenTile = 16;
constexpr uint8_t kOpWatchAck = 21;
constexpr uint8_t kOpFrameEnd = 28;

// How long the link stays silent before the device repairs what it knows is missing.
constexpr Duration kQuiet = 200ms;
// The server grants one full refresh a second; asking sooner would be refused.
constexpr Duration kRefreshAgain = 1100ms;
// How long a WATCH may go without its acknowledgement and the grid's announcement, even while
// other records keep coming (tiles of a grid never announced), before it is sent again.
constexpr Duration kWatchAgain = 300ms;
// A device that has nothing to say still pings, or the server's idle limit ends its session.
constexpr Duration kKeepAlive = 2s;
// Tiles per TILE_NACK: 3 + 5 × 200 bytes stays well inside one record.
constexpr size_t kNackChunk = 200;

}  // namespace

ScreenViewer::Link ScreenViewer::Over(DeviceSim& sim) {
  return {[&sim](std::span<const uint8_t> m) { return sim.Send(m); },
          [&sim](Duration limit) { return sim.Receive(limit); }};
}

void ScreenViewer::Reconnected(Link link) {
  link_ = std::move(link);
  dec_.ConnectionChanged();
  without_end_.clear();
}

Status ScreenViewer::Send(std::span<const uint8_t> m) {
  last_sent_ = std::chrono::steady_clock::now();
  return link_.send(m);
}

Status ScreenViewer::Start() {
  watch_sent_ = std::chrono::steady_clock::now();
  return Send(watch_);
}

bool ScreenViewer::PumpUntil(const std::function<bool()>& done, Duration limit) {
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    auto m = link_.receive(std::min<Duration>(kQuiet, until - now));
    if (m) {
      Handle(*m);
    } else {
      OnQuiet();
    }
    if ((!acked_ || !dec_.Config()) && std::chrono::steady_clock::now() - watch_sent_ >= kWatchAgain) {
      RepeatWatch();
    }
    if (std::chrono::steady_clock::now() - last_sent_ >= kKeepAlive) {
      const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
      (void)Send(wire::Ping(static_cast<uint64_t>(stamp)));
    }
  }
  return true;
}

void ScreenViewer::Handle(const std::vector<uint8_t>& m) {
  if (m.empty()) return;
  switch (m[0]) {
    case kOpWatchAck:
      if (wire::ParseWatchAck(m)) {
        acked_ = true;
        ++stats_.watch_acks;
      }
      return;
    case kOpScreenConfig: {
      auto cfg = wire::ParseScreenConfig(m);
      const bool new_grid = cfg && (!dec_.Config() || dec_.Config()->grid_id != cfg->grid_id);
      if (!dec_.Receive(m)) return;
      ++stats_.configs;
      if (new_grid) {
        missing_.clear();
        without_end_.clear();
        last_end_.reset();
        unnamed_loss_ = false;
      }
      // What came before the announcement was dropped unnamed: ask for all of it.
      // So was what went out while the WATCH went unanswered.
      const bool ignored = std::exchange(ignored_before_config_, false);
      const bool repeated = std::exchange(watch_repeated_, false);
      if (ignored || repeated) unnamed_loss_ = true;
      return;
    }
    case kOpScreenTile: {
      // Tiles of a grid never announced: the SCREEN_CONFIG was lost; OnQuiet repeats the WATCH.
      if (!dec_.Config()) {
        ignored_before_config_ = true;
        return;
      }
      auto tile = wire::ParseScreenTile(m);
      if (!tile || !dec_.Receive(m)) {
        unnamed_loss_ = true;
        return;
      }
      stats_.largest_fragment = std::max(stats_.largest_fragment, tile->data.size());
      Unended& u = without_end_[tile->seq];
      u.tiles_in_frame = tile->tiles_in_frame;
      u.tiles.insert({tile->level, tile->x, tile->y});
      for (auto& d : dec_.TakeDecoded()) {
        missing_.erase({d.tile.level, d.tile.x, d.tile.y});
        decoded_.push_back(std::move(d));
      }
      return;
    }
    case kOpFrameEnd: {
      if (!dec_.Config()) {
        ignored_before_config_ = true;
        return;
      }
      if (!dec_.Receive(m)) return;
      for (const wire::FrameEnd& end : dec_.TakeFrameEnds()) {
        ++stats_.frame_ends;
        refresh_asked_.reset();
        without_end_.erase(end.seq);
        // Frames end in order: the ends of frames between the last end and this one were lost.
        if (last_end_) {
          for (uint16_t s = *last_end_ + 1; s != end.seq; ++s) {
            auto it = without_end_.find(s);
            if (it == without_end_.end()) {
              unnamed_loss_ = true;  // not even a fragment of it came
            } else {
              Resolve(s, it->second);
              without_end_.erase(it);
            }
          }
        }
        last_end_ = end.seq;
        const auto lacking = dec_.Lacking(end);
        for (const wire::Tile& t : lacking) missing_.insert({t.level, t.x, t.y});
        if (!lacking.empty()) Nack(lacking);
      }
      return;
    }
    default:
      others_.push_back(m);
  }
}

void ScreenViewer::RepeatWatch() {
  watch_sent_ = std::chrono::steady_clock::now();
  if (Send(watch_)) {
    ++stats_.watches_repeated;
    watch_repeated_ = true;
  }
}

// A frame whose end was lost: named tiles if all its tiles showed, else a loss without names.
void ScreenViewer::Resolve(uint16_t seq, const Unended& u) {
  if (u.tiles.size() < u.tiles_in_frame) {
    unnamed_loss_ = true;
    return;
  }
  wire::FrameEnd named{seq, {}};
  for (const auto& [level, x, y] : u.tiles) named.tiles.push_back({level, x, y});
  const auto lacking = dec_.Lacking(named);
  for (const wire::Tile& t : lacking) missing_.insert({t.level, t.x, t.y});
  if (!lacking.empty()) Nack(lacking);
}

void ScreenViewer::OnQuiet() {
  if (!acked_ || !dec_.Config()) return;  // the WATCH is repeated on its own schedule
  if (!missing_.empty()) {
    std::vector<wire::Tile> tiles;
    for (const auto& [level, x, y] : missing_) tiles.push_back({level, x, y});
    Nack(tiles);
  }
  for (const auto& [seq, u] : without_end_) Resolve(seq, u);
  without_end_.clear();
  if (unnamed_loss_) {
    unnamed_loss_ = false;
    AskFullRefresh();
  } else if (refresh_asked_ && std::chrono::steady_clock::now() - *refresh_asked_ >= kRefreshAgain) {
    AskFullRefresh();
  }
}

void ScreenViewer::Nack(const std::vector<wire::Tile>& tiles) {
  for (size_t i = 0; i < tiles.size(); i += kNackChunk) {
    const size_t n = std::min(kNackChunk, tiles.size() - i);
    if (Send(wire::TileNack(std::span(tiles).subspan(i, n)))) {
      ++stats_.tile_nacks;
      stats_.tiles_nacked += n;
    }
  }
}

void ScreenViewer::AskFullRefresh() {
  if (Send(wire::TileNack({}))) ++stats_.full_refreshes;
  refresh_asked_ = std::chrono::steady_clock::now();
}

}  // namespace zorvik::device_sim
