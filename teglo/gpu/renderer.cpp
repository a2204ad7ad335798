// The shader programs, the image-texture cache, drawing image operations and the frame cycle.
#include <algorithm>
#include <cassert>
#include <string>
#include <thread>

#include "teglo/base/fatal.h"
#include "teglo/gpu/renderer.h"

namespace teglo::gpu {

namespace {

// Unwraps a result, or stops the program with "gpu: ", the what text and the error's text. It
// suits creation steps whose failure cannot be recovered from, as in the constructors below.
template <class T>
T Must(Result<T> r, std::string_view what) {
  if (!r) Fatal(std::string("gpu: ").append(what).append(": ").append(r.error().Text()));
  return std::move(*r);
}

// Copies the transform's six elements as two rows, each padded with a zero fourth component. With
// e[2] and e[5] as the translation, a pure translation by (tx, ty) gives r1 = {1, 0, tx, 0} and r2
// = {0, 1, ty, 0}.
void SetUV(shaders::Vec4& r1, shaders::Vec4& r2, const f32::Affine2D& t) {
  auto e = t.Elems();
  r1 = {e[0], e[1], e[2], 0};
  r2 = {e[3], e[4], e[5], 0};
}

// Writes the record's bytes into the pipeline's uniform buffer and then binds that buffer, so p
// must have been made with a record size above zero.
template <class T>
void Upload(driver::Device& dev, UniformPipeline& p, const T& record) {
  p.uniforms->Upload(shaders::Bytes(record));
  dev.BindUniforms(*p.uniforms);
}

// Assigning an empty slot drops both its pipeline and its uniform buffer.
void ReleaseAll(ColorPipelines& ps) {
  for (auto& row : ps) {
    for (auto& p : row) {
      p = {};
    }
  }
}

}  // namespace

Result<ColorPipelines> CreateColorPrograms(driver::Device& dev, const driver::ShaderSources& vert,
                                           const driver::ShaderSources (&frags)[shaders::kMaterials],
                                           const std::array<int, shaders::kMaterials>& record_sizes) {
  // Dropping a shader, pipeline or buffer releases it: the shaders go whatever happens, the
  // pipelines made so far only when the routine fails.
  std::unique_ptr<driver::VertexShader> vs = TEGLO_TRY(dev.NewVertexShader(vert));
  ColorPipelines ps;
  // This order only decides the order of creation; each pipeline is stored at its kind's own index
  // k.
  constexpr MaterialType kOrder[] = {MaterialType::kTexture, MaterialType::kColor, MaterialType::kLinearGradient};
  // Row 0 renders to the output format and row 1 to SRGBA, matching the fbo index callers use. The
  // blend is premultiplied source-over: src + dst·(1 − srcAlpha).
  for (int row = 0; row < 2; ++row) {
    for (MaterialType kind : kOrder) {
      int k = static_cast<int>(kind);
      // Each kind's fragment shader is compiled once per row, so twice in all.
      auto fs = dev.NewFragmentShader(frags[k]);
      if (!fs) return Fail(fs.error());
      driver::PipelineDesc desc{
          .vertex_shader = vs.get(),
          .fragment_shader = fs->get(),
          .vertex_layout = shaders::QuadLayout(),
          .blend = {true, driver::BlendFactor::kOne, driver::BlendFactor::kOneMinusSrcAlpha},
          .pixel_format = row == 0 ? driver::TextureFormat::kOutput : driver::TextureFormat::kSRGBA,
          .topology = driver::Topology::kTriangleStrip};
      auto pipe = dev.NewPipeline(desc);
      // The fragment shader is dropped as soon as the pipeline exists, before its result is
      // checked, so it never outlives this step.
      fs->reset();
      if (!pipe) return Fail(pipe.error());
      ps[row][k].pipeline = std::move(*pipe);
      // A size of zero leaves the slot without a uniform buffer.
      if (record_sizes[k] > 0) {
        auto buf = dev.NewBuffer(driver::BufferBinding::kUniforms, record_sizes[k]);
        if (!buf) return Fail(buf.error());
        ps[row][k].uniforms = std::move(*buf);
      }
    }
  }
  vs.reset();
  return ps;
}

// Maps the quad's −1..+1 corners onto r. For example, r = (10,20)–(30,60) in a viewport of 100×200
// gives scale (0.2, 0.2) and offset (−0.6, −0.6). Then x = −1 lands on −0.8, which is pixel 10,
// and x = +1 lands on −0.4, which is pixel 30.
ClipSpace ClipSpaceTransform(image::Rectangle r, image::Point vp) {
  float vx = static_cast<float>(vp.X), vy = static_cast<float>(vp.Y);
  f32::Point scale{static_cast<float>(r.Dx()) / vx, static_cast<float>(r.Dy()) / vy};
  f32::Point offset{static_cast<float>(r.Min.X) * 2 / vx - 1 + scale.X,
                    static_cast<float>(r.Min.Y) * 2 / vy - 1 + scale.Y};
  return {scale, offset};
}

// Blitter.

Blitter::Blitter(driver::Device& dev) : dev_(&dev) {
  // The unit quad is uploaded once as an immutable vertex buffer and shared by every blit and
  // cover draw.
  quad_verts_ = Must(dev.NewImmutableBuffer(driver::BufferBinding::kVertices,
                                            {reinterpret_cast<const uint8_t*>(shaders::kQuadVertices.data()),
                                             sizeof(shaders::kQuadVertices)}),
                     "quad vertices");
  pipelines_ = Must(CreateColorPrograms(dev, shaders::kBlitVert, shaders::kBlitFrag,
                                        {sizeof(col_), sizeof(grad_), sizeof(tex_)}),
                    "blit programs");
}

// Releases the device objects this blitter holds: the six pipelines with their buffers, and the
// quad.
void Blitter::Release() {
  ReleaseAll(pipelines_);
  quad_verts_.reset();
}

namespace {

// Fills a program's record of the material kind — the colour, the two gradient colours and the
// texture-coordinate transform as the kind reads them — then the common part with head, and
// hands the record to the pipeline. H is the common part: a blit's or a cover's.
template <class H, class Col, class Grad, class Tex, class F>
void FillRecord(driver::Device& dev, UniformPipeline& p, MaterialType kind, Col& col, Grad& grad, Tex& tex,
                H Col::*col_h, H Grad::*grad_h, H Tex::*tex_h, const f32::RGBA& color, const f32::RGBA& color1,
                const f32::RGBA& color2, const f32::Affine2D& uv_trans, F&& head) {
  // Only the record of the chosen kind is filled and uploaded; the other two keep whatever they
  // held before. A plain colour needs no texture-coordinate rows, so only the gradient and texture
  // cases write them. The common head is filled last, just before the upload.
  switch (kind) {
    case MaterialType::kColor:
      col.color.color = color.Array();
      head(col.*col_h);
      Upload(dev, p, col);
      break;
    case MaterialType::kLinearGradient:
      grad.gradient.color1 = color1.Array();
      grad.gradient.color2 = color2.Array();
      SetUV((grad.*grad_h).uv_transform_r1, (grad.*grad_h).uv_transform_r2, uv_trans);
      head(grad.*grad_h);
      Upload(dev, p, grad);
      break;
    case MaterialType::kTexture:
      SetUV((tex.*tex_h).uv_transform_r1, (tex.*tex_h).uv_transform_r2, uv_trans);
      head(tex.*tex_h);
      Upload(dev, p, tex);
      break;
  }
}

}  // namespace

void Blitter::Blit(MaterialType kind, bool fbo, const f32::RGBA& color, const f32::RGBA& color1,
                   const f32::RGBA& color2, ClipSpace cs, float opacity, const f32::Affine2D& uv_trans) {
  // The bool fbo picks row 1 (the SRGBA page pipelines) or row 0 (the output pipelines).
  UniformPipeline& p = pipelines_[fbo][static_cast<int>(kind)];
  FillRecord(*dev_, p, kind, col_, grad_, tex_, &shaders::BlitColUniforms::blit,
             &shaders::BlitLinearGradientUniforms::blit, &shaders::BlitTexUniforms::blit, color, color1, color2,
             uv_trans, [&](shaders::BlitUniforms& u) {
               // The shader receives the page flag as a float, 1 or 0.
               u.fbo = fbo ? 1.0f : 0.0f;
               u.opacity = opacity;
               // Packs the clip-space mapping with the scale in xy and the offset in zw.
               u.transform = {cs.scale.X, cs.scale.Y, cs.offset.X, cs.offset.Y};
             });
  // Draws the four vertices of the bound quad as a triangle strip.
  dev_->DrawArrays(0, 4);
}

// Coverer.

Coverer::Coverer(driver::Device& dev) : dev_(&dev) {
  // Owns no vertex buffer; the caller binds the blitter's quad before drawing.
  pipelines_ = Must(CreateColorPrograms(dev, shaders::kCoverVert, shaders::kCoverFrag,
                                        {sizeof(col_), sizeof(grad_), sizeof(tex_)}),
                    "cover programs");
}

void Coverer::Release() { ReleaseAll(pipelines_); }

void Coverer::Cover(MaterialType kind, bool fbo, const f32::RGBA& color, const f32::RGBA& color1,
                    const f32::RGBA& color2, ClipSpace cs, const f32::Affine2D& uv_trans, f32::Point cover_scale,
                    f32::Point cover_offset) {
  UniformPipeline& p = pipelines_[fbo][static_cast<int>(kind)];
  FillRecord(*dev_, p, kind, col_, grad_, tex_, &shaders::CoverColUniforms::cover,
             &shaders::CoverLinearGradientUniforms::cover, &shaders::CoverTexUniforms::cover, color, color1, color2,
             uv_trans, [&](shaders::CoverUniforms& u) {
               u.fbo = fbo ? 1.0f : 0.0f;
               u.transform = {cs.scale.X, cs.scale.Y, cs.offset.X, cs.offset.Y};
               // Maps the quad to the mask texture, packed the same way as transform: the scale in
               // xy, the offset in zw.
               u.uv_cover_transform = {cover_scale.X, cover_scale.Y, cover_offset.X, cover_offset.Y};
             });
  dev_->DrawArrays(0, 4);
}

// Stenciler.

Stenciler::Stenciler(driver::Device& dev) : dev_(&dev) {
  // Six indices per quad, (q, q+1, q+2) and (q+2, q+1, q+3), turn each four vertices into two
  // triangles. The largest index is 4·9999 + 3 = 39999, so uint16 holds it, and the buffer is 120
  // 000 bytes.
  std::vector<uint16_t> idx(static_cast<size_t>(kPathBatchSize) * 6);
  for (int i = 0; i < kPathBatchSize; ++i) {
    auto q = static_cast<uint16_t>(4 * i);
    uint16_t* o = &idx[static_cast<size_t>(i) * 6];
    o[0] = q;
    o[1] = static_cast<uint16_t>(q + 1);
    o[2] = static_cast<uint16_t>(q + 2);
    o[3] = static_cast<uint16_t>(q + 2);
    o[4] = static_cast<uint16_t>(q + 1);
    o[5] = static_cast<uint16_t>(q + 3);
  }
  index_buf_ = Must(dev.NewImmutableBuffer(driver::BufferBinding::kIndices,
                                           {reinterpret_cast<const uint8_t*>(idx.data()), idx.size() * 2}),
                    "index buffer");
  // Each call makes one pipeline that renders to float pages, with a uniform buffer of the given
  // record size. Any failure is fatal.
  auto make = [&](const driver::ShaderSources& vsrc, const driver::ShaderSources& fsrc, driver::VertexLayout layout,
                  driver::BlendDesc blend, driver::Topology topo, int record) {
    auto vs = Must(dev.NewVertexShader(vsrc), vsrc.name);
    auto fs = Must(dev.NewFragmentShader(fsrc), fsrc.name);
    UniformPipeline p;
    p.pipeline = Must(dev.NewPipeline({.vertex_shader = vs.get(),
                                       .fragment_shader = fs.get(),
                                       .vertex_layout = std::move(layout),
                                       .blend = blend,
                                       .pixel_format = driver::TextureFormat::kFloat,
                                       .topology = topo}),
                      "pipeline");
    p.uniforms = Must(dev.NewBuffer(driver::BufferBinding::kUniforms, record), "uniform buffer");
    return p;  // the shaders are released here
  };
  // One pipeline per stencil part. Blending One/One adds each fragment's value, so coverage
  // accumulates in the float page.
  for (int part = 0; part < shaders::kStencilParts; ++part) {
    pipelines_[part] = make(shaders::kStencilVert[part], shaders::kStencilFrag[part], shaders::PathLayout(),
                            {true, driver::BlendFactor::kOne, driver::BlendFactor::kOne},
                            driver::Topology::kTriangles, sizeof(stencil_));
  }
  // The blend DstColor/Zero gives src·dst, so each mask drawn multiplies the coverage already in
  // the intersection page.
  ipipeline_ = make(shaders::kIntersectVert, shaders::kIntersectFrag, shaders::QuadLayout(),
                    {true, driver::BlendFactor::kDstColor, driver::BlendFactor::kZero},
                    driver::Topology::kTriangleStrip, sizeof(intersect_));
}

void Stenciler::StencilPath(shaders::StencilPart part, image::Rectangle bounds, image::Point offset,
                            image::Point uv, const PathData& data) {
  auto w = static_cast<float>(bounds.Dx()), h = static_cast<float>(bounds.Dy());
  dev_->Viewport(static_cast<int>(uv.X), static_cast<int>(uv.Y), static_cast<int>(bounds.Dx()),
                 static_cast<int>(bounds.Dy()));
  // Maps bounds to −1..+1 across the viewport. For example, Min.X = 100 and w = 50 send x = 100 to
  // −1 and x = 150 to +1.
  stencil_.transform = {2 / w, 2 / h, -1 - static_cast<float>(bounds.Min.X) * 2 / w,
                        -1 - static_cast<float>(bounds.Min.Y) * 2 / h};
  stencil_.path_offset[0] = static_cast<float>(offset.X);
  stencil_.path_offset[1] = static_cast<float>(offset.Y);
  Upload(*dev_, pipelines_[static_cast<size_t>(part)], stencil_);
  // The uniforms are uploaded even when the path has no vertex data; in that case nothing is
  // drawn.
  if (!data.data) return;
  // For example, 25 000 quads are drawn in batches of 10 000, 10 000 and 5 000. The vertex buffer
  // is rebound at each batch's start, so the index buffer's quad 0 always refers to the batch's
  // first quad.
  int quads = data.ncurves / 4;
  for (int start = 0; start < quads; start += kPathBatchSize) {
    int batch = std::min(kPathBatchSize, quads - start);
    dev_->BindVertexBuffer(*data.data, start * static_cast<int>(kQuadSize));
    dev_->DrawElements(0, batch * 6);
  }
}

void Stenciler::IntersectMask(driver::Texture& page, image::Point page_size, image::Rectangle mask_clip,
                              image::Point pos, image::Rectangle clip) {
  dev_->BindTexture(0, page);
  auto pw = static_cast<float>(page_size.X), ph = static_cast<float>(page_size.Y);
  auto mw = static_cast<float>(mask_clip.Dx()), mh = static_cast<float>(mask_clip.Dy());
  // Maps the unit square onto the mask's rectangle inside the page texture: the mask size over the
  // page size, and pos over the page size.
  intersect_.uv_transform = {mw / pw, mh / ph, static_cast<float>(pos.X) / pw, static_cast<float>(pos.Y) / ph};
  // Maps the drawn quad onto clip relative to mask_clip. For example, mask_clip (0,0)–(100,100)
  // and clip (25,50)–(75,100) give {0.5, 0.5, 0.25, 0.5}.
  intersect_.sub_uv_transform = {static_cast<float>(clip.Dx()) / mw, static_cast<float>(clip.Dy()) / mh,
                                 static_cast<float>(clip.Min.X - mask_clip.Min.X) / mw,
                                 static_cast<float>(clip.Min.Y - mask_clip.Min.Y) / mh};
  Upload(*dev_, ipipeline_, intersect_);
  dev_->DrawArrays(0, 4);
}

// Drops both page sets, all three pipelines with their buffers, and the index buffer.
void Stenciler::Release() {
  fbos = {};
  intersections = {};
  for (UniformPipeline* p : {&pipelines_[0], &pipelines_[1], &ipipeline_}) {
    *p = {};
  }
  index_buf_.reset();
}

// Texture cache.

size_t TextureCache::Hash::operator()(const TextureCacheKey& k) const {
  // The filter is 0 or 1 and fills the lowest bit, so keys that differ only in filter hash apart.
  return std::hash<uint64_t>{}(k.handle * 2 + static_cast<uint64_t>(k.filter));
}

CachedTexture* TextureCache::Get(const TextureCacheKey& key) {
  auto it = res_.find(key);
  if (it == res_.end()) return nullptr;
  // Marks the entry used so that the next Frame keeps it.
  it->second.used = true;
  return &it->second.res;
}

CachedTexture* TextureCache::Put(const TextureCacheKey& key, CachedTexture value) {
  // If the key is absent, a default entry is added. If it is present but unused since the last
  // Frame, it is overwritten, which drops its old texture. Only a key already used this frame
  // stops the program.
  auto [it, added] = res_.try_emplace(key);
  if (!added && it->second.used) {
    Fatal("key exists, {" + std::to_string(static_cast<int>(key.filter)) + " " + std::to_string(key.handle) + "}");
  }
  it->second = {.used = true, .res = std::move(value)};
  return &it->second.res;
}

// A mark and sweep over the cache. A texture that is put or fetched in a frame survives the Frame
// call that ends it. It is released at the next Frame unless Get or Put touches it again in
// between.
void TextureCache::Frame() {
  for (auto it = res_.begin(); it != res_.end();) {
    if (it->second.used) {
      it->second.used = false;
      ++it;
    } else {
      it = res_.erase(it);  // dropping the entry releases its texture
    }
  }
}

void TextureCache::Release() {
  res_.clear();
}

}  // namespace teglo::gpu
