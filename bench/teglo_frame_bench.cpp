// The renderer's frame on a settings window: a sidebar of labels, a scrolled list of a dozen
// cards (icon image, title, second line, toggle, divider) in a rounded clip, and a toast in an
// opacity layer, laid out with the layout widgets and shaped with the built-in font.
//
// BM_Frame*: the scene re-recorded and drawn each iteration as a window does, then one pixel read
// back so that the driver's work is inside the time. Steady: one shaper, caches warm. Cold: a new
// shaper each iteration, so every glyph outline is new to the path cache. Floor: a clear-only
// frame of the same size on the same device. BM_Frame* draw through OpenGL ES on llvmpipe,
// BM_VulkanFrame* the same frames through the Vulkan device on lavapipe (into an SRGBA texture),
// so their ratio tells what a window on the Vulkan path costs against one on EGL.
//
// BM_Collect*: the collection alone (the list reduced to image operations, path operations and
// layers), steady and cold, beside BM_Walk, a bare walk of the same list with the reader.
//
// Run with LIBGL_ALWAYS_SOFTWARE=1 where there is no GPU (and VK_ICD_FILENAMES naming lavapipe's
// driver file where another Vulkan driver comes first); the program prints the GL_RENDERER, the
// Vulkan device and, per size and device, the work of one frame: image and path operations, layers,
// pages and draws.
#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ratio_reporter.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/gpu.h"
#include "teglo/gpu/renderer.h"
#include "teglo/layout/context.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/op/reader.h"
#include "teglo/text/shaper.h"
#include "teglo/vk/vk.h"
#include "testing/gpu/headless_egl.h"
#include "testing/gpu/images.h"
#include "testing/gpu/lavapipe.h"
#include "testing/gpu/recording_device.h"

namespace {

using namespace teglo;
using layout::Context;
using layout::Dimensions;
namespace clip = op::clip;
namespace paint = op::paint;

text::Shaper MakeShaper() { return text::NewShaper(text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())); }

// A label: the text wrapped to the available width, each line's outlines one filled clip path.
Dimensions Label(Context gtx, text::Shaper& shaper, std::string_view s, int px, image::NRGBA color) {
  text::Parameters params;
  params.PxPerEm = text::Fixed::FromInt(px);
  params.MaxWidth = static_cast<int>(gtx.Constraints.Max.X);
  params.MaxLines = 1;
  shaper.LayoutString(params, s);
  std::vector<text::Glyph> glyphs;
  while (auto g = shaper.NextGlyph()) glyphs.push_back(*g);
  int64_t w = 0;
  for (const auto& g : glyphs) w = std::max<int64_t>(w, static_cast<int64_t>((g.X + g.Advance).Float()));
  if (!glyphs.empty()) {
    auto t = op::Affine(f32::AffineId().Offset({glyphs[0].X.Float(), static_cast<float>(glyphs[0].Y)})).Push(*gtx.Ops);
    paint::FillShape(*gtx.Ops, color, clip::Outline{shaper.Shape(glyphs)}.Op());
    t.Pop();
  }
  return {gtx.Constraints.Constrain({w, px * 6 / 5}), px};
}

Dimensions Box(Context gtx, image::Point size, image::NRGBA c, int64_t radius) {
  image::Point s = gtx.Constraints.Constrain(size);
  if (radius > 0) {
    paint::FillShape(*gtx.Ops, c, clip::UniformRRect({{0, 0}, s}, radius).Op(*gtx.Ops));
  } else {
    paint::FillShape(*gtx.Ops, c, clip::Rect{{{0, 0}, s}}.Op());
  }
  return {s, 0};
}

struct Scene {
  text::Shaper shaper = MakeShaper();
  paint::ImageOp icon;
  int64_t scroll = 37;  // pixels the list is scrolled by

  Scene() {
    auto pic = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 16, 16));
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        pic->Set(x, y, {static_cast<uint8_t>(x * 16), 90, static_cast<uint8_t>(y * 16), 255});
    icon = paint::NewImageOp(pic);
  }

  Dimensions Card(Context gtx, int i) {
    static constexpr std::array<std::string_view, 6> kTitles = {"Pen pressure", "Touchpad gestures", "Keyboard layout",
                                                                "Screen streaming", "Game controller", "Pairing"};
    auto content = [&](Context c) {
      return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
          c, {layout::Rigid([&](Context g) {
                return layout::Inset{.Right = unit::Dp(12)}.Layout(g, [&](Context h) {
                  auto t = op::Affine(f32::AffineId().Scale({}, {1.5f, 1.5f})).Push(*h.Ops);
                  icon.Add(*h.Ops);
                  paint::PaintOp{}.Add(*h.Ops);
                  t.Pop();
                  return Dimensions{{24, 24}, 0};
                });
              }),
              layout::Flexed(1,
                             [&](Context g) {
                               return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
                                   g, {layout::Rigid([&](Context h) {
                                         return Label(h, shaper, kTitles[static_cast<size_t>(i) % kTitles.size()], 16,
                                                      {20, 20, 30, 255});
                                       }),
                                       layout::Rigid([&](Context h) {
                                         return Label(h, shaper, "Applies to every paired device", 12,
                                                      {90, 90, 100, 255});
                                       })});
                             }),
              layout::Rigid([&](Context g) {
                Dimensions d = Box(g, {40, 22}, {40, 120, 220, 255}, 11);
                auto t = op::Offset({i % 2 == 0 ? 20 : 2, 2}).Push(*g.Ops);
                Box(g, {18, 18}, {255, 255, 255, 255}, 9);
                t.Pop();
                return d;
              })});
    };
    return layout::Inset{.Top = unit::Dp(6), .Bottom = unit::Dp(6), .Left = unit::Dp(12), .Right = unit::Dp(12)}.Layout(
        gtx, [&](Context c) {
          return layout::Background{}.Layout(
              c, [&](Context b) { return Box(b, b.Constraints.Min, {250, 250, 252, 255}, 10); },
              [&](Context b) {
                Dimensions d = layout::Inset::Uniform(unit::Dp(12)).Layout(b, content);
                auto t = op::Offset({12, d.Size.Y - 1}).Push(*b.Ops);
                Box(b, {d.Size.X - 24, 1}, {220, 220, 225, 255}, 0);
                t.Pop();
                return d;
              });
        });
  }

  void Record(op::Ops& ops, image::Point size) {
    Context gtx;
    gtx.Metric = {1, 1};
    gtx.Constraints = layout::Constraints::Exact(size);
    gtx.Ops = &ops;
    paint::Fill(ops, {238, 238, 242, 255});
    layout::Flex{}.Layout(
        gtx, {layout::Rigid([&](Context c) {
                c.Constraints = layout::Constraints::Exact({200, size.Y});
                Box(c, {200, size.Y}, {228, 230, 236, 255}, 0);
                static constexpr std::array<std::string_view, 6> kItems = {"General", "Devices", "Display",
                                                                           "Input", "Network", "About"};
                for (size_t i = 0; i < kItems.size(); ++i) {
                  auto t = op::Offset({16, 16 + static_cast<int64_t>(i) * 36}).Push(ops);
                  Context l = c;
                  l.Constraints = {{0, 0}, {168, 30}};
                  Label(l, shaper, kItems[i], 15, {30, 30, 40, 255});
                  t.Pop();
                }
                return Dimensions{{200, size.Y}, 0};
              }),
              layout::Flexed(1, [&](Context c) {
                image::Point s = c.Constraints.Max;
                auto area = clip::UniformRRect({{8, 8}, {s.X - 8, s.Y - 8}}, 12).Push(ops);
                auto t = op::Offset({8, 8 - scroll}).Push(ops);
                Context l = c;
                l.Constraints = {{s.X - 16, 0}, {s.X - 16, 1'000'000}};
                for (int i = 0; i < 12; ++i) {
                  Dimensions d = Card(l, i);
                  op::Offset({0, d.Size.Y}).Add(ops);
                }
                t.Pop();
                area.Pop();
                return Dimensions{s, 0};
              })});
    // The toast, in an opacity layer.
    auto w = ops.Write(op::kTypePushOpacityLen);
    w[0] = static_cast<uint8_t>(op::OpType::kPushOpacity);
    float a = 0.9f;
    std::memcpy(&w[1], &a, 4);
    {
      auto t = op::Offset({size.X / 2 - 150, size.Y - 80}).Push(ops);
      Context c = gtx;
      c.Constraints = layout::Constraints::Exact({300, 48});
      Box(c, {300, 48}, {40, 40, 48, 255}, 24);
      auto lt = op::Offset({24, 14}).Push(ops);
      c.Constraints = {{0, 0}, {252, 30}};
      Label(c, shaper, "Settings saved", 16, {255, 255, 255, 255});
      lt.Pop();
      t.Pop();
    }
    ops.Write(op::kTypePopOpacityLen)[0] = static_cast<uint8_t>(op::OpType::kPopOpacity);
  }
};

// Where a frame is drawn: OpenGL ES on llvmpipe into an EGL pbuffer (a window's EGL surface), or
// Vulkan on lavapipe into an SRGBA texture of the device (what a window without EGL gets; the
// swapchain itself needs a display). Without validation layers either way.
enum class Api { kOpenGL, kVulkan };

struct Window {
  Api api;
  image::Point size;
  std::unique_ptr<gputest::HeadlessEgl> egl;
  std::unique_ptr<gputest::LavapipeContext> vk;
  std::unique_ptr<gpu::driver::Texture> target;  // Vulkan: the frame's output
  std::unique_ptr<gpu::GPU> gpu;

  Window(image::Point s, Api a) : api(a), size(s) {
    gpu::driver::RegisterBackends();
    if (api == Api::kOpenGL) {
      auto e = gputest::HeadlessEgl::New({.surface = gputest::HeadlessEgl::Surface::kSRGB,
                                          .width = static_cast<int>(s.X),
                                          .height = static_cast<int>(s.Y)});
      if (!e) std::abort();
      egl = std::move(*e);
      if (!egl->MakeCurrent()) std::abort();
      auto g = gpu::New(egl->API());
      if (!g) std::abort();
      gpu = std::move(*g);
      return;
    }
    auto ctx = gputest::LavapipeContext::New();
    if (!ctx) std::abort();
    vk = std::move(*ctx);
    auto dev = gpu::driver::NewDevice(vk->API());
    if (!dev) std::abort();
    auto t = (*dev)->NewTexture(gpu::driver::TextureFormat::kSRGBA, static_cast<int>(s.X), static_cast<int>(s.Y),
                                gpu::driver::TextureFilter::kNearest, gpu::driver::TextureFilter::kNearest,
                                gpu::driver::BufferBinding::kTexture | gpu::driver::BufferBinding::kFramebuffer);
    if (!t) std::abort();
    target = std::move(*t);
    auto g = gpu::NewWithDevice(std::move(*dev));
    if (!g) std::abort();
    gpu = std::move(*g);
  }
  ~Window() {
    target.reset();
    gpu->Release();
  }
  gpu::driver::RenderTarget Target() {
    if (api == Api::kVulkan) return target.get();
    return *egl->RenderTarget();
  }
  void Frame(const op::Ops& ops) {
    gpu->Clear({255, 255, 255, 255});
    (void)gpu->Frame(ops, Target(), size);
    if (api == Api::kVulkan) {
      std::array<uint8_t, 4> px{};
      (void)target->ReadPixels(image::Rect(0, 0, 1, 1), px, 0);
      benchmark::DoNotOptimize(px);
    } else {
      benchmark::DoNotOptimize(egl->ReadPixels(image::Rect(0, 0, 1, 1), static_cast<int>(size.Y)));
    }
  }
};

image::Point SizeOf(const benchmark::State& state) { return {state.range(0), state.range(1)}; }

// Steady frames redraw the same scene; cold ones start each frame with a new shaper, so every
// glyph outline is built again.
template <Api A, bool kCold>
void FrameLoop(benchmark::State& state) {
  Window win(SizeOf(state), A);
  Scene scene;
  op::Ops ops;
  scene.Record(ops, win.size);
  win.Frame(ops);  // the driver compiles its shaders at first use
  for (auto _ : state) {
    if constexpr (kCold) scene.shaper = MakeShaper();
    ops.Reset();
    scene.Record(ops, win.size);
    win.Frame(ops);
  }
}

template <Api A>
void FrameClearOnly(benchmark::State& state) {
  Window win(SizeOf(state), A);
  op::Ops ops;
  win.Frame(ops);
  for (auto _ : state) {
    ops.Reset();
    win.Frame(ops);
  }
}

void BM_FrameSteady(benchmark::State& state) { FrameLoop<Api::kOpenGL, false>(state); }
void BM_FrameCold(benchmark::State& state) { FrameLoop<Api::kOpenGL, true>(state); }
void BM_FrameClearOnly(benchmark::State& state) { FrameClearOnly<Api::kOpenGL>(state); }
void BM_VulkanFrameSteady(benchmark::State& state) { FrameLoop<Api::kVulkan, false>(state); }
void BM_VulkanFrameCold(benchmark::State& state) { FrameLoop<Api::kVulkan, true>(state); }
void BM_VulkanFrameClearOnly(benchmark::State& state) { FrameClearOnly<Api::kVulkan>(state); }

void BM_CollectSteady(benchmark::State& state) {
  Scene scene;
  op::Ops ops;
  gpu::DrawOps d;
  image::Point size = SizeOf(state);
  scene.Record(ops, size);
  for (auto _ : state) {
    d.Reset(size);
    d.Collect(ops, size);
    d.path_cache.Frame();
    benchmark::DoNotOptimize(d.image_ops.data());
  }
}

void BM_CollectCold(benchmark::State& state) {
  op::Ops ops;
  gpu::DrawOps d;
  image::Point size = SizeOf(state);
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene;  // new shaper: new outline paths, so new keys
    ops.Reset();
    scene.Record(ops, size);
    state.ResumeTiming();
    d.Reset(size);
    d.Collect(ops, size);
    d.path_cache.Frame();
    benchmark::DoNotOptimize(d.image_ops.data());
  }
}

void BM_Walk(benchmark::State& state) {
  Scene scene;
  op::Ops ops;
  scene.Record(ops, SizeOf(state));
  op::Reader r;
  for (auto _ : state) {
    r.Reset(ops);
    size_t n = 0;
    while (auto e = r.Decode()) n += e->data[0];
    benchmark::DoNotOptimize(n);
  }
}

#define SIZES ->Args({800, 600})->Args({1600, 1200})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_FrameSteady) SIZES;
BENCHMARK(BM_FrameCold) SIZES;
BENCHMARK(BM_FrameClearOnly) SIZES;
BENCHMARK(BM_VulkanFrameSteady) SIZES;
BENCHMARK(BM_VulkanFrameCold) SIZES;
BENCHMARK(BM_VulkanFrameClearOnly) SIZES;
BENCHMARK(BM_CollectSteady) SIZES;
BENCHMARK(BM_CollectCold) SIZES;
BENCHMARK(BM_Walk) SIZES;

// The work of one frame per size and device, so that a silent change of work shows.
void PrintWork(Api api) {
  for (image::Point size : {image::Point{800, 600}, image::Point{1600, 1200}}) {
    Window win(size, api);
    if (size.X == 800 && api == Api::kOpenGL) {
      std::printf("OpenGL: GL_RENDERER %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    }
    if (size.X == 800 && api == Api::kVulkan) {
      VkPhysicalDeviceProperties props = teglo::vk::GetPhysicalDeviceProperties(win.vk->PhysicalDevice());
      std::printf("Vulkan: device %s\n", props.deviceName);
    }
    // The same frame again on a recording device over a second device of the same kind.
    std::unique_ptr<gpu::driver::Device> inner;
    std::unique_ptr<gpu::driver::Texture> target;
    if (api == Api::kOpenGL) {
      auto dev = gpu::driver::NewDevice(win.egl->API());
      if (!dev) std::abort();
      inner = std::move(*dev);
    } else {
      auto dev = gpu::driver::NewDevice(win.vk->API());
      if (!dev) std::abort();
      inner = std::move(*dev);
      auto t = inner->NewTexture(gpu::driver::TextureFormat::kSRGBA, static_cast<int>(size.X), static_cast<int>(size.Y),
                                 gpu::driver::TextureFilter::kNearest, gpu::driver::TextureFilter::kNearest,
                                 gpu::driver::BufferBinding::kTexture | gpu::driver::BufferBinding::kFramebuffer);
      if (!t) std::abort();
      target = std::move(*t);
    }
    auto rec = std::make_unique<gputest::RecordingDevice>(*inner);
    auto* r = rec.get();
    auto g = gpu::NewWithDevice(std::move(rec));
    if (!g) std::abort();
    Scene scene;
    op::Ops ops;
    scene.Record(ops, size);
    gpu::DrawOps d;
    d.Reset(size);
    d.Collect(ops, size);
    (*g)->Clear({255, 255, 255, 255});
    (void)r->TakeCalls();
    gpu::driver::RenderTarget rt = target ? gpu::driver::RenderTarget(target.get()) : win.Target();
    (void)(*g)->Frame(ops, rt, size);
    size_t passes = 0, draws = 0;
    for (const auto& c : r->Calls()) {
      if (c.starts_with("BeginRenderPass")) ++passes;
      if (c.starts_with("DrawArrays") || c.starts_with("DrawElements")) ++draws;
    }
    // TEGLO_FRAME_BENCH_PNG=<dir>: the frame as a PNG, to look at.
    if (const char* dir = std::getenv("TEGLO_FRAME_BENCH_PNG")) {
      std::string path = std::string(dir) + "/settings_" + (api == Api::kVulkan ? "vulkan_" : "") +
                         std::to_string(size.X) + ".png";
      auto img = target ? gputest::ReadOutput(*inner, *target, static_cast<int>(size.X), static_cast<int>(size.Y))
                        : win.egl->ReadSurface();
      (void)gputest::WritePNG(path, img);
    }
    std::printf("%s %lldx%lld: %zu image ops, %zu path ops, %zu layers, %zu render passes (pages + output), %zu draws\n",
                api == Api::kVulkan ? "Vulkan" : "OpenGL", static_cast<long long>(size.X),
                static_cast<long long>(size.Y), d.image_ops.size(), d.path_ops.size(), d.layers.size(), passes, draws);
    target.reset();
    (*g)->Release();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PrintWork(Api::kOpenGL);
  PrintWork(Api::kVulkan);
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"BM_FrameSteady/800/600", "BM_FrameClearOnly/800/600"},
                        {"BM_FrameCold/800/600", "BM_FrameClearOnly/800/600"},
                        {"BM_FrameSteady/1600/1200", "BM_FrameClearOnly/1600/1200"},
                        {"BM_FrameCold/1600/1200", "BM_FrameClearOnly/1600/1200"},
                        {"BM_VulkanFrameSteady/800/600", "BM_FrameSteady/800/600"},
                        {"BM_VulkanFrameCold/800/600", "BM_FrameCold/800/600"},
                        {"BM_VulkanFrameSteady/1600/1200", "BM_FrameSteady/1600/1200"},
                        {"BM_VulkanFrameCold/1600/1200", "BM_FrameCold/1600/1200"},
                        {"BM_VulkanFrameSteady/800/600", "BM_VulkanFrameClearOnly/800/600"},
                        {"BM_VulkanFrameCold/800/600", "BM_VulkanFrameClearOnly/800/600"},
                        {"BM_VulkanFrameSteady/1600/1200", "BM_VulkanFrameClearOnly/1600/1200"},
                        {"BM_VulkanFrameCold/1600/1200", "BM_VulkanFrameClearOnly/1600/1200"},
                        {"BM_CollectSteady/800/600", "BM_Walk/800/600"},
                        {"BM_CollectCold/800/600", "BM_Walk/800/600"},
                        {"BM_CollectSteady/1600/1200", "BM_Walk/1600/1200"},
                        {"BM_CollectCold/1600/1200", "BM_Walk/1600/1200"}});
  benchmark::Shutdown();
}
