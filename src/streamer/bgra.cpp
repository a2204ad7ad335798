/*
 * Downscales BGRA images and converts tiles to RGBA. Rows of 2×2 blocks are averaged by a chain:
 * an AVX2 kernel (when the processor has it), then an SSE2 kernel, then a byte-wise loop, each
 * taking the pixels the previous one left. HalfRegionInto runs that chain row by row and fills any
 * last odd column itself. ScaleBgraInto picks exact halving, an integer box mean or a two-pass
 * area-weighted scaler from the sizes alone, and spreads destination rows over parallel::Rows.
 * ScaleBgra and BgraTileToRgba first get memory through TakeBuffer, which reuses the caller's
 * buffer when it is large enough, and then fill it.
 */
#include "src/streamer/bgra.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "src/base/error.h"
#include "src/parallel/parallel.h"

namespace zorvik::streamer {

namespace {

// Widens to size_t before multiplying, so a large image such as 40000 × 40000 × 4 bytes does not
// overflow int arithmetic.
size_t PixelBytes(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height) * kBytesPerPixel;
}

// Rows are stride bytes apart, which may exceed width × 4 when rows are padded; the product is
// formed in ptrdiff_t so large offsets stay exact.
uint8_t* RowOf(MutableImageView v, int y) { return v.pix + static_cast<ptrdiff_t>(y) * v.stride; }
const uint8_t* RowOf(ImageView v, int y) { return v.pix + static_cast<ptrdiff_t>(y) * v.stride; }

void CheckRow(std::span<uint8_t> dst, std::span<const uint8_t> upper, std::span<const uint8_t> lower, int n) {
  // A negative n fails, and so does any span shorter than the routine will touch: dst needs 4n
  // bytes and each source row 8n, since output pixel i reads source pixels 2i and 2i + 1.
  ZORVIK_CHECK(n >= 0 && dst.size() >= PixelBytes(n, 1) && upper.size() >= PixelBytes(2 * n, 1) &&
                   lower.size() >= PixelBytes(2 * n, 1),
               "2x2 average: rows shorter than n pixels");
}

// Output pixel i reads bytes 8i to 8i + 7 of each row. The + 2 rounds the quarter half up: samples
// 0, 1, 1, 0 sum to 4 and give 1, while 1, 0, 0, 0 sum to 3 and give 0. The largest sum, 4 × 255 +
// 2, fits an int.
void Avg2x2Pixels(uint8_t* dst, const uint8_t* upper, const uint8_t* lower, int n) {
  for (int i = 0; i < n; ++i) {
    const uint8_t* u = upper + 8 * i;
    const uint8_t* l = lower + 8 * i;
    for (int c = 0; c < 4; ++c) {
      int sum = u[c] + u[4 + c] + l[c] + l[4 + c] + 2;
      dst[4 * i + c] = static_cast<uint8_t>(sum >> 2);
    }
  }
}

#ifdef __SSE2__
// Four output pixels per step. Each 16-byte load of 4 pixels is reordered to (p0, p2, p1, p3), so
// widening its low and high halves to 16-bit lanes gives the left and right pixel of each pair
// in the same lanes: both rows' halves added are the four samples of output pixels 0 and 1.
// 4 × 255 + 2 fits a lane and the pack never clips.
int Avg2x2PixelsSSE2(uint8_t* dst, const uint8_t* upper, const uint8_t* lower, int n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  auto load = [](const uint8_t* p) {
    return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _MM_SHUFFLE(3, 1, 2, 0));
  };
  auto pair_sums = [&](__m128i u, __m128i l) {
    __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(l, zero));
    __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(l, zero));
    // Adding the left and right halves of both rows gives the four-sample sum per channel of
    // output pixels 0 and 1, and (sum + 2) >> 2 matches the portable loop.
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(left, right), two), 2);
  };
  // Only whole groups of four are done: n = 7 gives done = 4 and leaves three pixels to the
  // caller.
  int done = n & ~3;
  for (int i = 0; i < done; i += 4) {
    const uint8_t* u = upper + 8 * i;
    const uint8_t* l = lower + 8 * i;
    __m128i lo = pair_sums(load(u), load(l));
    // The second pair of loads covers source pixels 4 to 7 of each row, which are output pixels 2
    // and 3.
    __m128i hi = pair_sums(load(u + 16), load(l + 16));
    // Each pair_sums result holds two output pixels as eight 16-bit lanes. The saturating pack
    // joins lo and hi into four pixels, 16 bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_packus_epi16(lo, hi));
  }
  // The count lets Avg2x2Fast start the next kernel at dst + 4 × done and source + 8 × done.
  return done;
}
#endif

#ifdef __x86_64__
// Eight output pixels per step, for processors with AVX2 (the build itself assumes only SSE2).
// Each 32-byte load holds four pixel pairs; a byte shuffle puts each channel's two samples side
// by side, so one multiply-add against ones gives the pair's sums in 16-bit lanes. With the lower
// row's sums added, (s >> 1) averaged with 0 is (s + 2) >> 2, the rounding of the portable loop.
__attribute__((target("avx2"))) inline __m256i PairSumsAVX2(const uint8_t* u, const uint8_t* l) {
  // The pattern repeats in both 128-bit halves because the byte shuffle never crosses halves.
  // Indices 0, 4 put byte 0 of the first and second pixel side by side, and so on for each
  // channel, then again for the pair at bytes 8 to 15.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2,
                                         6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u)), pairs);
  const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(l)), pairs);
  // maddubs multiplies each byte by 1 and adds neighbours, so each 16-bit lane is one channel's
  // horizontal sum, at most 510. Adding the lower row's sum gives at most 1020.
  const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(a, ones), _mm256_maddubs_epi16(b, ones));
  // Example: s = 6 becomes 3, and averaging with 0 gives (3 + 1) >> 1 = 2, the same as (6 + 2) >>
  // 2.
  return _mm256_avg_epu16(_mm256_srli_epi16(s, 1), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) int Avg2x2PixelsAVX2(uint8_t* dst, const uint8_t* upper, const uint8_t* lower,
                                                     int n) {
  // Only whole groups of eight are done: n = 15 gives done = 8.
  const int done = n & ~7;
  for (int i = 0; i < done; i += 8) {
    // Each output pixel uses 8 source bytes per row, so one 32-byte load covers four outputs and
    // the load at + 32 covers the next four.
    const uint8_t* u = upper + 8 * i;
    const uint8_t* l = lower + 8 * i;
    // The pack works per 128-bit lane, giving pixels 0-1, 4-5, 2-3, 6-7: the permute orders them.
    const __m256i packed = _mm256_packus_epi16(PairSumsAVX2(u, l), PairSumsAVX2(u + 32, l + 32));
    // 0xD8 selects 64-bit quarters 0, 2, 1, 3, which puts pixels back in order 0 to 7 before the
    // unaligned store.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return done;
}

// The processor query runs once, on the first call. A function-local static is initialized
// thread-safely in C++, and later calls read the cached answer.
bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// Each kernel returns how many pixels it finished, and the next one starts there. For n = 15 with
// AVX2, AVX2 does 8, SSE2 does 4 of the remaining 7 and the loop does 3; without AVX2, SSE2 does
// 12. Nothing here checks lengths, so callers must have validated them.
void Avg2x2Fast(uint8_t* dst, const uint8_t* upper, const uint8_t* lower, int n) {
  int done = 0;
#ifdef __x86_64__
  if (HaveAvx2()) done = Avg2x2PixelsAVX2(dst, upper, lower, n);
#endif
#ifdef __SSE2__
  done += Avg2x2PixelsSSE2(dst + 4 * done, upper + 8 * done, lower + 8 * done, n - done);
#endif
  Avg2x2Pixels(dst + 4 * done, upper + 8 * done, lower + 8 * done, n - done);
}

// dst may be smaller than the rounded-up half but never larger: a 5 × 3 source allows at most 3 ×
// 2.
void CheckHalf(ImageView src, MutableImageView dst) {
  ZORVIK_CHECK(dst.width <= (src.width + 1) / 2 && dst.height <= (src.height + 1) / 2,
               "halving: destination larger than half the source");
}

// Writes zero bytes over dst's pixels (not the stride padding beyond them).
void Clear(MutableImageView dst) {
  // A null buffer or a non-positive width writes nothing; a non-positive height skips the loop.
  if (dst.pix == nullptr || dst.width <= 0) return;
  for (int y = 0; y < dst.height; ++y) std::memset(RowOf(dst, y), 0, PixelBytes(dst.width, 1));
}

void ScaleHalf(ImageView src, MutableImageView dst) {
  // Each chunk [lo, hi) of destination rows is halved across its full width, so no two chunks
  // write the same row.
  parallel::Rows(dst.height, [&](int lo, int hi) { HalfRegionInto(src, dst, 0, lo, dst.width, hi); });
}

void ScaleInteger(ImageView src, MutableImageView dst) {
  // Reached only when both source sizes are nonzero multiples of the destination's, so kx and ky
  // are at least 1. Equal sizes give 1 × 1 blocks, which is a copy.
  const int kx = src.width / dst.width;
  const int ky = src.height / dst.height;
  // The sum holds at most 255 × area per channel, in uint32_t.
  const uint32_t area = static_cast<uint32_t>(kx) * static_cast<uint32_t>(ky);
  parallel::Rows(dst.height, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      uint8_t* out = RowOf(dst, y);
      for (int x = 0; x < dst.width; ++x) {
        uint32_t sum[4] = {0, 0, 0, 0};
        for (int sy = 0; sy < ky; ++sy) {
          // Block (x, y) starts at source row y × ky + sy, at byte x × kx × 4 of that row.
          const uint8_t* in = RowOf(src, y * ky + sy) + static_cast<ptrdiff_t>(x) * kx * 4;
          for (int sx = 0; sx < kx; ++sx) {
            for (int c = 0; c < 4; ++c) sum[c] += in[4 * sx + c];
          }
        }
        // Rounded mean: a 2 × 2 block (area 4) summing to 10 gives (10 + 2) / 4 = 3.
        for (int c = 0; c < 4; ++c) out[4 * x + c] = static_cast<uint8_t>((sum[c] + area / 2) / area);
      }
    }
  });
}

// The weights of one axis of the area-weighted scaler: target index i covers source cells
// [start[i], start[i] + count[i]) with weights wt[off[i] ...], and inv[i] is 1 / their sum.
struct BoxWeights {
  std::vector<int32_t> start;
  std::vector<int32_t> count;
  std::vector<int32_t> off;
  std::vector<float> wt;
  std::vector<float> inv;
};

// Target cell i spans [scale × i, scale × (i + 1)) in source units, and each source cell's weight
// is its overlap with that span. For 100 → 30, scale is 3.333: target 1 spans 3.333 to 6.667, so
// cells 3 to 6 get weights 0.667, 1, 1, 0.667, summing to 3.333. When enlarging 1 → 3, target 1
// covers only cell 0, with weight 0.333 and inv 3.
BoxWeights BuildBoxWeights(int src_len, int dst_len) {
  BoxWeights w;
  w.start.resize(dst_len);
  w.count.resize(dst_len);
  w.off.resize(dst_len);
  w.inv.resize(dst_len);
  const double scale = static_cast<double>(src_len) / static_cast<double>(dst_len);
  for (int i = 0; i < dst_len; ++i) {
    double lo = scale * i;
    // Clamping hi keeps the last target from reaching past the source when scale × i rounds up.
    double hi = std::min(lo + scale, static_cast<double>(src_len));
    int start = static_cast<int>(lo);
    // last is at least start, so every target reads at least one cell, and at most src_len − 1, so
    // reads stay inside the row.
    int last = std::min(std::max(start, static_cast<int>(std::ceil(hi)) - 1), src_len - 1);
    w.start[i] = start;
    w.count[i] = last - start + 1;
    // All targets' weights share one flat vector, and off records where this target's run begins.
    w.off[i] = static_cast<int32_t>(w.wt.size());
    float sum = 0;
    for (int s = start; s <= last; ++s) {
      float v = static_cast<float>(std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s)));
      // A rounding error could make an edge overlap slightly negative; it then counts as zero
      // weight.
      if (v < 0) v = 0;
      w.wt.push_back(v);
      sum += v;
    }
    // A zero sum would divide by zero. inv 1 then yields acc × 1, which is zero when every weight
    // is zero.
    w.inv[i] = sum > 0 ? 1.0f / sum : 1.0f;
  }
  return w;
}

// The weighted sum times inv, rounded half up into a byte; the float is clamped before it
// becomes an integer so the conversion never overflows.
uint8_t WeightedByte(float acc, float inv) {
  // Example: 127.6 becomes 128.1 and truncates to 128; a sum slightly below zero clamps to 0.
  float v = std::clamp(acc * inv + 0.5f, 0.0f, 255.0f);
  return static_cast<uint8_t>(v);
}

// The horizontal pass rounds to bytes into tmp, which is dst.width pixels wide, src.height rows
// tall and packed at 4 × dst.width bytes a row. The vertical pass reads tmp rows written by any
// chunk, so it needs the first pass finished. Each chunk in both passes keeps whole rows.
void ScaleSeparable(ImageView src, MutableImageView dst) {
  const BoxWeights wx = BuildBoxWeights(src.width, dst.width);
  const BoxWeights wy = BuildBoxWeights(src.height, dst.height);
  const int tmp_stride = dst.width * kBytesPerPixel;
  std::vector<uint8_t> tmp(PixelBytes(dst.width, src.height));
  parallel::Rows(src.height, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      const uint8_t* in = RowOf(src, y);
      uint8_t* out = tmp.data() + static_cast<ptrdiff_t>(y) * tmp_stride;
      for (int x = 0; x < dst.width; ++x) {
        const float* wt = wx.wt.data() + wx.off[x];
        const uint8_t* px = in + static_cast<ptrdiff_t>(wx.start[x]) * 4;
        for (int c = 0; c < 4; ++c) {
          float acc = 0;
          for (int k = 0; k < wx.count[x]; ++k) acc += wt[k] * static_cast<float>(px[4 * k + c]);
          out[4 * x + c] = WeightedByte(acc, wx.inv[x]);
        }
      }
    }
  });
  parallel::Rows(dst.height, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      uint8_t* out = RowOf(dst, y);
      const float* wt = wy.wt.data() + wy.off[y];
      const uint8_t* first = tmp.data() + static_cast<ptrdiff_t>(wy.start[y]) * tmp_stride;
      // Channels stay independent vertically, so this pass walks each byte of a tmp row rather
      // than each pixel.
      for (int b = 0; b < tmp_stride; ++b) {
        float acc = 0;
        for (int k = 0; k < wy.count[y]; ++k) {
          acc += wt[k] * static_cast<float>(first[static_cast<ptrdiff_t>(k) * tmp_stride + b]);
        }
        out[b] = WeightedByte(acc, wy.inv[y]);
      }
    }
  });
}

// Memory for a width × height image: reuse's when it is large enough, else new.
screen::PixelBuffer TakeBuffer(screen::PixelBuffer reuse, int width, int height) {
  // Only capacity is compared, so a buffer whose size is smaller but whose capacity suffices is
  // still reused after Resize.
  size_t need = PixelBytes(width, height);
  if (reuse.capacity() < need) return screen::PixelBuffer(need);
  reuse.Resize(need);
  return reuse;
}

}  // namespace

ImageView ViewOf(const screen::Image& image) {
  // Negative dimensions become 0, so empty() holds and row loops do not run.
  return {image.pix.data(), std::max(0, image.width), std::max(0, image.height), image.stride};
}

MutableImageView MutableViewOf(screen::Image& image) {
  return {image.pix.data(), std::max(0, image.width), std::max(0, image.height), image.stride};
}

void Avg2x2Row(std::span<uint8_t> dst, std::span<const uint8_t> upper, std::span<const uint8_t> lower, int n) {
  // Lengths are checked once here, since the kernel chain itself checks nothing.
  CheckRow(dst, upper, lower, n);
  Avg2x2Fast(dst.data(), upper.data(), lower.data(), n);
}

void Avg2x2RowPortable(std::span<uint8_t> dst, std::span<const uint8_t> upper, std::span<const uint8_t> lower,
                       int n) {
  CheckRow(dst, upper, lower, n);
  Avg2x2Pixels(dst.data(), upper.data(), lower.data(), n);
}

#ifdef __SSE2__
void Avg2x2RowSSE2(std::span<uint8_t> dst, std::span<const uint8_t> upper, std::span<const uint8_t> lower, int n) {
  CheckRow(dst, upper, lower, n);
  // Only the first n − n % 4 pixels are written; dst bytes past them keep their contents.
  Avg2x2PixelsSSE2(dst.data(), upper.data(), lower.data(), n);
}
#endif

void HalfRegionInto(ImageView src, MutableImageView dst, int x0, int y0, int x1, int y1) {
  // An empty or inverted region returns before any check, so its coordinates need not lie inside
  // dst.
  if (x0 >= x1 || y0 >= y1) return;
  CheckHalf(src, dst);
  ZORVIK_CHECK(x0 >= 0 && y0 >= 0 && x1 <= dst.width && y1 <= dst.height, "halving: region outside the destination");
  // pairs counts the destination columns that have two source columns. A 5-wide source into 3
  // columns gives min(3, 2) = 2, which leaves column 2 as the odd column.
  const int pairs = std::min(dst.width, src.width / 2);
  // The odd column is written only when the region's span [x0, x1) contains it.
  const bool odd_column = pairs < dst.width && x0 <= pairs && pairs < x1;
  const int pair_end = std::min(x1, pairs);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* upper = RowOf(src, 2 * y);
    // For an odd height the last destination row reads the same source row twice, and the 2×2
    // formula then reduces to (a + b + 1) >> 1 of the two horizontal samples.
    const uint8_t* lower = 2 * y + 1 < src.height ? RowOf(src, 2 * y + 1) : upper;
    uint8_t* out = RowOf(dst, y);
    if (x0 < pair_end) Avg2x2Fast(out + 4 * x0, upper + 8 * x0, lower + 8 * x0, pair_end - x0);
    if (odd_column) {
      const uint8_t* u = upper + 8 * pairs;
      const uint8_t* l = lower + 8 * pairs;
      // Half-up vertical average of the last source column. When lower is also upper, (2u + 1) >>
      // 1 returns u unchanged.
      for (int c = 0; c < 4; ++c) out[4 * pairs + c] = static_cast<uint8_t>((u[c] + l[c] + 1) >> 1);
    }
  }
}

void ScaleBgraInto(ImageView src, MutableImageView dst) {
  // A zero-area target leaves nothing to write.
  if (dst.width <= 0 || dst.height <= 0) return;
  // An empty source has nothing to sample, so dst becomes zero bytes.
  if (src.empty()) {
    Clear(dst);
    return;
  }
  // This test runs first, so 101 × 77 → 51 × 39 halves even though neither size divides, and 100 ×
  // 100 → 50 × 50 also halves.
  if (dst.width == (src.width + 1) / 2 && dst.height == (src.height + 1) / 2) {
    ScaleHalf(src, dst);
  } else if (src.width % dst.width != 0 || src.height % dst.height != 0) {
    ScaleSeparable(src, dst);
  } else {
    // Both sizes divide here, e.g. 96 × 60 → 32 × 20 with 3 × 3 blocks.
    ScaleInteger(src, dst);
  }
}

screen::Image ScaleBgra(ImageView src, int width, int height, screen::PixelBuffer reuse) {
  // Negative sizes clamp to 0.
  width = std::max(0, width);
  height = std::max(0, height);
  screen::Image out;
  out.width = width;
  out.height = height;
  out.stride = width * kBytesPerPixel;
  // A zero size in either dimension returns with no pixels but keeps the other dimension, e.g. 0 ×
  // 10 with stride 0.
  if (width == 0 || height == 0) return out;
  // An empty source gives zero bytes in fresh memory, as a caller of the empty case expects.
  out.pix = src.empty() ? screen::PixelBuffer(PixelBytes(width, height)) : TakeBuffer(std::move(reuse), width, height);
  ScaleBgraInto(src, MutableViewOf(out));
  return out;
}

screen::Image BgraTileToRgba(ImageView src, int x, int y, int width, int height, screen::Image reuse) {
  // The tile must lie inside src. A zero width or height passes and copies no bytes.
  ZORVIK_CHECK(x >= 0 && y >= 0 && width >= 0 && height >= 0 && x + width <= src.width && y + height <= src.height,
               "tile to RGBA: tile outside the image");
  screen::Image out;
  // Only reuse's pixel memory is carried over; width, height and stride are set fresh.
  out.pix = TakeBuffer(std::move(reuse.pix), width, height);
  out.width = width;
  out.height = height;
  out.stride = width * kBytesPerPixel;
  MutableImageView dst = MutableViewOf(out);
  for (int r = 0; r < height; ++r) {
    // Each source row is found through src's own stride, so padded sources copy correctly.
    const uint8_t* in = RowOf(src, y + r) + static_cast<ptrdiff_t>(x) * 4;
    uint8_t* row = RowOf(dst, r);
    std::memcpy(row, in, PixelBytes(width, 1));
    // Swapping bytes 0 and 2 of each copied pixel turns B, G, R, A into R, G, B, A in place.
    for (int i = 0; i < width; ++i) std::swap(row[4 * i], row[4 * i + 2]);
  }
  return out;
}

}  // namespace zorvik::streamer
