// The device interface: the registry, API and target names, feature sets, enum names, UploadImage
// and the cross-back-end guard, seen through the kit's NullDevice and RecordingDevice.
#include "teglo/gpu/driver/driver.h"

#include <gtest/gtest.h>

#include <vector>

#include "teglo/gpu/backends/backends.h"
#include "testing/gpu/null_device.h"
#include "testing/gpu/recording_device.h"

namespace teglo::gpu::driver {
namespace {

using gputest::NullDevice;
using gputest::RecordingDevice;

// RegisterBackends fills only the slots this platform has. NewDevice still fails for Direct3D11
// and Metal, and its error text names the API the way TypeName does.
TEST(Registry, NoBackendForDirect3D11OrMetal) {
  RegisterBackends();
  struct Case {
    API api;
    const char* text;
  };
  const Case cases[] = {
      {Direct3D11{}, "driver: no driver available for the API driver::Direct3D11"},
      {Metal{.device = 1, .queue = 2, .pixel_format = 80},
       "driver: no driver available for the API driver::Metal"},
  };
  for (const auto& c : cases) {
    auto dev = NewDevice(c.api);
    // The case's expected text is printed if the call unexpectedly succeeds.
    ASSERT_FALSE(dev.has_value()) << c.text;
    EXPECT_EQ(dev.error().Text(), c.text);
  }
}

TEST(Registry, EmptySlotFails) {
  // The slots are global state. Setting them to nullptr makes an API with a slot fail the same way
  // as one without a back-end.
  SetNewOpenGLDevice(nullptr);
  SetNewVulkanDevice(nullptr);
  auto gl = NewDevice(OpenGL{});
  ASSERT_FALSE(gl.has_value());
  EXPECT_EQ(gl.error().Text(), "driver: no driver available for the API driver::OpenGL");
  auto vk = NewDevice(Vulkan{});
  ASSERT_FALSE(vk.has_value());
  EXPECT_EQ(vk.error().Text(), "driver: no driver available for the API driver::Vulkan");
}

// What the filled slots were called with.
std::vector<Vulkan> vulkan_calls;
// These are at file scope because the slot functions below are lambdas without captures, so they
// can only reach globals.
std::vector<OpenGL> gl_calls;

// The Vulkan slot succeeds with a NullDevice and the OpenGL slot fails with kDeviceLost. NewDevice
// must pass each record through field by field and hand back the slot's result as it is.
TEST(Registry, FilledSlotGetsTheRecordAndItsResultIsReturnedUnchanged) {
  SetNewVulkanDevice([](const Vulkan& v) -> Result<std::unique_ptr<Device>> {
    vulkan_calls.push_back(v);
    return std::make_unique<NullDevice>();
  });
  SetNewOpenGLDevice([](const OpenGL& g) -> Result<std::unique_ptr<Device>> {
    gl_calls.push_back(g);
    return Fail(Error(kDeviceLost));
  });
  // The addresses of two locals let the test check that the pointer fields arrive unchanged.
  int phys = 0, device = 0;
  auto vk = NewDevice(
      Vulkan{.phys_device = &phys, .device = &device, .queue_family = 2, .queue_index = 1, .format = 50});
  ASSERT_TRUE(vk.has_value()) << vk.error().Text();
  EXPECT_NE(*vk, nullptr);
  ASSERT_EQ(vulkan_calls.size(), 1u);
  EXPECT_EQ(vulkan_calls[0].phys_device, &phys);
  EXPECT_EQ(vulkan_calls[0].device, &device);
  EXPECT_EQ(vulkan_calls[0].queue_family, 2);
  EXPECT_EQ(vulkan_calls[0].queue_index, 1);
  EXPECT_EQ(vulkan_calls[0].format, 50);

  auto gl = NewDevice(OpenGL{.es = true, .context = nullptr, .shared = true});
  ASSERT_FALSE(gl.has_value());
  EXPECT_TRUE(gl.error().Is(kDeviceLost));
  // The text is the sentinel's own, with no "driver:" prefix, so NewDevice adds nothing to a
  // slot's error.
  EXPECT_EQ(gl.error().Text(), "GPU device lost");
  ASSERT_EQ(gl_calls.size(), 1u);
  EXPECT_TRUE(gl_calls[0].es);
  EXPECT_TRUE(gl_calls[0].shared);
  // Emptying the slots again means later tests find no driver for OpenGL or Vulkan.
  SetNewVulkanDevice(nullptr);
  SetNewOpenGLDevice(nullptr);
}

TEST(Errors, SentinelTexts) {
  EXPECT_STREQ(kDeviceLost.text, "GPU device lost");
  EXPECT_STREQ(kContentLost.text, "buffer content lost");
  // Wrap adds context to the text but keeps the sentinel reachable through Is.
  EXPECT_TRUE(Wrap("draw", Error(kContentLost)).Is(kContentLost));
}

// An empty RenderTarget is named "none". The Texture alternative needs a real texture, which the
// NullDevice supplies.
TEST(Names, EveryRenderTargetKindHasAFixedName) {
  NullDevice dev;
  auto tex = dev.NewTexture(TextureFormat::kSRGBA, 1, 1, TextureFilter::kNearest, TextureFilter::kNearest,
                            BufferBinding::kFramebuffer);
  ASSERT_TRUE(tex.has_value());
  EXPECT_EQ(TypeName(RenderTarget{}), "none");
  EXPECT_EQ(TypeName(RenderTarget{OpenGLRenderTarget{.v = 3}}), "driver::OpenGLRenderTarget");
  EXPECT_EQ(TypeName(RenderTarget{VulkanRenderTarget{}}), "driver::VulkanRenderTarget");
  EXPECT_EQ(TypeName(RenderTarget{tex->get()}), "driver::Texture");
  EXPECT_EQ(TypeName(API{OpenGL{}}), "driver::OpenGL");
  EXPECT_EQ(TypeName(API{Vulkan{}}), "driver::Vulkan");
}

TEST(Names, EnumValues) {
  EXPECT_EQ(Name(TextureFormat::kOutput), "Output");
  EXPECT_EQ(Name(TextureFilter::kLinearMipmapLinear), "LinearMipmapLinear");
  EXPECT_EQ(Name(BufferBinding::kNone), "None");
  // Combined flags are named set by set and joined with "|".
  EXPECT_EQ(Name(BufferBinding::kTexture | BufferBinding::kFramebuffer), "Texture|Framebuffer");
  EXPECT_EQ(Name(BufferBinding::kShaderStorageWrite), "ShaderStorageWrite");
  EXPECT_EQ(Name(Topology::kTriangles), "Triangles");
  EXPECT_EQ(Name(BlendFactor::kDstColor), "DstColor");
  EXPECT_EQ(Name(LoadAction::kInvalidate), "Invalidate");
  // A value outside the enum's set stops the process. The pattern is anchored at the start of the
  // death output, so nothing may be printed before the message.
  EXPECT_DEATH(Name(static_cast<LoadAction>(3)), "^driver: LoadAction value 3 outside its set\n");
  // The highest flag is kShaderStorageWrite at 64, so 128 belongs to no flag.
  EXPECT_DEATH(Name(static_cast<BufferBinding>(128)), "^driver: BufferBinding value 128 outside its set\n");
}

// These are checked at compile time; the test body itself runs nothing.
TEST(Enums, OneByteWithTheTabledValues) {
  static_assert(sizeof(TextureFormat) == 1 && sizeof(TextureFilter) == 1 && sizeof(BufferBinding) == 1 &&
                sizeof(Topology) == 1 && sizeof(BlendFactor) == 1 && sizeof(LoadAction) == 1 &&
                sizeof(DataType) == 1);
  static_assert(
      static_cast<int>(TextureFormat::kOutput) == 3 && static_cast<int>(BlendFactor::kDstColor) == 3 &&
      static_cast<int>(BufferBinding::kShaderStorageWrite) == 64 && static_cast<int>(DataType::kShort) == 2);
  static_assert(kFeatureTimers.bits == 1 && kFeatureFloatRenderTargets.bits == 2 &&
                kFeatureCompute.bits == 4 && kFeatureSRGB.bits == 8);
}

// Has is true only when the set holds every bit of the request, so an empty request always passes.
// For example, Features{10} is bits 2 and 8: SRGB alone (8) lacks bit 2 and fails, while
// FloatRenderTargets|SRGB has both.
TEST(Features, HasAsksForEveryBit) {
  struct Case {
    Features set;
    Features ask;
    bool has;
  };
  const Case cases[] = {
      {{0}, {0}, true},
      {kFeatureTimers, {0}, true},
      {kFeatureSRGB, Features{10}, false},
      {kFeatureFloatRenderTargets, Features{10}, false},
      {kFeatureFloatRenderTargets | kFeatureSRGB, Features{10}, true},
      {Features{15}, kFeatureCompute, true},
      {kFeatureTimers | kFeatureCompute, kFeatureSRGB, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set.Has(c.ask), c.has) << c.set.bits << " has " << c.ask.bits;
  }
  EXPECT_EQ(kFeatureFloatRenderTargets | kFeatureSRGB, Features{10});
}

// EXPECT is used rather than ASSERT because ASSERT cannot be used in a function that returns a
// value.
std::unique_ptr<Texture> NewTexture(Device& dev, int w, int h) {
  auto t = dev.NewTexture(TextureFormat::kSRGBA, w, h, TextureFilter::kLinear, TextureFilter::kLinear,
                          BufferBinding::kTexture);
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : nullptr;
}

TEST(UploadImage, PassesTheRowsOfTheImageUpToItsLastPixel) {
  NullDevice null;
  // The RecordingDevice forwards to the NullDevice and logs each call as text. The texture made
  // through it is the one logged as #1.
  RecordingDevice dev(null);
  auto tex = NewTexture(dev, 8, 8);
  // A 3 × 2 view with rows 16 bytes apart: 16 + 12 = 28 bytes reach the texture.
  std::vector<uint8_t> pix(32);
  // Values i+1 make every byte distinct and nonzero, so a byte copied from the wrong place shows.
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<uint8_t>(i + 1);
  UploadImage(*tex, {5, 6}, ImageView{image::Rect(0, 0, 3, 2), pix, 16});
  // Only the last row is cut to its pixels: 16 bytes for row 0 plus 3 × 4 = 12 for row 1 gives 28.
  EXPECT_EQ(dev.Calls().back(), "Upload #1 (5,6) 3x2 stride 16, 28 bytes");

  std::vector<uint8_t> back(3 * 2 * 4);
  // Rectangle (5,6)-(8,8) is the 3 × 2 area just written, read back with a tight stride of 12.
  ASSERT_TRUE(tex->ReadPixels(image::Rect(5, 6, 8, 8), back, 12).has_value());
  for (size_t y = 0; y < 2; ++y) {
    // Each 12-byte row read back must match the first 12 bytes of the matching 16-byte source row.
    for (size_t x = 0; x < 12; ++x) EXPECT_EQ(back[y * 12 + x], pix[y * 16 + x]) << y << "," << x;
  }

  // An image of its own: stride 4 × width, 24 bytes; its origin does not move the upload.
  image::RGBAImage img(image::Rect(10, 20, 13, 22));
  // Relative to the image's origin (10,20), this pixel sits at (2,1). With the upload at (0,0), it
  // is read back from (2,1).
  img.Set(12, 21, {9, 8, 7, 255});
  UploadImage(*tex, {0, 0}, img);
  EXPECT_EQ(dev.Calls().back(), "Upload #1 (0,0) 3x2 stride 12, 24 bytes");
  std::vector<uint8_t> px(4);
  ASSERT_TRUE(tex->ReadPixels(image::Rect(2, 1, 3, 2), px, 4).has_value());
  EXPECT_EQ(px, (std::vector<uint8_t>{9, 8, 7, 255}));
}

// Each call breaks one rule. The first has width 0. The second has stride 12, below the 4 × 4 = 16
// bytes a row needs. The third needs 3 × 16 + 16 = 64 bytes but gets 60.
TEST(UploadImage, MisuseStops) {
  NullDevice dev;
  auto tex = NewTexture(dev, 4, 4);
  std::vector<uint8_t> pix(64);
  EXPECT_DEATH(UploadImage(*tex, {}, ImageView{image::Rect(0, 0, 0, 2), pix, 16}),
               "^driver: UploadImage of an empty image\n");
  EXPECT_DEATH(UploadImage(*tex, {}, ImageView{image::Rect(0, 0, 4, 4), pix, 12}),
               "^driver: UploadImage stride 12 for 4 pixels a row\n");
  EXPECT_DEATH(UploadImage(*tex, {}, ImageView{image::Rect(0, 0, 4, 4), std::span(pix).first(60), 16}),
               "^driver: UploadImage needs 64 bytes, the image has 60\n");
}

TEST(Own, AnObjectOfAnotherBackendStops) {
  NullDevice null;
  RecordingDevice dev(null);
  // A texture of the null device is not one of the recording device.
  auto foreign = NewTexture(null, 1, 1);
  // The recording device checks that a texture is its own before binding it, and a NullDevice
  // texture is not.
  EXPECT_DEATH(dev.BindTexture(0, *foreign), "^recording device: texture of another back-end\n");
}

}  // namespace
}  // namespace teglo::gpu::driver
