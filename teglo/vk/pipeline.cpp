// Render passes, framebuffers, shader modules, pipelines and their layouts, descriptor set layouts,
// pools, sets and writes.
#include "teglo/base/fatal.h"
#include "teglo/vk/call.h"
#include "teglo/vk/vk.h"

namespace teglo::vk {

using internal::Array;
using internal::Count;
using internal::Failed;

namespace {

constexpr char kMain[] = "main";

}  // namespace

// Builds a render pass with one attachment and one subpass. The subpass uses attachment 0 in
// COLOR_ATTACHMENT_OPTIMAL, so Vulkan moves the image from initial_layout into that layout when
// the pass begins and into final_layout when it ends. For example, load_op CLEAR with
// initial_layout UNDEFINED discards the old contents and clears them.
Result<VkRenderPass> CreateRenderPass(VkDevice device, VkFormat format, VkAttachmentLoadOp load_op,
                                      VkImageLayout initial_layout, VkImageLayout final_layout,
                                      std::span<const VkSubpassDependency> dependencies) {
  VkAttachmentDescription attachment{};
  attachment.format = format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = load_op;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = initial_layout;
  attachment.finalLayout = final_layout;
  // Index 0 is the only entry in pAttachments below, and the layout is the one the image holds
  // while the subpass draws.
  VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color;
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = Count(dependencies);
  info.pDependencies = Array(dependencies);
  VkRenderPass pass = VK_NULL_HANDLE;
  // On any result other than VK_SUCCESS, pass is dropped and the caller gets "vulkan:
  // vkCreateRenderPass: error <code>".
  if (VkResult r = Fns().vkCreateRenderPass(device, &info, nullptr, &pass); r != VK_SUCCESS) {
    return Failed("vkCreateRenderPass", r);
  }
  return pass;
}

void DestroyRenderPass(VkDevice device, VkRenderPass pass) { Fns().vkDestroyRenderPass(device, pass, nullptr); }

// The framebuffer has exactly one attachment, matching the single colour attachment of passes made
// by CreateRenderPass, and one layer. The int sizes are cast to uint32_t unchanged.
Result<VkFramebuffer> CreateFramebuffer(VkDevice device, VkRenderPass pass, VkImageView view, int width,
                                        int height) {
  VkFramebufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = pass;
  info.attachmentCount = 1;
  // Points at the by-value parameter, which lives until vkCreateFramebuffer returns.
  info.pAttachments = &view;
  info.width = static_cast<uint32_t>(width);
  info.height = static_cast<uint32_t>(height);
  info.layers = 1;
  VkFramebuffer fb = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateFramebuffer(device, &info, nullptr, &fb); r != VK_SUCCESS) {
    return Failed("vkCreateFramebuffer", r);
  }
  return fb;
}

void DestroyFramebuffer(VkDevice device, VkFramebuffer framebuffer) {
  Fns().vkDestroyFramebuffer(device, framebuffer, nullptr);
}

// codeSize counts bytes while the span counts 32-bit words, so 300 words of SPIR-V give codeSize
// 1200. A span of uint32_t also keeps pCode 4-byte aligned, as Vulkan requires.
Result<VkShaderModule> CreateShaderModule(VkDevice device, std::span<const uint32_t> spirv) {
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  info.codeSize = spirv.size_bytes();
  info.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateShaderModule(device, &info, nullptr, &module); r != VK_SUCCESS) {
    return Failed("vkCreateShaderModule", r);
  }
  return module;
}

void DestroyShaderModule(VkDevice device, VkShaderModule module) {
  Fns().vkDestroyShaderModule(device, module, nullptr);
}

// Converts the toolkit's int-based vertex records into Vulkan's, then chains the fixed state
// records into one create info. Every record is a local of this function, so all pointers in info
// stay valid through the single create call.
Result<VkPipeline> CreateGraphicsPipeline(VkDevice device, VkRenderPass pass, VkShaderModule vertex,
                                          VkShaderModule fragment, bool blend, VkBlendFactor src_factor,
                                          VkBlendFactor dst_factor, VkPrimitiveTopology topology,
                                          std::span<const VertexInputBindingDescription> bindings,
                                          std::span<const VertexInputAttributeDescription> attributes,
                                          VkPipelineLayout layout) {
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex;
  // Both stages enter at "main", the name held in kMain.
  stages[0].pName = kMain;
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment;
  stages[1].pName = kMain;

  // Every binding advances per vertex; no binding is stepped per instance. For example, {binding
  // 0, stride 20} becomes {0, 20, VK_VERTEX_INPUT_RATE_VERTEX}.
  std::vector<VkVertexInputBindingDescription> vk_bindings;
  vk_bindings.reserve(bindings.size());
  for (const VertexInputBindingDescription& b : bindings) {
    vk_bindings.push_back({static_cast<uint32_t>(b.binding), static_cast<uint32_t>(b.stride),
                           VK_VERTEX_INPUT_RATE_VERTEX});
  }
  std::vector<VkVertexInputAttributeDescription> vk_attributes;
  vk_attributes.reserve(attributes.size());
  for (const VertexInputAttributeDescription& a : attributes) {
    // The brace order follows VkVertexInputAttributeDescription: location, binding, format,
    // offset.
    vk_attributes.push_back({static_cast<uint32_t>(a.location), static_cast<uint32_t>(a.binding), a.format,
                             static_cast<uint32_t>(a.offset)});
  }
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(vk_bindings.size());
  // A pipeline without vertex buffers passes count 0 and null pointers.
  vertex_input.pVertexBindingDescriptions = vk_bindings.empty() ? nullptr : vk_bindings.data();
  vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(vk_attributes.size());
  vertex_input.pVertexAttributeDescriptions = vk_attributes.empty() ? nullptr : vk_attributes.data();

  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = topology;
  assembly.primitiveRestartEnable = VK_FALSE;

  // The viewport comes with every draw (dynamic state); the scissor never cuts.
  VkRect2D scissor{{0, 0}, {0x7FFFFFFF, 0x7FFFFFFF}};
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // pViewports stays unset: the viewport is dynamic state, so CmdSetViewport must set it in the
  // command buffer before a draw.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  viewport.pScissors = &scissor;

  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // With culling off, frontFace decides nothing, since no triangle is discarded for its winding.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  // A line width of exactly 1.0 is needed because CreateDeviceAndQueue enables no features, wide
  // lines included.
  raster.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // One sample, matching the VK_SAMPLE_COUNT_1_BIT attachment of CreateRenderPass.
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  VkPipelineColorBlendAttachmentState attachment{};
  // When blend is false, the factors below are ignored and the fragment colour is written as it
  // is.
  attachment.blendEnable = blend ? VK_TRUE : VK_FALSE;
  attachment.srcColorBlendFactor = src_factor;
  attachment.dstColorBlendFactor = dst_factor;
  attachment.colorBlendOp = VK_BLEND_OP_ADD;
  // Alpha is blended with the same factors as colour. With SRC_ALPHA and ONE_MINUS_SRC_ALPHA, a
  // source alpha of 0.5 over a destination alpha of 1 stores 0.5·0.5 + 1·0.5 = 0.75.
  attachment.srcAlphaBlendFactor = src_factor;
  attachment.dstAlphaBlendFactor = dst_factor;
  attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo color_blend{};
  color_blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  color_blend.logicOpEnable = VK_FALSE;
  color_blend.attachmentCount = 1;
  color_blend.pAttachments = &attachment;

  // VK_DYNAMIC_STATE_VIEWPORT is the only dynamic state; the scissor stays baked in from the
  // viewport record above.
  VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 1;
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
  info.pColorBlendState = &color_blend;
  info.pDynamicState = &dynamic;
  info.layout = layout;
  info.renderPass = pass;
  // Subpass 0 is the only subpass in passes from CreateRenderPass.
  info.subpass = 0;
  info.basePipelineHandle = VK_NULL_HANDLE;
  info.basePipelineIndex = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // No pipeline cache is used, and exactly one pipeline is created.
  if (VkResult r = Fns().vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
      r != VK_SUCCESS) {
    return Failed("vkCreateGraphicsPipelines", r);
  }
  return pipeline;
}

// A single compute stage that enters at "main"; no base pipeline is used for derivation.
Result<VkPipeline> CreateComputePipeline(VkDevice device, VkShaderModule module, VkPipelineLayout layout) {
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = kMain;
  info.layout = layout;
  info.basePipelineHandle = VK_NULL_HANDLE;
  info.basePipelineIndex = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
      r != VK_SUCCESS) {
    return Failed("vkCreateComputePipelines", r);
  }
  return pipeline;
}

void DestroyPipeline(VkDevice device, VkPipeline pipeline) { Fns().vkDestroyPipeline(device, pipeline, nullptr); }

// The position of each layout in set_layouts is its set number: set_layouts[1] describes the set
// bound as set 1 by CmdBindDescriptorSets.
Result<VkPipelineLayout> CreatePipelineLayout(VkDevice device, std::span<const VkPushConstantRange> ranges,
                                              std::span<const VkDescriptorSetLayout> set_layouts) {
  VkPipelineLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = Count(set_layouts);
  info.pSetLayouts = Array(set_layouts);
  info.pushConstantRangeCount = Count(ranges);
  info.pPushConstantRanges = Array(ranges);
  VkPipelineLayout layout = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreatePipelineLayout(device, &info, nullptr, &layout); r != VK_SUCCESS) {
    return Failed("vkCreatePipelineLayout", r);
  }
  return layout;
}

void DestroyPipelineLayout(VkDevice device, VkPipelineLayout layout) {
  Fns().vkDestroyPipelineLayout(device, layout, nullptr);
}

Result<VkDescriptorSetLayout> CreateDescriptorSetLayout(VkDevice device,
                                                        std::span<const DescriptorSetLayoutBinding> bindings) {
  std::vector<VkDescriptorSetLayoutBinding> vk_bindings;
  vk_bindings.reserve(bindings.size());
  for (const DescriptorSetLayoutBinding& b : bindings) {
    VkDescriptorSetLayoutBinding vb{};
    vb.binding = static_cast<uint32_t>(b.binding);
    vb.descriptorType = b.descriptor_type;
    // Every binding holds exactly one descriptor, never an array. This matches BuildWrite, which
    // writes element 0 with count 1.
    vb.descriptorCount = 1;
    vb.stageFlags = b.stage_flags;
    vk_bindings.push_back(vb);
  }
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = static_cast<uint32_t>(vk_bindings.size());
  info.pBindings = vk_bindings.empty() ? nullptr : vk_bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateDescriptorSetLayout(device, &info, nullptr, &layout); r != VK_SUCCESS) {
    return Failed("vkCreateDescriptorSetLayout", r);
  }
  return layout;
}

void DestroyDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout layout) {
  Fns().vkDestroyDescriptorSetLayout(device, layout, nullptr);
}

Result<VkDescriptorPool> CreateDescriptorPool(VkDevice device, int max_sets,
                                              std::span<const VkDescriptorPoolSize> sizes) {
  // An empty sizes list is rejected through Fatal before Vulkan is called, so sizes.data() below
  // always points at real entries.
  if (sizes.empty()) teglo::Fatal("vulkan: a descriptor pool needs at least one pool size");
  // flags stays 0, so the pool lacks VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT.
  VkDescriptorPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  info.maxSets = static_cast<uint32_t>(max_sets);
  info.poolSizeCount = Count(sizes);
  info.pPoolSizes = sizes.data();
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateDescriptorPool(device, &info, nullptr, &pool); r != VK_SUCCESS) {
    return Failed("vkCreateDescriptorPool", r);
  }
  return pool;
}

void DestroyDescriptorPool(VkDevice device, VkDescriptorPool pool) {
  Fns().vkDestroyDescriptorPool(device, pool, nullptr);
}

// Vulkan takes one layout per set, so the one layout is repeated: count 3 gives {layout, layout,
// layout} and, on success, three set handles in that order. On failure the handle vector is
// discarded and only the error returns.
Result<std::vector<VkDescriptorSet>> AllocateDescriptorSets(VkDevice device, VkDescriptorPool pool,
                                                            VkDescriptorSetLayout layout, int count) {
  // A count below 1 is rejected through Fatal before any vector is sized from it.
  if (count < 1) teglo::Fatal("vulkan: descriptor sets are allocated at least one at a time");
  std::vector<VkDescriptorSetLayout> layouts(static_cast<size_t>(count), layout);
  VkDescriptorSetAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  info.descriptorPool = pool;
  info.descriptorSetCount = static_cast<uint32_t>(count);
  info.pSetLayouts = layouts.data();
  std::vector<VkDescriptorSet> sets(static_cast<size_t>(count), VK_NULL_HANDLE);
  if (VkResult r = Fns().vkAllocateDescriptorSets(device, &info, sets.data()); r != VK_SUCCESS) {
    return Failed("vkAllocateDescriptorSets", r);
  }
  return sets;
}

namespace {

// Fills only the parts shared by image and buffer writes: one descriptor at array element 0. The
// pointers to the image or buffer record stay null, because a DescriptorWrite is copied by value
// and a stored pointer would dangle. UpdateDescriptorSet sets them just before the call.
DescriptorWrite BuildWrite(VkDescriptorSet set, int binding, VkDescriptorType type) {
  DescriptorWrite w;
  w.write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.write.dstSet = set;
  w.write.dstBinding = static_cast<uint32_t>(binding);
  w.write.dstArrayElement = 0;
  w.write.descriptorCount = 1;
  w.write.descriptorType = type;
  return w;
}

}  // namespace

DescriptorWrite BuildWriteDescriptorSetImage(VkDescriptorSet set, int binding, VkDescriptorType type,
                                             VkSampler sampler, VkImageView view, VkImageLayout layout) {
  DescriptorWrite w = BuildWrite(set, binding, type);
  // The record is kept in the same DescriptorWrite as the write, in sampler, view, layout order.
  w.image = {sampler, view, layout};
  return w;
}

DescriptorWrite BuildWriteDescriptorSetBuffer(VkDescriptorSet set, int binding, VkDescriptorType type,
                                              VkBuffer buffer) {
  DescriptorWrite w = BuildWrite(set, binding, type);
  // The descriptor covers the whole buffer: offset 0, range VK_WHOLE_SIZE.
  w.buffer = {buffer, 0, VK_WHOLE_SIZE};
  return w;
}

void UpdateDescriptorSet(VkDevice device, const DescriptorWrite& write) {
  // The write points at the record kept beside it: a copy linked here, valid across the call.
  VkDescriptorImageInfo image = write.image;
  VkDescriptorBufferInfo buffer = write.buffer;
  VkWriteDescriptorSet w = write.write;
  // Every pointer in the copied write is reset, so a value left in the caller's record never
  // reaches Vulkan; exactly one is set again below.
  w.pNext = nullptr;
  w.pImageInfo = nullptr;
  w.pBufferInfo = nullptr;
  w.pTexelBufferView = nullptr;
  // The four buffer types get the buffer record. Any other type, such as COMBINED_IMAGE_SAMPLER or
  // STORAGE_IMAGE, is given the image record.
  switch (w.descriptorType) {
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
      w.pBufferInfo = &buffer;
      break;
    default:
      w.pImageInfo = &image;
      break;
  }
  // One write and no copies; the locals it points at stay alive until this call returns.
  Fns().vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
}

}  // namespace teglo::vk
