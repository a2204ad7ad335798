// For the widget tests: the shaper over the built-in fonts, a layout context over a list, paint
// materials, a walk of a finished operation list (with the toolkit's reader) that tells what
// each paint operation filled: its colour, where its transform put it and the clips around it;
// and the real renderer on llvmpipe (an sRGB pbuffer of the headless EGL kit) drawing a finished
// operation list over white, read back top-down.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "teglo/base/le.h"
#include "teglo/f32/f32.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/gpu.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/paint/paint.h"
#include "teglo/op/reader.h"
#include "teglo/op/transform_walk.h"
#include "teglo/scene/scene.h"
#include "teglo/text/shaper.h"
#include "teglo/widget/glyph_index.h"
#include "testing/gpu/headless_egl.h"

namespace teglo::widgettest {

// The text and selection colours the text widgets' tests paint with.
inline constexpr image::NRGBA kInk{10, 20, 30, 255};
inline constexpr image::NRGBA kSel{200, 210, 220, 255};

inline text::Shaper BuiltinShaper() {
  return text::NewShaper(text::NoSystemFonts(), text::WithCollection(font::builtin::Regular()));
}

// A context over ops with constraints from min to max at px pixels per dp and sp, left to right.
inline layout::Context Ctx(op::Ops& ops, image::Point max, image::Point min = {}, float px = 1,
                           io::system::Locale locale = {"en", io::system::kLTR}) {
  layout::Context gtx;
  gtx.Constraints = {min, max};
  gtx.Metric = {px, px};
  gtx.Locale = layout::SharedLocale(std::move(locale));
  gtx.Ops = &ops;
  return gtx;
}

// A material of one colour, recorded into ops.
inline op::CallOp Material(op::Ops& ops, image::NRGBA c) {
  op::MacroOp m = op::Record(ops);
  op::paint::ColorOp{c}.Add(ops);
  return m.Stop();
}

using Lines = std::vector<std::pair<f32::Point, f32::Point>>;

struct Painted {
  image::NRGBA color{};
  bool image = false;                   // an image paint (color is then meaningless)
  f32::Point offset{};                  // the translation in force
  std::vector<image::Rectangle> clips;  // bounds of the clips in force, outermost first, in pixels
  // The innermost clip's path: its straight segments (where the transform put them) and its
  // stroke width (0: the path's inside, or a rectangle without segments).
  Lines lines;
  float stroke = 0;
  // The clip bounds in force, intersected.
  image::Rectangle Area() const {
    image::Rectangle r = clips.empty() ? image::Rectangle{} : clips[0];
    for (const auto& c : clips) r = r.Intersect(c);
    return r;
  }
};

// Every paint operation of ops in drawing order. Only translations are expected.
inline std::vector<Painted> Paints(const op::Ops& ops) {
  op::Reader r;
  r.Reset(ops);
  op::testing::TransformWalk walk;
  image::NRGBA color{};
  bool image = false;
  std::vector<image::Rectangle> clips;
  std::vector<std::pair<Lines, float>> paths;  // of the clips in force
  Lines lines;                                 // of the path being written
  float stroke = 0;
  std::vector<Painted> out;
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    if (walk.Apply(*e)) continue;
    const f32::Affine2D& t = walk.Transform();
    switch (static_cast<op::OpType>(e->data[0])) {
      case op::OpType::kAux:
        for (const scene::Segment& seg : scene::Segments(e->data.subspan(1))) {
          if (seg.cmd.Op() != scene::SegmentOp::kLine) continue;
          const scene::Line l = scene::DecodeLine(seg.cmd);
          lines.emplace_back(t.Transform(l.From), t.Transform(l.To));
        }
        break;
      case op::OpType::kStroke:
        stroke = le::F32(&e->data[1]);
        break;
      case op::OpType::kClip: {
        const f32::Point o = t.Transform({0, 0});
        const image::Point off{static_cast<int64_t>(std::lround(o.X)),
                               static_cast<int64_t>(std::lround(o.Y))};
        clips.push_back(op::ClipOp::Decode(e->data).Bounds.Add(off));
        paths.emplace_back(std::exchange(lines, {}), std::exchange(stroke, 0.0f));
        break;
      }
      case op::OpType::kPopClip:
        if (!clips.empty()) clips.pop_back();
        if (!paths.empty()) paths.pop_back();
        break;
      case op::OpType::kColor:
        color = {e->data[1], e->data[2], e->data[3], e->data[4]};
        image = false;
        break;
      case op::OpType::kImage:
        image = true;
        break;
      case op::OpType::kPaint:
        out.push_back({color, image, t.Transform({0, 0}), clips, paths.empty() ? Lines{} : paths.back().first,
                       paths.empty() ? 0.0f : paths.back().second});
        break;
      default:
        break;
    }
  }
  return out;
}

// The paints of one colour.
inline std::vector<Painted> PaintsOf(const op::Ops& ops, image::NRGBA c) {
  std::vector<Painted> out;
  for (auto& p : Paints(ops))
    if (!p.image && p.color == c) out.push_back(p);
  return out;
}

// The centre of rune r's first highlight region in w (an Editor or a Selectable at the origin).
template <class W>
f32::Point RuneCentre(W& w, int64_t r) {
  std::vector<widget::Region> regs;
  w.Regions(r, r + 1, regs);
  EXPECT_FALSE(regs.empty()) << "rune " << r << " is not shown";
  if (regs.empty()) return {};
  const image::Rectangle b = regs.front().Bounds;
  return {static_cast<float>(b.Min.X + b.Max.X) / 2, static_cast<float>(b.Min.Y + b.Max.Y) / 2};
}

class Renderer {
 public:
  ~Renderer() {
    if (gpu_) gpu_->Release();
  }
  // The context and the renderer for a w × h picture; false (with a test failure) when either fails.
  ::testing::AssertionResult Open(int w, int h) {
    auto egl =
        gputest::HeadlessEgl::New({.surface = gputest::HeadlessEgl::Surface::kSRGB, .width = w, .height = h});
    if (!egl) return ::testing::AssertionFailure() << egl.error().Text();
    egl_ = std::move(*egl);
    if (auto s = egl_->MakeCurrent(); !s) return ::testing::AssertionFailure() << s.error().Text();
    gpu::driver::RegisterBackends();
    auto g = gpu::New(egl_->API());
    if (!g) return ::testing::AssertionFailure() << g.error().Text();
    gpu_ = std::move(*g);
    return ::testing::AssertionSuccess();
  }
  image::RGBAImage Draw(const op::Ops& ops) {
    gpu_->Clear({255, 255, 255, 255});
    auto target = egl_->RenderTarget();
    EXPECT_TRUE(target.has_value());
    auto s = gpu_->Frame(ops, *target, {egl_->Width(), egl_->Height()});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    egl_->ExpectNoErrors("frame");
    return egl_->ReadSurface();
  }

 private:
  std::unique_ptr<gputest::HeadlessEgl> egl_;
  std::unique_ptr<gpu::GPU> gpu_;
};

// Every channel within tol (the renderers' rounding).
inline bool Near(image::RGBA a, image::RGBA b, int tol = 2) {
  return std::abs(a.R - b.R) <= tol && std::abs(a.G - b.G) <= tol && std::abs(a.B - b.B) <= tol &&
         std::abs(a.A - b.A) <= tol;
}

}  // namespace teglo::widgettest
