// The renderer's internals: the shader programs with their uniform records, the collection of a
// frame's operation list into image operations, clip paths and opacity layers, materials, the
// image-texture cache, and the drawing of image operations. gpu.h is the public face.
//
// Internal to the renderer; everything here runs on the window's rendering thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "teglo/base/saturate.h"
#include "teglo/f32/color.h"
#include "teglo/f32/f32.h"
#include "teglo/gpu/driver/driver.h"
#include "teglo/gpu/gpu.h"
#include "teglo/gpu/pack.h"
#include "teglo/gpu/path.h"
#include "teglo/gpu/path_cache.h"
#include "teglo/gpu/shaders/shaders.h"
#include "teglo/gpu/shaders/uniforms.h"
#include "teglo/image/image.h"
#include "teglo/op/ops.h"
#include "teglo/op/reader.h"

namespace teglo::gpu {

using MaterialType = shaders::Material;

// A pipeline with the uniform buffer it reads (none for a pipeline without uniforms).
struct UniformPipeline {
  std::unique_ptr<driver::Pipeline> pipeline;
  std::unique_ptr<driver::Buffer> uniforms;
};

// The 2 × 3 pipelines of a material program: [into an FBO page: 0 no, 1 yes][material kind].
using ColorPipelines = std::array<std::array<UniformPipeline, shaders::kMaterials>, 2>;

// Makes the six pipelines of a material program (vertex stage, one fragment stage per kind, the
// three records' sizes). On failure the pipelines already made are released and the error is
// returned; the shaders are released either way.
Result<ColorPipelines> CreateColorPrograms(driver::Device& dev, const driver::ShaderSources& vert,
                                           const driver::ShaderSources (&frags)[shaders::kMaterials],
                                           const std::array<int, shaders::kMaterials>& record_sizes);

// Scale and offset in clip space that put the quad's corners −1..+1 exactly on r (the top pixel
// line at y = −1) in a viewport of the given size.
struct ClipSpace {
  f32::Point scale, offset;
};
ClipSpace ClipSpaceTransform(image::Rectangle r, image::Point viewport);

// Fills a rectangle with a material (blit), or the same masked by a coverage texture (cover).
class Blitter {
 public:
  explicit Blitter(driver::Device& dev);  // creation failures are fatal
  void Release();
  driver::Buffer& QuadVerts() { return *quad_verts_; }
  driver::Pipeline& Pipeline(bool fbo, MaterialType kind) {
    return *pipelines_[fbo][static_cast<int>(kind)].pipeline;
  }
  // Fills the record of pipeline [fbo][kind] and draws the quad; the caller has bound that
  // pipeline, then the quad buffer and, for a texture, the texture at unit 0.
  void Blit(MaterialType kind, bool fbo, const f32::RGBA& color, const f32::RGBA& color1,
            const f32::RGBA& color2, ClipSpace cs, float opacity, const f32::Affine2D& uv_trans);

 private:
  driver::Device* dev_;
  ColorPipelines pipelines_;
  shaders::BlitColUniforms col_{};
  shaders::BlitTexUniforms tex_{};
  shaders::BlitLinearGradientUniforms grad_{};
  std::unique_ptr<driver::Buffer> quad_verts_;
};

class Coverer {
 public:
  explicit Coverer(driver::Device& dev);
  void Release();
  driver::Pipeline& Pipeline(bool fbo, MaterialType kind) {
    return *pipelines_[fbo][static_cast<int>(kind)].pipeline;
  }
  // Fills the record of [fbo][kind] and draws; the caller has bound that pipeline, the quad
  // buffer, the material texture at unit 0 and the mask at unit 1.
  void Cover(MaterialType kind, bool fbo, const f32::RGBA& color, const f32::RGBA& color1,
             const f32::RGBA& color2, ClipSpace cs, const f32::Affine2D& uv_trans, f32::Point cover_scale,
             f32::Point cover_offset);

 private:
  driver::Device* dev_;
  ColorPipelines pipelines_;
  shaders::CoverColUniforms col_{};
  shaders::CoverTexUniforms tex_{};
  shaders::CoverLinearGradientUniforms grad_{};
};

// The stencil (coverage accumulation) and intersect (coverage product) pipelines with the quad
// index buffer of 10 000 quads.
inline constexpr int kPathBatchSize = 10000;
// It also holds the pages of the masks: the stencil pages (one coverage mask per clip path) and
// the intersection pages (one product of masks per operation clipped by several paths).
class Stenciler {
 public:
  explicit Stenciler(driver::Device& dev);
  void Release();

  // Renders one part of a path's coverage into the bounds' rectangle of the current page at uv:
  // the viewport, the uniforms, then the quads in batches of kPathBatchSize. The caller has begun
  // the page's pass and bound that part's pipeline and the index buffer. A path's coverage is both
  // parts, in either order.
  void StencilPath(shaders::StencilPart part, image::Rectangle bounds, image::Point offset, image::Point uv,
                   const PathData& data);
  // Draws one mask into the current intersection page (multiplying): its page texture at unit 0,
  // the mask's rectangle in the page (mask_clip at pos), and clip, the part of it to cover.
  void IntersectMask(driver::Texture& page, image::Point page_size, image::Rectangle mask_clip, image::Point pos,
                     image::Rectangle clip);

  driver::Pipeline& StencilPipeline(shaders::StencilPart part) {
    return *pipelines_[static_cast<size_t>(part)].pipeline;
  }
  driver::Pipeline& IntersectPipeline() { return *ipipeline_.pipeline; }
  driver::Buffer& IndexBuffer() { return *index_buf_; }

  FboSet fbos;           // stencil pages
  FboSet intersections;  // intersection pages

 private:
  driver::Device* dev_;
  UniformPipeline pipelines_[shaders::kStencilParts];  // by StencilPart
  UniformPipeline ipipeline_;
  shaders::StencilUniforms stencil_{};
  shaders::IntersectUniforms intersect_{};
  std::unique_ptr<driver::Buffer> index_buf_;
};

// Materials.

// The image of an image paint: its pixels, its identity for the texture cache and the filter.
enum class ImageFilter : uint8_t { kLinear = 0, kNearest = 1 };
struct ImageOpData {
  std::shared_ptr<const image::RGBAImage> src;
  uint64_t handle = 0;  // the never-reused serial of the image operation's handle
  ImageFilter filter = ImageFilter::kLinear;
};

struct Material {
  MaterialType material = MaterialType::kColor;
  bool opaque = false;
  f32::RGBA color, color1, color2;  // linear, premultiplied
  float opacity = 1;
  ImageOpData data;
  driver::Texture* tex = nullptr;  // set before drawing
  f32::Affine2D uv_trans;          // the quad's unit square to the material's coordinates
};

// The gradient coordinate of the drawn quad's unit square: x = 0 at stop1, 1 at stop2; the quad
// covers clip (window pixels) and the gradient was given in the space that off maps to pixels.
f32::Affine2D GradientSpaceTransform(image::Rectangle clip, image::Point off, f32::Point stop1, f32::Point stop2);
// The same for a gradient given in the space that t, then off, maps to pixels: under a rotation,
// scale or shear the lines of equal colour stay perpendicular to the stops in that space.
f32::Affine2D GradientSpaceTransform(image::Rectangle clip, image::Point off, const f32::Affine2D& t,
                                     f32::Point stop1, f32::Point stop2);

// The image-texture cache: (filter, image identity) → texture, kept while consecutive frames
// draw the image.
struct TextureCacheKey {
  ImageFilter filter = ImageFilter::kLinear;
  uint64_t handle = 0;
  friend bool operator==(const TextureCacheKey&, const TextureCacheKey&) = default;
};
struct CachedTexture {
  std::shared_ptr<const image::RGBAImage> src;
  std::unique_ptr<driver::Texture> tex;  // made when first drawn
};
class TextureCache {
 public:
  // The entry, marked used; nullptr when absent.
  CachedTexture* Get(const TextureCacheKey& key);
  // Adds an absent key, marked used; a key present and used this frame stops with "key exists, …".
  CachedTexture* Put(const TextureCacheKey& key, CachedTexture value);
  // Releases every entry this frame did not use and clears the marks.
  void Frame();
  void Release();
  size_t Size() const { return res_.size(); }

 private:
  struct Hash {
    size_t operator()(const TextureCacheKey& k) const;
  };
  struct Value {
    bool used = false;
    CachedTexture res;
  };
  std::unordered_map<TextureCacheKey, Value, Hash> res_;
};

// Collection.

// A clip: a pixel-aligned rectangle (narrows the drawn area) or a path (needs a coverage mask).
struct PathOp {
  image::Point off;           // the integer part of the transform's translation
  bool rect = true;           // every clip of the chain is a pixel-aligned rectangle
  image::Rectangle clip;      // where its mask is needed, in pixels (filled by the mask stage)
  image::Rectangle bounds;    // the clip's bounds in the operation's space, without off
  image::Rectangle intersect; // bounds moved by off ∩ the parent's intersect, in pixels
  OpKey path_key;
  bool path = false;          // has an outline and needs a mask
  VertRange path_verts;       // its vertices in the frame's vertex buffer (empty when cached)
  PathOp* parent = nullptr;
  Placement place;
  bool dropped = false;       // its mask did not fit a page: what it clips is not drawn
  // (DrawOps::AddClipPath writes every field of a reused record: a new field goes there too.)
};

enum class ClipType : uint8_t { kNone = 0, kPath = 1, kIntersection = 2 };

struct ImageOp {
  PathOp* path = nullptr;   // innermost clip
  image::Rectangle clip;    // where to draw, in pixels
  Material material;
  ClipType clip_type = ClipType::kNone;
  Placement place;
  int layer_ops = 0;        // operations after this one that a layer rectangle replaced
  bool dropped = false;     // a clip path's mask did not fit a page: not drawn
};

struct OpacityLayer {
  float opacity = 1;
  int parent = -1;
  int depth = 0;
  int op_start = 0, op_end = 0;  // the image operations drawn inside
  image::Rectangle clip;         // the union of their clips
  Placement place;
  bool oversize = false;         // larger than a page: its operations are drawn into the parent
};

class DrawOps {
 public:
  // Empties the frame's lists (the saved transforms, the path cache and a pending clear stay).
  void Reset(image::Point viewport);
  // Reads the list into image operations, path operations and layers.
  void Collect(const op::Ops& ops, image::Point viewport);

  std::vector<ImageOp> image_ops;
  std::vector<PathOp*> path_ops;  // in collection order
  std::vector<OpacityLayer> layers;
  bool clear = false;
  f32::RGBA clear_color;
  OpCache path_cache;
  QuadSplitter qs;  // the frame's vertex bytes
  image::Point viewport;

 private:
  struct State {
    f32::Affine2D t;
    PathOp* cpath = nullptr;
    MaterialType mat_type = MaterialType::kColor;
    ImageOpData image;
    image::NRGBA color{0, 0, 0, 255};
    f32::Point stop1, stop2;
    image::NRGBA color1, color2;
  };
  void Save(uint32_t id, const f32::Affine2D& t);
  PathOp* AddClipPath(State& state, VertRange verts, const OpKey& key, image::Rectangle bounds,
                      image::Point off);
  void Paint(State& state, const op::EncodedOp& e, image::Rectangle viewport);
  // The material of a paint under t (then off) whose rectangle rect, mapped by part from its
  // bounds' unit square, is drawn over clip.
  Material MaterialFor(const State& s, const image::Rectangle& rect, image::Point off, const f32::Affine2D& t,
                       const f32::Affine2D& part, const image::Rectangle& clip) const;

  op::Reader reader_;
  std::vector<f32::Affine2D> states_;
  std::vector<f32::Affine2D> trans_stack_;
  std::vector<int> opacity_stack_;
  std::deque<PathOp> path_op_pool_;  // stable addresses; [0, path_ops_used_) are this frame's
  size_t path_ops_used_ = 0;
};

// Multiplies the material's colours by opacity a (premultiplied, so the same as drawing it at
// that opacity); a texture keeps it as its opacity.
void FoldOpacity(Material& m, float a);

// Splits t's translation into its integer parts (truncated toward zero) and the rest.
inline std::pair<f32::Affine2D, image::Point> TransformOffset(const f32::Affine2D& t) {
  auto e = t.Elems();
  // Saturated to 32 bits: a translation beyond that is far off any window, and the pixel
  // rectangles it moves stay inside 64-bit arithmetic.
  auto ix = SaturateCast<int32_t>(e[2]), iy = SaturateCast<int32_t>(e[5]);
  auto r = f32::NewAffine2D(e[0], e[1], e[2] - static_cast<float>(ix), e[3], e[4], e[5] - static_cast<float>(iy));
  return {r, image::Pt(ix, iy)};
}
inline bool IsTranslation(const f32::Affine2D& t) {
  auto e = t.Elems();
  return e[0] == 1 && e[1] == 0 && e[3] == 0 && e[4] == 1;
}

}  // namespace teglo::gpu
