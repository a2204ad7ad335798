// The Vulkan back-end on lavapipe under the validation layer (synchronisation validation on, the
// object tracker checking at the device's end that nothing was left), opened through the device
// registry on a stand-in for the window's Vulkan context (teglo/vk's null-surface choice and its
// device and queue). What the back-end records is seen through its counters and through the Vulkan
// layer's lookup seam, which captures barriers, pushes, vertex bindings, blits, descriptor pools
// and submissions on their way to the driver.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "fill.comp.h"  // kFillComp: SPIR-V words of testdata/fill.comp
#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/shaders/shaders.h"
#include "teglo/gpu/shaders/uniforms.h"
#include "teglo/gpu/vulkan/backend.h"
#include "teglo/vk/vk_test_support.h"
#include "testing/gpu/lavapipe.h"

// The validation environment of this program is registered in teglo/gpu/vulkan_validation_env.cpp.

namespace teglo::gpu::vulkan {
namespace {

using driver::BufferBinding;
using driver::TextureFilter;
using driver::TextureFormat;
using vktest::TheSeam;

constexpr BufferBinding kTarget = BufferBinding::kTexture | BufferBinding::kFramebuffer;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A program of the shader module made into a pipeline, with the quad and a uniform buffer.
struct Program {
  std::unique_ptr<driver::VertexShader> vs;
  std::unique_ptr<driver::FragmentShader> fs;
  std::unique_ptr<driver::Pipeline> pipe;
};

class VulkanBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seam goes in before this process's first instance loads the entry points.
    vktest::InstallSeam();
    vktest::ResetSeam();
    driver::RegisterBackends();
    OpenDevice();
  }
  void TearDown() override { Close(); }

  void OpenDevice() {
    auto ctx = gputest::LavapipeContext::New();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    ctx_ = std::move(*ctx);
    auto dev = driver::NewDevice(ctx_->API());
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    dev_ = std::move(*dev);
    b_ = &driver::Own<Backend>(*dev_, "device");
  }
  // The device, then the context; the object tracker reports anything left when the device goes.
  void Close() {
    dev_.reset();
    b_ = nullptr;
    ctx_.reset();
    vktest::ExpectCleanValidationLog("after the back-end and its device were released");
  }

  Counters C() const { return b_->GetCounters(); }

  std::unique_ptr<driver::Texture> NewTex(TextureFormat f, int w, int h, TextureFilter min = TextureFilter::kNearest,
                                          BufferBinding binding = kTarget) {
    auto t = b_->NewTexture(f, w, h, min, TextureFilter::kNearest, binding);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }
  std::unique_ptr<driver::Buffer> NewBuf(BufferBinding binding, std::span<const uint8_t> data) {
    auto b = b_->NewImmutableBuffer(binding, data);
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }
  Program MakeProgram(const driver::ShaderSources& vert, const driver::ShaderSources& frag,
                      driver::VertexLayout layout, TextureFormat fmt = TextureFormat::kSRGBA,
                      driver::Topology topology = driver::Topology::kTriangleStrip,
                      driver::BlendFactor dst_factor = driver::BlendFactor::kOneMinusSrcAlpha) {
    Program p;
    auto vs = b_->NewVertexShader(vert);
    EXPECT_TRUE(vs.has_value()) << vs.error().Text();
    auto fs = b_->NewFragmentShader(frag);
    EXPECT_TRUE(fs.has_value()) << fs.error().Text();
    if (!vs || !fs) return p;
    p.vs = std::move(*vs);
    p.fs = std::move(*fs);
    auto pipe = b_->NewPipeline({.vertex_shader = p.vs.get(),
                                 .fragment_shader = p.fs.get(),
                                 .vertex_layout = std::move(layout),
                                 .blend = {.enable = true,
                                           .src_factor = driver::BlendFactor::kOne,
                                           .dst_factor = dst_factor},
                                 .pixel_format = fmt,
                                 .topology = topology});
    EXPECT_TRUE(pipe.has_value()) << pipe.error().Text();
    if (pipe) p.pipe = std::move(*pipe);
    return p;
  }
  // A blit of the whole target in one colour: the colour program's record.
  std::unique_ptr<driver::Buffer> ColorUniforms(f32::RGBA c) {
    shaders::BlitColUniforms u{};
    u.blit.transform = {1, 1, 0, 0};
    u.blit.fbo = 1;
    u.blit.opacity = 1;
    u.color.color = {c.R, c.G, c.B, c.A};
    auto buf = b_->NewBuffer(BufferBinding::kUniforms, sizeof(u));
    EXPECT_TRUE(buf.has_value());
    (*buf)->Upload(shaders::Bytes(u));
    return std::move(*buf);
  }
  std::unique_ptr<driver::Buffer> Quad() {
    return NewBuf(BufferBinding::kVertices,
                  std::span(reinterpret_cast<const uint8_t*>(shaders::kQuadVertices.data()),
                            sizeof(shaders::kQuadVertices)));
  }
  std::vector<uint8_t> Read(driver::Texture& t, int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w * h * 4));
    auto s = t.ReadPixels(image::Rect(0, 0, w, h), px, 0);
    EXPECT_TRUE(s.has_value());
    return px;
  }

  std::unique_ptr<gputest::LavapipeContext> ctx_;
  std::unique_ptr<driver::Device> dev_;
  Backend* b_ = nullptr;
};

// ---- Creation and capabilities --------------------------------------------------------------

// The features follow the format features the device reports, read here with the layer's own
// query; a device that lacks one of them loses only that feature. Coverage pages are 32-bit floats
// where the device blends into them, else half floats. MaxTextureSize is always 4096.
TEST_F(VulkanBackend, CapsFollowTheFormatFeatures) {
  struct Case {
    std::map<VkFormat, VkFormatFeatureFlags> strip;
    driver::Features want;
    VkFormat page;  // of a float texture's render pass, when there are float render targets
  };
  const driver::Features all = driver::kFeatureCompute | driver::kFeatureFloatRenderTargets | driver::kFeatureSRGB;
  const driver::Features no_float = driver::kFeatureCompute | driver::kFeatureSRGB;
  const VkFormatFeatureFlags no_blend = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  const Case cases[] = {
      {{}, all, VK_FORMAT_R32_SFLOAT},
      // Without blending into 32-bit floats, or without rendering to them: half floats.
      {{{VK_FORMAT_R32_SFLOAT, no_blend}}, all, VK_FORMAT_R16_SFLOAT},
      {{{VK_FORMAT_R32_SFLOAT, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT}}, all, VK_FORMAT_R16_SFLOAT},
      // Half floats missing alone change nothing.
      {{{VK_FORMAT_R16_SFLOAT, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT}}, all, VK_FORMAT_R32_SFLOAT},
      {{{VK_FORMAT_R32_SFLOAT, no_blend}, {VK_FORMAT_R16_SFLOAT, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT}},
       no_float,
       VK_FORMAT_UNDEFINED},
      {{{VK_FORMAT_R32_SFLOAT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT},
        {VK_FORMAT_R16_SFLOAT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT}},
       no_float,
       VK_FORMAT_UNDEFINED},
      {{{VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT}},
       driver::kFeatureCompute | driver::kFeatureFloatRenderTargets,
       VK_FORMAT_R32_SFLOAT},
      {{{VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT}},
       driver::kFeatureCompute | driver::kFeatureFloatRenderTargets,
       VK_FORMAT_R32_SFLOAT},
  };
  // What lavapipe itself offers: the first case's premise.
  constexpr VkFormatFeatureFlags kFloat = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
  constexpr VkFormatFeatureFlags kFloat32 = kFloat | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  constexpr VkFormatFeatureFlags kSRGB = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                         VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT |
                                         VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  EXPECT_EQ(vk::GetPhysicalDeviceFormatProperties(ctx_->PhysicalDevice(), VK_FORMAT_R32_SFLOAT) & kFloat32,
            kFloat32);
  EXPECT_EQ(vk::GetPhysicalDeviceFormatProperties(ctx_->PhysicalDevice(), VK_FORMAT_R16_SFLOAT) & kFloat, kFloat);
  EXPECT_EQ(vk::GetPhysicalDeviceFormatProperties(ctx_->PhysicalDevice(), VK_FORMAT_R8G8B8A8_SRGB) & kSRGB, kSRGB);
  for (const Case& c : cases) {
    testing::Message trace;
    for (const auto& [format, strip] : c.strip)
      trace << "format " << format << " without 0x" << std::hex << strip << std::dec << " ";
    SCOPED_TRACE(trace);
    Close();
    vktest::ResetSeam();
    TheSeam().strip_features = c.strip;
    OpenDevice();
    driver::Caps caps = dev_->Caps();
    EXPECT_EQ(caps.features, c.want);
    EXPECT_EQ(caps.max_texture_size, 4096);
    EXPECT_FALSE(caps.bottom_left_origin);
    if (c.page == VK_FORMAT_UNDEFINED) continue;
    auto page = NewTex(TextureFormat::kFloat, 4, 4);
    b_->BeginFrame(std::monostate{}, false, {0, 0});
    b_->BeginRenderPass(*page, {.action = driver::LoadAction::kClear});
    b_->EndRenderPass();
    b_->EndFrame();
    ASSERT_TRUE(TheSeam().render_pass.has_value());
    EXPECT_EQ(TheSeam().render_pass->attachment.format, c.page);
  }
}

// A lost device while the back-end or a resource is made comes back as the renderer's device-lost
// error; what was made before the failure is gone again (the object tracker checks at Close).
TEST_F(VulkanBackend, DeviceLostOnCreationIsErrDeviceLost) {
  TheSeam().allocate_memory = VK_ERROR_DEVICE_LOST;
  auto t = b_->NewTexture(TextureFormat::kSRGBA, 8, 8, TextureFilter::kNearest, TextureFilter::kNearest, kTarget);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(driver::kDeviceLost)) << t.error().Text();
  auto b = b_->NewBuffer(BufferBinding::kVertices, 64);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(driver::kDeviceLost)) << b.error().Text();
  // Another result passes unchanged.
  TheSeam().allocate_memory = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  auto b2 = b_->NewBuffer(BufferBinding::kVertices, 64);
  ASSERT_FALSE(b2);
  EXPECT_FALSE(b2.error().Is(driver::kDeviceLost));
  EXPECT_EQ(vk::ResultOf(b2.error()), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  TheSeam().allocate_memory = VK_SUCCESS;
  EXPECT_EQ(C().live, 0);

  // The back-end's own fence.
  TheSeam().create_fence = VK_ERROR_DEVICE_LOST;
  auto dev = driver::NewDevice(ctx_->API());
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().Is(driver::kDeviceLost)) << dev.error().Text();
  TheSeam().create_fence = VK_SUCCESS;
}

// ---- Frames, submission and staging -------------------------------------------------------

// With no target a frame returns no texture, can still upload, and its EndFrame submits with the
// own fence and waits (the data is there on return). A frame with nothing recorded submits an
// empty command buffer for the fence; nothing recorded and no fence submits nothing.
TEST_F(VulkanBackend, FramesWithAndWithoutWork) {
  int before = C().submissions;
  EXPECT_EQ(b_->BeginFrame(std::monostate{}, false, {0, 0}), nullptr);
  b_->EndFrame();
  EXPECT_EQ(C().submissions, before + 1);
  ASSERT_TRUE(TheSeam().submit);
  EXPECT_EQ(TheSeam().submit->command_buffers, 1u);
  EXPECT_EQ(TheSeam().submit->waits, 0u);
  EXPECT_EQ(TheSeam().submit->signals, 0u);

  before = C().submissions;
  b_->SubmitCmdBuf(VK_NULL_HANDLE);
  EXPECT_EQ(C().submissions, before);

  EXPECT_EQ(b_->BeginFrame(std::monostate{}, false, {0, 0}), nullptr);
  auto data = Pattern(256);
  auto buf = NewBuf(BufferBinding::kVertices, data);
  int waits = TheSeam().wait_for_fences_calls;
  b_->EndFrame();
  EXPECT_EQ(C().submissions, before + 1);
  EXPECT_EQ(TheSeam().wait_for_fences_calls, waits + 1);
  std::vector<uint8_t> back(256);
  ASSERT_TRUE(buf->Download(back).has_value());
  EXPECT_EQ(back, data);
}

// The staging area is a bump allocator rewound at each frame start; a request that does not fit
// replaces the buffer with one twice the frame's need, and the old one, which this frame's copies
// still read, is destroyed at the next frame start, not before.
TEST_F(VulkanBackend, StagingGrowsAndTheOldBufferGoesAtTheNextFrameStart) {
  b_->BeginFrame(std::monostate{}, false, {0, 0});
  EXPECT_EQ(b_->StagingBuffer(128).offset, 0);
  EXPECT_EQ(C().staging_capacity, 256);
  b_->EndFrame();

  b_->BeginFrame(std::monostate{}, false, {0, 0});
  auto a = Pattern(100, 3), bb = Pattern(300, 5);
  auto buf_a = NewBuf(BufferBinding::kVertices, a);  // offset 0 of the 256-byte buffer
  EXPECT_EQ(C().staging_capacity, 256);
  EXPECT_EQ(C().staging_used, 100);
  int deferred = C().deferred;
  auto buf_b = NewBuf(BufferBinding::kVertices, bb);  // 100 + 300 > 256: 800 bytes, offset 0
  EXPECT_EQ(C().staging_capacity, 800);
  EXPECT_EQ(C().staging_used, 300);
  EXPECT_EQ(C().deferred, deferred + 1) << "the old staging buffer is kept until the next frame start";
  b_->EndFrame();
  // Both copies ran from their own staging buffers.
  std::vector<uint8_t> back_a(100), back_b(300);
  ASSERT_TRUE(buf_a->Download(back_a).has_value());
  ASSERT_TRUE(buf_b->Download(back_b).has_value());
  EXPECT_EQ(back_a, a);
  EXPECT_EQ(back_b, bb);

  b_->BeginFrame(std::monostate{}, false, {0, 0});
  EXPECT_EQ(C().deferred, 0);
  EXPECT_EQ(C().staging_used, 0);
  EXPECT_EQ(C().staging_capacity, 800);
  EXPECT_EQ(b_->StagingBuffer(100).offset, 0);
  EXPECT_EQ(b_->StagingBuffer(300).offset, 100);
  b_->EndFrame();
}

// Uploads recorded before a frame (resources made outside one) are finished when the frame starts:
// its rewind of the staging area and its deferred destructions must not reach them.
TEST_F(VulkanBackend, WorkBeforeAFrameIsFinishedByItsStart) {
  auto a = Pattern(64, 9), bb = Pattern(128, 11);
  auto buf_a = NewBuf(BufferBinding::kVertices, a);
  auto buf_b = NewBuf(BufferBinding::kVertices, bb);  // grows the staging area: the first buffer is deferred
  EXPECT_EQ(C().deferred, 1);
  int before = C().submissions;
  b_->BeginFrame(std::monostate{}, false, {0, 0});
  EXPECT_EQ(C().submissions, before + 1);
  auto c = Pattern(192, 13);
  auto buf_c = NewBuf(BufferBinding::kVertices, c);  // reuses the rewound staging bytes
  b_->EndFrame();
  std::vector<uint8_t> back_a(64), back_b(128), back_c(192);
  ASSERT_TRUE(buf_a->Download(back_a).has_value());
  ASSERT_TRUE(buf_b->Download(back_b).has_value());
  ASSERT_TRUE(buf_c->Download(back_c).has_value());
  EXPECT_EQ(back_a, a);
  EXPECT_EQ(back_b, bb);
  EXPECT_EQ(back_c, c);
}

// Read-backs in the middle of a frame submit what was recorded and wait; recording goes on in the
// next command buffer of the pool, and the frame ends as usual.
TEST_F(VulkanBackend, MidFrameReadBacksAndTheFrameGoesOn) {
  auto tex = NewTex(TextureFormat::kSRGBA, 4, 4);
  b_->BeginFrame(tex.get(), true, {4, 4});
  b_->BeginRenderPass(*tex, {.action = driver::LoadAction::kClear, .clear_color = {1, 0, 0, 1}});
  b_->EndRenderPass();
  auto data = Pattern(64);
  auto buf = NewBuf(BufferBinding::kIndices, data);
  EXPECT_EQ(C().command_buffers_used, 1);
  auto px = Read(*tex, 4, 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    ASSERT_EQ((std::array<uint8_t, 4>{px[i], px[i + 1], px[i + 2], px[i + 3]}),
              (std::array<uint8_t, 4>{255, 0, 0, 255}))
        << i / 4;
  }
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(buf->Download(back).has_value());
  EXPECT_EQ(back, data);
  b_->BeginRenderPass(*tex, {.action = driver::LoadAction::kClear, .clear_color = {0, 0, 1, 1}});
  b_->EndRenderPass();
  EXPECT_EQ(C().command_buffers_used, 3);
  b_->EndFrame();
  px = Read(*tex, 4, 4);
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[2], 255);
  // The next frame starts from the first command buffer again.
  b_->BeginFrame(tex.get(), false, {4, 4});
  EXPECT_EQ(C().command_buffers_used, 0);
  int allocated = C().command_buffers;
  b_->BeginRenderPass(*tex, {.action = driver::LoadAction::kKeep});
  b_->EndRenderPass();
  b_->EndFrame();
  EXPECT_EQ(C().command_buffers, allocated);
}

// ---- Textures and buffers -----------------------------------------------------------------

// Rows are staged packed from pixels at the stride: stride 0 means packed, a larger stride skips
// bytes, a smaller one reads overlapping rows. An empty read-back returns without submitting.
TEST_F(VulkanBackend, UploadStridesAndReadBack) {
  auto tex = NewTex(TextureFormat::kRGBA8, 2, 2);
  auto src = Pattern(24);
  struct Case {
    int stride;
    std::vector<int> rows;  // where each row starts in src
  };
  for (const Case& c : {Case{0, {0, 8}}, Case{12, {0, 12}}, Case{16, {0, 16}}, Case{4, {0, 4}}}) {
    SCOPED_TRACE(c.stride);
    b_->BeginFrame(std::monostate{}, false, {0, 0});
    int64_t used = C().staging_used;
    tex->Upload({0, 0}, {2, 2}, src, c.stride);
    EXPECT_EQ(C().staging_used - used, 16);
    b_->EndFrame();
    auto px = Read(*tex, 2, 2);
    for (int y = 0; y < 2; ++y) {
      EXPECT_EQ(std::vector<uint8_t>(px.begin() + y * 8, px.begin() + y * 8 + 8),
                std::vector<uint8_t>(src.begin() + c.rows[static_cast<size_t>(y)],
                                     src.begin() + c.rows[static_cast<size_t>(y)] + 8));
    }
  }
  // Read back at a stride: rows land stride bytes apart, the bytes between untouched.
  std::vector<uint8_t> wide(20, 0xEE);
  ASSERT_TRUE(tex->ReadPixels(image::Rect(0, 0, 2, 2), wide, 12).has_value());
  EXPECT_EQ(wide[8], 0xEE);
  EXPECT_EQ(wide[11], 0xEE);
  EXPECT_EQ(wide[12], src[4]);  // the last upload's rows overlapped: row 1 starts at byte 4

  int before = C().submissions;
  EXPECT_TRUE(tex->ReadPixels(image::Rect(0, 0, 2, 2), {}, 0).has_value());
  EXPECT_EQ(C().submissions, before);
}

// A uniform buffer is host-only: uploads and downloads copy what both sides hold.
TEST_F(VulkanBackend, UniformBuffersAreHostOnly) {
  auto buf = b_->NewBuffer(BufferBinding::kUniforms, 64);
  ASSERT_TRUE(buf.has_value());
  auto& vb = driver::Own<Buffer>(**buf, "buffer");
  EXPECT_TRUE(vb.HostOnly());
  EXPECT_EQ(C().live, 0);
  auto data = Pattern(100);
  (*buf)->Upload(data);
  ASSERT_EQ(vb.store.size(), 64u);
  EXPECT_EQ(std::memcmp(vb.store.data(), data.data(), 64), 0);
  std::vector<uint8_t> out(16);
  ASSERT_TRUE((*buf)->Download(out).has_value());
  EXPECT_EQ(out, std::vector<uint8_t>(data.begin(), data.begin() + 16));
}

// Mip levels follow the larger side's bit length; every upload rebuilds the chain by blits from
// the level above; the layout after an upload is TRANSFER_DST with one level and TRANSFER_SRC with
// more, and each PrepareTexture records a barrier to SHADER_READ_ONLY (the second too, since the
// texture's last use is recorded).
TEST_F(VulkanBackend, MipChainsAndLayouts) {
  EXPECT_EQ(MipLevels(1, 1), 1);
  EXPECT_EQ(MipLevels(255, 1), 8);
  EXPECT_EQ(MipLevels(256, 1), 9);
  EXPECT_EQ(MipLevels(1000, 600), 10);
  {
    auto big = NewTex(TextureFormat::kSRGBA, 1000, 600, TextureFilter::kLinearMipmapLinear, BufferBinding::kTexture);
    EXPECT_EQ(driver::Own<Texture>(*big, "t").mipmaps, 10);
    auto flat = NewTex(TextureFormat::kSRGBA, 1000, 600, TextureFilter::kLinear, BufferBinding::kTexture);
    EXPECT_EQ(driver::Own<Texture>(*flat, "t").mipmaps, 1);
    auto line = NewTex(TextureFormat::kSRGBA, 256, 1, TextureFilter::kLinearMipmapLinear, BufferBinding::kTexture);
    EXPECT_EQ(driver::Own<Texture>(*line, "t").mipmaps, 9);
  }

  auto mipped = NewTex(TextureFormat::kSRGBA, 5, 3, TextureFilter::kLinearMipmapLinear, BufferBinding::kTexture);
  auto plain = NewTex(TextureFormat::kSRGBA, 5, 3, TextureFilter::kNearest, BufferBinding::kTexture);
  auto& m = driver::Own<Texture>(*mipped, "t");
  auto& p = driver::Own<Texture>(*plain, "t");
  ASSERT_EQ(m.mipmaps, 3);
  b_->BeginFrame(std::monostate{}, false, {0, 0});
  auto px = Pattern(5 * 3 * 4);
  TheSeam().blits.clear();
  mipped->Upload({0, 0}, {5, 3}, px, 0);
  ASSERT_EQ(TheSeam().blits.size(), 2u);
  struct Blit {
    int src_level, sw, sh, dst_level, dw, dh;
  };
  const Blit want[] = {{0, 5, 3, 1, 2, 1}, {1, 2, 1, 2, 1, 1}};
  for (size_t i = 0; i < 2; ++i) {
    const VkImageBlit& b = TheSeam().blits[i];
    EXPECT_EQ(b.srcSubresource.mipLevel, static_cast<uint32_t>(want[i].src_level));
    EXPECT_EQ(b.srcOffsets[1].x, want[i].sw);
    EXPECT_EQ(b.srcOffsets[1].y, want[i].sh);
    EXPECT_EQ(b.dstSubresource.mipLevel, static_cast<uint32_t>(want[i].dst_level));
    EXPECT_EQ(b.dstOffsets[1].x, want[i].dw);
    EXPECT_EQ(b.dstOffsets[1].y, want[i].dh);
  }
  EXPECT_EQ(m.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  plain->Upload({0, 0}, {5, 3}, px, 0);
  EXPECT_EQ(p.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);

  for (int i = 0; i < 2; ++i) {
    TheSeam().barriers.clear();
    b_->PrepareTexture(*mipped);
    ASSERT_EQ(TheSeam().barriers.size(), 1u) << "PrepareTexture " << i + 1;
    const auto& bar = TheSeam().barriers[0];
    ASSERT_EQ(bar.images.size(), 1u);
    EXPECT_EQ(bar.images[0].newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(bar.images[0].oldLayout,
              i == 0 ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(bar.images[0].subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    EXPECT_EQ(bar.src, i == 0 ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    EXPECT_EQ(bar.dst, static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT));
    EXPECT_EQ(m.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  // A texture never used and already in the wanted layout gets no barrier.
  auto fresh = NewTex(TextureFormat::kSRGBA, 2, 2);
  TheSeam().barriers.clear();
  driver::Own<Texture>(*fresh, "t").ImageBarrier(b_->EnsureCmdBuf(), VK_IMAGE_LAYOUT_UNDEFINED,
                                                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  EXPECT_TRUE(TheSeam().barriers.empty());
  b_->EndFrame();
}

// A pass into a texture moves it to COLOR_ATTACHMENT_OPTIMAL, ends in its pass layout, and its
// render pass comes from the cache: the same format, load action and layouts reuse it.
TEST_F(VulkanBackend, RenderPassesAreCached) {
  auto tex = NewTex(TextureFormat::kSRGBA, 4, 4);
  auto& t = driver::Own<Texture>(*tex, "t");
  EXPECT_EQ(t.pass_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  EXPECT_EQ(C().cached_passes, 0);
  for (int frame = 0; frame < 2; ++frame) {
    b_->BeginFrame(tex.get(), true, {4, 4});
    b_->BeginRenderPass(*tex, {.action = driver::LoadAction::kClear, .clear_color = {0, 1, 0, 1}});
    EXPECT_EQ(t.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(t.scope.stage,
              VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    b_->EndRenderPass();
    b_->EndFrame();
    EXPECT_EQ(C().cached_passes, 1) << "frame " << frame;
  }
  b_->BeginFrame(tex.get(), false, {4, 4});
  b_->BeginRenderPass(*tex, {.action = driver::LoadAction::kKeep});
  b_->EndRenderPass();
  b_->BeginRenderPass(*tex, {.action = driver::LoadAction::kInvalidate});
  b_->EndRenderPass();
  b_->EndFrame();
  EXPECT_EQ(C().cached_passes, 3);
  auto float_page = NewTex(TextureFormat::kFloat, 4, 4);
  b_->BeginFrame(std::monostate{}, false, {0, 0});
  b_->BeginRenderPass(*float_page, {.action = driver::LoadAction::kClear});
  b_->EndRenderPass();
  b_->EndFrame();
  EXPECT_EQ(C().cached_passes, 4);
}

// ---- Pipelines, uniforms, descriptors and draws -------------------------------------------

// Push ranges come from the stages' reflection (lowest offset, block size), vertex stage first;
// BindUniforms pushes exactly those bytes of the uniform buffer. One vertex buffer goes to every
// input binding of the bound pipeline at the same offset. The pipeline draws after its shaders
// were released.
TEST_F(VulkanBackend, PushRangesAndVertexBindings) {
  auto range_of = [](const driver::ShaderSources& s, VkShaderStageFlags stage) {
    uint32_t lowest = UINT32_MAX;
    for (const auto& u : s.uniforms.locations) lowest = std::min(lowest, static_cast<uint32_t>(u.offset));
    return VkPushConstantRange{stage, lowest, static_cast<uint32_t>(s.uniforms.size)};
  };
  Program blit = MakeProgram(shaders::kBlitVert, shaders::kBlitFrag[0], shaders::QuadLayout(),
                             TextureFormat::kSRGBA);
  // Coverage adds up in the float page, as the renderer draws it.
  Program stencil =
      MakeProgram(shaders::kStencilVert[0], shaders::kStencilFrag[0], shaders::PathLayout(),
                  TextureFormat::kFloat, driver::Topology::kTriangles, driver::BlendFactor::kOne);
  ASSERT_TRUE(blit.pipe && stencil.pipe);
  auto& bp = driver::Own<Pipeline>(*blit.pipe, "p");
  ASSERT_EQ(bp.push_ranges.size(), 2u);
  VkPushConstantRange want_v = range_of(shaders::kBlitVert, VK_SHADER_STAGE_VERTEX_BIT);
  VkPushConstantRange want_f = range_of(shaders::kBlitFrag[0], VK_SHADER_STAGE_FRAGMENT_BIT);
  EXPECT_EQ(bp.push_ranges[0].stageFlags, want_v.stageFlags);
  EXPECT_EQ(bp.push_ranges[0].offset, want_v.offset);
  EXPECT_EQ(bp.push_ranges[0].size, want_v.size);
  EXPECT_EQ(bp.push_ranges[1].stageFlags, want_f.stageFlags);
  EXPECT_EQ(bp.push_ranges[1].offset, want_f.offset);
  EXPECT_EQ(bp.push_ranges[1].size, want_f.size);
  EXPECT_EQ(bp.ninputs, 2);
  EXPECT_EQ(driver::Own<Pipeline>(*stencil.pipe, "p").ninputs, 5);
  // The pipelines live on without their shaders.
  for (Program* p : {&blit, &stencil}) {
    p->vs.reset();
    p->fs.reset();
  }

  auto tex = NewTex(TextureFormat::kSRGBA, 8, 8);
  auto page = NewTex(TextureFormat::kFloat, 8, 8);
  auto quad = Quad();
  std::vector<uint8_t> path_bytes(4 * shaders::kPathVertexStride, 0);
  auto path = NewBuf(BufferBinding::kVertices, path_bytes);
  auto uniforms = ColorUniforms({0, 0, 1, 1});
  auto& ub = driver::Own<Buffer>(*uniforms, "b");
  TheSeam().pushes.clear();
  TheSeam().vertex_bindings.clear();
  b_->BeginFrame(tex.get(), true, {8, 8});
  b_->BeginRenderPass(*page, {.action = driver::LoadAction::kClear});
  b_->Viewport(0, 0, 8, 8);
  b_->BindPipeline(*stencil.pipe);
  b_->BindVertexBuffer(*path, 32);
  b_->EndRenderPass();
  b_->BeginRenderPass(*tex, {.action = driver::LoadAction::kClear});
  b_->Viewport(0, 0, 8, 8);
  b_->BindPipeline(*blit.pipe);
  b_->BindVertexBuffer(*quad, 0);
  b_->BindUniforms(*uniforms);
  b_->DrawArrays(0, 4);
  b_->EndRenderPass();
  b_->EndFrame();

  const auto& vb = TheSeam().vertex_bindings;
  ASSERT_EQ(vb.size(), 2u);
  VkBuffer path_buf = driver::Own<Buffer>(*path, "b").buf, quad_buf = driver::Own<Buffer>(*quad, "b").buf;
  EXPECT_EQ(vb[0].first, 0u);
  EXPECT_EQ(vb[0].buffers, std::vector<VkBuffer>(5, path_buf));
  EXPECT_EQ(vb[0].offsets, std::vector<VkDeviceSize>(5, 32));
  EXPECT_EQ(vb[1].buffers, std::vector<VkBuffer>(2, quad_buf));
  EXPECT_EQ(vb[1].offsets, std::vector<VkDeviceSize>(2, 0));

  const auto& pushes = TheSeam().pushes;
  ASSERT_EQ(pushes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const VkPushConstantRange& r = bp.push_ranges[i];
    EXPECT_EQ(pushes[i].stages, r.stageFlags);
    EXPECT_EQ(pushes[i].offset, r.offset);
    EXPECT_EQ(pushes[i].bytes, std::vector<std::byte>(ub.store.begin() + r.offset, ub.store.begin() + r.offset + r.size));
  }
  // The quad filled the target with the colour the fragment range carried.
  auto px = Read(*tex, 8, 8);
  EXPECT_EQ((std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]}), (std::array<uint8_t, 4>{0, 0, 255, 255}));
}

// Each draw whose bindings changed takes a fresh set: the first draw of a pipeline that samples a
// texture makes a pool of 100 sets with 100 combined image samplers, the 101st dirty draw in the
// frame replaces it with one of 200 (the old pool destroyed at the next frame start), and the next
// frame starts again from set 0 of that pool. A draw without a binding change keeps the set.
TEST_F(VulkanBackend, DescriptorPoolsGrowWithinAFrameAndRestartEachFrame) {
  Program prog = MakeProgram(shaders::kBlitVert, shaders::kBlitFrag[2], shaders::QuadLayout());
  ASSERT_TRUE(prog.pipe);
  auto& p = driver::Own<Pipeline>(*prog.pipe, "p");
  EXPECT_EQ(p.desc.tex_binds, std::vector<int>{0});
  auto target = NewTex(TextureFormat::kSRGBA, 4, 4);
  auto src = NewTex(TextureFormat::kSRGBA, 2, 2, TextureFilter::kNearest, BufferBinding::kTexture);
  auto quad = Quad();
  shaders::BlitTexUniforms u{};
  u.blit.transform = {1, 1, 0, 0};
  u.blit.uv_transform_r1 = {1, 0, 0, 0};
  u.blit.uv_transform_r2 = {0, 1, 0, 0};
  u.blit.opacity = 1;
  u.blit.fbo = 1;
  auto uniforms = b_->NewBuffer(BufferBinding::kUniforms, sizeof(u));
  ASSERT_TRUE(uniforms.has_value());
  (*uniforms)->Upload(shaders::Bytes(u));

  auto frame = [&](int dirty_draws) {
    b_->BeginFrame(target.get(), true, {4, 4});
    auto px = Pattern(16);
    src->Upload({0, 0}, {2, 2}, px, 0);
    b_->PrepareTexture(*src);
    b_->BeginRenderPass(*target, {.action = driver::LoadAction::kClear});
    b_->Viewport(0, 0, 4, 4);
    b_->BindPipeline(*prog.pipe);
    b_->BindVertexBuffer(*quad, 0);
    b_->BindUniforms(**uniforms);
    for (int i = 0; i < dirty_draws; ++i) {
      b_->BindTexture(0, *src);
      b_->DrawArrays(0, 4);
    }
    b_->EndRenderPass();
    b_->EndFrame();
  };
  frame(100);
  auto& pools = TheSeam().descriptor_pools;
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].max_sets, 100u);
  ASSERT_EQ(pools[0].sizes.size(), 1u);
  EXPECT_EQ(pools[0].sizes[0].type, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
  EXPECT_EQ(pools[0].sizes[0].descriptorCount, 100u);
  EXPECT_EQ(p.desc.size, 100);

  TheSeam().bound_sets.clear();
  frame(101);
  ASSERT_EQ(pools.size(), 2u) << "the 101st dirty draw needs a larger pool";
  EXPECT_EQ(pools[1].max_sets, 200u);
  EXPECT_EQ(pools[1].sizes[0].descriptorCount, 200u);
  EXPECT_EQ(p.desc.sets.size(), 200u);
  EXPECT_EQ(p.desc.size, 1);
  EXPECT_EQ(C().deferred, 1) << "the old pool waits for the next frame start";
  ASSERT_EQ(TheSeam().bound_sets.size(), 101u);
  EXPECT_EQ(TheSeam().bound_sets[100], p.desc.sets[0]);

  TheSeam().bound_sets.clear();
  b_->BeginFrame(target.get(), false, {4, 4});
  EXPECT_EQ(C().deferred, 0);
  EXPECT_EQ(p.desc.size, 0);
  b_->BeginRenderPass(*target, {.action = driver::LoadAction::kKeep});
  b_->Viewport(0, 0, 4, 4);
  b_->BindPipeline(*prog.pipe);
  b_->BindVertexBuffer(*quad, 0);
  b_->BindUniforms(**uniforms);
  b_->BindTexture(0, *src);
  b_->DrawArrays(0, 4);
  b_->DrawArrays(0, 4);  // nothing changed: the same set
  b_->EndRenderPass();
  b_->EndFrame();
  EXPECT_EQ(pools.size(), 2u);
  ASSERT_EQ(TheSeam().bound_sets.size(), 1u);
  EXPECT_EQ(TheSeam().bound_sets[0], p.desc.sets[0]);
  EXPECT_EQ(p.desc.size, 1);
  (*uniforms)->Release();
}

// A released pipeline stays in the recycling list until the next frame start and then leaves it;
// the others stay. Its objects go at that frame start too.
TEST_F(VulkanBackend, ReleasedPipelinesLeaveTheRecyclingList) {
  Program a = MakeProgram(shaders::kBlitVert, shaders::kBlitFrag[0], shaders::QuadLayout());
  Program b = MakeProgram(shaders::kBlitVert, shaders::kBlitFrag[1], shaders::QuadLayout());
  Program c = MakeProgram(shaders::kBlitVert, shaders::kBlitFrag[2], shaders::QuadLayout());
  EXPECT_EQ(C().recycled_pipelines, 3);
  b.pipe->Release();
  c.pipe.reset();  // dropped without Release: the destructor releases it
  EXPECT_EQ(C().recycled_pipelines, 3);
  EXPECT_EQ(C().deferred, 2);
  b_->BeginFrame(std::monostate{}, false, {0, 0});
  EXPECT_EQ(C().recycled_pipelines, 1);
  EXPECT_EQ(C().deferred, 0);
  b_->EndFrame();
}

// A compute program writes a storage buffer and a storage image through one descriptor set from
// a pool sized for both kinds; the results read back. Compute programs stay out of the recycling
// list.
TEST_F(VulkanBackend, ComputeWritesStorageBufferAndImage) {
  const driver::ResourceBinding buffers[] = {{"out_buf", 0}};
  const driver::ResourceBinding images[] = {{"img", 1}};
  driver::ShaderSources src{.name = "fill.comp", .spirv = kFillComp, .storage_buffers = buffers, .images = images};
  int recycled = C().recycled_pipelines;
  auto prog = b_->NewComputeProgram(src);
  ASSERT_TRUE(prog.has_value()) << prog.error().Text();
  EXPECT_EQ(C().recycled_pipelines, recycled);
  auto out = b_->NewBuffer(BufferBinding::kShaderStorageWrite, 32 * 4);
  ASSERT_TRUE(out.has_value());
  auto img = NewTex(TextureFormat::kRGBA8, 8, 4, TextureFilter::kNearest, BufferBinding::kShaderStorageWrite);
  b_->BeginFrame(std::monostate{}, false, {0, 0});
  b_->BeginCompute();
  b_->BindProgram(**prog);
  b_->BindStorageBuffer(0, **out);
  b_->BindImageTexture(1, *img);
  EXPECT_EQ(driver::Own<Texture>(*img, "t").layout, VK_IMAGE_LAYOUT_GENERAL);
  b_->DispatchCompute(4, 1, 1);
  b_->EndCompute();
  b_->EndFrame();
  ASSERT_EQ(TheSeam().descriptor_pools.size(), 1u);
  const auto& sizes = TheSeam().descriptor_pools[0].sizes;
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].type, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
  EXPECT_EQ(sizes[0].descriptorCount, 100u);
  EXPECT_EQ(sizes[1].type, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  EXPECT_EQ(sizes[1].descriptorCount, 100u);

  std::vector<uint32_t> values(32);
  ASSERT_TRUE((*out)->Download(std::span(reinterpret_cast<uint8_t*>(values.data()), values.size() * 4)).has_value());
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(values[i], 3 * i + 1) << i;
  auto px = Read(*img, 8, 4);
  for (int i = 0; i < 32; ++i) {
    size_t at = static_cast<size_t>(i) * 4;
    EXPECT_EQ((std::array<int, 4>{px[at], px[at + 1], px[at + 2], px[at + 3]}),
              (std::array<int, 4>{8 * i, 255 - 8 * i, 0, 255}))
        << i;
  }
}

// ---- Misuse -------------------------------------------------------------------------------

using VulkanBackendDeathTest = VulkanBackend;

TEST_F(VulkanBackendDeathTest, MisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(b_->BeginFrame(driver::OpenGLRenderTarget{}, false, {1, 1}),
               "vulkan: unsupported render target type: driver::OpenGLRenderTarget");
  EXPECT_DEATH(b_->NewTimer(), "timers not supported");
  EXPECT_DEATH(b_->IsTimeContinuous(), "timers not supported");
  EXPECT_DEATH(b_->Viewport(0, 0, 1, 1), "vulkan: invalid operation outside a render or compute pass");
  EXPECT_DEATH(b_->DrawArrays(0, 3), "vulkan: invalid operation outside a render or compute pass");
  EXPECT_DEATH((void)b_->NewTexture(TextureFormat::kOutput, 4, 4, TextureFilter::kNearest, TextureFilter::kNearest,
                                    kTarget),
               "unsupported texture format");
  EXPECT_DEATH((void)b_->NewTexture(TextureFormat::kSRGBA, 4, 4, static_cast<TextureFilter>(3),
                                    TextureFilter::kNearest, kTarget),
               "unknown filter");
  // The texture standing for a swapchain image belongs to the window: the stop comes before any
  // Vulkan call, so the target's handles are never used here.
  driver::Texture* out = b_->BeginFrame(driver::VulkanRenderTarget{1, 2, 3, 4, 5}, true, {4, 4});
  ASSERT_NE(out, nullptr);
  EXPECT_DEATH(out->Release(), "external textures cannot be released");
}

#ifndef NDEBUG
// The back-end outlives what it made: releasing it with a texture alive stops (debug builds).
TEST_F(VulkanBackendDeathTest, ReleaseWithObjectsAliveStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tex = NewTex(TextureFormat::kSRGBA, 4, 4);
  EXPECT_DEATH(dev_->Release(), "vulkan: device released with 1 objects still alive");
}
#endif

TEST_F(VulkanBackendDeathTest, PixelListsMustCoverEveryRow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tex = NewTex(TextureFormat::kSRGBA, 4, 4);
  // 2 rows of 8 bytes at stride 12 need 12 + 8 = 20 bytes.
  std::vector<uint8_t> px(19);
  EXPECT_DEATH(tex->Upload({0, 0}, {2, 2}, px, 12), "Upload of 2 rows of 8 bytes at stride 12 needs 20 bytes, got 19");
  EXPECT_DEATH((void)tex->ReadPixels(image::Rect(0, 0, 2, 2), px, 12),
               "ReadPixels of 2 rows of 8 bytes at stride 12 needs 20 bytes, got 19");
  std::vector<uint8_t> packed(15);
  EXPECT_DEATH(tex->Upload({0, 0}, {2, 2}, packed, 0), "needs 16 bytes, got 15");
}

TEST_F(VulkanBackendDeathTest, BindingMisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Program plain = MakeProgram(shaders::kBlitVert, shaders::kBlitFrag[0], shaders::QuadLayout());
  auto tex = NewTex(TextureFormat::kSRGBA, 4, 4);
  auto small = b_->NewBuffer(BufferBinding::kUniforms, 16);
  ASSERT_TRUE(small.has_value());
  b_->BeginFrame(tex.get(), true, {4, 4});
  b_->BeginRenderPass(*tex, {.action = driver::LoadAction::kClear});
  b_->BindPipeline(*plain.pipe);
  EXPECT_DEATH(b_->BindTexture(4, *tex), "vulkan: texture unit 4 outside 0..3");
  EXPECT_DEATH(b_->BindTexture(-1, *tex), "vulkan: texture unit -1 outside 0..3");
  EXPECT_DEATH(b_->BindUniforms(**small), "vulkan: push range 0\\.\\.[0-9]+ outside the 16-byte uniform buffer");
  EXPECT_DEATH(
      {
        b_->BindTexture(0, *tex);
        b_->DrawArrays(0, 4);
      },
      "vulkan: descriptor set is dirty, but pipeline has empty layout");
  b_->EndRenderPass();
  b_->EndFrame();
}

// A descriptor pool or its sets that cannot be made stop the frame with the Vulkan error.
TEST_F(VulkanBackendDeathTest, DescriptorFailuresStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Program prog = MakeProgram(shaders::kBlitVert, shaders::kBlitFrag[2], shaders::QuadLayout());
  ASSERT_TRUE(prog.pipe);
  auto target = NewTex(TextureFormat::kSRGBA, 4, 4);
  auto src = NewTex(TextureFormat::kSRGBA, 2, 2, TextureFilter::kNearest, BufferBinding::kTexture);
  b_->BeginFrame(target.get(), true, {4, 4});
  b_->PrepareTexture(*src);
  b_->BeginRenderPass(*target, {.action = driver::LoadAction::kClear});
  b_->BindPipeline(*prog.pipe);
  b_->BindTexture(0, *src);
  TheSeam().create_descriptor_pool = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  EXPECT_DEATH(b_->DrawArrays(0, 4),
               "vulkan: failed to allocate descriptor pool with 100 descriptors: vulkan: vkCreateDescriptorPool: "
               "error -2");
  TheSeam().create_descriptor_pool = VK_SUCCESS;
  TheSeam().allocate_descriptor_sets = VK_ERROR_OUT_OF_POOL_MEMORY;
  EXPECT_DEATH(b_->DrawArrays(0, 4),
               "vulkan: failed to allocate descriptor with 100 sets: vulkan: vkAllocateDescriptorSets: error "
               "-1000069000");
  TheSeam().allocate_descriptor_sets = VK_SUCCESS;
  b_->EndRenderPass();
  b_->EndFrame();
}

TEST_F(VulkanBackendDeathTest, PipelineMisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto vs = b_->NewVertexShader(shaders::kBlitVert);
  auto fs = b_->NewFragmentShader(shaders::kBlitFrag[0]);
  ASSERT_TRUE(vs && fs);
  auto desc = [&](driver::VertexLayout layout) {
    return driver::PipelineDesc{.vertex_shader = vs->get(),
                                .fragment_shader = fs->get(),
                                .vertex_layout = std::move(layout),
                                .pixel_format = TextureFormat::kSRGBA};
  };
  auto topo = desc(shaders::QuadLayout());
  topo.topology = static_cast<driver::Topology>(7);
  EXPECT_DEATH((void)b_->NewPipeline(topo), "unknown topology");
  auto blend = desc(shaders::QuadLayout());
  blend.blend.src_factor = static_cast<driver::BlendFactor>(9);
  EXPECT_DEATH((void)b_->NewPipeline(blend), "unknown blend factor");
  auto fmt = desc(shaders::QuadLayout());
  fmt.pixel_format = static_cast<TextureFormat>(9);
  EXPECT_DEATH((void)b_->NewPipeline(fmt), "unsupported texture format");
  // A vertex input of an integer type, or of 5 components, in the shader's reflection.
  for (auto [type, size] : {std::pair{driver::DataType::kInt, 2}, std::pair{driver::DataType::kFloat, 5}}) {
    driver::ShaderSources odd = shaders::kBlitVert;
    std::vector<driver::InputLocation> inputs(odd.inputs.begin(), odd.inputs.end());
    inputs[0].type = type;
    inputs[0].size = size;
    odd.inputs = inputs;
    auto odd_vs = b_->NewVertexShader(odd);
    ASSERT_TRUE(odd_vs.has_value());
    auto d = desc(shaders::QuadLayout());
    d.vertex_shader = odd_vs->get();
    EXPECT_DEATH((void)b_->NewPipeline(d), "unsupported data type");
  }
}

}  // namespace
}  // namespace teglo::gpu::vulkan
