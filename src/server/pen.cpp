#include "src/server/pen.h"

#include "src/logging/log.h"

namespace zorvik::server {

void Pen::Reset(std::string_view device_id) {
  auto s = core_.sessions.Get(device_id);
  std::lock_guard lock(s->mu);
  s->pen_prev_flags = 0;
  s->pen_point = {};
  s->pen_needs_warp = true;
}

void Pen::ReleaseProximity(std::string_view device_id) {
  auto s = core_.sessions.Lookup(device_id);
  if (!s || core_.input == nullptr) return;
  uint16_t x = 0, y = 0;
  {
    std::lock_guard lock(s->mu);
    if ((s->pen_prev_flags & protocol::kPenInRange) == 0) return;
    s->pen_prev_flags = 0;
    s->pen_point.touching = false;
    x = s->pen_point.last_x;
    y = s->pen_point.last_y;
  }
  // A sample with every flag clear takes the tool out of proximity.
  if (auto r = core_.input->PenInput(0, x, y, 0, 0, 0, 0); !r) {
    log::Warn("PenInput error", {{"device", device_id}, {"error", r.error()}});
  }
}

std::pair<uint16_t, uint16_t> Pen::Sample(std::string_view device_id, const protocol::PenCmd& cmd) {
  auto s = core_.sessions.Get(device_id);
  std::lock_guard lock(s->mu);
  s->pen_prev_flags = cmd.flags;
  s->pen_point.touching = (cmd.flags & protocol::kPenTouching) != 0;
  if (s->pen_point.touching) {
    s->pen_point.touch_x = cmd.x;
    s->pen_point.touch_y = cmd.y;
  }
  s->pen_point.last_x = cmd.x;
  s->pen_point.last_y = cmd.y;
  s->pen_point.seen = true;
  return {cmd.x, cmd.y};
}

void Pen::MarkReentry(std::string_view device_id) {
  auto s = core_.sessions.Get(device_id);
  std::lock_guard lock(s->mu);
  s->ptr_needs_reentry = true;
}

std::pair<uint16_t, uint16_t> Pen::MoveAbsTarget(std::string_view, uint16_t x, uint16_t y) { return {x, y}; }

}  // namespace zorvik::server
