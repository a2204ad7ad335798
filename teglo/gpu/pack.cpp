#include "teglo/gpu/pack.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "teglo/base/fatal.h"
#include "teglo/base/saturate.h"

namespace teglo::gpu {
namespace {

// The free space of a new page: larger than any page, so the page's bound alone limits it.
constexpr int64_t kPageSpace = 1'000'000;

}  // namespace

void Packer::Clear() {
  sizes_.clear();
  spaces_.clear();
}

void Packer::NewPage() {
  sizes_.push_back({});
  spaces_.assign(1, image::Rectangle{{0, 0}, {kPageSpace, kPageSpace}});
}

std::optional<Placement> Packer::Add(image::Point s) {
  if (std::optional<Placement> p = TryAdd(s)) return p;
  NewPage();
  return TryAdd(s);
}

std::optional<Placement> Packer::TryAdd(image::Point s) {
  // A negative size has no place (and would overflow the arithmetic below).
  if (sizes_.empty() || spaces_.empty() || s.X < 0 || s.Y < 0) return std::nullopt;
  const image::Point last = sizes_.back();
  std::optional<size_t> best;
  image::Point best_extent;
  int64_t best_area = max_dims_.X * max_dims_.Y;
  for (size_t i = 0; i < spaces_.size(); ++i) {
    const image::Rectangle& space = spaces_[i];
    if (space.Dx() - s.X < 0 || space.Dy() - s.Y < 0) continue;
    image::Point extent = last;
    if (int64_t x = space.Min.X + s.X; x > extent.X) {
      if (x > max_dims_.X) continue;
      extent.X = x;
    }
    if (int64_t y = space.Min.Y + s.Y; y > extent.Y) {
      if (y > max_dims_.Y) continue;
      extent.Y = y;
    }
    // Strictly smaller: the first of equal candidates stays, and a page as large as the bound
    // never wins.
    if (int64_t area = extent.X * extent.Y; area < best_area) {
      best = i;
      best_extent = extent;
      best_area = area;
    }
  }
  if (!best) return std::nullopt;

  const image::Rectangle space = spaces_[*best];
  spaces_[*best] = spaces_.back();
  spaces_.pop_back();
  if (space.Dy() - s.Y > 0) spaces_.push_back({{space.Min.X, space.Min.Y + s.Y}, space.Max});
  if (space.Dx() - s.X > 0) spaces_.push_back({{space.Min.X + s.X, space.Min.Y}, {space.Max.X, space.Min.Y + s.Y}});
  sizes_.back() = best_extent;
  return Placement{static_cast<int>(sizes_.size() - 1), space.Min};
}

void FboSet::Resize(driver::Device& device, driver::TextureFormat format, std::span<const image::Point> sizes) {
  if (fbos_.size() < sizes.size()) fbos_.resize(sizes.size());
  const int max_size = device.Caps().max_texture_size;
  for (size_t i = 0; i < sizes.size(); ++i) {
    FBO& f = fbos_[i];
    const image::Point want = sizes[i];
    if (f.size.X >= want.X && f.size.Y >= want.Y) continue;
    f.tex.reset();  // releases the outgrown texture
    // Headroom, so that a slightly larger page in a later frame fits the same texture.
    int w = std::min(SaturateInt<int>(want.X * 105 / 100), max_size);
    int h = std::min(SaturateInt<int>(want.Y * 105 / 100), max_size);
    auto made = device.NewTexture(format, w, h, driver::TextureFilter::kNearest, driver::TextureFilter::kNearest,
                                  driver::BufferBinding::kTexture | driver::BufferBinding::kFramebuffer);
    if (!made) Fatal(made.error().Text());
    f.tex = std::move(*made);
    f.size = {w, h};
  }
  Delete(sizes.size());
}

void FboSet::Delete(size_t idx) {
  // Dropping an FBO releases its texture.
  if (idx < fbos_.size()) fbos_.resize(idx);
}

}  // namespace teglo::gpu
