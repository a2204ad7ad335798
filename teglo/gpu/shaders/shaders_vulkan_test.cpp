// The shader module on lavapipe under the validation layer: every stage becomes a shader module,
// and every program (each fragment variant) becomes a pipeline layout from its stages' push
// ranges and samplers and a graphics pipeline with its vertex layout, with a clean log. Making
// the pipeline lets the layer check the stages against the layout and against each other (vertex
// outputs meeting fragment inputs, vertex attributes meeting the inputs).
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <string>
#include <vector>

#include "teglo/gpu/shaders/shaders.h"
#include "testing/gpu/lavapipe.h"

namespace teglo::gpu::shaders {
namespace {

using gputest::Lavapipe;
using gputest::VulkanValidation;

VkShaderModule Module(VkDevice dev, const driver::ShaderSources& st) {
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  info.codeSize = st.spirv.size_bytes();
  info.pCode = st.spirv.data();
  VkShaderModule m = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateShaderModule(dev, &info, nullptr, &m), VK_SUCCESS) << st.name;
  return m;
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
      vkDestroyShaderModule(dev, m, nullptr);
      ++stages;
    }
  }
  EXPECT_EQ(stages, 12);  // four vertex stages, three blit and three cover materials, two lone ones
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
// and blending; all destroyed again. The result of the pipeline's creation.
VkResult BuildPipeline(VkDevice dev, const Program& prog, const driver::ShaderSources& frag,
                       const std::vector<VkPushConstantRange>& ranges) {
  bool coverage = prog.name == "stencil" || prog.name == "intersect";
  // Blits and covers render into sRGB textures (and the output), the coverage programs into
  // half-float ones.
  VkAttachmentDescription attachment{};
  attachment.format = coverage ? VK_FORMAT_R16_SFLOAT : VK_FORMAT_R8G8B8A8_SRGB;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachment.finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  VkRenderPassCreateInfo rp_info{};
  rp_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  rp_info.attachmentCount = 1;
  rp_info.pAttachments = &attachment;
  rp_info.subpassCount = 1;
  rp_info.pSubpasses = &subpass;
  VkRenderPass pass = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateRenderPass(dev, &rp_info, nullptr, &pass), VK_SUCCESS);

  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const auto& t : frag.textures) {
    bindings.push_back({static_cast<uint32_t>(t.binding), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                        VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
  }
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  if (!bindings.empty()) {
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    EXPECT_EQ(vkCreateDescriptorSetLayout(dev, &info, nullptr, &set_layout), VK_SUCCESS);
  }
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = set_layout != VK_NULL_HANDLE ? 1 : 0;
  layout_info.pSetLayouts = &set_layout;
  layout_info.pushConstantRangeCount = static_cast<uint32_t>(ranges.size());
  layout_info.pPushConstantRanges = ranges.data();
  VkPipelineLayout layout = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreatePipelineLayout(dev, &layout_info, nullptr, &layout), VK_SUCCESS);

  VkShaderModule vs = Module(dev, *prog.vertex);
  VkShaderModule fs = Module(dev, frag);
  VkPipelineShaderStageCreateInfo stages[2]{};
  for (int i = 0; i < 2; ++i) {
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[i].module = i == 0 ? vs : fs;
    stages[i].pName = "main";
  }
  // Every input has a binding of its own, all with the layout's stride.
  driver::VertexLayout vl = prog.path_layout ? PathLayout() : QuadLayout();
  std::vector<VkVertexInputBindingDescription> vbind;
  std::vector<VkVertexInputAttributeDescription> attrs;
  for (size_t i = 0; i < vl.inputs.size(); ++i) {
    const auto& in = prog.vertex->inputs[i];
    vbind.push_back(
        {static_cast<uint32_t>(i), static_cast<uint32_t>(vl.stride), VK_VERTEX_INPUT_RATE_VERTEX});
    attrs.push_back({static_cast<uint32_t>(in.location), static_cast<uint32_t>(i), Format(in.size),
                     static_cast<uint32_t>(vl.inputs[i].offset)});
  }
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(vbind.size());
  vertex_input.pVertexBindingDescriptions = vbind.data();
  vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attrs.size());
  vertex_input.pVertexAttributeDescriptions = attrs.data();
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology =
      prog.path_layout ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Coverage adds up in the stencil pass and multiplies in the intersect pass; colours blend
  // premultiplied over.
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = VK_TRUE;
  blend.srcColorBlendFactor = prog.name == "intersect" ? VK_BLEND_FACTOR_DST_COLOR : VK_BLEND_FACTOR_ONE;
  blend.dstColorBlendFactor = prog.name == "stencil"     ? VK_BLEND_FACTOR_ONE
                              : prog.name == "intersect" ? VK_BLEND_FACTOR_ZERO
                                                         : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.srcAlphaBlendFactor = blend.srcColorBlendFactor;
  blend.dstAlphaBlendFactor = blend.dstColorBlendFactor;
  blend.colorWriteMask = 0xf;
  VkPipelineColorBlendStateCreateInfo blend_state{};
  blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend_state.attachmentCount = 1;
  blend_state.pAttachments = &blend;
  VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend_state;
  info.pDynamicState = &dynamic;
  info.layout = layout;
  info.renderPass = pass;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkResult r = vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(dev, pipeline, nullptr);
  vkDestroyShaderModule(dev, vs, nullptr);
  vkDestroyShaderModule(dev, fs, nullptr);
  vkDestroyPipelineLayout(dev, layout, nullptr);
  if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(dev, set_layout, nullptr);
  vkDestroyRenderPass(dev, pass, nullptr);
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
  EXPECT_EQ(pipelines, 8);
  std::string log = VulkanValidation::TakeLog();
  EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
}

// The layer does check the layout against the stages: blit.frag's colour is a push constant, so a
// layout without a fragment range is reported when the pipeline is made. (This layer checks which
// stages have ranges, not their bytes; ShaderModule.ReflectionMatchesTheUniformRecordsAndLayouts
// pins each range's offset and size.)
TEST(VulkanPrograms, ARangeThatMissesItsStageIsReported) {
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
