// The renderer and its frame cycle: collection, image textures, the final pass, cache upkeep.
#include "teglo/gpu/gpu.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <thread>

#include "teglo/base/fatal.h"
#include "teglo/gpu/renderer.h"

namespace teglo::gpu {

namespace {

class Renderer final : public GPU {
 public:
  explicit Renderer(std::unique_ptr<driver::Device> dev)
      : dev_(std::move(dev)), blitter_(*dev_), coverer_(*dev_), stenciler_(*dev_) {
    int m = std::min(dev_->Caps().max_texture_size, 8192);
    image::Point dims{m, m};
    packer_ = Packer(dims);
    intersections_ = Packer(dims);
    layer_packer_ = Packer(dims);
  }
  ~Renderer() override { Release(); }

  void Clear(image::NRGBA c) override {
    ops_.clear = true;
    ops_.clear_color = f32::LinearFromSRGB(c);
  }

  Status Frame(const op::Ops& list, driver::RenderTarget target, image::Point viewport) override {
    assert(std::this_thread::get_id() == thread_);
    ops_.Reset(viewport);
    ops_.Collect(list, viewport);
    driver::Texture* output = dev_->BeginFrame(target, ops_.clear, viewport);
    struct EndFrame {
      driver::Device* d;
      ~EndFrame() { d->EndFrame(); }
    } end{dev_.get()};
    BuildPaths();
    for (ImageOp& op : ops_.image_ops) {
      if (op.path != nullptr) ExpandPathOp(op.path, op.clip);
    }
    PackStencils();
    StencilClips();
    PackIntersections();
    PrepareIntersections();
    Intersect();
    UploadImages();
    PrepareDrawOps();
    auto& layers = PackLayers();
    DrawLayers(layers);
    driver::LoadDesc load;
    if (ops_.clear) {
      ops_.clear = false;
      load = {.action = driver::LoadAction::kClear, .clear_color = ops_.clear_color};
    }
    if (output != nullptr) {
      dev_->BeginRenderPass(*output, load);
      dev_->Viewport(0, 0, static_cast<int>(viewport.X), static_cast<int>(viewport.Y));
      DrawImageOps(false, {}, viewport, ops_.image_ops);
      dev_->EndRenderPass();
    }
    cache_.Frame();
    ops_.path_cache.Frame();
    return {};
  }

  std::string Profile() override { return {}; }

  // The renderer's objects first (the pather's masks, pipelines and index buffer; the blitter's
  // quad and pipelines; the layer pages), then the path cache, the texture cache, the device.
  void Release() override {
    if (!dev_) return;
    stenciler_.Release();
    coverer_.Release();
    blitter_.Release();
    layer_fbos_ = {};
    ops_.path_cache.Release();
    cache_.Release();
    dev_->Release();
    dev_.reset();
  }

 private:
  driver::Texture* TexHandle(const ImageOpData& d) {
    TextureCacheKey key{d.filter, d.handle};
    CachedTexture* t = cache_.Get(key);
    if (t == nullptr) t = cache_.Put(key, {.src = d.src, .tex = nullptr});
    if (!t->tex) {
      auto size = d.src->Bounds().Size();
      bool linear = d.filter == ImageFilter::kLinear;
      auto tex = dev_->NewTexture(driver::TextureFormat::kSRGBA, static_cast<int>(size.X), static_cast<int>(size.Y),
                                  linear ? driver::TextureFilter::kLinearMipmapLinear : driver::TextureFilter::kNearest,
                                  linear ? driver::TextureFilter::kLinear : driver::TextureFilter::kNearest,
                                  driver::BufferBinding::kTexture);
      if (!tex) Fatal("gpu: image texture: " + tex.error().Text());
      driver::UploadImage(**tex, {}, *d.src);
      t->tex = std::move(*tex);
    }
    return t->tex.get();
  }

  void UploadImages() {
    for (ImageOp& op : ops_.image_ops) {
      if (op.material.material == MaterialType::kTexture) op.material.tex = TexHandle(op.material.data);
    }
  }

  void PrepareDrawOps() {
    for (ImageOp& op : ops_.image_ops) {
      if (op.dropped) continue;
      if (op.material.material == MaterialType::kTexture) dev_->PrepareTexture(*op.material.tex);
      if (op.clip_type != ClipType::kNone) dev_->PrepareTexture(*MaskPage(op).tex);
    }
  }

  const FBO& MaskPage(const ImageOp& op) const {
    const FboSet& set = op.clip_type == ClipType::kPath ? stenciler_.fbos : stenciler_.intersections;
    return set.Fbos()[static_cast<size_t>(op.place.Idx)];
  }

  // GPU vertex buffers for the frame's paths that the path cache does not hold yet.
  void BuildPaths() {
    for (PathOp* p : ops_.path_ops) {
      OpCacheValue* v = ops_.path_cache.Get(p->path_key);
      if (v == nullptr || !v->data) {
        OpCacheValue nv;
        nv.data = BuildPath(*dev_, ops_.qs.Bytes(p->path_verts));
        nv.bounds = p->bounds;
        nv.key = p->path_key;
        ops_.path_cache.Put(p->path_key, std::move(nv));
      }
      p->path_verts = {};
    }
  }

  // Grows the clip of p and of every clip around it by clip: each mask is rendered only where
  // something is drawn through it.
  static void ExpandPathOp(PathOp* p, image::Rectangle clip) {
    for (; p != nullptr; p = p->parent) {
      if (!p->clip.Empty()) clip = p->clip.Union(clip);
      p->clip = clip;
    }
  }

  // Places every mask that something is drawn through on the stencil pages. A mask larger than
  // a page (a clip across a window wider than the device's textures) is dropped with what it
  // clips, and the rest of the frame draws.
  void PackStencils() {
    packer_.Clear();
    auto& v = ops_.path_ops;
    for (size_t i = 0; i < v.size();) {
      PathOp* p = v[i];
      std::optional<Placement> place;
      if (!p->clip.Empty()) {
        place = packer_.Add(p->clip.Size());
        if (!place) p->dropped = true;
      }
      if (!place) {
        v[i] = v.back();
        v.pop_back();
        continue;
      }
      p->place = *place;
      ++i;
    }
  }

  void StencilClips() {
    if (packer_.Sizes().empty()) return;
    stenciler_.fbos.Resize(*dev_, driver::TextureFormat::kFloat, packer_.Sizes());
    // One pass per page over the paths placed on it: the rows their curves pass through under one
    // pipeline, then the rows below under the other, so that the pipeline changes twice a page.
    const std::vector<PathOp*>& paths = ops_.path_ops;
    for (size_t start = 0, end = 0; start < paths.size(); start = end) {
      const int page = paths[start]->place.Idx;
      while (end < paths.size() && paths[end]->place.Idx == page) ++end;
      dev_->BeginRenderPass(*stenciler_.fbos.Fbos()[static_cast<size_t>(page)].tex,
                            {.action = driver::LoadAction::kClear, .clear_color = {0, 0, 0, 0}});
      for (shaders::StencilPart part : {shaders::StencilPart::kCurve, shaders::StencilPart::kBelow}) {
        dev_->BindPipeline(stenciler_.StencilPipeline(part));
        if (part == shaders::StencilPart::kCurve) dev_->BindIndexBuffer(stenciler_.IndexBuffer());
        for (size_t i = start; i < end; ++i) {
          const PathOp* p = paths[i];
          OpCacheValue* v = ops_.path_cache.Get(p->path_key);
          stenciler_.StencilPath(part, p->clip, p->off, p->place.Pos, *v->data);
        }
      }
      dev_->EndRenderPass();
    }
  }

  // Each operation drawn through one mask samples it where its own clip lies; through several,
  // it gets an intersection mask of its own.
  void PackIntersections() {
    intersections_.Clear();
    for (ImageOp& op : ops_.image_ops) {
      int n = 0;
      PathOp* last = nullptr;
      for (PathOp* p = op.path; p != nullptr; p = p->parent) {
        if (!p->path) continue;
        ++n;
        last = p;
        if (p->dropped) op.dropped = true;
      }
      if (n == 0 || op.dropped) continue;
      if (n == 1) {
        op.clip_type = ClipType::kPath;
        op.place = {last->place.Idx, last->place.Pos.Add(op.clip.Min.Sub(last->clip.Min))};
        continue;
      }
      op.clip_type = ClipType::kIntersection;
      auto place = intersections_.Add(op.clip.Size());
      // Its clip lies inside every mask's clip, each of which fit a page.
      if (!place) Fatal("internal error: if the intersection fit, the intersection should fit as well");
      op.place = *place;
    }
  }

  void PrepareIntersections() {
    for (const ImageOp& op : ops_.image_ops) {
      if (op.clip_type != ClipType::kIntersection) continue;
      for (PathOp* p = op.path; p != nullptr; p = p->parent) {
        if (p->path) dev_->PrepareTexture(*stenciler_.fbos.Fbos()[static_cast<size_t>(p->place.Idx)].tex);
      }
    }
  }

  void Intersect() {
    if (intersections_.Sizes().empty()) return;
    stenciler_.intersections.Resize(*dev_, driver::TextureFormat::kFloat, intersections_.Sizes());
    int cur = -1;
    for (const ImageOp& op : ops_.image_ops) {
      if (op.clip_type != ClipType::kIntersection) continue;
      if (op.place.Idx != cur) {
        if (cur >= 0) dev_->EndRenderPass();
        cur = op.place.Idx;
        dev_->BeginRenderPass(*stenciler_.intersections.Fbos()[static_cast<size_t>(cur)].tex,
                              {.action = driver::LoadAction::kClear, .clear_color = {1, 0, 0, 0}});
        dev_->BindPipeline(stenciler_.IntersectPipeline());
        dev_->BindVertexBuffer(blitter_.QuadVerts(), 0);
      }
      dev_->Viewport(static_cast<int>(op.place.Pos.X), static_cast<int>(op.place.Pos.Y),
                     static_cast<int>(op.clip.Dx()), static_cast<int>(op.clip.Dy()));
      IntersectPath(op.path, op.clip);
    }
    if (cur >= 0) dev_->EndRenderPass();
  }

  // Multiplies the masks of p's chain into the current intersection page, the root first.
  void IntersectPath(const PathOp* p, image::Rectangle clip) {
    if (p->parent != nullptr) IntersectPath(p->parent, clip);
    if (!p->path) return;
    const FBO& page = stenciler_.fbos.Fbos()[static_cast<size_t>(p->place.Idx)];
    stenciler_.IntersectMask(*page.tex, page.size, p->clip, p->place.Pos, clip);
  }

  // Grows each layer's parent by the layer, drops layers with nothing drawn and places the rest
  // on layer pages, a nested layer always on a page after its parent's.
  std::vector<OpacityLayer>& PackLayers() {
    auto& layers = ops_.layers;
    for (size_t i = layers.size(); i-- > 0;) {
      OpacityLayer& l = layers[i];
      if (l.parent >= 0) {
        OpacityLayer& p = layers[static_cast<size_t>(l.parent)];
        p.clip = p.clip.Empty() ? l.clip : p.clip.Union(l.clip);
      }
      // Its children (later in the list) are empty too and gone already, so no parent index
      // still to be read moves.
      if (l.clip.Empty()) layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    layer_packer_.Clear();
    for (OpacityLayer& l : layers) {
      if (l.depth != 0) layer_packer_.NewPage();
      std::optional<Placement> place = layer_packer_.Add(l.clip.Size());
      // A layer wider than the device's textures (a maximised window on a large display) is not
      // composited; DrawLayers draws its operations into the parent at its opacity instead.
      if (!place) {
        l.oversize = true;
        continue;
      }
      l.place = *place;
    }
    return layers;
  }

  // Draws every layer into its page, inner and later layers first, and puts the layer's
  // rectangle in place of its first operation; an oversize layer has its opacity folded into
  // its operations instead (which differs from compositing only where they overlap).
  void DrawLayers(std::vector<OpacityLayer>& layers) {
    if (layers.empty()) return;
    layer_fbos_.Resize(*dev_, driver::TextureFormat::kSRGBA, layer_packer_.Sizes());
    int cur = -1;
    auto end_page = [&] {
      if (cur < 0) return;
      dev_->EndRenderPass();
      dev_->PrepareTexture(*layer_fbos_.Fbos()[static_cast<size_t>(cur)].tex);
    };
    for (size_t i = layers.size(); i-- > 0;) {
      const OpacityLayer& l = layers[i];
      std::span<ImageOp> ops =
          std::span(ops_.image_ops).subspan(static_cast<size_t>(l.op_start), static_cast<size_t>(l.op_end - l.op_start));
      if (l.oversize) {
        for (ImageOp& op : ops) FoldOpacity(op.material, l.opacity);
        continue;
      }
      const FBO& page = layer_fbos_.Fbos()[static_cast<size_t>(l.place.Idx)];
      if (l.place.Idx != cur) {
        end_page();
        cur = l.place.Idx;
        dev_->BeginRenderPass(*page.tex, {.action = driver::LoadAction::kClear, .clear_color = {0, 0, 0, 0}});
      }
      dev_->Viewport(static_cast<int>(l.place.Pos.X), static_cast<int>(l.place.Pos.Y), static_cast<int>(l.clip.Dx()),
                     static_cast<int>(l.clip.Dy()));
      DrawImageOps(true, {-l.clip.Min.X, -l.clip.Min.Y}, l.clip.Size(), ops);
      ImageOp& first = ops.front();
      auto fw = static_cast<float>(page.size.X), fh = static_cast<float>(page.size.Y);
      first = ImageOp{};
      first.clip = l.clip;
      first.material.material = MaterialType::kTexture;
      first.material.tex = page.tex.get();
      first.material.opacity = l.opacity;
      first.material.uv_trans =
          f32::AffineId()
              .Scale({}, {static_cast<float>(l.clip.Dx()) / fw, static_cast<float>(l.clip.Dy()) / fh})
              .Offset({static_cast<float>(l.place.Pos.X) / fw, static_cast<float>(l.place.Pos.Y) / fh});
      first.layer_ops = l.op_end - l.op_start - 1;
    }
    end_page();
  }

  void DrawImageOps(bool fbo, image::Point op_off, image::Point viewport, std::span<ImageOp> ops) {
    driver::Texture* mask = nullptr;  // the mask bound at unit 1 by this call
    for (size_t i = 0; i < ops.size(); i += 1 + static_cast<size_t>(ops[i].layer_ops)) {
      ImageOp& op = ops[i];
      // Drawing an operation whose mask was dropped without it could paint a glyph run or a
      // rounded card as a solid box.
      if (op.dropped) continue;
      const Material& m = op.material;
      if (m.material == MaterialType::kTexture) dev_->BindTexture(0, *m.tex);
      ClipSpace cs = ClipSpaceTransform(op.clip.Add(op_off), viewport);
      if (op.clip_type == ClipType::kNone) {
        // The pipeline first: a Vulkan device binds the buffer at each input of the bound pipeline.
        dev_->BindPipeline(blitter_.Pipeline(fbo, m.material));
        dev_->BindVertexBuffer(blitter_.QuadVerts(), 0);
        blitter_.Blit(m.material, fbo, m.color, m.color1, m.color2, cs, m.opacity, m.uv_trans);
        continue;
      }
      const FBO& page = MaskPage(op);
      if (page.tex.get() != mask) {
        mask = page.tex.get();
        dev_->BindTexture(1, *mask);
      }
      auto pw = static_cast<float>(page.size.X), ph = static_cast<float>(page.size.Y);
      f32::Point cover_scale{static_cast<float>(op.clip.Dx()) / pw, static_cast<float>(op.clip.Dy()) / ph};
      f32::Point cover_offset{static_cast<float>(op.place.Pos.X) / pw, static_cast<float>(op.place.Pos.Y) / ph};
      dev_->BindPipeline(coverer_.Pipeline(fbo, m.material));
      dev_->BindVertexBuffer(blitter_.QuadVerts(), 0);
      coverer_.Cover(m.material, fbo, m.color, m.color1, m.color2, cs, m.uv_trans, cover_scale, cover_offset);
    }
  }

  std::thread::id thread_ = std::this_thread::get_id();
  std::unique_ptr<driver::Device> dev_;
  // Released in Release in this order; the members only hold them.
  Blitter blitter_;
  Coverer coverer_;
  Stenciler stenciler_;
  Packer packer_, intersections_, layer_packer_;
  FboSet layer_fbos_;
  DrawOps ops_;
  TextureCache cache_;
};

}  // namespace

Result<std::unique_ptr<GPU>> NewWithDevice(std::unique_ptr<driver::Device> dev) {
  dev->BeginFrame(std::monostate{}, false, {});
  auto feats = dev->Caps().features;
  if (!feats.Has(driver::kFeatureFloatRenderTargets) || !feats.Has(driver::kFeatureSRGB)) {
    dev->EndFrame();
    dev->Release();
    return Fail("no available GPU driver");
  }
  driver::Device* d = dev.get();
  std::unique_ptr<GPU> r = std::make_unique<Renderer>(std::move(dev));
  d->EndFrame();
  return r;
}

Result<std::unique_ptr<GPU>> New(const driver::API& api) {
  std::unique_ptr<driver::Device> dev = TEGLO_TRY(driver::NewDevice(api));
  return NewWithDevice(std::move(dev));
}

}  // namespace teglo::gpu
