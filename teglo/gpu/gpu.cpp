// The renderer and its frame cycle: collection, image textures, the final pass, cache upkeep.
#include "teglo/gpu/gpu.h"

#include <algorithm>
#include <cassert>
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
    UploadImages();
    PrepareDrawOps();
    FoldLayers();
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
      if (op.material.material == MaterialType::kTexture) dev_->PrepareTexture(*op.material.tex);
    }
  }

  // Draws each layer's operations straight into its parent with the layer's opacity folded into
  // their materials (the same picture as compositing wherever the operations do not overlap).
  void FoldLayers() {
    for (const OpacityLayer& l : ops_.layers) {
      for (int i = l.op_start; i < l.op_end; ++i) ops_.image_ops[static_cast<size_t>(i)].material.opacity *= l.opacity;
    }
  }

  static bool NeedsMask(const ImageOp& op) { return op.path != nullptr && !op.path->rect; }

  void DrawImageOps(bool fbo, image::Point op_off, image::Point viewport, std::span<ImageOp> ops) {
    for (size_t i = 0; i < ops.size(); i += 1 + static_cast<size_t>(ops[i].layer_ops)) {
      ImageOp& op = ops[i];
      // Operations that need a coverage mask are not drawn yet: drawing them unmasked could fill
      // a glyph's or a rounded corner's whole box.
      if (NeedsMask(op)) continue;
      const Material& m = op.material;
      if (m.material == MaterialType::kTexture) dev_->BindTexture(0, *m.tex);
      ClipSpace cs = ClipSpaceTransform(op.clip.Add(op_off), viewport);
      dev_->BindVertexBuffer(blitter_.QuadVerts(), 0);
      blitter_.Blit(m.material, fbo, m.color, m.color1, m.color2, cs, m.opacity, m.uv_trans);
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
