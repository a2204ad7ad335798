/*
 * Reads a PipeWire screen-cast node into the frame pool. New starts a thread loop and its context.
 * Connect, holding the loop lock, connects over a duplicated descriptor, makes an input stream,
 * hooks the event trampolines to it and offers the format and damage-meta parameters. On
 * PipeWire's thread, StateChanged records the state, ParamChanged records the negotiated format,
 * and Process hands each buffer's damage and first data plane to the pool with that format. The
 * destructor stops the loop's thread before tearing down the stream, the core, the context and the
 * loop, in that order.
 */
#include "src/screen/pw_capture.h"

#include <pipewire/extensions/protocol-native.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace zorvik::screen {

// Steps through the block in whole region strides and copies each region out with memcpy, so an
// unaligned block is fine. For example, a 40-byte block of 16-byte regions reads two regions and
// ignores the last 8 bytes.
std::optional<std::vector<Rect>> ReadDamageRegions(std::span<const uint8_t> block) {
  std::vector<Rect> out;
  for (size_t at = 0; at + sizeof(spa_meta_region) <= block.size(); at += sizeof(spa_meta_region)) {
    spa_meta_region r;
    std::memcpy(&r, block.data() + at, sizeof(r));
    // A zero width or height ends the list, and later regions are not read even when they are
    // non-empty.
    if (r.region.size.width == 0 || r.region.size.height == 0) break;
    // The check comes before the push, so exactly 16 regions still pass, and a 17th non-empty one
    // makes the damage unknown.
    if (out.size() == kMaxBufferDamageRegions) return std::nullopt;
    // Sizes past int's range become nonsense rectangles, which make the damage unknown.
    out.push_back({r.region.position.x, r.region.position.y,
                   static_cast<int>(std::min<uint32_t>(r.region.size.width, INT_MAX)),
                   static_cast<int>(std::min<uint32_t>(r.region.size.height, INT_MAX))});
  }
  return out;
}

// The PipeWire handles, created by New and Connect and released by the destructor; the stream's
// listener hook lives here as long as the stream.
struct PwCapture::Native {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
};

struct PwCaptureEvents {
  static void StateChanged(void* data, pw_stream_state old_state, pw_stream_state state,
                           const char* /*error*/) noexcept {
    auto* self = static_cast<PwCapture*>(data);
    // The release store pairs with the acquire load in StreamState on other threads.
    self->stream_state_.store(state, std::memory_order_release);
    // A (re)started stream may have missed changes: the next frames are copied whole.
    if (state == PW_STREAM_STATE_STREAMING && old_state != PW_STREAM_STATE_STREAMING) self->pool_.DamageUnknown();
  }

  static void ParamChanged(void* data, uint32_t id, const spa_pod* param) noexcept {
    auto* self = static_cast<PwCapture*>(data);
    if (param == nullptr || id != SPA_PARAM_Format || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format)) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // The stride is width times 4 because every offered format is 32-bit; a 64-pixel-wide frame
    // gets a stride of 256.
    self->format_ = {info.size.width, info.size.height, info.size.width * 4, static_cast<uint32_t>(info.format)};
    // Pixels from the old format say nothing about the new one.
    self->pool_.DamageUnknown();
  }

  static void Process(void* data) noexcept {
    auto* self = static_cast<PwCapture*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->native_->stream);
    // Nothing to copy when the stream has no filled buffer for us.
    if (b == nullptr) return;
    spa_buffer* buf = b->buffer;

    const auto* meta = static_cast<const spa_meta*>(spa_buffer_find_meta(buf, SPA_META_VideoDamage));
    std::optional<std::vector<Rect>> damage;
    // Without a damage block, damage stays nullopt and is treated as unknown below.
    if (meta != nullptr && meta->data != nullptr) {
      damage = ReadDamageRegions({static_cast<const uint8_t*>(meta->data), meta->size});
    }
    // Damage is added before TakeChunk, so a buffer the pool drops still leaves its damage for the
    // next published frame.
    if (damage) {
      self->pool_.AddDamage(*damage);
    } else {
      self->pool_.DamageUnknown();
    }

    Chunk c;
    // With no data planes, the chunk stays default-constructed.
    if (buf->n_datas >= 1 && buf->datas != nullptr) {
      const spa_data& d = buf->datas[0];
      c.data = static_cast<const uint8_t*>(d.data);
      // maxsize is the whole mapped area; offset and size describe the valid part inside it.
      c.data_size = d.maxsize;
      if (d.chunk != nullptr) {
        c.offset = d.chunk->offset;
        c.size = d.chunk->size;
        c.stride = d.chunk->stride;
        c.flags = d.chunk->flags;
      }
    }
    // Any result but a publication drops the buffer; its damage waits for the next one.
    (void)self->pool_.TakeChunk(c, self->format_);
    // The buffer goes back to the stream only after TakeChunk has finished reading its memory.
    pw_stream_queue_buffer(self->native_->stream, b);
    // Counted for every dequeued buffer, published or dropped; the tests wait on this counter.
    self->buffers_seen_.fetch_add(1, std::memory_order_acq_rel);
  }
};

namespace {

const pw_stream_events kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = nullptr,
    .state_changed = &PwCaptureEvents::StateChanged,
    .control_info = nullptr,
    .io_changed = nullptr,
    .param_changed = &PwCaptureEvents::ParamChanged,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = &PwCaptureEvents::Process,
    .drained = nullptr,
    .command = nullptr,
    .trigger_done = nullptr,
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The raw 32-bit formats, any size up to 8192², any rate.
const spa_pod* VideoParams(spa_pod_builder* b) {
  spa_rectangle def{1920, 1080}, min{1, 1}, max{8192, 8192};
  spa_fraction rate_def{0, 1}, rate_min{0, 1}, rate_max{1000, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate_def, &rate_min, &rate_max)));
}

// Room for 1 to 16 damage regions.
const spa_pod* DamageMetaParams(spa_pod_builder* b) {
  // The meta size ranges from one region to 16 regions, defaulting to 16: 256 bytes with 16-byte
  // regions.
  const int region = sizeof(spa_meta_region);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(region * static_cast<int>(kMaxBufferDamageRegions), region,
                               region * static_cast<int>(kMaxBufferDamageRegions))));
}
#pragma GCC diagnostic pop

constexpr uint32_t Spa(spa_video_format f) { return static_cast<uint32_t>(f); }
// Keeps the header's format constants equal to the SPA values, so format_.format can be compared
// with them directly.
static_assert(kFormatBGRx == Spa(SPA_VIDEO_FORMAT_BGRx) && kFormatBGRA == Spa(SPA_VIDEO_FORMAT_BGRA) &&
              kFormatRGBx == Spa(SPA_VIDEO_FORMAT_RGBx) && kFormatRGBA == Spa(SPA_VIDEO_FORMAT_RGBA));

}  // namespace

PwCapture::PwCapture() : native_(std::make_unique<Native>()) {}

std::unique_ptr<PwCapture> PwCapture::New() {
  // PipeWire must be initialised before any loop or context is made.
  pw_init(nullptr, nullptr);
  std::unique_ptr<PwCapture> self(new PwCapture());
  Native& n = *self->native_;
  n.loop = pw_thread_loop_new("zorvik-capture", nullptr);
  // On an early null return, self's destructor releases whatever was already created.
  if (n.loop == nullptr) return nullptr;
  n.context = pw_context_new(pw_thread_loop_get_loop(n.loop), nullptr, 0);
  if (n.context == nullptr) return nullptr;  // the destructor undoes the loop
  if (pw_thread_loop_start(n.loop) < 0) return nullptr;
  return self;
}

PwCapture::~PwCapture() {
  Native& n = *native_;
  // The loop's thread ends first, so no event runs while the rest goes.
  if (n.loop != nullptr) pw_thread_loop_stop(n.loop);
  if (n.stream != nullptr) {
    pw_stream_destroy(n.stream);
    n.stream = nullptr;
  }
  if (n.core != nullptr) {
    pw_core_disconnect(n.core);
    n.core = nullptr;
  }
  if (n.context != nullptr) {
    pw_context_destroy(n.context);
    n.context = nullptr;
  }
  if (n.loop != nullptr) {
    pw_thread_loop_destroy(n.loop);
    n.loop = nullptr;
  }
}

int PwCapture::Connect(const ostrand::UnixFd& fd, uint32_t node_id) {
  Native& n = *native_;
  // The loop's thread is already running, so every PipeWire call here is made under its lock, and
  // each return path unlocks it.
  pw_thread_loop_lock(n.loop);
  // A context without the native protocol (a client configuration that loads none) refuses the
  // connection before it takes the descriptor, and nothing would close the duplicate: such a
  // context gets none.
  if (pw_context_find_protocol(n.context, PW_TYPE_INFO_PROTOCOL_Native) == nullptr) {
    pw_thread_loop_unlock(n.loop);
    return -1;
  }
  // PipeWire takes the duplicate (and closes it on failure or disconnect); fd stays ours.
  n.core = pw_context_connect_fd(n.context, fd.Dup(), nullptr, 0);
  if (n.core == nullptr) {
    pw_thread_loop_unlock(n.loop);
    return -1;
  }
  n.stream = pw_stream_new(n.core, "zorvik-capture",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (n.stream == nullptr) {
    // A failed stream leaves no half-made connection behind: core is reset to null.
    pw_core_disconnect(n.core);
    n.core = nullptr;
    pw_thread_loop_unlock(n.loop);
    return -2;
  }
  pw_stream_add_listener(n.stream, &n.listener, &kStreamEvents, this);
  // Both parameter pods are built into this stack buffer, which lives until pw_stream_connect
  // returns.
  uint8_t buffer[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer, sizeof(buffer));
  const spa_pod* params[2] = {VideoParams(&b), DamageMetaParams(&b)};
  // MAP_BUFFERS makes d.data point to mapped memory that Process can read directly.
  const int rc = pw_stream_connect(n.stream, PW_DIRECTION_INPUT, node_id,
                                   static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                   params, 2);
  pw_thread_loop_unlock(n.loop);
  return rc;
}

}  // namespace zorvik::screen
