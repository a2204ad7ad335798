// Collection: one pass over the frame's operation list, reducing it to image operations (what to
// fill, where, with which clip chain), path operations (clips that need coverage masks) and
// opacity layers, with materials derived on the way.
#include <cmath>
#include <cstring>
#include <variant>

#include "teglo/gpu/renderer.h"

namespace teglo::gpu {

namespace {

float ReadF32(std::span<const uint8_t> d, size_t at) {
  float v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}

image::NRGBA ReadColor(std::span<const uint8_t> d, size_t at) { return {d[at], d[at + 1], d[at + 2], d[at + 3]}; }

// A rectangle that reaches past any window yet stays far inside float and integer ranges.
constexpr int64_t kHuge = 1000000;

}  // namespace

void DrawOps::Reset(image::Point vp) {
  image_ops.clear();
  path_ops.clear();
  path_ops_used_ = 0;
  qs.Reset();
  trans_stack_.clear();
  layers.clear();
  opacity_stack_.clear();
  viewport = vp;
}

void DrawOps::Save(uint32_t id, const f32::Affine2D& t) {
  if (states_.size() < size_t{id} + 1) states_.resize(size_t{id} + 1);
  states_[id] = t;
}

PathOp* DrawOps::AddClipPath(State& state, VertRange verts, const OpKey& key, image::Rectangle bounds,
                             image::Point off) {
  // The pool's records are reused from frame to frame: the deque keeps their addresses stable
  // as it grows, and its blocks are not freed and allocated again every frame. Every field is
  // written here, one by one: clearing the whole record first costs more than the rest of this.
  PathOp& p = path_ops_used_ < path_op_pool_.size() ? path_op_pool_[path_ops_used_] : path_op_pool_.emplace_back();
  ++path_ops_used_;
  PathOp* parent = state.cpath;
  bool path = !verts.Empty();
  p.off = off;
  p.rect = !path && (parent == nullptr || parent->rect);
  p.clip = {};
  p.bounds = bounds;
  p.intersect = parent != nullptr ? parent->intersect.Intersect(bounds.Add(off)) : bounds.Add(off);
  p.path_key = path ? key : OpKey{};
  p.path = path;
  p.path_verts = verts;
  p.parent = parent;
  p.place = {};
  p.dropped = false;
  if (path) path_ops.push_back(&p);
  state.cpath = &p;
  return &p;
}

Material DrawOps::MaterialFor(const State& s, const image::Rectangle& rect, image::Point off, const f32::Affine2D& t,
                              const f32::Affine2D& part, const image::Rectangle& clip) const {
  Material m;
  switch (s.mat_type) {
    case MaterialType::kColor:
      m.material = MaterialType::kColor;
      m.color = f32::LinearFromSRGB(s.color);
      m.opaque = m.color.A == 1.0f;
      break;
    case MaterialType::kLinearGradient:
      m.material = MaterialType::kLinearGradient;
      m.color1 = f32::LinearFromSRGB(s.color1);
      m.color2 = f32::LinearFromSRGB(s.color2);
      m.opaque = m.color1.A == 1.0f && m.color2.A == 1.0f;
      m.uv_trans = GradientSpaceTransform(clip, off, t, s.stop1, s.stop2);
      break;
    case MaterialType::kTexture: {
      m.material = MaterialType::kTexture;
      auto sz = s.image.src->Bounds().Size();
      float w = static_cast<float>(sz.X), h = static_cast<float>(sz.Y);
      image::Rectangle dr = rect.Add(off);
      float dx = static_cast<float>(dr.Dx()), dy = static_cast<float>(dr.Dy());
      float x0 = static_cast<float>(clip.Min.X - dr.Min.X) * w / dx;
      float x1 = w - static_cast<float>(dr.Max.X - clip.Max.X) * w / dx;
      float y0 = static_cast<float>(clip.Min.Y - dr.Min.Y) * h / dy;
      float y1 = h - static_cast<float>(dr.Max.Y - clip.Max.Y) * h / dy;
      auto sr = f32::AffineId().Scale({}, {(x1 - x0) / w, (y1 - y0) / h}).Offset({x0 / w, y0 / h});
      m.uv_trans = part.Mul(sr);
      m.data = s.image;
      break;
    }
  }
  return m;
}

void FoldOpacity(Material& m, float a) {
  auto scale = [a](f32::RGBA& c) { c = {c.R * a, c.G * a, c.B * a, c.A * a}; };
  switch (m.material) {
    case MaterialType::kColor: scale(m.color); break;
    case MaterialType::kLinearGradient:
      scale(m.color1);
      scale(m.color2);
      break;
    case MaterialType::kTexture: m.opacity *= a; break;
  }
}

f32::Affine2D GradientSpaceTransform(image::Rectangle clip, image::Point off, f32::Point stop1, f32::Point stop2) {
  f32::Point d = stop2.Sub(stop1);
  float l = std::sqrt(d.X * d.X + d.Y * d.Y);
  float a = std::atan2(-d.Y, d.X);
  f32::Point origin{static_cast<float>(clip.Min.X - off.X) - stop1.X,
                    static_cast<float>(clip.Min.Y - off.Y) - stop1.Y};
  return f32::AffineId()
      .Scale({}, {static_cast<float>(clip.Dx()), static_cast<float>(clip.Dy())})
      .Offset(origin)
      .Rotate({}, a)
      .Scale({}, {1 / l, 1 / l});
}

f32::Affine2D GradientSpaceTransform(image::Rectangle clip, image::Point off, const f32::Affine2D& t,
                                     f32::Point stop1, f32::Point stop2) {
  if (t == f32::AffineId()) return GradientSpaceTransform(clip, off, stop1, stop2);
  // The quad's unit square to window pixels less the whole-pixel offset, back through the rest
  // of the transform into the space the stops were given in, then along the stops.
  f32::Point d = stop2.Sub(stop1);
  float l = std::sqrt(d.X * d.X + d.Y * d.Y);
  float a = std::atan2(-d.Y, d.X);
  f32::Affine2D to_pixels = f32::AffineId()
                                .Scale({}, {static_cast<float>(clip.Dx()), static_cast<float>(clip.Dy())})
                                .Offset({static_cast<float>(clip.Min.X - off.X), static_cast<float>(clip.Min.Y - off.Y)});
  f32::Affine2D along = f32::AffineId().Offset({-stop1.X, -stop1.Y}).Rotate({}, a).Scale({}, {1 / l, 1 / l});
  return along.Mul(t.Invert().Mul(to_pixels));
}

void DrawOps::Paint(State& state, const op::EncodedOp& e, image::Rectangle vp) {
  auto [t, off] = TransformOffset(state.t);
  if (state.mat_type == MaterialType::kColor && IsTranslation(t)) t = f32::AffineId();
  image::Rectangle dst = image::Rect(-kHuge, -kHuge, kHuge, kHuge);
  if (state.mat_type == MaterialType::kTexture) dst = {{}, state.image.src->Bounds().Size()};
  TransformedRect tr = qs.BoundsForTransformedRect(dst, t);
  image::Rectangle bounds = vp.Intersect(tr.bounds.Add(off));
  if (state.cpath != nullptr) bounds = state.cpath->intersect.Intersect(bounds);
  if (bounds.Empty()) return;
  PathOp* saved = state.cpath;
  // Only an image's rectangle has edges that need a mask. A colour or gradient fills the whole
  // plane, so the clip chain alone bounds it; a mask of the plane's million-pixel rectangle under
  // a rotation would come out of float arithmetic at about 92 % instead of full coverage.
  bool temp = !tr.verts.Empty() && state.mat_type == MaterialType::kTexture;
  if (temp) {
    OpKey key;
    key.key = e.key;
    AddClipPath(state, tr.verts, key.SetTransform(t), tr.bounds, off);
  }
  Material mat = MaterialFor(state, tr.bounds, off, t, tr.partial, bounds);
  bool rect = state.cpath == nullptr || state.cpath->rect;
  if (bounds == vp && rect && mat.opaque && mat.material == MaterialType::kColor && opacity_stack_.empty()) {
    // The window is covered by one opaque colour: everything beneath it, and the layers closed
    // so far (whose ranges point into it), is dropped; the frame starts with a clear instead.
    image_ops.clear();
    layers.clear();
    clear_color = mat.color.Opaque();
    clear = true;
  } else {
    if (!opacity_stack_.empty()) {
      OpacityLayer& l = layers[static_cast<size_t>(opacity_stack_.back())];
      l.clip = l.clip.Empty() ? bounds : l.clip.Union(bounds);
    }
    image_ops.push_back({.path = state.cpath,
                         .clip = bounds,
                         .material = std::move(mat),
                         .clip_type = ClipType::kNone,
                         .place = {},
                         .layer_ops = 0,
                         .dropped = false});
  }
  if (temp) state.cpath = saved;
}

void DrawOps::Collect(const op::Ops& ops, image::Point vp) {
  image::Rectangle view{{}, vp};
  reader_.Reset(ops);
  State state;
  const State reset_state;
  OpKey pending_key;
  VertRange pending_verts;              // vertices built for the pending path
  std::span<const uint8_t> pending_data;  // the pending path's segment records
  bool pending = false;
  while (auto e = reader_.Decode()) {
    auto d = e->data;
    switch (static_cast<op::OpType>(d[0])) {
      case op::OpType::kTransform: {
        auto dt = op::DecodeTransform(d);
        if (dt.push) trans_stack_.push_back(state.t);
        state.t = state.t.Mul(dt.t);
        break;
      }
      case op::OpType::kPopTransform:
        // A pop without a push keeps the transform (the list is trusted, never the bounds).
        if (!trans_stack_.empty()) {
          state.t = trans_stack_.back();
          trans_stack_.pop_back();
        }
        break;
      case op::OpType::kPushOpacity: {
        int parent = opacity_stack_.empty() ? -1 : opacity_stack_.back();
        OpacityLayer& l = layers.emplace_back();
        l.opacity = op::DecodeOpacity(d);
        l.parent = parent;
        l.depth = static_cast<int>(opacity_stack_.size());
        l.op_start = static_cast<int>(image_ops.size());
        opacity_stack_.push_back(static_cast<int>(layers.size()) - 1);
        break;
      }
      case op::OpType::kPopOpacity:
        // A pop on an empty stack is ignored.
        if (!opacity_stack_.empty()) {
          layers[static_cast<size_t>(opacity_stack_.back())].op_end = static_cast<int>(image_ops.size());
          opacity_stack_.pop_back();
        }
        break;
      case op::OpType::kImage: {
        state.mat_type = MaterialType::kTexture;
        const auto* img = std::get_if<std::shared_ptr<const image::RGBAImage>>(&e->refs[0]);
        const auto* h = std::get_if<std::shared_ptr<const op::ImageHandle>>(&e->refs[1]);
        state.image = {.src = img != nullptr ? *img : nullptr,
                       .handle = h != nullptr && *h ? (*h)->serial : 0,
                       .filter = static_cast<ImageFilter>(d[1] & 1)};
        break;
      }
      case op::OpType::kPaint:
        if (state.mat_type == MaterialType::kTexture && !state.image.src) break;
        Paint(state, *e, view);
        break;
      case op::OpType::kColor:
        state.mat_type = MaterialType::kColor;
        state.color = ReadColor(d, 1);
        break;
      case op::OpType::kLinearGradient:
        state.mat_type = MaterialType::kLinearGradient;
        state.stop1 = {ReadF32(d, 1), ReadF32(d, 5)};
        state.stop2 = {ReadF32(d, 9), ReadF32(d, 13)};
        state.color1 = ReadColor(d, 17);
        state.color2 = ReadColor(d, 21);
        break;
      case op::OpType::kSave:
        Save(op::DecodeSave(d), state.t);
        break;
      case op::OpType::kLoad: {
        // An id never saved loads the identity.
        uint32_t id = op::DecodeLoad(d);
        state = reset_state;
        if (id < states_.size()) state.t = states_[id];
        break;
      }
      case op::OpType::kClip: {
        auto c = op::ClipOp::Decode(d);
        pending_key.outline = c.Outline;
        auto [t, off] = TransformOffset(state.t);
        image::Rectangle bounds;
        if (pending) {
          pending_key = pending_key.SetTransform(t);
          if (OpCacheValue* v = path_cache.Get(pending_key)) {
            bounds = v->bounds;
            pending_verts = {};  // its vertices are on the GPU already
          } else {
            BuiltVerts bv = qs.BuildVerts(pending_data, t, c.Outline, pending_key.strokeWidth);
            bounds = RoundOut(bv.bounds);
            pending_verts = bv.verts;
            OpCacheValue entry;
            entry.bounds = bounds;
            entry.key = pending_key;
            path_cache.Put(pending_key, std::move(entry));
          }
          PathOp* p = AddClipPath(state, pending_verts, pending_key, bounds, off);
          if (pending_verts.Empty() && !bounds.Empty()) {
            // A cached path still needs its mask.
            p->rect = false;
            p->path = true;
            p->path_key = pending_key;
            path_ops.push_back(p);
          }
        } else {
          TransformedRect tr = qs.BoundsForTransformedRect(c.Bounds, t);
          OpKey key;
          key.key = e->key;
          AddClipPath(state, tr.verts, key.SetTransform(t), tr.bounds, off);
        }
        pending = false;
        pending_key = {};
        pending_verts = {};
        pending_data = {};
        break;
      }
      case op::OpType::kPopClip:
        if (state.cpath != nullptr) state.cpath = state.cpath->parent;
        break;
      case op::OpType::kPath: {
        auto aux = reader_.Decode();
        if (!aux) goto done;
        pending = true;
        pending_data = aux->data.subspan(1);
        pending_key.key = aux->key;
        break;
      }
      case op::OpType::kStroke:
        pending_key.strokeWidth = ReadF32(d, 1);
        break;
      default:
        break;
    }
  }
done:
  // A layer still open at the end is closed at the image-operation count.
  for (int i : opacity_stack_) layers[static_cast<size_t>(i)].op_end = static_cast<int>(image_ops.size());
  opacity_stack_.clear();
}

}  // namespace teglo::gpu
