// The shader module on lavapipe under the validation layer: every stage becomes a shader module,
// and every program (each fragment variant) becomes a pipeline layout from its stages' push
// ranges and samplers and a graphics pipeline with its vertex layout, with a clean log. Making
// the pipeline lets the layer check the stages against the layout and against each other (vertex
// outputs meeting fragment inputs, vertex attributes meeting the inputs). Everything is made
// through the toolkit's Vulkan layer (teglo/vk), as the Vulkan device makes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "teglo/gpu/shaders/shaders.h"
#include "teglo/vk/vk.h"
#include "testing/gpu/lavapipe.h"

namespace teglo::gpu::shaders {
namespace {

using gputest::Lavapipe;
using gputest::VulkanValidation;

VkShaderModule Module(VkDevice dev, const driver::ShaderSources& st) {
  auto m = vk::CreateShaderModule(dev, st.spirv);
  EXPECT_TRUE(m.has_value()) << st.name << ": " << m.error().Text();
  return m ? *m : VK_NULL_HANDLE;
}

// The toolkit's Vulkan layer over the loader the lavapipe kit opened (the same library).
void InitVk() {
  auto s = vk::Init();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
}

// The stage's push range: from its lowest uniform offset, its block size long; none without
// uniforms.
std::optional<VkPushConstantRange> PushRange(const driver::ShaderSources& st, VkShaderStageFlags stage) {
  if (st.uniforms.locations.empty()) return std::nullopt;
  int lowest = INT32_MAX;
  for (const auto& u : st.uniforms.locations) lowest = std::min(lowest, u.offset);
  return VkPushConstantRange{stage, static_cast<uint32_t>(lowest), static_cast<uint32_t>(st.uniforms.size)};
}

TEST(VulkanPrograms, EveryStageIsAShaderModule) {
  InitVk();
  auto lvp = Lavapipe::New();
  ASSERT_TRUE(lvp.has_value()) << lvp.error().Text();
  VkDevice dev = (*lvp)->Device();
  int stages = 0;
  for (const auto& prog : Programs()) {
    std::vector<const driver::ShaderSources*> all = {prog.vertex};
    for (const auto& frag : prog.fragments) all.push_back(&frag);
    for (const auto* st : all) {
      VkShaderModule m = Module(dev, *st);
      EXPECT_NE(m, VK_NULL_HANDLE) << st->name;
      vk::DestroyShaderModule(dev, m);
      ++stages;
    }
  }
  // Five vertex stages, three blit and three cover materials, two stencil parts and the intersect
  // fragment stage.
  EXPECT_EQ(stages, 14);
  std::string log = VulkanValidation::TakeLog();
  EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
}

VkFormat Format(int components) {
  const VkFormat formats[] = {VK_FORMAT_UNDEFINED, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT,
                              VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
  return formats[components];
}

// A render pass for the program's target format, a pipeline layout of the given push ranges and
// the fragment stage's samplers, and a graphics pipeline of the program with its vertex layout
// and blending, all through the toolkit's Vulkan layer; all destroyed again. The result of the
// pipeline's creation (VK_SUCCESS, or the code its error carries).
VkResult BuildPipeline(VkDevice dev, const Program& prog, const driver::ShaderSources& frag,
                       const std::vector<VkPushConstantRange>& ranges) {
  bool coverage = prog.name == "stencil" || prog.name == "stencil_below" || prog.name == "intersect";
  // Blits and covers render into sRGB textures (and the output), the coverage programs into
  // half-float ones.
  auto pass = vk::CreateRenderPass(dev, coverage ? VK_FORMAT_R16_SFLOAT : VK_FORMAT_R8G8B8A8_SRGB,
                                   VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, {});
  EXPECT_TRUE(pass.has_value());
  std::vector<vk::DescriptorSetLayoutBinding> bindings;
  for (const auto& t : frag.textures) {
    bindings.push_back({t.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT});
  }
  std::vector<VkDescriptorSetLayout> set_layouts;
  if (!bindings.empty()) {
    auto set_layout = vk::CreateDescriptorSetLayout(dev, bindings);
    EXPECT_TRUE(set_layout.has_value());
    if (set_layout) set_layouts.push_back(*set_layout);
  }
  auto layout = vk::CreatePipelineLayout(dev, ranges, set_layouts);
  EXPECT_TRUE(layout.has_value());
  VkShaderModule vs = Module(dev, *prog.vertex);
  VkShaderModule fs = Module(dev, frag);
  // Every input has a binding of its own, all with the layout's stride.
  driver::VertexLayout vl = prog.path_layout ? PathLayout() : QuadLayout();
  std::vector<vk::VertexInputBindingDescription> vbind;
  std::vector<vk::VertexInputAttributeDescription> attrs;
  for (size_t i = 0; i < vl.inputs.size(); ++i) {
    const auto& in = prog.vertex->inputs[i];
    vbind.push_back({static_cast<int>(i), vl.stride});
    attrs.push_back({in.location, static_cast<int>(i), Format(in.size), vl.inputs[i].offset});
  }
  // Coverage adds up in the stencil pass and multiplies in the intersect pass; colours blend
  // premultiplied over.
  VkBlendFactor src = prog.name == "intersect" ? VK_BLEND_FACTOR_DST_COLOR : VK_BLEND_FACTOR_ONE;
  VkBlendFactor dst = prog.name == "stencil"     ? VK_BLEND_FACTOR_ONE
                      : prog.name == "intersect" ? VK_BLEND_FACTOR_ZERO
                                                 : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  auto pipeline = vk::CreateGraphicsPipeline(
      dev, pass ? *pass : VK_NULL_HANDLE, vs, fs, true, src, dst,
      prog.path_layout ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, vbind, attrs,
      layout ? *layout : VK_NULL_HANDLE);
  VkResult r = VK_SUCCESS;
  if (pipeline) {
    vk::DestroyPipeline(dev, *pipeline);
  } else {
    r = vk::ResultOf(pipeline.error()).value_or(VK_ERROR_UNKNOWN);
  }
  vk::DestroyShaderModule(dev, vs);
  vk::DestroyShaderModule(dev, fs);
  if (layout) vk::DestroyPipelineLayout(dev, *layout);
  for (VkDescriptorSetLayout l : set_layouts) vk::DestroyDescriptorSetLayout(dev, l);
  if (pass) vk::DestroyRenderPass(dev, *pass);
  return r;
}

// The ranges each stage's reflection asks for.
std::vector<VkPushConstantRange> Ranges(const Program& prog, const driver::ShaderSources& frag) {
  std::vector<VkPushConstantRange> ranges;
  if (auto r = PushRange(*prog.vertex, VK_SHADER_STAGE_VERTEX_BIT)) ranges.push_back(*r);
  if (auto r = PushRange(frag, VK_SHADER_STAGE_FRAGMENT_BIT)) ranges.push_back(*r);
  return ranges;
}

TEST(VulkanPrograms, PushRangesMakePipelineLayoutsAndPipelines) {
  InitVk();
  auto lvp = Lavapipe::New();
  ASSERT_TRUE(lvp.has_value()) << lvp.error().Text();
  int pipelines = 0;
  for (const auto& prog : Programs()) {
    for (const auto& frag : prog.fragments) {
      SCOPED_TRACE(std::string(prog.name) + " fragment variant " +
                   std::to_string(&frag - prog.fragments.data()));
      auto ranges = Ranges(prog, frag);
      for (const auto& r : ranges) EXPECT_LE(r.offset + r.size, 128u);
      EXPECT_EQ(BuildPipeline((*lvp)->Device(), prog, frag, ranges), VK_SUCCESS);
      ++pipelines;
    }
  }
  EXPECT_EQ(pipelines, 9);
  std::string log = VulkanValidation::TakeLog();
  EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
}

// The layer does check the layout against the stages: blit.frag's colour is a push constant, so a
// layout without a fragment range is reported when the pipeline is made. (This layer checks which
// stages have ranges, not their bytes; ShaderModule.ReflectionMatchesTheUniformRecordsAndLayouts
// pins each range's offset and size.)
TEST(VulkanPrograms, ARangeThatMissesItsStageIsReported) {
  InitVk();
  auto lvp = Lavapipe::New();
  ASSERT_TRUE(lvp.has_value()) << lvp.error().Text();
  const Program& blit = Programs()[0];
  ASSERT_EQ(blit.name, "blit");
  std::vector<VkPushConstantRange> ranges = {{VK_SHADER_STAGE_VERTEX_BIT, 0, 56}};
  BuildPipeline((*lvp)->Device(), blit, kBlitFrag[0], ranges);
  std::string log = VulkanValidation::TakeLog();
  EXPECT_NE(log.find("Validation Error"), std::string::npos) << log;
  EXPECT_NE(log.find("Push constant is used in VK_SHADER_STAGE_FRAGMENT_BIT"), std::string::npos) << log;
}

}  // namespace
}  // namespace teglo::gpu::shaders
