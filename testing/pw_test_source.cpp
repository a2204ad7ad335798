#include "testing/pw_test_source.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace zorvik::testing {

struct PwTestSource::Impl {
  Options opts;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};

  std::mutex mu;
  std::condition_variable_any cv;
  int state = 0;
  uint32_t node = SPA_ID_INVALID;
  std::optional<Frame> pending;  // the frame the next cycle with a free buffer sends
  uint64_t sent = 0;             // frames put in a buffer and sent on
  uint64_t delivered = 0;        // of those, the ones whose cycle has ended
  uint64_t done = 0;             // trigger_done events
  std::jthread clock;            // runs the graph's cycles, one after another

  static void TriggerDone(void* data) noexcept {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    ++self->done;
    self->cv.notify_all();
  }

  // The driver's clock. Cycles run one at a time, a new one only after the one before ended: a
  // trigger in the middle of a cycle starts none of its own, and a second frame sent before the
  // consumer ran takes the place of the first in the link. Process runs inside the trigger, so a
  // cycle that finds a frame waiting sends it in that same cycle; such a cycle reports its end
  // once, a cycle that sends nothing twice (at the trigger and at the end).
  //
  // Without a frame it still runs a cycle every tick: right after a link starts, the consumer
  // may not be wired into this driver's graph yet (the cycle ends without it and the frame stays
  // in the link until a later cycle runs the consumer) or may not report back yet (the cycle
  // ends only when the next one starts). A cycle that sends nothing leaves the link as it is.
  void Tick(std::stop_token st) {
    constexpr auto kTick = std::chrono::milliseconds(10);
    // A cycle not ended by then is one whose end comes only with the next trigger.
    constexpr auto kStalled = std::chrono::seconds(1);
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      cv.wait_for(lock, st, kTick, [&] { return pending && state == PW_STREAM_STATE_STREAMING; });
      if (st.stop_requested()) return;
      if (state != PW_STREAM_STATE_STREAMING) continue;
      const uint64_t before = done;
      const uint64_t sent_before = sent;
      lock.unlock();
      pw_thread_loop_lock(loop);
      pw_stream_trigger_process(stream);
      pw_thread_loop_unlock(loop);
      lock.lock();
      // Process has run by the time the trigger's first report arrives.
      cv.wait_for(lock, st, kStalled, [&] { return done != before; });
      if (sent == sent_before) {
        cv.wait_for(lock, st, kStalled, [&] { return done - before >= 2 || sent != sent_before; });
      }
      delivered = sent;
      cv.notify_all();
    }
  }

  static void StateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) noexcept {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    self->state = state;
    if (state >= PW_STREAM_STATE_PAUSED) self->node = pw_stream_get_node_id(self->stream);
    self->cv.notify_all();
  }

  static void ParamChanged(void* data, uint32_t id, const spa_pod* param) noexcept {
    auto* self = static_cast<Impl*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    const spa_pod* params[2];
    uint32_t n = 0;
    const uint32_t size = self->opts.buffer_size != 0 ? self->opts.buffer_size
                                                      : self->opts.width * 4 * self->opts.height;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(size)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int>(self->opts.width * 4)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    if (self->opts.damage_meta) {
      const int region = sizeof(spa_meta_region);
      params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
          SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(region * 16, region, region * 16)));
    }
#pragma GCC diagnostic pop
    pw_stream_update_params(self->stream, params, n);
  }

  // On the data thread, inside the trigger.
  static void Process(void* data) noexcept {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    if (!self->pending) return;
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
    if (b == nullptr) return;  // the frame waits for a cycle that finds a buffer free
    Frame f = std::move(*self->pending);
    self->pending.reset();
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    auto* mem = static_cast<uint8_t*>(d.data);
    const uint32_t row = self->opts.width * 4;
    const uint32_t stride = f.stride > 0 ? static_cast<uint32_t>(f.stride) : row;
    if (mem != nullptr) {
      std::memset(mem, 0xEE, d.maxsize);  // what is not the frame is recognisably not it
      for (uint32_t y = 0; y < self->opts.height; ++y) {
        const uint64_t at = uint64_t{f.offset} + uint64_t{y} * stride;
        if (at >= d.maxsize || (y + 1) * size_t{row} > f.pixels.size()) break;
        const size_t n = std::min<uint64_t>(row, d.maxsize - at);
        std::memcpy(mem + at, f.pixels.data() + size_t{y} * row, n);
      }
    }
    d.chunk->offset = f.offset;
    d.chunk->stride = f.stride;
    d.chunk->size = f.size.value_or(stride * self->opts.height);
    d.chunk->flags = f.flags;
    if (auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(buf, SPA_META_VideoDamage))) {
      auto* regions = static_cast<spa_meta_region*>(meta->data);
      const size_t room = meta->size / sizeof(spa_meta_region);
      size_t i = 0;
      for (; i < room && i < f.damage.size(); ++i) {
        const screen::Rect& r = f.damage[i];
        regions[i].region = {{r.x, r.y}, {static_cast<uint32_t>(r.w), static_cast<uint32_t>(r.h)}};
      }
      if (i < room) regions[i].region = {{0, 0}, {0, 0}};
    }
    pw_stream_queue_buffer(self->stream, b);
    ++self->sent;
  }
};

namespace {

const pw_stream_events kEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = &PwTestSource::Impl::StateChanged,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = &PwTestSource::Impl::ParamChanged,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = &PwTestSource::Impl::Process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = &PwTestSource::Impl::TriggerDone,
};

}  // namespace

PwTestSource::PwTestSource(Options opts) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.opts = std::move(opts);
  pw_init(nullptr, nullptr);
  s.loop = pw_thread_loop_new("test-source", nullptr);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context == nullptr || pw_thread_loop_start(s.loop) < 0) return;
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect(s.context, pw_properties_new(PW_KEY_REMOTE_NAME, s.opts.socket.c_str(), nullptr), 0);
  if (s.core != nullptr) {
    s.stream = pw_stream_new(s.core, "zorvik-test-source",
                             pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                               PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_NAME,
                                               s.opts.media_name.c_str(), nullptr));
  }
  if (s.stream != nullptr) {
    pw_stream_add_listener(s.stream, &s.listener, &kEvents, &s);
    uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    spa_rectangle size{s.opts.width, s.opts.height};
    spa_fraction rate{0, 1};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(s.opts.format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)))};
#pragma GCC diagnostic pop
    pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
  }
  pw_thread_loop_unlock(s.loop);
  if (s.stream != nullptr) s.clock = std::jthread([&s](std::stop_token st) { s.Tick(st); });
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.state < 0 || s.node != SPA_ID_INVALID; });
}

PwTestSource::~PwTestSource() {
  Impl& s = *impl_;
  if (s.clock.joinable()) {
    s.clock.request_stop();
    s.clock.join();
  }
  if (s.loop != nullptr) pw_thread_loop_stop(s.loop);
  if (s.stream != nullptr) pw_stream_destroy(s.stream);
  if (s.core != nullptr) pw_core_disconnect(s.core);
  if (s.context != nullptr) pw_context_destroy(s.context);
  if (s.loop != nullptr) pw_thread_loop_destroy(s.loop);
}

bool PwTestSource::Ready() const {
  std::lock_guard lock(impl_->mu);
  return impl_->node != SPA_ID_INVALID;
}

uint32_t PwTestSource::NodeId() const {
  std::lock_guard lock(impl_->mu);
  return impl_->node;
}

int PwTestSource::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

bool PwTestSource::Push(const Frame& f, std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  const uint64_t mine = s.sent + 1;  // a frame not sent in time is never sent later
  s.pending = f;
  s.cv.notify_all();
  if (s.cv.wait_for(lock, limit, [&] { return s.delivered >= mine; })) return true;
  if (s.pending) {  // no cycle found a buffer free for it
    s.pending.reset();
    return false;
  }
  // Sent; its cycle ends (or is given up as stalled) within seconds.
  s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.delivered >= mine; });
  return true;
}

void PwTestSource::SetActive(bool active) {
  pw_thread_loop_lock(impl_->loop);
  pw_stream_set_active(impl_->stream, active);
  pw_thread_loop_unlock(impl_->loop);
}

void PwTestSource::Disconnect() {
  pw_thread_loop_lock(impl_->loop);
  pw_stream_disconnect(impl_->stream);
  pw_thread_loop_unlock(impl_->loop);
}

}  // namespace zorvik::testing
