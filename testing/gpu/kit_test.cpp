// The headless GPU kit itself: image comparison and PNGs, the EGL context on llvmpipe with both
// pbuffers, lavapipe under validation, and the recording and null devices.
#include <EGL/egl.h>
#include <dlfcn.h>
#include <GLES3/gl3.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <link.h>
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/gpu/headless_egl.h"
#include "testing/gpu/images.h"
#include "testing/gpu/keep_loaded.h"
#include "testing/gpu/lavapipe.h"
#include "testing/gpu/null_device.h"
#include "testing/gpu/recording_device.h"

TEGLO_REGISTER_VULKAN_VALIDATION();

namespace teglo::gputest {
namespace {

// A w × h image of one colour with a square of another at (x, y).
image::RGBAImage Square(int w, int h, int x, int y, int side, image::RGBA bg, image::RGBA fg) {
  // The square covers the half-open range x to x + side in each direction, so side 10 at (5, 5)
  // fills columns and rows 5 to 14.
  image::RGBAImage img(image::Rect(0, 0, w, h));
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      bool in = i >= x && i < x + side && j >= y && j < y + side;
      img.Set(i, j, in ? fg : bg);
    }
  }
  return img;
}

constexpr image::RGBA kWhite{255, 255, 255, 255};
constexpr image::RGBA kBlue{20, 40, 200, 255};

// An image compared with itself has no pixel beyond any tolerance, so the default call must pass
// with zero outliers.
TEST(CompareImages, EqualImagesMatch) {
  auto a = Square(40, 30, 5, 5, 10, kWhite, kBlue);
  EXPECT_TRUE(CompareImages(a, a));
}

TEST(CompareImages, OneUnitEverywhereMatches) {
  auto a = Square(40, 30, 5, 5, 10, kWhite, kBlue);
  // Every channel of every pixel is one unit off, which the default tolerance of 2 takes; with
  // channel 0 and no outliers allowed, all 1200 pixels fail.
  auto b = Square(40, 30, 5, 5, 10, {254, 254, 254, 255}, {21, 41, 199, 255});
  EXPECT_TRUE(CompareImages(a, b));
  // The tolerance is per call.
  EXPECT_FALSE(CompareImages(a, b, {.channel = 0, .outliers = 0}, "one_unit_strict"));
}

TEST(CompareImages, AMovedSquareFailsAndLeavesADiff) {
  auto a = Square(40, 30, 5, 5, 10, kWhite, kBlue);
  // Moving the square two columns right leaves columns 5 and 6 blue only in the actual and columns
  // 15 and 16 blue only in the expected, 10 rows each: 40 of 1200 pixels, far above the 1.2
  // allowed.
  auto b = Square(40, 30, 7, 5, 10, kWhite, kBlue);
  std::string dir = OutputDir();
  // The old diff is removed first, so the ReadPNG below proves that this run wrote it.
  std::filesystem::remove(dir + "/moved_square.diff.png");
  auto r = CompareImages(a, b, {}, "moved_square");
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("40 of 1200 pixels differ by more than 2"), std::string::npos)
      << r.message();
  auto diff = ReadPNG(dir + "/moved_square.diff.png");
  ASSERT_TRUE(diff.has_value()) << diff.error().Text();
  // Red exactly in the two 2-pixel-wide strips the move uncovered and covered.
  EXPECT_EQ(diff->At(5, 5), (image::RGBA{255, 0, 0, 255}));
  EXPECT_EQ(diff->At(16, 14), (image::RGBA{255, 0, 0, 255}));
  // (10, 10) lies inside both squares, so the diff shows the faded expected pixel there rather
  // than red.
  EXPECT_NE(diff->At(10, 10), (image::RGBA{255, 0, 0, 255}));
  EXPECT_TRUE(ReadPNG(dir + "/moved_square.actual.png").has_value());
  EXPECT_TRUE(ReadPNG(dir + "/moved_square.expected.png").has_value());
}

TEST(CompareImages, AFewEdgePixelsAreAllowedPerCall) {
  // 1 differing pixel of 1200 is within 0.1%; 2 are not.
  auto a = Square(40, 30, 5, 5, 10, kWhite, kBlue);
  auto b = a;
  // Blue and white differ by up to 235 in a channel, so each changed pixel is an outlier. One is
  // within the limit of 1.2, two are not, and a share of 0.002 allows 2.4.
  b.Set(0, 0, kBlue);
  EXPECT_TRUE(CompareImages(a, b));
  b.Set(1, 0, kBlue);
  EXPECT_FALSE(CompareImages(a, b, {}, "two_outliers"));
  EXPECT_TRUE(CompareImages(a, b, {.channel = 2, .outliers = 0.002}));
}

TEST(CompareImages, DifferentSizesFail) {
  // The expected size is reported second, and with unequal sizes no diff is written.
  auto r =
      CompareImages(Square(4, 4, 0, 0, 1, kWhite, kBlue), Square(4, 5, 0, 0, 1, kWhite, kBlue), {}, "sizes");
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("sizes differ: actual 4x4, expected 4x5"), std::string::npos);
}

TEST(Png, RoundTripKeepsTheBytes) {
  // The pixels include a fully transparent one and a partly transparent one; the zero-tolerance
  // comparison shows the PNG keeps their bytes, alpha included.
  image::RGBAImage img(image::Rect(0, 0, 3, 2));
  img.Set(0, 0, {1, 2, 3, 4});
  img.Set(2, 1, {200, 100, 50, 200});
  img.Set(1, 1, {0, 0, 0, 0});
  std::string path = OutputDir() + "/png_round_trip.png";
  ASSERT_TRUE(WritePNG(path, img).has_value());
  auto back = ReadPNG(path);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(CompareImages(*back, img, {.channel = 0, .outliers = 0}));
  // A path with no file behind it comes back as an error, not as an empty image.
  EXPECT_FALSE(ReadPNG(path + ".missing").has_value());
}

TEST(CompareGolden, MissingGoldenFailsAndUpdateWritesIt) {
  auto img = Square(8, 8, 2, 2, 3, kWhite, kBlue);
  std::string golden = OutputDir() + "/golden_under_test.png";
  // Removing the golden first makes the first comparison the missing-golden case.
  std::filesystem::remove(golden);
  auto r = CompareGolden(img, golden);
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("TEGLO_UPDATE_GOLDEN=1"), std::string::npos) << r.message();
  // The variable is set in this process only for the one call and then unset, so the next call
  // reads the golden it just wrote.
  setenv("TEGLO_UPDATE_GOLDEN", "1", 1);
  EXPECT_TRUE(CompareGolden(img, golden));
  unsetenv("TEGLO_UPDATE_GOLDEN");
  EXPECT_TRUE(CompareGolden(img, golden));
  // The 3-pixel square moved two columns differs in 4 columns of 3 rows, 12 of 64 pixels.
  EXPECT_FALSE(CompareGolden(Square(8, 8, 4, 2, 3, kWhite, kBlue), golden));
}

// The tests that also run on the OpenGL ES 2.0 context of the .es2 variant.
bool Es2Run() {
  // Only the exact value "2.0" counts; when the variable is unset or holds anything else, the
  // tests expect the ES 3.2 context.
  const char* v = std::getenv("MESA_GLES_VERSION_OVERRIDE");
  return v != nullptr && std::string_view(v) == "2.0";
}

TEST(HeadlessEglEs2, VersionFollowsTheVariant) {
  // The default options give a context with no surface, as HasSurface shows below.
  auto egl = HeadlessEgl::New();
  ASSERT_TRUE(egl.has_value()) << egl.error().Text();
  ASSERT_TRUE((*egl)->MakeCurrent().has_value());
  std::string want = Es2Run() ? "OpenGL ES 2.0" : "OpenGL ES 3.2";
  // rfind from position 0 can only match at the start, so this checks that the version string
  // begins with want.
  EXPECT_EQ((*egl)->Version().rfind(want, 0), 0u) << (*egl)->Version();
  EXPECT_EQ((*egl)->Major(), Es2Run() ? 2 : 3);
  EXPECT_FALSE((*egl)->HasSurface());
  EXPECT_NE(std::string(reinterpret_cast<const char*>(glGetString(GL_RENDERER))).find("llvmpipe"),
            std::string::npos);
}

TEST(HeadlessEglEs2, GpuContextOperations) {
  auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kLinear, .width = 8, .height = 4});
  ASSERT_TRUE(egl.has_value()) << egl.error().Text();
  // The test expects the context to describe itself to the driver as OpenGL with es false, no
  // context pointer and no sharing, and its render target as framebuffer 0.
  auto api = (*egl)->API();
  ASSERT_TRUE(std::holds_alternative<driver::OpenGL>(api));
  const auto& gl = std::get<driver::OpenGL>(api);
  EXPECT_FALSE(gl.es);
  EXPECT_EQ(gl.context, nullptr);
  EXPECT_FALSE(gl.shared);
  auto target = (*egl)->RenderTarget();
  ASSERT_TRUE(target.has_value());
  ASSERT_TRUE(std::holds_alternative<driver::OpenGLRenderTarget>(*target));
  EXPECT_EQ(std::get<driver::OpenGLRenderTarget>(*target).v, 0u);
  ASSERT_TRUE((*egl)->MakeCurrent().has_value());
  EXPECT_TRUE((*egl)->Present().has_value());
  (*egl)->Release();
  (*egl)->Release();  // once is enough
}

TEST(HeadlessEglEs2, ReadSurfaceIsTopDown) {
  auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kLinear, .width = 6, .height = 4});
  ASSERT_TRUE(egl.has_value()) << egl.error().Text();
  ASSERT_TRUE((*egl)->MakeCurrent().has_value());
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // GL's rows 2 and 3 are the top half of the surface.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 2, 6, 2);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  (*egl)->ExpectNoErrors();
  // ReadSurface returns row 0 at the top, so the red half lands in image rows 0 and 1 and the blue
  // in rows 2 and 3.
  auto img = (*egl)->ReadSurface();
  EXPECT_EQ(img.At(0, 0), (image::RGBA{255, 0, 0, 255}));
  EXPECT_EQ(img.At(5, 1), (image::RGBA{255, 0, 0, 255}));
  EXPECT_EQ(img.At(0, 2), (image::RGBA{0, 0, 255, 255}));
  EXPECT_EQ(img.At(5, 3), (image::RGBA{0, 0, 255, 255}));
}

TEST(HeadlessEglEs2, AGlErrorFailsTheCheck) {
  auto egl = HeadlessEgl::New();
  ASSERT_TRUE(egl.has_value()) << egl.error().Text();
  ASSERT_TRUE((*egl)->MakeCurrent().has_value());
  glEnable(0x1234);  // GL_INVALID_ENUM on purpose
  // The expected text is matched as a substring of the one recorded failure; the call after it
  // passes, which shows the check drained the pending errors.
  EXPECT_NONFATAL_FAILURE((*egl)->ExpectNoErrors("the bad enable"),
                          "GL errors at the bad enable: 0x500; GL_KHR_debug: source 0x8246 type 0x824c");
  (*egl)->ExpectNoErrors();
}

// Whether a shared object whose path ends in `suffix` is loaded now.
bool ModuleLoaded(std::string_view suffix) {
  // The main program's entry has an empty name, which no non-empty suffix matches; returning 0
  // lets the iteration visit every module.
  struct Search {
    std::string_view suffix;
    bool found = false;
  } search{suffix};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        auto* s = static_cast<Search*>(out);
        std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.ends_with(s->suffix)) s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

// eglTerminate and vkDestroyInstance would unload the driver (Mesa's llvmpipe is "…/dri/…_dri.so"
// here, lavapipe "libvulkan_lvp.so"), and LeakSanitizer would then report the allocations it keeps
// in its globals as lost, from no module it can name.
TEST(HeadlessEgl, TheDriverStaysLoadedAfterTheLastContextGoes) {
  {
    auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kLinear, .width = 8, .height = 8});
    ASSERT_TRUE(egl.has_value()) << egl.error().Text();
    ASSERT_TRUE((*egl)->MakeCurrent().has_value());
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(ModuleLoaded("_dri.so"));
  }  // the only context: the display is terminated here
  // The driver must outlast the display, and the new context below must again report llvmpipe.
  EXPECT_TRUE(ModuleLoaded("_dri.so"));
  auto again = HeadlessEgl::New();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_TRUE((*again)->MakeCurrent().has_value());
  EXPECT_NE(std::string(reinterpret_cast<const char*>(glGetString(GL_RENDERER))).find("llvmpipe"),
            std::string::npos);
}

TEST(Lavapipe, TheDriverStaysLoadedAfterTheInstanceGoes) {
  {
    auto lvp = Lavapipe::New();
    ASSERT_TRUE(lvp.has_value()) << lvp.error().Text();
    ASSERT_TRUE(ModuleLoaded("libvulkan_lvp.so"));
  }
  // Leaving the scope above destroyed lvp, and lavapipe's library must still be loaded after that.
  EXPECT_TRUE(ModuleLoaded("libvulkan_lvp.so"));
}

// Each call marks what was loaded since the one before: a module opened after a call is kept by
// the next one, and only then stays after its last dlclose.
TEST(KeepLoadedModules, AModuleOpenedSinceTheLastCallIsKeptByTheNext) {
  const std::string probe = TEGLO_KEEP_PROBE;
  // Only the file name is matched, as a suffix of the loaded module's path.
  const std::string name = std::filesystem::path(probe).filename().string();
  // This marks everything loaded so far, so the probe is the only module opened after this call.
  KeepLoadedModules();
  ASSERT_FALSE(ModuleLoaded(name));
  void* first = dlopen(probe.c_str(), RTLD_NOW);
  ASSERT_NE(first, nullptr) << dlerror();
  ASSERT_TRUE(ModuleLoaded(name));
  dlclose(first);
  // Not marked: its dlclose unloads it (else the last check would show nothing).
  ASSERT_FALSE(ModuleLoaded(name));
  void* second = dlopen(probe.c_str(), RTLD_NOW);
  ASSERT_NE(second, nullptr) << dlerror();
  // The probe is marked while the second handle holds it, so the dlclose after it must leave it
  // loaded.
  KeepLoadedModules();
  dlclose(second);
  EXPECT_TRUE(ModuleLoaded(name));
}

TEST(HeadlessEgl, BothPbuffersAndTheirColourEncoding) {
  struct Case {
    HeadlessEgl::Surface surface;
    GLint encoding;
  };
  // The linear pbuffer must report GL_LINEAR for its back buffer's colour encoding, and the sRGB
  // one GL_SRGB.
  for (Case c :
       {Case{HeadlessEgl::Surface::kLinear, GL_LINEAR}, Case{HeadlessEgl::Surface::kSRGB, GL_SRGB}}) {
    auto egl = HeadlessEgl::New({.surface = c.surface, .width = 16, .height = 16});
    ASSERT_TRUE(egl.has_value()) << egl.error().Text();
    ASSERT_TRUE((*egl)->MakeCurrent().has_value());
    ASSERT_TRUE((*egl)->HasSurface());
    GLint encoding = 0;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING,
                                          &encoding);
    (*egl)->ExpectNoErrors();
    EXPECT_EQ(encoding, c.encoding);
  }
}

TEST(Lavapipe, MakesADeviceUnderValidation) {
  auto lvp = Lavapipe::New();
  ASSERT_TRUE(lvp.has_value()) << lvp.error().Text();
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties((*lvp)->PhysicalDevice(), &props);
  // Lavapipe must report llvmpipe as its device name and at least the 128 bytes of push constants
  // that the next test relies on.
  EXPECT_NE(std::string(props.deviceName).find("llvmpipe"), std::string::npos) << props.deviceName;
  EXPECT_GE(props.limits.maxPushConstantsSize, 128u);
  // The value given to API comes back unchanged as the Vulkan format; an empty validation log
  // means nothing was reported while the device was made.
  auto api = (*lvp)->API(50);
  const auto& vk = std::get<driver::Vulkan>(api);
  EXPECT_EQ(vk.device, static_cast<void*>((*lvp)->Device()));
  EXPECT_EQ(vk.format, 50);
  EXPECT_EQ(VulkanValidation::TakeLog(), "");
}

TEST(Lavapipe, AnInvalidPushRangeShowsInTheValidationLog) {
  auto lvp = Lavapipe::New();
  ASSERT_TRUE(lvp.has_value()) << lvp.error().Text();
  // 112 + 32 bytes run past the 128 bytes every device offers for push constants.
  VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 112, 32};
  VkPipelineLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.pushConstantRangeCount = 1;
  info.pPushConstantRanges = &range;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  // Whether or not the driver makes the layout, the error must be in the log.
  vkCreatePipelineLayout((*lvp)->Device(), &info, nullptr, &layout);
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout((*lvp)->Device(), layout, nullptr);
  std::string log = VulkanValidation::TakeLog();
  EXPECT_NE(log.find("Validation Error"), std::string::npos) << log;
  EXPECT_NE(log.find("VUID-VkPushConstantRange-size-00298"), std::string::npos) << log;
  // Taken: the run does not fail on it, and the log starts clean again.
  EXPECT_EQ(VulkanValidation::TakeLog(), "");
}

// The log's directory goes with the run, also the one of a threadsafe death test's child (this
// program started again, which makes a directory of its own at its start and then dies).
TEST(VulkanValidation, ItsDirectoryGoesWithTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"only listing the tests", {"--gtest_list_tests"}},
      {"a test on lavapipe", {"--gtest_filter=Lavapipe.MakesADeviceUnderValidation"}},
      {"a threadsafe death test",
       {"--gtest_filter=RecordingDevice.ReleasingTheOutputTextureStops",
        "--gtest_death_test_style=threadsafe"}},
  };
  for (const Case& c : cases) {
    zorvik::testing::ChildOptions child;
    // Each case starts this same test binary again, found through /proc/self/exe, in a fresh
    // temporary directory; it must exit 0 and leave no names behind in that directory.
    child.argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
    child.argv.insert(child.argv.end(), c.args.begin(), c.args.end());
    const zorvik::testing::LeftInTempDir left = zorvik::testing::RunChildInFreshTempDir(child);
    EXPECT_EQ(left.run.exit_code, 0) << c.name << "\n" << left.run.out << left.run.err;
    EXPECT_EQ(left.names, std::vector<std::string>{}) << c.name;
  }
}

TEST(ReadOutput, FlipsRowsOnlyForABottomLeftOrigin) {
  for (bool bottom_left : {false, true}) {
    auto caps = NullCaps();
    // The two runs differ only in the caps flag that ReadOutput reads.
    caps.bottom_left_origin = bottom_left;
    NullDevice dev(caps);
    driver::Texture* out = dev.BeginFrame(driver::OpenGLRenderTarget{}, true, {2, 3});
    ASSERT_NE(out, nullptr);
    // Memory row 0 is red, the others black.
    std::vector<uint8_t> rows(2 * 3 * 4, 0);
    // The stride is 8 bytes, two pixels of 4; bytes 0 and 4 are the red channels of the two pixels
    // of memory row 0, and alpha stays 0.
    rows[0] = rows[4] = 255;
    out->Upload({0, 0}, {2, 3}, rows, 8);
    auto img = ReadOutput(dev, *out, 2, 3);
    image::RGBA red{255, 0, 0, 0};
    // With a bottom-left origin, memory row 0 comes out as image row 2 of 3; otherwise it stays
    // row 0, and the middle row is black either way.
    EXPECT_EQ(img.At(1, bottom_left ? 2 : 0), red) << bottom_left;
    EXPECT_EQ(img.At(1, 1), (image::RGBA{})) << bottom_left;
    dev.EndFrame();
  }
}

TEST(RecordingDevice, RecordsCreationsBindingsDrawsAndReleases) {
  NullDevice null;
  // RecordingDevice wraps the null device and logs each call as a line, numbering objects #1, #2
  // and so on in creation order.
  RecordingDevice dev(null);
  auto tex = dev.NewTexture(driver::TextureFormat::kSRGBA, 16, 8, driver::TextureFilter::kLinearMipmapLinear,
                            driver::TextureFilter::kLinear,
                            driver::BufferBinding::kTexture | driver::BufferBinding::kFramebuffer);
  ASSERT_TRUE(tex.has_value());
  auto buf = dev.NewBuffer(driver::BufferBinding::kUniforms, 64);
  ASSERT_TRUE(buf.has_value());
  std::vector<uint8_t> quad(64);
  auto verts = dev.NewImmutableBuffer(driver::BufferBinding::kVertices, quad);
  ASSERT_TRUE(verts.has_value());
  driver::ShaderSources vs_src{.name = "blit.vert"}, fs_src{.name = "blit.frag"};
  auto vs = dev.NewVertexShader(vs_src);
  auto fs = dev.NewFragmentShader(fs_src);
  ASSERT_TRUE(vs.has_value() && fs.has_value());
  driver::PipelineDesc desc{
      .vertex_shader = vs->get(),
      .fragment_shader = fs->get(),
      .blend = {true, driver::BlendFactor::kOne, driver::BlendFactor::kOneMinusSrcAlpha},
      .pixel_format = driver::TextureFormat::kOutput};
  auto pipe = dev.NewPipeline(desc);
  ASSERT_TRUE(pipe.has_value());
  (*vs)->Release();
  (*fs)->Release();
  // Of six objects, the two released shaders are gone, leaving the texture, uniform buffer, vertex
  // buffer and pipeline.
  EXPECT_EQ(dev.Live(), 4);

  // The frame's output texture gets no number; it appears as "output" in the log.
  driver::Texture* out = dev.BeginFrame(driver::OpenGLRenderTarget{}, true, {16, 8});
  ASSERT_NE(out, nullptr);
  dev.BeginRenderPass(*out, {driver::LoadAction::kClear, {0, 0, 0, 1}});
  dev.Viewport(0, 0, 16, 8);
  dev.BindPipeline(**pipe);
  (*buf)->Upload(std::vector<uint8_t>(64));
  dev.BindUniforms(**buf);
  dev.BindVertexBuffer(**verts, 0);
  dev.BindTexture(0, **tex);
  dev.DrawArrays(0, 4);
  dev.EndRenderPass();
  dev.BeginRenderPass(**tex, {driver::LoadAction::kKeep, {}});
  dev.EndRenderPass();
  dev.EndFrame();
  tex->reset();  // the destructor releases

  std::vector<std::string> want = {
      "NewTexture SRGBA 16x8 LinearMipmapLinear Linear Texture|Framebuffer -> #1",
      "NewBuffer Uniforms 64 -> #2",
      "NewImmutableBuffer Vertices 64 bytes -> #3",
      "NewVertexShader blit.vert -> #4",
      "NewFragmentShader blit.frag -> #5",
      "NewPipeline #4 #5 Output TriangleStrip blend on One OneMinusSrcAlpha -> #6",
      "Release #4",
      "Release #5",
      "BeginFrame driver::OpenGLRenderTarget clear true viewport (16,8)",
      "BeginRenderPass output Clear (0,0,0,1)",
      "Viewport 0 0 16 8",
      "BindPipeline #6",
      "Upload #2 64 bytes",
      "BindUniforms #2",
      "BindVertexBuffer #3 0",
      "BindTexture 0 #1",
      "DrawArrays 0 4",
      "EndRenderPass",
      "BeginRenderPass #1 Keep",
      "EndRenderPass",
      "EndFrame",
      "Release #1",
  };
  EXPECT_EQ(dev.TakeCalls(), want);
  EXPECT_EQ(dev.LoadActions(), (std::vector{driver::LoadAction::kClear, driver::LoadAction::kKeep}));
  // Only the texture was released, so three objects remain; TakeCalls returned the log and emptied
  // it.
  EXPECT_EQ(dev.Live(), 3);
  EXPECT_TRUE(dev.Calls().empty());
}

TEST(RecordingDevice, ATextureTargetComesBackUnderItsOwnName) {
  NullDevice null;
  RecordingDevice dev(null);
  auto tex = dev.NewTexture(driver::TextureFormat::kSRGBA, 4, 4, driver::TextureFilter::kNearest,
                            driver::TextureFilter::kNearest, driver::BufferBinding::kFramebuffer);
  ASSERT_TRUE(tex.has_value());
  // A texture given as the render target comes back as the frame's output itself; an empty target
  // gives no output texture.
  EXPECT_EQ(dev.BeginFrame(tex->get(), false, {4, 4}), tex->get());
  dev.EndFrame();
  EXPECT_EQ(dev.BeginFrame({}, false, {}), nullptr);
  dev.EndFrame();
}

TEST(RecordingDevice, AlteredCapsAndFailingCreations) {
  NullDevice null;
  RecordingDevice dev(null);
  EXPECT_EQ(dev.Caps(), NullCaps());
  driver::Caps no_float{
      .bottom_left_origin = true, .features = driver::kFeatureSRGB, .max_texture_size = 256};
  dev.SetCaps(no_float);
  EXPECT_EQ(dev.Caps(), no_float);
  // nullopt drops the override and gives back the wrapped device's caps.
  dev.SetCaps(std::nullopt);
  EXPECT_EQ(dev.Caps(), NullCaps());

  // The second fragment shader fails, as a compile error of a back-end would.
  int fragments = 0;
  // The hook sees each creation's call text first; a failing status becomes that creation's error
  // and is logged after the call.
  dev.SetCreationHook([&](std::string_view call) -> Status {
    if (call.starts_with("NewFragmentShader") && ++fragments == 2)
      return Fail("shader compilation failed: x");
    return {};
  });
  driver::ShaderSources src{.name = "cover.frag"};
  EXPECT_TRUE(dev.NewFragmentShader(src).has_value());
  auto second = dev.NewFragmentShader(src);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "shader compilation failed: x");
  EXPECT_EQ(dev.Calls().back(), "NewFragmentShader cover.frag -> error: shader compilation failed: x");
  // The first shader's result was never kept, so it was released at the end of its statement; the
  // failed creation made nothing.
  EXPECT_EQ(dev.Live(), 0);  // the first one went out of scope
}

TEST(RecordingDevice, ReleasingTheOutputTextureStops) {
  NullDevice null;
  RecordingDevice dev(null);
  driver::Texture* out = dev.BeginFrame(driver::OpenGLRenderTarget{}, true, {4, 4});
  ASSERT_NE(out, nullptr);
  // The death message is matched as a regular expression anchored at the start; releasing the
  // frame's output texture must end the process with it.
  EXPECT_DEATH(out->Release(), "^null device: the frame's output texture cannot be released\n");
}

TEST(NullDevice, TexturesAndBuffersKeepTheirBytes) {
  NullDevice dev;
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6};
  auto buf = dev.NewImmutableBuffer(driver::BufferBinding::kVertices, data);
  ASSERT_TRUE(buf.has_value());
  std::vector<uint8_t> back(4);
  ASSERT_TRUE((*buf)->Download(back).has_value());
  // A 4-byte download from the 6-byte buffer yields its first 4 bytes; uploading 7 bytes into it
  // ends the process.
  EXPECT_EQ(back, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_DEATH((*buf)->Upload(std::vector<uint8_t>(7)), "^buffer size overflow\n");
  auto tex = dev.NewTexture(driver::TextureFormat::kOutput, 1, 1, driver::TextureFilter::kNearest,
                            driver::TextureFilter::kNearest, driver::BufferBinding::kTexture);
  // The null device refuses textures of the output format.
  ASSERT_FALSE(tex.has_value());
  EXPECT_EQ(tex.error().Text(), "unsupported texture format");
}

}  // namespace
}  // namespace teglo::gputest
