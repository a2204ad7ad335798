// For the widget tests: the shaper over the built-in fonts, a layout context over a list, paint
// materials, and a walk of a finished operation list (with the toolkit's reader) that tells what
// each paint operation filled: its colour, where its transform put it and the clips around it.
#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/paint/paint.h"
#include "teglo/op/reader.h"
#include "teglo/text/shaper.h"

namespace teglo::widget::testing {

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

struct Painted {
  image::NRGBA color{};
  f32::Point offset{};                  // the translation in force
  std::vector<image::Rectangle> clips;  // bounds of the clips in force, outermost first, in pixels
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
  std::vector<f32::Affine2D> stack;
  std::vector<size_t> clip_depths;
  f32::Affine2D t;
  image::NRGBA color{};
  std::vector<image::Rectangle> clips;
  std::vector<Painted> out;
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    switch (static_cast<op::OpType>(e->data[0])) {
      case op::OpType::kTransform: {
        op::DecodedTransform d = op::DecodeTransform(e->data);
        if (d.push) stack.push_back(t);
        t = t.Mul(d.t);
        break;
      }
      case op::OpType::kPopTransform:
        t = stack.back();
        stack.pop_back();
        break;
      case op::OpType::kClip: {
        const f32::Point o = t.Transform({0, 0});
        const image::Point off{static_cast<int64_t>(std::lround(o.X)),
                               static_cast<int64_t>(std::lround(o.Y))};
        clips.push_back(op::ClipOp::Decode(e->data).Bounds.Add(off));
        break;
      }
      case op::OpType::kPopClip:
        if (!clips.empty()) clips.pop_back();
        break;
      case op::OpType::kColor:
        color = {e->data[1], e->data[2], e->data[3], e->data[4]};
        break;
      case op::OpType::kPaint:
        out.push_back({color, t.Transform({0, 0}), clips});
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
    if (p.color == c) out.push_back(p);
  return out;
}

}  // namespace teglo::widget::testing
