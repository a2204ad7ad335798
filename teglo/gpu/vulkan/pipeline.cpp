// Vulkan shaders, pipelines and compute programs, their layouts with push-constant ranges and one
// descriptor set layout, descriptor sets drawn from per-pipeline pools, binding and drawing.
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "teglo/base/fatal.h"
#include "teglo/gpu/vulkan/backend.h"

namespace teglo::gpu::vulkan {
namespace {

// Maps the two driver topologies to Vulkan. Any other enumerator value falls through to the Fatal
// below.
VkPrimitiveTopology ToTopology(driver::Topology t) {
  switch (t) {
    case driver::Topology::kTriangleStrip:
      return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case driver::Topology::kTriangles:
      return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  }
  // Reached only for a value outside both cases.
  Fatal("unknown topology");
}

// Maps the four driver blend factors to Vulkan factors. The blend state is built from them at
// pipeline creation, not at draw time.
VkBlendFactor ToBlendFactor(driver::BlendFactor f) {
  switch (f) {
    case driver::BlendFactor::kOne:
      return VK_BLEND_FACTOR_ONE;
    case driver::BlendFactor::kOneMinusSrcAlpha:
      return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case driver::BlendFactor::kZero:
      return VK_BLEND_FACTOR_ZERO;
    case driver::BlendFactor::kDstColor:
      return VK_BLEND_FACTOR_DST_COLOR;
  }
  Fatal("unknown blend factor");
}

// Only float inputs of one to four components are accepted, each as 32-bit floats; for example,
// size 3 gives R32G32B32_SFLOAT. Any other type or size is fatal.
VkFormat InputFormat(const driver::InputLocation& in) {
  if (in.type == driver::DataType::kFloat) {
    switch (in.size) {
      case 1:
        return VK_FORMAT_R32_SFLOAT;
      case 2:
        return VK_FORMAT_R32G32_SFLOAT;
      case 3:
        return VK_FORMAT_R32G32B32_SFLOAT;
      case 4:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
      default:
        break;
    }
  }
  Fatal("unsupported data type");
}

// Checks texture units, image units and storage bindings against the same kTexUnits bound. All
// three index desc_'s fixed slot arrays directly.
void CheckUnit(const char* what, int unit) {
  if (unit < 0 || unit >= kTexUnits) Fatal(fmt::format("vulkan: {} {} outside 0..{}", what, unit, kTexUnits - 1));
}

}  // namespace

// ---- Shaders ------------------------------------------------------------------------------

Result<std::unique_ptr<Shader>> Backend::NewShader(const driver::ShaderSources& src, VkShaderStageFlagBits stage) {
  // SPIR-V that fails to load returns its error unmapped. The public wrappers apply MapErr.
  auto module = vk::CreateShaderModule(dev_, src.spirv);
  if (!module) return Fail(module.error());
  std::unique_ptr<Shader> s(new Shader(*this));
  s->module = *module;
  s->src = src;
  // A push range exists only when the shader has uniforms. It starts at the lowest uniform offset
  // and takes the block's whole size as given. For example, uniforms at offsets 16 and 24 in a
  // 32-byte block give offset 16 and size 32.
  if (!src.uniforms.locations.empty()) {
    int lowest = INT32_MAX;
    for (const auto& u : src.uniforms.locations) lowest = std::min(lowest, u.offset);
    s->push_range = {static_cast<VkShaderStageFlags>(stage), static_cast<uint32_t>(lowest),
                     static_cast<uint32_t>(src.uniforms.size)};
  }
  // Counts the shader as live; the Forget in Release undoes this. Release on the device is fatal
  // in debug builds while any count remains.
  Adopt();
  return s;
}

// Device loss while creating the module becomes driver::kDeviceLost. Other errors pass through
// unchanged.
Result<std::unique_ptr<driver::VertexShader>> Backend::NewVertexShader(const driver::ShaderSources& src) {
  auto s = NewShader(src, VK_SHADER_STAGE_VERTEX_BIT);
  if (!s) return Fail(MapErr(s.error()));
  return std::unique_ptr<driver::VertexShader>(std::move(*s));
}

Result<std::unique_ptr<driver::FragmentShader>> Backend::NewFragmentShader(const driver::ShaderSources& src) {
  auto s = NewShader(src, VK_SHADER_STAGE_FRAGMENT_BIT);
  if (!s) return Fail(MapErr(s.error()));
  return std::unique_ptr<driver::FragmentShader>(std::move(*s));
}

Shader::~Shader() { Release(); }

// Idempotent through released_. The module is destroyed at once rather than deferred, because
// pipelines built from it do not need it afterwards.
void Shader::Release() {
  if (released_) return;
  released_ = true;
  vk::DestroyShaderModule(backend_->Dev(), module);
  module = VK_NULL_HANDLE;
  push_range = {};
  src = {};
  backend_->Forget();
}

// ---- Layouts and pipelines ----------------------------------------------------------------

void DescPool::ReleaseObjects(VkDevice dev) {
  // Destroys only the handles that were made, so it also serves a half-built record. Resetting the
  // record afterwards makes a second call do nothing.
  if (pool != VK_NULL_HANDLE) vk::DestroyDescriptorPool(dev, pool);
  if (desc_layout != VK_NULL_HANDLE) vk::DestroyDescriptorSetLayout(dev, desc_layout);
  if (layout != VK_NULL_HANDLE) vk::DestroyPipelineLayout(dev, layout);
  *this = {};
}

// Builds at most one descriptor set layout. Sampled textures are visible to the fragment stage;
// storage images and buffers are visible to the compute stage. The binding numbers of each kind
// are kept in the record, and BindDescriptorSet later walks them to write the set.
Result<DescPool> Backend::CreatePipelineLayout(const driver::ShaderSources& src,
                                               std::span<const VkPushConstantRange> ranges) {
  DescPool d;
  std::vector<vk::DescriptorSetLayoutBinding> bindings;
  for (const auto& t : src.textures) {
    bindings.push_back({t.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT});
    d.tex_binds.push_back(t.binding);
  }
  for (const auto& i : src.images) {
    bindings.push_back({i.binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_SHADER_STAGE_COMPUTE_BIT});
    d.img_binds.push_back(i.binding);
  }
  for (const auto& b : src.storage_buffers) {
    bindings.push_back({b.binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT});
    d.buf_binds.push_back(b.binding);
  }
  // With no bindings, no set layout exists. BindPipelineAt then never marks descriptors dirty for
  // this pipeline.
  if (!bindings.empty()) {
    auto set_layout = vk::CreateDescriptorSetLayout(dev_, bindings);
    if (!set_layout) return Fail(set_layout.error());
    d.desc_layout = *set_layout;
  }
  std::vector<VkDescriptorSetLayout> set_layouts;
  if (d.desc_layout != VK_NULL_HANDLE) set_layouts.push_back(d.desc_layout);
  auto layout = vk::CreatePipelineLayout(dev_, ranges, set_layouts);
  // The set layout is destroyed here because the caller receives no record to release on failure.
  if (!layout) {
    if (d.desc_layout != VK_NULL_HANDLE) vk::DestroyDescriptorSetLayout(dev_, d.desc_layout);
    return Fail(layout.error());
  }
  d.layout = *layout;
  return d;
}

// Both shaders must belong to this back-end. Own is fatal for a foreign object.
Result<std::unique_ptr<driver::Pipeline>> Backend::NewPipeline(const driver::PipelineDesc& desc) {
  auto& vs = driver::Own<Shader>(*desc.vertex_shader, "vulkan: vertex shader");
  auto& fs = driver::Own<Shader>(*desc.fragment_shader, "vulkan: fragment shader");
  std::vector<VkPushConstantRange> ranges;
  for (const Shader* s : {&vs, &fs}) {
    // An all-zero range means the shader has no uniforms, so each pipeline gets zero, one or two
    // ranges.
    if (s->push_range.stageFlags != 0 || s->push_range.offset != 0 || s->push_range.size != 0) {
      ranges.push_back(s->push_range);
    }
  }
  VkPrimitiveTopology topology = ToTopology(desc.topology);
  // Each input has a binding of its own, all of the layout's stride; BindVertexBuffer binds the one
  // buffer at every one of them.
  const driver::VertexLayout& vl = desc.vertex_layout;
  std::vector<vk::VertexInputBindingDescription> bindings;
  std::vector<vk::VertexInputAttributeDescription> attributes;
  // Input i gets binding i and an attribute at the shader's location i. For example, stride 16
  // with offsets 0 and 8 gives two bindings of stride 16, read at bytes 0 and 8 of each vertex.
  for (size_t i = 0; i < vl.inputs.size(); ++i) {
    // A layout with more inputs than the vertex shader declares is fatal.
    if (i >= vs.src.inputs.size()) Fatal("unsupported data type");
    const driver::InputLocation& in = vs.src.inputs[i];
    bindings.push_back({static_cast<int>(i), vl.stride});
    attributes.push_back({in.location, static_cast<int>(i), InputFormat(in), vl.inputs[i].offset});
  }
  // kOutput takes the window's format. kFloat takes the float format chosen at device creation,
  // which depends on what the device can blend.
  VkFormat format = desc.pixel_format == driver::TextureFormat::kOutput ? out_format_ : VK_FORMAT_UNDEFINED;
  if (format == VK_FORMAT_UNDEFINED) {
    switch (desc.pixel_format) {
      case driver::TextureFormat::kSRGBA:
        format = VK_FORMAT_R8G8B8A8_SRGB;
        break;
      case driver::TextureFormat::kFloat:
        format = float_format_;
        break;
      case driver::TextureFormat::kRGBA8:
        format = VK_FORMAT_R8G8B8A8_UNORM;
        break;
      default:
        Fatal("unsupported texture format");
    }
  }
  VkBlendFactor src_factor = ToBlendFactor(desc.blend.src_factor);
  VkBlendFactor dst_factor = ToBlendFactor(desc.blend.dst_factor);

  // Descriptor bindings come from the fragment shader's sources alone. The push ranges come from
  // both stages.
  auto d = CreatePipelineLayout(fs.src, ranges);
  if (!d) return Fail(MapErr(d.error()));
  // A compatible pass for the creation only; drawing uses the cached passes.
  auto pass = vk::CreateRenderPass(dev_, format, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, {});
  if (!pass) {
    d->ReleaseObjects(dev_);
    return Fail(MapErr(pass.error()));
  }
  auto pipe = vk::CreateGraphicsPipeline(dev_, *pass, vs.module, fs.module, desc.blend.enable, src_factor,
                                         dst_factor, topology, bindings, attributes, d->layout);
  // The temporary pass is destroyed whether or not pipeline creation succeeded.
  vk::DestroyRenderPass(dev_, *pass);
  if (!pipe) {
    d->ReleaseObjects(dev_);
    return Fail(MapErr(pipe.error()));
  }
  std::unique_ptr<Pipeline> p(new Pipeline(*this));
  p->pipe = *pipe;
  p->push_ranges = std::move(ranges);
  p->ninputs = static_cast<int>(vl.inputs.size());
  p->desc = std::move(*d);
  // BeginFrame walks this list to rewind each pipeline's descriptor-set count and to drop entries
  // that were released or destroyed.
  all_pipes_.push_back(p.get());
  Adopt();
  return p;
}

// The shader wrapper lives only for this call. The program keeps the pipeline and its layout.
Result<std::unique_ptr<driver::Program>> Backend::NewComputeProgram(const driver::ShaderSources& src) {
  auto s = NewShader(src, VK_SHADER_STAGE_COMPUTE_BIT);
  if (!s) return Fail(MapErr(s.error()));
  // The module is destroyed on every way out: the pipeline keeps what it needs.
  std::unique_ptr<Shader> shader = std::move(*s);
  // Compute programs get no push-constant ranges.
  auto d = CreatePipelineLayout(src, {});
  if (!d) return Fail(MapErr(d.error()));
  auto pipe = vk::CreateComputePipeline(dev_, shader->module, d->layout);
  if (!pipe) {
    d->ReleaseObjects(dev_);
    return Fail(MapErr(pipe.error()));
  }
  std::unique_ptr<Pipeline> p(new Pipeline(*this));
  p->pipe = *pipe;
  p->desc = std::move(*d);
  Adopt();
  return p;
}

// After Release, Unbind clears the back-end's current pipeline and this list entry, so no dangling
// pointer remains.
Pipeline::~Pipeline() {
  Release();
  backend_->Unbind(this);
}

// The pipeline and its layouts are destroyed only when the deferred functions run, at the next
// frame start or at device release. This lets commands already recorded still use them.
void Pipeline::Release() {
  if (released_) return;
  released_ = true;
  // Captures copies of the handles; mutable lets ReleaseObjects reset its own copy.
  backend_->Defer([pipe = pipe, desc = desc](VkDevice dev) mutable {
    desc.ReleaseObjects(dev);
    vk::DestroyPipeline(dev, pipe);
  });
  // An empty handle drops the record from the recycling list at the next frame start.
  pipe = VK_NULL_HANDLE;
  push_ranges.clear();
  ninputs = 0;
  desc = {};
  backend_->Forget();
}

// ---- Binding and drawing ------------------------------------------------------------------

void Backend::BindPipelineAt(Pipeline& p, VkPipelineBindPoint point) {
  // Needs an open command buffer. Descriptors become dirty only when the pipeline has a set
  // layout, so the next draw or dispatch binds a fresh set for it.
  VkCommandBuffer cmd = CurrentCmdBuf();
  pipe_ = &p;
  desc_.dirty = p.desc.desc_layout != VK_NULL_HANDLE;
  vk::CmdBindPipeline(cmd, point, p.pipe);
}

void Backend::BindPipeline(driver::Pipeline& pipeline) {
  BindPipelineAt(driver::Own<Pipeline>(pipeline, "vulkan: pipeline"), VK_PIPELINE_BIND_POINT_GRAPHICS);
}

void Backend::BindProgram(driver::Program& program) {
  BindPipelineAt(driver::Own<Pipeline>(program, "vulkan: program"), VK_PIPELINE_BIND_POINT_COMPUTE);
}

// Only records the texture. The descriptor is written at the next draw, so no command buffer is
// needed yet.
void Backend::BindTexture(int unit, driver::Texture& texture) {
  CheckUnit("texture unit", unit);
  desc_.tex_binds[static_cast<size_t>(unit)] = &driver::Own<Texture>(texture, "vulkan: texture");
  desc_.dirty = true;
}

// Image units share the texture slot array, and BindDescriptorSet's image loop reads them from
// there. The barrier moves the image to the general layout for compute reads and writes.
void Backend::BindImageTexture(int unit, driver::Texture& texture) {
  CheckUnit("image unit", unit);
  auto& t = driver::Own<Texture>(texture, "vulkan: texture");
  VkCommandBuffer cmd = CurrentCmdBuf();
  desc_.tex_binds[static_cast<size_t>(unit)] = &t;
  desc_.dirty = true;
  t.ImageBarrier(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}

// Records the buffer and inserts a barrier so compute shaders see earlier writes to it.
void Backend::BindStorageBuffer(int binding, driver::Buffer& buffer) {
  CheckUnit("storage binding", binding);
  auto& b = driver::Own<Buffer>(buffer, "vulkan: buffer");
  VkCommandBuffer cmd = CurrentCmdBuf();
  desc_.buf_binds[static_cast<size_t>(binding)] = &b;
  desc_.dirty = true;
  b.Barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}

// Uniforms are pushed from the buffer's host copy, one slice per range. For example, a range at 16
// of 32 bytes needs a store of at least 48 bytes.
void Backend::BindUniforms(driver::Buffer& buffer) {
  auto& b = driver::Own<Buffer>(buffer, "vulkan: buffer");
  VkCommandBuffer cmd = CurrentCmdBuf();
  if (pipe_ == nullptr) Fatal("vulkan: uniforms bound without a pipeline");
  for (const VkPushConstantRange& r : pipe_->push_ranges) {
    if (r.size == 0) continue;
    if (static_cast<size_t>(r.offset) + r.size > b.store.size()) {
      Fatal(fmt::format("vulkan: push range {}..{} outside the {}-byte uniform buffer", r.offset, r.offset + r.size,
                        b.store.size()));
    }
    vk::CmdPushConstants(cmd, pipe_->desc.layout, r.stageFlags, static_cast<int>(r.offset),
                         std::span<const std::byte>(b.store).subspan(r.offset, r.size));
  }
}

// The one buffer and offset go to every binding 0..ninputs-1. The attribute offsets then separate
// the inputs. The member vectors are refilled on each call.
void Backend::BindVertexBuffer(driver::Buffer& buffer, int offset) {
  auto& b = driver::Own<Buffer>(buffer, "vulkan: buffer");
  VkCommandBuffer cmd = CurrentCmdBuf();
  if (pipe_ == nullptr) Fatal("vulkan: vertex buffer bound without a pipeline");
  // A pipeline without vertex inputs binds nothing.
  if (pipe_->ninputs == 0) return;
  bindings_.assign(static_cast<size_t>(pipe_->ninputs), b.buf);
  offsets_.assign(static_cast<size_t>(pipe_->ninputs), static_cast<VkDeviceSize>(offset));
  vk::CmdBindVertexBuffers(cmd, 0, bindings_, offsets_);
}

// Indices are always 16-bit and read from the start of the buffer.
void Backend::BindIndexBuffer(driver::Buffer& buffer) {
  auto& b = driver::Own<Buffer>(buffer, "vulkan: buffer");
  vk::CmdBindIndexBuffer(CurrentCmdBuf(), b.buf, 0, VK_INDEX_TYPE_UINT16);
}

// Each flush takes a new set from the pool instead of rewriting one already bound, which commands
// recorded earlier may still read.
void Backend::FlushDescriptors(VkCommandBuffer cmd, VkPipelineBindPoint point) {
  if (!desc_.dirty) return;
  if (pipe_ == nullptr) Fatal("vulkan: descriptor set is dirty, but pipeline has empty layout");
  BindDescriptorSet(pipe_->desc, cmd, point);
  desc_.dirty = false;
}

// Sets are handed out in order, with size counting those used. BeginFrame sets size back to 0, so
// the same sets are rewritten in later frames.
void Backend::BindDescriptorSet(DescPool& d, VkCommandBuffer cmd, VkPipelineBindPoint point) {
  if (d.size == static_cast<int>(d.sets.size())) {
    if (d.desc_layout == VK_NULL_HANDLE) Fatal("vulkan: descriptor set is dirty, but pipeline has empty layout");
    if (d.pool != VK_NULL_HANDLE) {
      // This frame's commands may still use sets of the old pool.
      Defer([pool = d.pool](VkDevice dev) { vk::DestroyDescriptorPool(dev, pool); });
      d.pool = VK_NULL_HANDLE;
    }
    // The pool grows to 100 sets, then 200, 400, and so on. Each type gets that many descriptors
    // per binding; two textures and n=100 give 200 combined image samplers.
    int n = std::max(2 * static_cast<int>(d.sets.size()), 100);
    std::vector<VkDescriptorPoolSize> sizes;
    auto add = [&](VkDescriptorType type, size_t count) {
      if (count > 0) sizes.push_back({type, static_cast<uint32_t>(count * static_cast<size_t>(n))});
    };
    add(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, d.tex_binds.size());
    add(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, d.img_binds.size());
    add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, d.buf_binds.size());
    auto pool = vk::CreateDescriptorPool(dev_, n, sizes);
    if (!pool) Fatal(fmt::format("vulkan: failed to allocate descriptor pool with {} descriptors: {}", n,
                                 pool.error().Text()));
    d.pool = *pool;
    auto sets = vk::AllocateDescriptorSets(dev_, d.pool, d.desc_layout, n);
    if (!sets) Fatal(fmt::format("vulkan: failed to allocate descriptor with {} sets: {}", n, sets.error().Text()));
    d.sets = std::move(*sets);
    d.size = 0;
  }
  VkDescriptorSet set = d.sets[static_cast<size_t>(d.size)];
  ++d.size;
  // A binding the pipeline needs with nothing in its slot is fatal.
  auto slot_texture = [&](int k) -> Texture& {
    CheckUnit("texture unit", k);
    Texture* t = desc_.tex_binds[static_cast<size_t>(k)];
    if (t == nullptr) Fatal(fmt::format("vulkan: no texture bound at unit {}", k));
    return *t;
  };
  for (int k : d.tex_binds) {
    Texture& t = slot_texture(k);
    // Sampled textures are written as if in the shader-read layout, together with their sampler
    // and view.
    vk::UpdateDescriptorSet(dev_, vk::BuildWriteDescriptorSetImage(set, k, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                                   t.sampler, t.view,
                                                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
  }
  for (int k : d.img_binds) {
    Texture& t = slot_texture(k);
    vk::UpdateDescriptorSet(dev_, vk::BuildWriteDescriptorSetImage(set, k, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                                                   VK_NULL_HANDLE, t.view, VK_IMAGE_LAYOUT_GENERAL));
  }
  for (int k : d.buf_binds) {
    CheckUnit("storage binding", k);
    Buffer* b = desc_.buf_binds[static_cast<size_t>(k)];
    if (b == nullptr) Fatal(fmt::format("vulkan: no storage buffer bound at binding {}", k));
    vk::UpdateDescriptorSet(dev_, vk::BuildWriteDescriptorSetBuffer(set, k, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, b->buf));
  }
  // The set always goes to set number 0 of the pipeline's layout.
  VkDescriptorSet sets[] = {set};
  vk::CmdBindDescriptorSets(cmd, point, d.layout, 0, sets);
}

void Backend::DrawArrays(int first, int count) {
  VkCommandBuffer cmd = CurrentCmdBuf();
  FlushDescriptors(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS);
  // One instance, starting at vertex first. Descriptors are flushed first so the draw sees the
  // latest bindings.
  vk::CmdDraw(cmd, count, 1, first, 0);
}

void Backend::DrawElements(int first, int count) {
  VkCommandBuffer cmd = CurrentCmdBuf();
  FlushDescriptors(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS);
  // first is the first index; the vertex offset is always 0.
  vk::CmdDrawIndexed(cmd, count, 1, first, 0, 0);
}

void Backend::DispatchCompute(int x, int y, int z) {
  VkCommandBuffer cmd = CurrentCmdBuf();
  // Uses the compute bind point, matching BindProgram.
  FlushDescriptors(cmd, VK_PIPELINE_BIND_POINT_COMPUTE);
  vk::CmdDispatch(cmd, x, y, z);
}

}  // namespace teglo::gpu::vulkan
