// The IconVG rasteriser: each path becomes a FreeType outline in the image's pixel space and is
// rendered with FreeType's anti-aliasing rasteriser in direct mode, whose spans of coverage are
// written straight into the image.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <limits>

#include "teglo/base/saturate.h"
#include "teglo/widget/iconvg/iconvg.h"

namespace teglo::widget::iconvg {

// Holds one path between StartPath and EndPath in FreeType's outline layout, plus the
// view-box-to-pixel mapping set by Reset; Spans reaches dst and color through the render's user
// pointer.
struct Rasterizer::State {
  image::RGBAImage* dst = nullptr;
  FT_Library library = nullptr;
  f32::Rectangle view_box{};
  // Pixels per view-box unit, 1 until Reset: a view box 8 wide on a 16-pixel image gives sx = 2.
  float sx = 1, sy = 1;
  image::RGBA color{};
  std::vector<FT_Vector> points;
  std::vector<unsigned char> tags;
  // The index of each contour's last point, the form FT_Outline expects.
  std::vector<unsigned short> contours;
  bool open = false;  // a contour has points since the last close

  // With view box (0, 0)-(8, 8) on 16 × 16, the point (3, 5) becomes pixels (6, 10), which is
  // (384, 640) in 26.6. No y flip: Spans uses the outline's y directly as the image row.
  FT_Vector Map(f32::Point p) const {
    // 26.6 pixels, kept well inside what the rasteriser's arithmetic takes; points far outside
    // the image are clipped anyway.
    static constexpr float kLimit = 1 << 24;
    auto fix = [](float v) {
      return static_cast<FT_Pos>(SaturateCast<int32_t>(std::clamp(v * 64, -kLimit, kLimit)));
    };
    return {fix((p.X - view_box.Min.X) * sx), fix((p.Y - view_box.Min.Y) * sy)};
  }
  void Add(f32::Point p, unsigned char tag) {
    points.push_back(Map(p));
    tags.push_back(tag);
    open = true;
  }
  // Records a contour only if points were added since the last close, so ClosePath followed by
  // EndPath adds no empty contour.
  void Close() {
    if (open) contours.push_back(static_cast<unsigned short>(points.size() - 1));
    open = false;
  }
};

namespace {

// Called per row with spans of equal coverage; each pixel is replaced by colour × coverage. With
// coverage 128 a channel of 255 becomes (255 × 128 + 127) / 255 = 128. Rows outside the image are
// skipped and x is clamped to 0..Dx.
void Spans(int y, int count, const FT_Span* spans, void* user) {
  auto* s = static_cast<Rasterizer::State*>(user);
  const image::Rectangle b = s->dst->Bounds();
  if (y < 0 || y >= b.Dy()) return;
  auto pix = s->dst->Pix();
  const image::RGBA c = s->color;
  for (int i = 0; i < count; ++i) {
    const unsigned cov = spans[i].coverage;
    auto scale = [cov](uint8_t v) { return static_cast<uint8_t>((uint32_t{v} * cov + 127) / 255); };
    const image::RGBA px{scale(c.R), scale(c.G), scale(c.B), scale(c.A)};
    const int x0 = std::max(0, static_cast<int>(spans[i].x));
    const int x1 =
        std::min(static_cast<int>(b.Dx()), static_cast<int>(spans[i].x) + static_cast<int>(spans[i].len));
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = &pix[static_cast<size_t>(y) * s->dst->Stride() + static_cast<size_t>(x) * 4];
      p[0] = px.R;
      p[1] = px.G;
      p[2] = px.B;
      p[3] = px.A;
    }
  }
}

}  // namespace

// On failure the library stays null and every StartPath fails instead of rendering.
Rasterizer::Rasterizer(image::RGBAImage& dst) : s_(std::make_unique<State>()) {
  s_->dst = &dst;
  // A library of this rasteriser's own: FreeType objects are not shared between threads.
  if (FT_Init_FreeType(&s_->library) != 0) s_->library = nullptr;
}

Rasterizer::~Rasterizer() {
  if (s_->library != nullptr) FT_Done_FreeType(s_->library);
}

void Rasterizer::Reset(const Metadata& m) {
  s_->view_box = m.ViewBox;
  const image::Rectangle b = s_->dst->Bounds();
  // The axes scale separately: a 40 × 20 box on a 10 × 5 image gives sx = sy = 0.25, and a 40 × 40
  // box would give sy = 0.125.
  s_->sx = static_cast<float>(b.Dx()) / (m.ViewBox.Max.X - m.ViewBox.Min.X);
  s_->sy = static_cast<float>(b.Dy()) / (m.ViewBox.Max.Y - m.ViewBox.Min.Y);
}

float Rasterizer::Height() const { return static_cast<float>(s_->dst->Bounds().Dy()); }

// Drops the previous path's arrays; each path is rendered on its own at EndPath.
Status Rasterizer::StartPath(image::RGBA color, f32::Point p) {
  if (s_->library == nullptr) return Fail("iconvg: FreeType could not be initialised");
  s_->color = color;
  s_->points.clear();
  s_->tags.clear();
  s_->contours.clear();
  s_->open = false;
  s_->Add(p, FT_CURVE_TAG_ON);
  return {};
}

void Rasterizer::MoveTo(f32::Point p) {
  // The previous contour is closed first so its last point index is recorded before the new
  // contour's first point.
  s_->Close();
  s_->Add(p, FT_CURVE_TAG_ON);
}

void Rasterizer::LineTo(f32::Point p) { s_->Add(p, FT_CURVE_TAG_ON); }

void Rasterizer::QuadTo(f32::Point c, f32::Point p) {
  s_->Add(c, FT_CURVE_TAG_CONIC);
  s_->Add(p, FT_CURVE_TAG_ON);
}

void Rasterizer::CubeTo(f32::Point c0, f32::Point c1, f32::Point p) {
  s_->Add(c0, FT_CURVE_TAG_CUBIC);
  s_->Add(c1, FT_CURVE_TAG_CUBIC);
  s_->Add(p, FT_CURVE_TAG_ON);
}

void Rasterizer::ClosePath() { s_->Close(); }

Status Rasterizer::EndPath() {
  s_->Close();
  const image::Rectangle b = s_->dst->Bounds();
  // An empty path or an empty image draws nothing and succeeds.
  if (s_->points.empty() || b.Empty()) return {};
  // FreeType counts points and contours in 16 bits.
  if (s_->points.size() > std::numeric_limits<short>::max()) return Fail("iconvg: path has too many points");
  // The outline borrows State's vectors; they must not change until FT_Outline_Render returns.
  FT_Outline outline{};
  outline.n_points = static_cast<decltype(outline.n_points)>(s_->points.size());
  outline.n_contours = static_cast<decltype(outline.n_contours)>(s_->contours.size());
  outline.points = s_->points.data();
  outline.tags = reinterpret_cast<decltype(outline.tags)>(s_->tags.data());
  outline.contours = reinterpret_cast<decltype(outline.contours)>(s_->contours.data());
  outline.flags = FT_OUTLINE_NONE;
  FT_Raster_Params params{};
  params.source = &outline;
  // Direct mode sends coverage to Spans rather than to a bitmap; the clip box limits the spans to
  // the image.
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = &Spans;
  params.user = s_.get();
  params.clip_box = {0, 0, static_cast<FT_Pos>(b.Dx()), static_cast<FT_Pos>(b.Dy())};
  if (FT_Outline_Render(s_->library, &outline, &params) != 0) return Fail("iconvg: rendering a path failed");
  return {};
}

}  // namespace teglo::widget::iconvg
