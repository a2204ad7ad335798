// Atlas packing and FBO sets: coverage masks, mask intersections and opacity layers are drawn
// into offscreen textures, several rectangles per texture ("page"). The packer gives each
// rectangle a page and a position, filling only the last page and choosing, among the free
// spaces that take the rectangle, the one that keeps the page's used extent smallest. An FBO set
// keeps one texture per page across frames and makes a texture anew, with 5 % headroom, only
// when its page outgrows it.
//
// Internal to the renderer; used on its rendering thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "teglo/gpu/driver/driver.h"
#include "teglo/image/image.h"

namespace teglo::gpu {

struct Placement {
  int Idx = 0;       // the page
  image::Point Pos;  // the rectangle's top-left corner in the page
  friend constexpr bool operator==(const Placement&, const Placement&) = default;
};

class Packer {
 public:
  Packer() = default;
  // Pages are at most max_dims large.
  explicit Packer(image::Point max_dims) : max_dims_(max_dims) {}

  image::Point MaxDims() const { return max_dims_; }
  // The extent used on each page so far; as many entries as pages.
  const std::vector<image::Point>& Sizes() const { return sizes_; }

  // No pages.
  void Clear();
  // Starts a page with nothing on it.
  void NewPage();
  // Places a rectangle of size s on the last page, or on a new page when it does not fit there;
  // none when it does not fit on an empty page either.
  std::optional<Placement> Add(image::Point s);
  // Places it on the last page; none without a page or without room.
  std::optional<Placement> TryAdd(image::Point s);

 private:
  image::Point max_dims_;
  std::vector<image::Rectangle> spaces_;  // the free spaces of the last page
  std::vector<image::Point> sizes_;
};

struct FBO {
  image::Point size;                      // of the texture
  std::unique_ptr<driver::Texture> tex;   // none until made
};

// One texture per page.
class FboSet {
 public:
  FboSet() = default;
  FboSet(const FboSet&) = delete;
  FboSet& operator=(const FboSet&) = delete;
  FboSet(FboSet&&) = default;
  FboSet& operator=(FboSet&&) = default;
  ~FboSet() = default;  // releases every texture

  // One FBO per page size: a page larger in either direction than its texture gets a new one of
  // 105 % of its size (at most the device's largest texture) with the given format, nearest
  // filtering, usable as a texture and a framebuffer. Textures of surplus FBOs are released.
  // Texture creation failures are fatal stops with the device's error.
  void Resize(driver::Device& device, driver::TextureFormat format, std::span<const image::Point> sizes);
  // Releases the textures of every FBO from idx on and drops them.
  void Delete(size_t idx);

  const std::vector<FBO>& Fbos() const { return fbos_; }

 private:
  std::vector<FBO> fbos_;
};

}  // namespace teglo::gpu
