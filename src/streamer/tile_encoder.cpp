#include "src/streamer/tile_encoder.h"

#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "src/parallel/parallel.h"
#include "src/protocol/messages.h"

namespace zorvik::streamer {

namespace {

constexpr size_t kTileBytes = static_cast<size_t>(kTileSize) * kTileSize * kBytesPerPixel;

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

struct EncodeScratch::Buffers {
  std::vector<uint64_t> lz4_state;           // LZ4's compressor state, 8-byte aligned
  std::vector<uint8_t> raw;                  // the tile's rows, packed
  std::vector<uint8_t> dst;                  // an ordinary tile's LZ4 block
  std::vector<uint8_t> refine_dst;           // a refinement's LZ4 block, made on first use
  std::vector<uint8_t> jpg;                  // the JPEG, written in place by the compressor
  std::unique_ptr<void, TjFree> tj;          // made on first use

  Buffers()
      : lz4_state((static_cast<size_t>(LZ4_sizeofState()) + 7) / 8),
        raw(kTileBytes),
        dst(kLz4OutputLimit) {}
};

EncodeScratch::EncodeScratch() : buffers_(std::make_unique<Buffers>()) {}
EncodeScratch::~EncodeScratch() = default;

namespace {

// Copies the tile's tw × 4 bytes of each of its th rows into raw, rows packed.
std::span<const uint8_t> PackPixels(ImageView image, int px, int py, int tw, int th, std::vector<uint8_t>& raw) {
  const size_t row = static_cast<size_t>(tw) * kBytesPerPixel;
  const size_t n = row * static_cast<size_t>(th);
  if (raw.size() < n) raw.resize(n);
  for (int y = 0; y < th; ++y) {
    std::memcpy(raw.data() + row * static_cast<size_t>(y),
                image.pix + static_cast<size_t>(py + y) * static_cast<size_t>(image.stride) +
                    static_cast<size_t>(px) * kBytesPerPixel,
                row);
  }
  return std::span<const uint8_t>(raw).first(n);
}

// One LZ4 block of src, acceleration 1, into at most out.size() bytes; 0 when it does not fit.
int CompressLz4(EncodeScratch::Buffers& b, std::span<const uint8_t> src, std::span<uint8_t> out) {
  return LZ4_compress_fast_extState(b.lz4_state.data(), reinterpret_cast<const char*>(src.data()),
                                    reinterpret_cast<char*>(out.data()), static_cast<int>(src.size()),
                                    static_cast<int>(out.size()), 1);
}

// A baseline 4:2:0 JPEG of the packed tile read as BGRX: the same file as the tile turned into
// RGBA first would give, without that copy.
Result<std::span<const uint8_t>> CompressJpeg(EncodeScratch::Buffers& b, std::span<const uint8_t> src, int tw,
                                              int th, int quality) {
  if (!b.tj) {
    b.tj.reset(tjInitCompress());
    if (!b.tj) return Fail(std::string("jpeg encoder: ") + tjGetErrorStr2(nullptr));
    b.jpg.resize(tjBufSize(kTileSize, kTileSize, TJSAMP_420));
  }
  unsigned char* out = b.jpg.data();
  unsigned long size = b.jpg.size();  // NOLINT(runtime/int): TurboJPEG's type
  if (tjCompress2(b.tj.get(), src.data(), tw, tw * kBytesPerPixel, th, TJPF_BGRX, &out, &size, TJSAMP_420, quality,
                  TJFLAG_NOREALLOC) != 0) {
    return Fail(std::string("jpeg encoder: ") + tjGetErrorStr2(b.tj.get()));
  }
  return std::span<const uint8_t>(b.jpg).first(size);
}

class LibraryEncoder final : public TileEncoder {
 public:
  void Encode(const Pyramid& pyramid, const PlannedTile& tile, const EncodeParams& params, EncodeScratch& scratch,
              EncodedTile& out) const override {
    out.tile = {tile.level, tile.tile_x, tile.tile_y};
    out.hash = tile.hash;
    const std::optional<ImageView> image = pyramid.Level(tile.level);
    const int px = tile.tile_x * kTileSize;
    const int py = tile.tile_y * kTileSize;
    const int tw = image ? std::min(image->width - px, kTileSize) : 0;
    const int th = image ? std::min(image->height - py, kTileSize) : 0;
    if (tw <= 0 || th <= 0) {
      // Nothing to encode: a refinement is refused; an ordinary tile is planned again later.
      if (params.refine) out.grade = kGradeNoRefine;
      return;
    }
    EncodeScratch::Buffers& b = scratch.buffers();
    const std::span<const uint8_t> raw = PackPixels(*image, px, py, tw, th, b.raw);

    if (params.refine) {
      if (b.refine_dst.empty()) b.refine_dst.resize(kRefineOutputLimit);
      const int n = CompressLz4(b, raw, b.refine_dst);
      if (n <= 0) {
        out.grade = kGradeNoRefine;
        return;
      }
      Finish(out, params, protocol::kEncodingLz4, std::span<const uint8_t>(b.refine_dst).first(static_cast<size_t>(n)));
      return;
    }

    // No "smaller than the pixels" rule: a narrow edge tile of noise may need a few bytes more as
    // LZ4 than raw, and as JPEG it would stay lossy with no way to refine it.
    const int n = CompressLz4(b, raw, b.dst);
    const int cap = params.lz4_cap >= 1 && params.lz4_cap <= kLz4OutputLimit ? params.lz4_cap : kLz4OutputLimit;
    if (n > 0 && n < cap) {
      Finish(out, params, protocol::kEncodingLz4, std::span<const uint8_t>(b.dst).first(static_cast<size_t>(n)));
      return;
    }
    int quality = std::clamp<int>(params.quality, 1, 100);
    // LZ4 fits its buffer but not the lowered cap of a slow link: the JPEG is made good enough
    // that little is lost compared with the lossless tile.
    if (n >= 1 && n < kLz4OutputLimit && quality < kRaisedQuality) quality = kRaisedQuality;
    Result<std::span<const uint8_t>> jpeg = CompressJpeg(b, raw, tw, th, quality);
    if (!jpeg) {
      out.err = std::move(jpeg).error();
      return;
    }
    out.quality = static_cast<uint8_t>(quality);
    Finish(out, params, protocol::kEncodingJpeg, *jpeg);
  }

 private:
  static void Finish(EncodedTile& out, const EncodeParams& params, uint8_t encoding, std::span<const uint8_t> payload) {
    out.encoding = encoding;
    out.grade = encoding == protocol::kEncodingLz4 ? kGradeLossless : kGradeLossy;
    out.frags = FragmentTile(params.seq, out.tile, encoding, payload, params.frag_cap);
  }
};

// One selection's encoding, shared by the calling thread and the pool threads that join it.
// Entries are handed out one at a time, in plan order, up to a limit the caller raises batch by
// batch; the caller looks at a batch only when every entry of it is encoded. Helpers stay with the
// job between batches (spinning a moment before they sleep) and leave once the last batch is
// taken, so a batch costs one store to hand out rather than a wake-up per thread. `next` and `limit` share
// one word with the closed bit, so taking an entry and closing the job cannot cross: once closed, nothing
// more is taken, and the caller waits only for the entries already taken.
class Job {
 public:
  Job(void (*call)(void*, size_t, EncodeScratch&), void* ctx, size_t n) : call_(call), ctx_(ctx), n_(n) {}

  // Lets entries up to `hi` (exclusive) be taken.
  void Publish(size_t hi) {
    uint64_t s = span_.load(std::memory_order_relaxed);
    while (!span_.compare_exchange_weak(s, (s & kNextMask) | static_cast<uint64_t>(hi) << 32,
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    Wake();
  }
  // No entry is taken from now on; returns how many were.
  size_t Close() {
    const uint64_t s = span_.fetch_or(kClosed, std::memory_order_acq_rel);
    Wake();
    return static_cast<size_t>(s & kNextMask);
  }

  // Encodes entries while any can be taken; false when none can.
  bool WorkAvailable(EncodeScratch& scratch) {
    bool any = false;
    for (size_t i; Take(i); any = true) {
      call_(ctx_, i, scratch);
      finished_.fetch_add(1, std::memory_order_acq_rel);
      finished_.notify_all();
    }
    return any;
  }

  // The caller's side: encodes what it can take itself, then waits until `n` entries are done.
  void Finish(size_t n, EncodeScratch& scratch) {
    WorkAvailable(scratch);
    SpinThenWait(finished_, [&](uint32_t f) { return f >= n; });
  }

  // A helper's side: works on every batch until the job is closed or its last batch is taken.
  void Help(EncodeScratch& scratch) {
    for (;;) {
      const uint32_t gen = gen_.load(std::memory_order_acquire);
      if (WorkAvailable(scratch)) continue;
      const uint64_t s = span_.load(std::memory_order_acquire);
      if ((s & kClosed) || ((s >> 32) & kLimitMask) >= n_) return;
      SpinThenWait(gen_, [&](uint32_t g) { return g != gen; });
    }
  }

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  static constexpr uint64_t kNextMask = 0xFFFFFFFFu;
  static constexpr uint64_t kLimitMask = 0x7FFFFFFFu;

  bool Take(size_t& i) {
    uint64_t s = span_.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t next = s & kNextMask;
      if ((s & kClosed) || next >= ((s >> 32) & kLimitMask)) return false;
      if (span_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        i = static_cast<size_t>(next);
        return true;
      }
    }
  }

  void Wake() {
    gen_.fetch_add(1, std::memory_order_acq_rel);
    gen_.notify_all();
  }

  // Batches follow each other within a microsecond or two: a short spin catches the next one
  // without a sleep and wake-up, which on a busy machine costs far more. Longer spins only keep
  // a processor from threads that have work, the one this waits for among them.
  template <class Done>
  static void SpinThenWait(std::atomic<uint32_t>& a, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
    for (int i = 1;; ++i) {
      if (done(a.load(std::memory_order_acquire))) return;
      if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
      __builtin_ia32_pause();
    }
    for (uint32_t v = a.load(std::memory_order_acquire); !done(v); v = a.load(std::memory_order_acquire)) {
      a.wait(v, std::memory_order_acquire);
    }
  }

  void (*const call_)(void*, size_t, EncodeScratch&);
  void* const ctx_;
  const size_t n_;                     // entries in all
  std::atomic<uint64_t> span_{0};      // closed bit, limit << 32, next
  std::atomic<uint32_t> finished_{0};  // entries encoded
  std::atomic<uint32_t> gen_{0};       // moves at every Publish and Close
};

// The process-wide encoder threads, each with its own scratch, made as calls first need them and
// joined at the end of the process. Callers' own scratches come from a free list.
class EncoderPool {
 public:
  static EncoderPool& Get() {
    static EncoderPool pool;
    return pool;
  }

  ~EncoderPool() {
    std::vector<std::jthread> helpers;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      helpers.swap(helpers_);
    }
    work_cv_.notify_all();
    helpers.clear();  // joins
  }

  // Up to `helpers` pool threads join the job, each woken here: a few wake-ups cost the caller
  // microseconds, while helpers waking one another in turn joined a full frame late on a busy
  // machine.
  void Join(const std::shared_ptr<Job>& job, int helpers) {
    if (helpers <= 0) return;
    {
      std::lock_guard lock(mu_);
      StartHelpersLocked(helpers);
      queue_.push_back({job, helpers});
    }
    for (int h = 0; h < helpers; ++h) work_cv_.notify_one();
  }
  // The job is closed: helpers not yet woken for it need not be.
  void Leave(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    std::erase_if(queue_, [&](const Wanted& w) { return w.job == job; });
  }

  std::unique_ptr<EncodeScratch> TakeScratch() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        auto s = std::move(spare_.back());
        spare_.pop_back();
        return s;
      }
    }
    return std::make_unique<EncodeScratch>();
  }
  void GiveBack(std::unique_ptr<EncodeScratch> s) {
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(s));
  }

 private:
  struct Wanted {
    std::shared_ptr<Job> job;
    int helpers;  // still to join
  };

  // The pool grows to the most helpers any call asked for (the processor rule gives at most 7
  // beside the caller) and keeps them for the life of the process.
  void StartHelpersLocked(int want) {
    while (static_cast<int>(helpers_.size()) < want) helpers_.emplace_back([this] { Loop(); });
  }

  void Loop() {
    EncodeScratch scratch;
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::shared_ptr<Job> job = queue_.front().job;
      if (--queue_.front().helpers == 0) queue_.pop_front();
      lock.unlock();
      job->Help(scratch);
      job.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<Wanted> queue_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<EncodeScratch>> spare_;
  std::vector<std::jthread> helpers_;  // last: joined before the state they use goes
};

// A caller's scratch for the length of one selection.
class OwnScratch {
 public:
  OwnScratch() : s_(EncoderPool::Get().TakeScratch()) {}
  ~OwnScratch() { EncoderPool::Get().GiveBack(std::move(s_)); }
  OwnScratch(const OwnScratch&) = delete;
  OwnScratch& operator=(const OwnScratch&) = delete;
  EncodeScratch& operator*() { return *s_; }

 private:
  std::unique_ptr<EncodeScratch> s_;
};

int EncoderThreads() { return std::clamp(parallel::Processors() / 2, 1, parallel::kMaxWorkers); }

}  // namespace

const TileEncoder& LibraryTileEncoder() {
  static const LibraryEncoder encoder;
  return encoder;
}

int EncoderWorkers(size_t plan_length) {
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(EncoderThreads()), plan_length));
}

Result<Selection> SelectWithinBudget(const Pyramid& pyramid, std::span<const PlannedTile> plan,
                                     const EncodeParams& params, size_t budget, const TileEncoder& encoder) {
  Selection sel;
  if (plan.empty()) return sel;
  const size_t batch = budget > 0 ? static_cast<size_t>(EncoderThreads()) : plan.size();
  std::vector<EncodedTile> results(plan.size());
  OwnScratch own;
  auto encode = [&](size_t i, EncodeScratch& s) { encoder.Encode(pyramid, plan[i], params, s, results[i]); };
  auto job = std::make_shared<Job>(
      [](void* ctx, size_t i, EncodeScratch& s) { (*static_cast<decltype(encode)*>(ctx))(i, s); }, &encode,
      plan.size());
  const int helpers = EncoderWorkers(plan.size()) - 1;
  // However selection ends, nothing more is taken and what was taken is finished before the
  // results, the plan and the pyramid can go.
  struct Closer {
    const std::shared_ptr<Job>& job;
    EncodeScratch& own;
    bool pooled;
    ~Closer() {
      const size_t taken = job->Close();
      job->Finish(taken, own);
      if (pooled) EncoderPool::Get().Leave(job);
    }
  } closer{job, *own, helpers > 0};
  EncoderPool::Get().Join(job, helpers);
  for (size_t lo = 0; lo < plan.size(); lo += batch) {
    const size_t hi = std::min(plan.size(), lo + batch);
    job->Publish(hi);
    job->Finish(hi, *own);
    for (size_t i = lo; i < hi; ++i) {
      EncodedTile& r = results[i];
      if (r.err) return Fail(std::move(*r.err));
      if (!r.frags.empty()) {
        if (budget > 0 && !sel.selected.empty() && sel.bytes + r.Size() > budget) {
          sel.deferred = plan.size() - i;
          return sel;
        }
        sel.bytes += r.Size();
        sel.selected.push_back(std::move(r));
      } else if (r.grade == kGradeNoRefine) {
        sel.refused.push_back(r.tile);
      }
    }
  }
  return sel;
}

}  // namespace zorvik::streamer
