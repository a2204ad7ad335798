// Render passes, pipelines, descriptors, copies and a real draw on lavapipe.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "teglo/gpu/shaders/shaders.h"
#include "teglo/gpu/shaders/uniforms.h"
#include "teglo/image/image.h"
#include "teglo/vk/vk.h"
#include "teglo/vk/vk_test_support.h"
#include "testing/gpu/images.h"

// kFillComp: the SPIR-V of testdata/fill.comp, made at build time.
#include "fill.comp.h"

namespace teglo::vktest {
namespace {

namespace shaders = teglo::gpu::shaders;

class VkDraw : public LavapipeDevice {
 protected:
  // A host-visible buffer for uploads and read-backs.
  vk::Buffer Staging(VkDeviceSize size) {
    auto b = vk::CreateBuffer(phys_, device_, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void. On failure the error text is logged and the test goes on with a
    // default-constructed Buffer.
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : vk::Buffer{};
  }
  // Pairs the buffer's destroy with freeing the memory that vk::CreateBuffer returned alongside
  // it. Each Buffer made by Staging or CreateBuffer in these tests needs one such call.
  void Release(const vk::Buffer& b) {
    vk::DestroyBuffer(device_, b.buffer);
    vk::FreeMemory(device_, b.memory);
  }
  void Release(const vk::Image& i) {
    vk::DestroyImage(device_, i.image);
    vk::FreeMemory(device_, i.memory);
  }
};

// 13 × 7 is an odd width, so each row is 52 bytes. The whole image is 364 bytes, and one row-major
// buffer of that size must survive the round trip unchanged.
TEST_F(VkDraw, BufferToImageToBufferKeepsTheBytes) {
  constexpr int w = 13, h = 7;
  constexpr size_t size = size_t{w} * h * 4;
  vk::Buffer up = Staging(size), down = Staging(size);
  auto image = vk::CreateImage(phys_, device_, VK_FORMAT_R8G8B8A8_UNORM, w, h, 1,
                               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  ASSERT_TRUE(image) << image.error().Text();
  std::vector<std::byte> pattern(size);
  // Byte i is (i·37 + 11) mod 256: i=0 gives 11, i=1 gives 48, i=7 gives 270 mod 256 = 14. Because
  // 37 is odd, the sequence only repeats after 256 bytes, so a shifted or reordered copy fails the
  // memcmp.
  for (size_t i = 0; i < size; ++i) pattern[i] = std::byte(static_cast<uint8_t>(i * 37 + 11));
  {
    // The mapping sits in its own block so the upload buffer is unmapped before the command buffer
    // is submitted.
    auto m = vk::MapMemory(device_, up.memory, 0, size);
    ASSERT_TRUE(m);
    std::memcpy(m->data(), pattern.data(), size);
    vk::UnmapMemory(device_, up.memory);
  }
  Submit([&](VkCommandBuffer cb) {
    // Orders the host's writes to up before the transfer reads them.
    VkBufferMemoryBarrier host[] = {
        vk::BuildBufferMemoryBarrier(up.buffer, VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT)};
    // Moves the image from UNDEFINED to TRANSFER_DST. This discards any earlier contents, which is
    // fine because the copy below fills every pixel.
    VkImageMemoryBarrier to_dst[] = {vk::BuildImageMemoryBarrier(image->image, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                                                                 VK_IMAGE_LAYOUT_UNDEFINED,
                                                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, 1)};
    // The source stage mask joins HOST, for the buffer barrier, and TOP_OF_PIPE, for the layout
    // change that waits on nothing.
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, {}, host, to_dst);
    vk::CmdCopyBufferToImage(cb, up.buffer, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             vk::BuildBufferImageCopy(0, 0, 0, 0, w, h));
    // Makes the copy's writes readable by the next transfer and switches the layout to
    // TRANSFER_SRC. The level range runs from 0 with VK_REMAINING_MIP_LEVELS, so it covers every
    // level; the image has only 1.
    VkImageMemoryBarrier to_src[] = {vk::BuildImageMemoryBarrier(
        image->image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, VK_REMAINING_MIP_LEVELS)};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, {}, {}, to_src);
    VkBufferImageCopy regions[] = {vk::BuildBufferImageCopy(0, w, 0, 0, w, h)};
    vk::CmdCopyImageToBuffer(cb, image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, regions);
    // Without this barrier the transfer's writes to down need not be visible to the host read
    // after Submit.
    VkBufferMemoryBarrier to_host[] = {
        vk::BuildBufferMemoryBarrier(down.buffer, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT)};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, {}, to_host, {});
  });
  // Read straight after Submit returns, so the test relies on the submitted work having finished
  // by then.
  auto m = vk::MapMemory(device_, down.memory, 0, size);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::memcmp(m->data(), pattern.data(), size), 0);
  vk::UnmapMemory(device_, down.memory);
  // Images and buffers are each released once, after the last mapping of down is closed.
  Release(*image);
  Release(up);
  Release(down);
}

TEST_F(VkDraw, ImageCopiesBlitsAndBufferCopies) {
  // A 4 × 4 source whose quadrants differ, blitted down to 2 × 2 (nearest) and copied across.
  constexpr int n = 4;
  // Three 64-byte buffers (4 × 4 pixels × 4 bytes): upload, read-back of dst, and a second
  // buffer-to-buffer copy of that read-back.
  vk::Buffer up = Staging(n * n * 4), down = Staging(n * n * 4), copy = Staging(n * n * 4);
  auto src = vk::CreateImage(phys_, device_, VK_FORMAT_R8G8B8A8_UNORM, n, n, 1,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  auto dst = vk::CreateImage(phys_, device_, VK_FORMAT_R8G8B8A8_UNORM, n, n, 1,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  ASSERT_TRUE(src && dst);
  {
    auto m = vk::MapMemory(device_, up.memory, 0, n * n * 4);
    ASSERT_TRUE(m);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        // Quadrants: top-left 0xff0000ff, top-right 0xff00ff00, bottom-left 0xffff00ff,
        // bottom-right 0xffffff00. Pixels are written and later read with a memcpy of the same
        // uint32_t, so the comparisons hold in either host byte order.
        uint32_t px = 0xff000000u | (x < 2 ? 0x0000ffu : 0x00ff00u) | (y < 2 ? 0u : 0xff0000u);
        std::memcpy(m->data() + (y * n + x) * 4, &px, 4);
      }
    }
    vk::UnmapMemory(device_, up.memory);
  }
  Submit([&](VkCommandBuffer cb) {
    // Both images start UNDEFINED and go to TRANSFER_DST in one barrier: src for the upload, dst
    // for the blit and copy.
    VkImageMemoryBarrier init[] = {
        vk::BuildImageMemoryBarrier(src->image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, 1),
        vk::BuildImageMemoryBarrier(dst->image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, 1)};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, {}, {}, init);
    vk::CmdCopyBufferToImage(cb, up.buffer, src->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             vk::BuildBufferImageCopy(0, 0, 0, 0, n, n));
    // Only src changes to TRANSFER_SRC; dst stays TRANSFER_DST for the blit and image copy that
    // follow.
    VkImageMemoryBarrier readable[] = {vk::BuildImageMemoryBarrier(
        src->image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, 1)};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, {}, {}, readable);
    // dst: the whole source shrunk into its top-left 2 × 2, then the source's bottom-right
    // quadrant copied into its bottom-right.
    VkImageBlit blit[] = {vk::BuildImageBlit(0, 0, 0, 0, n, n, 2, 2, 0, 0)};
    // With NEAREST, each 2 × 2 dst pixel takes one texel from its own 2 × 2 block of the source.
    // For example, dst (1,0) reads from source x 2..3, y 0..1, which is all 0xff00ff00. Every
    // texel in a block shares its quadrant's colour, so the exact rounding of the sample point
    // cannot change the result.
    vk::CmdBlitImage(cb, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, blit, VK_FILTER_NEAREST);
    VkImageCopy quadrant[] = {vk::BuildImageCopy(2, 2, 2, 2, 2, 2)};
    vk::CmdCopyImage(cb, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, quadrant);
    // Empty region lists record nothing.
    vk::CmdCopyImage(cb, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, {});
    vk::CmdBlitImage(cb, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, {}, VK_FILTER_NEAREST);
    // dst's top-right and bottom-left 2 × 2 areas are never written after the UNDEFINED
    // transition, so the checks below look only at the top-left and bottom-right.
    VkImageMemoryBarrier out[] = {vk::BuildImageMemoryBarrier(
        dst->image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, 1)};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, {}, {}, out);
    VkBufferImageCopy regions[] = {vk::BuildBufferImageCopy(0, n, 0, 0, n, n)};
    vk::CmdCopyImageToBuffer(cb, dst->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, regions);
    // A global memory barrier between the image-to-buffer write into down and the buffer-to-buffer
    // read from down just after it.
    VkMemoryBarrier mem[] = {{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_ACCESS_TRANSFER_READ_BIT}};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, mem, {}, {});
    // The read-back copied again, buffer to buffer, at an offset.
    vk::CmdCopyBuffer(cb, down.buffer, copy.buffer, 4, 0, n * n * 4 - 4);
    // The copy reads down from byte 4 and writes 60 bytes at offset 0 of copy. The memcmp further
    // down checks exactly that shift.
    VkBufferMemoryBarrier host[] = {
        vk::BuildBufferMemoryBarrier(down.buffer, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT),
        vk::BuildBufferMemoryBarrier(copy.buffer, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT)};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, {}, host, {});
  });
  auto m = vk::MapMemory(device_, down.memory, 0, n * n * 4);
  ASSERT_TRUE(m);
  // Reads pixel (x, y) with memcpy from the row-major read-back, 4 bytes per pixel, avoiding an
  // unaligned or type-punned load.
  auto px = [&](int x, int y) {
    uint32_t v;
    std::memcpy(&v, m->data() + (y * n + x) * 4, 4);
    return v;
  };
  // Top-left 2 × 2: one pixel of each source quadrant.
  EXPECT_EQ(px(0, 0), 0xff0000ffu);
  // (1,0) came from the top-right quadrant, (0,1) from the bottom-left and (1,1) from the
  // bottom-right.
  EXPECT_EQ(px(1, 0), 0xff00ff00u);
  EXPECT_EQ(px(0, 1), 0xffff00ffu);
  EXPECT_EQ(px(1, 1), 0xffffff00u);
  // Bottom-right: the copied quadrant.
  for (int y = 2; y < 4; ++y) {
    // All four bottom-right pixels must equal the source's bottom-right colour, 0xffffff00.
    for (int x = 2; x < 4; ++x) EXPECT_EQ(px(x, y), 0xffffff00u) << x << "," << y;
  }
  auto c = vk::MapMemory(device_, copy.memory, 0, n * n * 4);
  ASSERT_TRUE(c);
  // copy[0..60) must equal down[4..64): pixel 0 of copy's first word is down's second word. This
  // confirms the source offset is 4 and the destination offset is 0.
  EXPECT_EQ(std::memcmp(c->data(), m->data() + 4, n * n * 4 - 4), 0);
  vk::UnmapMemory(device_, copy.memory);
  // Both mappings were held open together so the memcmp above could read both.
  vk::UnmapMemory(device_, down.memory);
  Release(*src);
  Release(*dst);
  Release(up);
  Release(down);
  Release(copy);
}

// The blit program of the shader module with a colour material: a quad scaled to half the target,
// through push constants, a dynamic viewport and a vertex buffer.
TEST_F(VkDraw, AQuadOfTheBlitProgramDrawsItsColour) {
  // 32 and 24 are multiples of 4, so the quarter boundaries land on whole pixels: columns 8 and
  // 24, rows 6 and 18.
  constexpr int w = 32, h = 24;
  constexpr VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  // Colour attachment to draw into, transfer source for the read-back copy after the pass.
  auto target = vk::CreateImage(phys_, device_, format, w, h, 1,
                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  ASSERT_TRUE(target) << target.error().Text();
  auto view = vk::CreateImageView(device_, target->image, format);
  ASSERT_TRUE(view);
  // Cleared, then drawn, then left ready for the copy.
  VkSubpassDependency deps[] = {{VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                                 VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0},
                                {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                 VK_ACCESS_TRANSFER_READ_BIT, 0}};
  // The final layout TRANSFER_SRC, together with the dependency from subpass 0 to external (colour
  // write to transfer read), lets the copy after CmdEndRenderPass run without a barrier of its
  // own.
  auto pass = vk::CreateRenderPass(device_, format, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, deps);
  ASSERT_TRUE(pass) << pass.error().Text();
  // TheSeam().render_pass is read right after the create call. Beyond the load op and layouts
  // passed in, these checks pin what the wrapper fills in itself: one single-sample attachment
  // stored with STORE, stencil ops DONT_CARE, one graphics subpass whose only colour reference is
  // attachment 0 in COLOR_ATTACHMENT_OPTIMAL, and both dependencies passed through.
  ASSERT_TRUE(TheSeam().render_pass);
  const Seam::RenderPass& rp = *TheSeam().render_pass;
  EXPECT_EQ(rp.attachments, 1u);
  EXPECT_EQ(rp.attachment.format, format);
  EXPECT_EQ(rp.attachment.samples, VK_SAMPLE_COUNT_1_BIT);
  EXPECT_EQ(rp.attachment.loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  EXPECT_EQ(rp.attachment.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
  EXPECT_EQ(rp.attachment.stencilLoadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
  EXPECT_EQ(rp.attachment.stencilStoreOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
  EXPECT_EQ(rp.attachment.initialLayout, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(rp.attachment.finalLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  EXPECT_EQ(rp.subpasses, 1u);
  EXPECT_EQ(rp.bind_point, VK_PIPELINE_BIND_POINT_GRAPHICS);
  EXPECT_EQ(rp.colors, 1u);
  EXPECT_EQ(rp.color.attachment, 0u);
  EXPECT_EQ(rp.color.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_FALSE(rp.other_attachments);
  EXPECT_EQ(rp.dependencies, 2u);
  auto fb = vk::CreateFramebuffer(device_, *pass, *view, w, h);
  ASSERT_TRUE(fb) << fb.error().Text();

  const auto& vert = shaders::kBlitVert;
  // kBlitFrag is indexed by the Material value cast to int; kColor selects the plain-colour
  // fragment program.
  const auto& frag = shaders::kBlitFrag[static_cast<int>(shaders::Material::kColor)];
  auto vmod = vk::CreateShaderModule(device_, vert.spirv);
  auto fmod = vk::CreateShaderModule(device_, frag.spirv);
  ASSERT_TRUE(vmod && fmod);
  // Returns the smallest offset over the program's uniform locations; offsets {16, 0, 32} give 0.
  // Starting from 1 << 30 means a program with no locations yields 1 << 30.
  auto lowest = [](const gpu::driver::ShaderSources& s) {
    int off = 1 << 30;
    for (const auto& l : s.uniforms.locations) off = std::min(off, l.offset);
    return static_cast<uint32_t>(off);
  };
  // Each stage's range starts at its lowest uniform offset and spans that program's uniforms.size
  // bytes. The push calls below read the same offsets and sizes back from these ranges.
  VkPushConstantRange ranges[] = {
      {VK_SHADER_STAGE_VERTEX_BIT, lowest(vert), static_cast<uint32_t>(vert.uniforms.size)},
      {VK_SHADER_STAGE_FRAGMENT_BIT, lowest(frag), static_cast<uint32_t>(frag.uniforms.size)}};
  // Push constants only; the blit programs take no descriptor sets.
  auto layout = vk::CreatePipelineLayout(device_, ranges, {});
  ASSERT_TRUE(layout) << layout.error().Text();
  // One interleaved binding of 16 bytes per vertex: two R32G32 float pairs at offsets 0 and 8.
  vk::VertexInputBindingDescription bindings[] = {{.binding = 0, .stride = 16}};
  vk::VertexInputAttributeDescription attributes[] = {
      {.location = 0, .binding = 0, .format = VK_FORMAT_R32G32_SFLOAT, .offset = 0},
      {.location = 1, .binding = 0, .format = VK_FORMAT_R32G32_SFLOAT, .offset = 8}};
  // Blending on with ONE / ONE_MINUS_SRC_ALPHA computes src + (1 − src alpha) × dst, matching the
  // premultiplied colours pushed below.
  auto pipeline = vk::CreateGraphicsPipeline(device_, *pass, *vmod, *fmod, true, VK_BLEND_FACTOR_ONE,
                                             VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
                                             bindings, attributes, *layout);
  ASSERT_TRUE(pipeline) << pipeline.error().Text();
  // The same quad as an indexed triangle list.
  auto listed = vk::CreateGraphicsPipeline(device_, *pass, *vmod, *fmod, true, VK_BLEND_FACTOR_ONE,
                                           VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                           bindings, attributes, *layout);
  ASSERT_TRUE(listed) << listed.error().Text();
  // Triangles (0,1,2) and (2,1,3) cover the same quad as a four-vertex strip. Culling is off, so
  // the second triangle's winding does not matter.
  const uint16_t index_data[] = {0, 1, 2, 2, 1, 3};
  // Host-visible and coherent, so the indices are written through a mapping with no staging copy
  // or flush.
  auto indices = vk::CreateBuffer(phys_, device_, sizeof index_data, VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  ASSERT_TRUE(indices);
  {
    auto m = vk::MapMemory(device_, indices->memory, 0, sizeof index_data);
    ASSERT_TRUE(m);
    std::memcpy(m->data(), index_data, sizeof index_data);
    vk::UnmapMemory(device_, indices->memory);
  }

  // This staging buffer is released at once inside the block below and replaced by one created
  // with VERTEX_BUFFER usage. If that creation fails, the ASSERT returns first and the staging
  // buffer is never released.
  vk::Buffer vertices = Staging(sizeof(shaders::kQuadVertices));
  {
    auto b = vk::CreateBuffer(phys_, device_, sizeof(shaders::kQuadVertices), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    ASSERT_TRUE(b);
    Release(vertices);
    // From here vertices holds the vertex-usage buffer; the Release at the end of the test frees
    // it.
    vertices = *b;
    auto m = vk::MapMemory(device_, vertices.memory, 0, sizeof(shaders::kQuadVertices));
    ASSERT_TRUE(m);
    std::memcpy(m->data(), shaders::kQuadVertices.data(), sizeof(shaders::kQuadVertices));
    vk::UnmapMemory(device_, vertices.memory);
  }
  // 32 × 24 × 4 = 3072 bytes for the read-back of the whole target.
  vk::Buffer readback = Staging(size_t{w} * h * 4);

  // Value-initialised so every byte not set below is zero when the struct is pushed as raw bytes.
  shaders::BlitColUniforms u{};
  u.blit.transform = {0.5f, 0.5f, 0, 0};  // the middle half of the target
  u.blit.opacity = 1;
  u.blit.fbo = 1;
  u.color.color = {0, 0.5f, 0, 0.5f};  // half-transparent green, premultiplied
  const auto* bytes = reinterpret_cast<const std::byte*>(&u);
  // Starts as a copy of u, so the fields not changed below (opacity, fbo) match the first draw.
  shaders::BlitColUniforms corner = u;
  // The expected image puts this quad at x 0..7, y 0..5: a quarter of each axis at the top-left.
  corner.blit.transform = {0.25f, 0.25f, -0.75f, -0.75f};  // the top-left sixteenth
  corner.color.color = {1, 0, 0, 1};
  const auto* corner_bytes = reinterpret_cast<const std::byte*>(&corner);
  Submit([&](VkCommandBuffer cb) {
    // Clears to opaque blue {0, 0, 1, 1}, the background the expected image uses.
    vk::CmdBeginRenderPass(cb, *pass, *fb, w, h, {0, 0, 1, 1});
    vk::CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, *pipeline);
    vk::CmdSetViewport(cb, 0, {});  // records nothing
    VkViewport vp[] = {vk::BuildViewport(0, 0, w, h)};
    // The pipelines keep only the viewport dynamic (see the next test), so it must be set before
    // drawing.
    vk::CmdSetViewport(cb, 0, vp);
    VkBuffer vbs[] = {vertices.buffer};
    VkDeviceSize offsets[] = {0};
    vk::CmdBindVertexBuffers(cb, 0, vbs, offsets);
    // The vertex stage gets the bytes of u from ranges[0].offset for ranges[0].size. The push
    // offset and the offset into the struct are the same, so the push-constant block mirrors the
    // struct's layout.
    vk::CmdPushConstants(cb, *layout, VK_SHADER_STAGE_VERTEX_BIT, static_cast<int>(ranges[0].offset),
                         {bytes + ranges[0].offset, ranges[0].size});
    vk::CmdPushConstants(cb, *layout, VK_SHADER_STAGE_FRAGMENT_BIT, static_cast<int>(ranges[1].offset),
                         {bytes + ranges[1].offset, ranges[1].size});
    vk::CmdPushConstants(cb, *layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, {});  // records nothing
    // Four strip vertices make two triangles: the middle quad.
    vk::CmdDraw(cb, 4, 1, 0, 0);
    // The vertex buffer binding is left as it was; in Vulkan, binding a new pipeline does not
    // reset vertex buffer bindings.
    vk::CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, *listed);
    vk::CmdSetViewport(cb, 0, vp);
    vk::CmdBindIndexBuffer(cb, indices->buffer, 0, VK_INDEX_TYPE_UINT16);
    // The corner uniforms replace the middle quad's values for both stages before the indexed
    // draw.
    vk::CmdPushConstants(cb, *layout, VK_SHADER_STAGE_VERTEX_BIT, static_cast<int>(ranges[0].offset),
                         {corner_bytes + ranges[0].offset, ranges[0].size});
    vk::CmdPushConstants(cb, *layout, VK_SHADER_STAGE_FRAGMENT_BIT, static_cast<int>(ranges[1].offset),
                         {corner_bytes + ranges[1].offset, ranges[1].size});
    // Six indices from index 0 draw the corner quad. It does not overlap the middle quad, so the
    // order of the two draws does not change the expected image.
    vk::CmdDrawIndexed(cb, 6, 1, 0, 0, 0);
    // Ending the pass moves the target to TRANSFER_SRC through the pass's final layout, ready for
    // the copy.
    vk::CmdEndRenderPass(cb);
    VkBufferImageCopy regions[] = {vk::BuildBufferImageCopy(0, w, 0, 0, w, h)};
    vk::CmdCopyImageToBuffer(cb, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, regions);
    // The copy's writes must be made visible to the host before the map below reads readback.
    VkBufferMemoryBarrier host[] = {
        vk::BuildBufferMemoryBarrier(readback.buffer, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT)};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, {}, host, {});
  });

  image::RGBAImage actual(image::Rectangle{{0, 0}, {w, h}});
  image::RGBAImage expected(image::Rectangle{{0, 0}, {w, h}});
  {
    auto m = vk::MapMemory(device_, readback.memory, 0, size_t{w} * h * 4);
    ASSERT_TRUE(m);
    // Copies the whole mapping, w·h·4 bytes, into the image's pixel storage.
    std::memcpy(actual.Pix().data(), m->data(), m->size());
    vk::UnmapMemory(device_, readback.memory);
  }
  // Blue cleared; the middle half green over it: 0.5 green + (1 - 0.5) × blue; the top-left
  // sixteenth opaque red (row 0 is the top: Vulkan's framebuffer origin).
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Middle half: x 8..23 and y 6..17. Blending green (0, 0.5, 0, 0.5) over opaque blue gives G
      // = 0.5·255 = 127.5 and B = (1 − 0.5)·255 = 127.5, both expected as 128, and alpha 0.5 +
      // 0.5·1 = 1, which is 255.
      bool inside = x >= w / 4 && x < 3 * w / 4 && y >= h / 4 && y < 3 * h / 4;
      // Corner: x 0..7 and y 0..5. It is opaque red, so blending leaves it red.
      bool corner_px = x < w / 4 && y < h / 4;
      expected.Set(x, y, corner_px ? image::RGBA{255, 0, 0, 255}
                         : inside  ? image::RGBA{0, 128, 128, 255}
                                   : image::RGBA{0, 0, 255, 255});
    }
  }
  EXPECT_TRUE(gputest::CompareImages(actual, expected));

  // Pipelines are destroyed before the layout, modules, pass and target they were built from.
  vk::DestroyPipeline(device_, *pipeline);
  vk::DestroyPipeline(device_, *listed);
  Release(*indices);
  vk::DestroyPipelineLayout(device_, *layout);
  vk::DestroyShaderModule(device_, *vmod);
  vk::DestroyShaderModule(device_, *fmod);
  vk::DestroyFramebuffer(device_, *fb);
  vk::DestroyRenderPass(device_, *pass);
  vk::DestroyImageView(device_, *view);
  Release(*target);
  Release(vertices);
  Release(readback);
}

TEST_F(VkDraw, PipelineStateIsFixedButForBlendTopologyAndVertexLayout) {
  // No dependencies are passed, and the check below confirms the wrapper adds none of its own.
  auto pass = vk::CreateRenderPass(device_, VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                   VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, {});
  ASSERT_TRUE(pass);
  EXPECT_EQ(TheSeam().render_pass->dependencies, 0u);
  const auto& vert = shaders::kBlitVert;
  const auto& frag = shaders::kBlitFrag[static_cast<int>(shaders::Material::kColor)];
  auto vmod = vk::CreateShaderModule(device_, vert.spirv);
  auto fmod = vk::CreateShaderModule(device_, frag.spirv);
  ASSERT_TRUE(vmod && fmod);
  // One 128-byte range shared by both stages; this test only inspects the create info and draws
  // nothing.
  VkPushConstantRange ranges[] = {{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 128}};
  auto layout = vk::CreatePipelineLayout(device_, ranges, {});
  ASSERT_TRUE(layout);

  // Each case varies only the arguments the wrapper passes through; every other field checked in
  // the loop must be the same fixed value in both cases.
  struct Case {
    const char* name;
    bool blend;
    VkBlendFactor src, dst;
    VkPrimitiveTopology topology;
    std::vector<vk::VertexInputBindingDescription> bindings;
    std::vector<vk::VertexInputAttributeDescription> attributes;
  } cases[] = {
      {"blending off keeps its factors", false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
       VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, {{0, 16}},
       {{.location = 0, .binding = 0, .format = VK_FORMAT_R32G32_SFLOAT, .offset = 0},
        {.location = 1, .binding = 0, .format = VK_FORMAT_R32G32_SFLOAT, .offset = 8}}},
      {"two attributes keep the caller's order", true, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ZERO,
       VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, {{0, 16}},
       {{.location = 1, .binding = 0, .format = VK_FORMAT_R32G32_SFLOAT, .offset = 8},
        {.location = 0, .binding = 0, .format = VK_FORMAT_R32G32_SFLOAT, .offset = 0}}},
  };
  // Case 1: blending disabled must still carry its factors. Case 2: attributes given as location 1
  // then 0 must stay in that order rather than be sorted.
  for (const Case& c : cases) {
    auto p = vk::CreateGraphicsPipeline(device_, *pass, *vmod, *fmod, c.blend, c.src, c.dst, c.topology, c.bindings,
                                        c.attributes, *layout);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    // TheSeam().pipeline holds what the last CreateGraphicsPipeline call handed on, and it is
    // checked field by field against the case.
    ASSERT_TRUE(TheSeam().pipeline);
    const Seam::Pipeline& s = *TheSeam().pipeline;
    EXPECT_EQ(s.create_infos, 1u) << c.name;
    EXPECT_FALSE(s.cache);
    EXPECT_EQ(s.stages, 2u);
    EXPECT_EQ(s.stage[0], VK_SHADER_STAGE_VERTEX_BIT);
    EXPECT_EQ(s.stage[1], VK_SHADER_STAGE_FRAGMENT_BIT);
    EXPECT_EQ(s.entry[0], "main");
    EXPECT_EQ(s.entry[1], "main");
    EXPECT_FALSE(s.specialisation);
    // Bindings and attributes must match the case element by element in the same order. The input
    // rate is always per-vertex.
    ASSERT_EQ(s.bindings.size(), c.bindings.size());
    for (size_t i = 0; i < c.bindings.size(); ++i) {
      EXPECT_EQ(s.bindings[i].binding, static_cast<uint32_t>(c.bindings[i].binding));
      EXPECT_EQ(s.bindings[i].stride, static_cast<uint32_t>(c.bindings[i].stride));
      EXPECT_EQ(s.bindings[i].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
    }
    ASSERT_EQ(s.attributes.size(), c.attributes.size());
    for (size_t i = 0; i < c.attributes.size(); ++i) {
      EXPECT_EQ(s.attributes[i].location, static_cast<uint32_t>(c.attributes[i].location)) << c.name;
      EXPECT_EQ(s.attributes[i].binding, static_cast<uint32_t>(c.attributes[i].binding));
      EXPECT_EQ(s.attributes[i].format, c.attributes[i].format);
      EXPECT_EQ(s.attributes[i].offset, static_cast<uint32_t>(c.attributes[i].offset)) << c.name;
    }
    EXPECT_EQ(s.assembly.topology, c.topology);
    EXPECT_EQ(s.assembly.primitiveRestartEnable, VK_FALSE);
    EXPECT_FALSE(s.tessellation);
    EXPECT_FALSE(s.depth_stencil);
    EXPECT_EQ(s.viewports, 1u);
    EXPECT_FALSE(s.viewport_array);
    EXPECT_EQ(s.scissors, 1u);
    EXPECT_EQ(s.scissor.offset.x, 0);
    EXPECT_EQ(s.scissor.offset.y, 0);
    // 0x7FFFFFFF is the largest extent for which offset 0 plus extent still fits in a signed
    // 32-bit value. The static scissor therefore never clips, and only the dynamic viewport bounds
    // drawing.
    EXPECT_EQ(s.scissor.extent.width, 0x7FFFFFFFu);
    EXPECT_EQ(s.scissor.extent.height, 0x7FFFFFFFu);
    EXPECT_EQ(s.raster.depthClampEnable, VK_FALSE);
    EXPECT_EQ(s.raster.rasterizerDiscardEnable, VK_FALSE);
    EXPECT_EQ(s.raster.polygonMode, VK_POLYGON_MODE_FILL);
    EXPECT_EQ(s.raster.cullMode, VK_CULL_MODE_NONE);
    EXPECT_EQ(s.raster.frontFace, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    EXPECT_EQ(s.raster.depthBiasEnable, VK_FALSE);
    EXPECT_EQ(s.raster.lineWidth, 1.0f);
    EXPECT_EQ(s.multisample.rasterizationSamples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(s.multisample.sampleShadingEnable, VK_FALSE);
    EXPECT_EQ(s.multisample.pSampleMask, nullptr);
    EXPECT_EQ(s.blend.logicOpEnable, VK_FALSE);
    EXPECT_EQ(s.blend.attachmentCount, 1u);
    EXPECT_EQ(s.blend.blendConstants[0], 0.0f);
    // One source factor serves both colour and alpha, and likewise one destination factor.
    EXPECT_EQ(s.attachment.blendEnable, c.blend ? VK_TRUE : VK_FALSE) << c.name;
    EXPECT_EQ(s.attachment.srcColorBlendFactor, c.src) << c.name;
    EXPECT_EQ(s.attachment.srcAlphaBlendFactor, c.src) << c.name;
    EXPECT_EQ(s.attachment.dstColorBlendFactor, c.dst) << c.name;
    EXPECT_EQ(s.attachment.dstAlphaBlendFactor, c.dst) << c.name;
    EXPECT_EQ(s.attachment.colorBlendOp, VK_BLEND_OP_ADD);
    EXPECT_EQ(s.attachment.alphaBlendOp, VK_BLEND_OP_ADD);
    // 0xF enables writes to all four channels: R, G, B and A.
    EXPECT_EQ(s.attachment.colorWriteMask, 0xFu);
    EXPECT_EQ(s.dynamic, std::vector<VkDynamicState>{VK_DYNAMIC_STATE_VIEWPORT});
    EXPECT_EQ(s.subpass, 0u);
    EXPECT_EQ(s.base, VK_NULL_HANDLE);
    EXPECT_EQ(s.base_index, 0);
    // Destroyed each iteration, so the next case's Seam state comes only from its own create call.
    vk::DestroyPipeline(device_, *p);
  }
  vk::DestroyPipelineLayout(device_, *layout);
  vk::DestroyShaderModule(device_, *vmod);
  vk::DestroyShaderModule(device_, *fmod);
  vk::DestroyRenderPass(device_, *pass);
}

TEST_F(VkDraw, DescriptorLayoutsPoolsSetsAndWrites) {
  // An empty binding list must still yield a usable layout; it is used as set 1 of the pipeline
  // layout below.
  auto empty = vk::CreateDescriptorSetLayout(device_, {});
  ASSERT_TRUE(empty) << empty.error().Text();
  vk::DescriptorSetLayoutBinding bindings[] = {
      {.binding = 0, .descriptor_type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
       .stage_flags = VK_SHADER_STAGE_FRAGMENT_BIT},
      {.binding = 1, .descriptor_type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, .stage_flags = VK_SHADER_STAGE_COMPUTE_BIT}};
  auto layout = vk::CreateDescriptorSetLayout(device_, bindings);
  ASSERT_TRUE(layout) << layout.error().Text();
  // Up to 3 sets, with 3 descriptors of each type, so three sets of this two-binding layout fit
  // exactly.
  VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3},
                                  {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
  auto pool = vk::CreateDescriptorPool(device_, 3, sizes);
  ASSERT_TRUE(pool) << pool.error().Text();
  // Three sets from one layout; the ASSERT_EQ and loop check the count and that none is a null
  // handle.
  auto sets = vk::AllocateDescriptorSets(device_, *pool, *layout, 3);
  ASSERT_TRUE(sets) << sets.error().Text();
  ASSERT_EQ(sets->size(), 3u);
  for (VkDescriptorSet s : *sets) EXPECT_NE(s, VK_NULL_HANDLE);
  // The image is never written or transitioned. The sets are written but never bound to a command,
  // so its contents are never read.
  auto image = vk::CreateImage(phys_, device_, VK_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
  ASSERT_TRUE(image);
  auto view = vk::CreateImageView(device_, image->image, VK_FORMAT_R8G8B8A8_UNORM);
  auto sampler = vk::CreateSampler(device_, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST);
  auto buffer = vk::CreateBuffer(phys_, device_, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                 VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  ASSERT_TRUE(view && sampler && buffer);
  // Written by value: the layer links the records at the call (the validation layer checks them).
  vk::DescriptorWrite wi = vk::BuildWriteDescriptorSetImage(
      (*sets)[1], 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, *sampler, *view,
      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  vk::DescriptorWrite wb =
      vk::BuildWriteDescriptorSetBuffer((*sets)[2], 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer->buffer);
  // Set 1 gets the image sampler at binding 0 and set 2 the storage buffer at binding 1; set 0 is
  // left unwritten.
  vk::UpdateDescriptorSet(device_, wi);
  vk::UpdateDescriptorSet(device_, wb);

  VkDescriptorSetLayout set_layouts[] = {*layout, *empty};
  // No push constants; set 0 uses the two-binding layout and set 1 the empty one.
  auto pl = vk::CreatePipelineLayout(device_, {}, set_layouts);
  ASSERT_TRUE(pl) << pl.error().Text();

  vk::DestroyPipelineLayout(device_, *pl);
  vk::DestroySampler(device_, *sampler);
  vk::DestroyImageView(device_, *view);
  Release(*image);
  vk::DestroyBuffer(device_, buffer->buffer);
  vk::FreeMemory(device_, buffer->memory);
  // Destroying the pool frees the three sets allocated from it, so they are not freed one by one.
  vk::DestroyDescriptorPool(device_, *pool);
  vk::DestroyDescriptorSetLayout(device_, *layout);
  vk::DestroyDescriptorSetLayout(device_, *empty);
}

TEST_F(VkDraw, AComputePipelineFillsAStorageBuffer) {
  // 64 uint32 values, 256 bytes of output.
  constexpr int kCount = 64;
  auto module = vk::CreateShaderModule(device_, kFillComp);
  ASSERT_TRUE(module) << module.error().Text();
  vk::DescriptorSetLayoutBinding binding[] = {
      {.binding = 0, .descriptor_type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, .stage_flags = VK_SHADER_STAGE_COMPUTE_BIT}};
  auto set_layout = vk::CreateDescriptorSetLayout(device_, binding);
  ASSERT_TRUE(set_layout);
  VkDescriptorSetLayout set_layouts[] = {*set_layout};
  // Four bytes of push constants at offset 0, holding factor.
  VkPushConstantRange ranges[] = {{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4}};
  auto layout = vk::CreatePipelineLayout(device_, ranges, set_layouts);
  ASSERT_TRUE(layout) << layout.error().Text();
  auto pipeline = vk::CreateComputePipeline(device_, *module, *layout);
  ASSERT_TRUE(pipeline) << pipeline.error().Text();
  VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  // The pool holds exactly one set with one storage-buffer descriptor.
  auto pool = vk::CreateDescriptorPool(device_, 1, sizes);
  ASSERT_TRUE(pool);
  auto sets = vk::AllocateDescriptorSets(device_, *pool, *set_layout, 1);
  ASSERT_TRUE(sets);
  // Host-visible and coherent, so the results are read through a mapping with no copy.
  auto out = vk::CreateBuffer(phys_, device_, kCount * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  ASSERT_TRUE(out);
  vk::UpdateDescriptorSet(device_,
                          vk::BuildWriteDescriptorSetBuffer((*sets)[0], 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, out->buffer));
  const uint32_t factor = 3;
  Submit([&](VkCommandBuffer cb) {
    vk::CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, *pipeline);
    vk::CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, *layout, 0, *sets);
    vk::CmdPushConstants(cb, *layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                         {reinterpret_cast<const std::byte*>(&factor), sizeof factor});
    // 64 / 8 = 8 workgroups. The check below expects every one of the 64 elements to be written.
    vk::CmdDispatch(cb, kCount / 8, 1, 1);
    VkBufferMemoryBarrier host[] = {
        vk::BuildBufferMemoryBarrier(out->buffer, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT)};
    vk::CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, {}, host, {});
  });
  auto m = vk::MapMemory(device_, out->memory, 0, kCount * 4);
  ASSERT_TRUE(m);
  for (uint32_t i = 0; i < kCount; ++i) {
    uint32_t v;
    std::memcpy(&v, m->data() + i * 4, 4);
    // Element i must be i × 3; for example element 10 is 30 and element 63 is 189.
    EXPECT_EQ(v, i * factor) << i;
  }
  vk::UnmapMemory(device_, out->memory);
  // The buffer is freed after the unmap, then the pool, pipeline, layouts and module are
  // destroyed.
  vk::DestroyBuffer(device_, out->buffer);
  vk::FreeMemory(device_, out->memory);
  vk::DestroyDescriptorPool(device_, *pool);
  vk::DestroyPipeline(device_, *pipeline);
  vk::DestroyPipelineLayout(device_, *layout);
  vk::DestroyDescriptorSetLayout(device_, *set_layout);
  vk::DestroyShaderModule(device_, *module);
}

}  // namespace
}  // namespace teglo::vktest
