/*
 * Turns a recorded operation list into a summary that tests can query. Inspect runs one Walk over
 * the decoded ops. The Walk tracks the transform, the clip stack, opacity and paint material as a
 * renderer would: it turns clips into window-space areas, paints into fills and semantic labels
 * into texts. Each clip pushes an area bounded by its transformed box cut to the enclosing area.
 * Input, cursor, action and class ops mark that area used, and only used areas reach the frame. A
 * label opens a text that collects the bounds of each later paint, and the colour of the first
 * colour fill, until the clip the label was recorded under is popped.
 */
#include "testing/teglo_frame_inspector.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "teglo/op/reader.h"

namespace teglo::testing {
namespace {

// r under t, as the integer box covering its four transformed corners.
image::Rectangle ToWindow(const f32::Affine2D& t, image::Rectangle r) {
  // Under rotation or skew the transformed rectangle is not axis-aligned, so the minimum and
  // maximum over all four corners give the box that contains it. Take a 10×20 rectangle at the
  // origin and a quarter turn mapping (x, y) to (-y, x): the corners go to (0,0), (0,10), (-20,0)
  // and (-20,10), giving the box (-20,0)-(0,10).
  const f32::Rectangle fr = f32::FRect(r);
  const f32::Point c[4] = {t.Transform(fr.Min), t.Transform({fr.Max.X, fr.Min.Y}),
                           t.Transform({fr.Min.X, fr.Max.Y}), t.Transform(fr.Max)};
  f32::Rectangle out{c[0], c[0]};
  for (const f32::Point& p : c) {
    out.Min = {std::min(out.Min.X, p.X), std::min(out.Min.Y, p.Y)};
    out.Max = {std::max(out.Max.X, p.X), std::max(out.Max.Y, p.Y)};
  }
  return out.Round();
}

// Half-open: the minimum edge is inside and the maximum edge is not, so a point on a shared edge
// belongs only to the area to its right or below.
bool Holds(image::Rectangle r, f32::Point p) {
  return static_cast<float>(r.Min.X) <= p.X && p.X < static_cast<float>(r.Max.X) &&
         static_cast<float>(r.Min.Y) <= p.Y && p.Y < static_cast<float>(r.Max.Y);
}

// Gives an empty string when the first ref is not a string pointer or is null.
std::string StringRef(const op::EncodedOp& e) {
  const auto* s = std::get_if<const std::string*>(&e.refs[0]);
  return s != nullptr && *s != nullptr ? **s : std::string();
}

class Walk {
 public:
  explicit Walk(image::Point size) {
    // The root area: the whole window, for what is recorded outside any clip.
    areas_.push_back({.area = {.bounds = {{0, 0}, size}}});
    // Index 0 is the root clip; it is never shaped and never popped.
    clips_.push_back({.area = 0, .shaped = false});
  }

  InspectedFrame Run(const op::Ops& ops) {
    op::Reader r;
    r.Reset(ops);
    while (std::optional<op::EncodedOp> e = r.Decode()) {
      Apply(*e);
    }
    while (!texts_.empty()) CloseText();
    // Areas keep the order their clips were opened, so an enclosing area precedes the areas inside
    // it. The root appears only if something marked it used.
    for (Area& a : areas_) {
      if (a.used) frame_.areas.push_back(std::move(a.area));
    }
    return std::move(frame_);
  }

 private:
  struct Area {
    InspectedArea area{};
    bool used = false;  // something about input was recorded in it
  };
  struct Clip {
    size_t area;  // index into areas_
    bool shaped;
  };
  struct OpenText {
    InspectedText text{};
    size_t depth;  // the clip depth at its label; a pop below it ends the text
    // Set by the first colour paint after the label; later paints grow the bounds but keep that
    // colour.
    bool colored = false;
  };

  // The area of the innermost open clip; every semantic and input op writes there.
  InspectedArea& Current() { return areas_[clips_.back().area].area; }
  Area& CurrentSlot() { return areas_[clips_.back().area]; }
  // The stack holds running products, so its top is the effective opacity, or 1 when nothing is
  // pushed.
  float Opacity() const { return opacity_.empty() ? 1.0f : opacity_.back(); }

  void Apply(const op::EncodedOp& e) {
    const uint8_t* d = e.data.data();
    switch (static_cast<op::OpType>(d[0])) {
      case op::OpType::kTransform: {
        const op::DecodedTransform t = op::DecodeTransform(e.data);
        // Only a pushing transform saves the previous one. A non-pushing one composes into t_ with
        // no way back except a Load.
        if (t.push) transforms_.push_back(t_);
        t_ = t_.Mul(t.t);
        break;
      }
      case op::OpType::kPopTransform:
        // A pop with nothing pushed leaves the transform as it is.
        if (!transforms_.empty()) {
          t_ = transforms_.back();
          transforms_.pop_back();
        }
        break;
      case op::OpType::kSave: {
        const uint32_t id = op::DecodeSave(e.data);
        // Ids may be sparse; the vector grows to fit, and the gaps hold default-constructed
        // transforms.
        if (saved_.size() <= id) saved_.resize(size_t{id} + 1);
        saved_[id] = t_;
        break;
      }
      case op::OpType::kClip: {
        const op::ClipOp c = op::ClipOp::Decode(e.data);
        // Cutting to the current area keeps a nested clip inside its parent; the result can be
        // empty.
        const image::Rectangle b = ToWindow(t_, c.Bounds).Intersect(Current().bounds);
        areas_.push_back({.area = {.bounds = b}});
        clips_.push_back({.area = areas_.size() - 1, .shaped = c.shape != op::Shape::kRect});
        break;
      }
      // Texts close once the stack falls below their depth. A label recorded with two clips open
      // has depth 2 and closes at the pop that leaves one.
      case op::OpType::kPopClip:
        // The root is never popped; a stray pop is the recorder's fault and the renderer's to report.
        if (clips_.size() > 1) clips_.pop_back();
        while (!texts_.empty() && clips_.size() < texts_.back().depth) CloseText();
        break;
      case op::OpType::kLoad: {
        // A load restores a saved transform and starts from an empty clip stack.
        const uint32_t id = op::DecodeLoad(e.data);
        // An id never saved gives a default-constructed transform. The push-transform and opacity
        // stacks are left untouched.
        t_ = id < saved_.size() ? saved_[id] : f32::Affine2D{};
        while (!texts_.empty()) CloseText();
        clips_.resize(1);
        // Material and colour go back to their defaults, so a paint right after a load counts as a
        // colour fill with a zero colour.
        material_ = InspectedFill::Material::kColor;
        color_ = {};
        break;
      }
      case op::OpType::kColor:
        material_ = InspectedFill::Material::kColor;
        color_ = {d[1], d[2], d[3], d[4]};
        break;
      case op::OpType::kImage:
        material_ = InspectedFill::Material::kImage;
        break;
      case op::OpType::kLinearGradient:
        material_ = InspectedFill::Material::kGradient;
        break;
      case op::OpType::kPushOpacity:
        // Nested opacities multiply: 0.5 inside 0.5 gives 0.25.
        opacity_.push_back(Opacity() * op::DecodeOpacity(e.data));
        break;
      case op::OpType::kPopOpacity:
        if (!opacity_.empty()) opacity_.pop_back();
        break;
      case op::OpType::kPaint:
        Paint();
        break;
      case op::OpType::kSemanticLabel: {
        std::string label = StringRef(e);
        Current().label = label;
        // The box is the clip area at the label. The bounds start unset and grow with each later
        // paint.
        texts_.push_back({.text = {.text = std::move(label), .box = Current().bounds, .opacity = Opacity()},
                          .depth = clips_.size()});
        break;
      }
      case op::OpType::kSemanticDesc:
        Current().description = StringRef(e);
        break;
      case op::OpType::kSemanticClass:
        Current().semantic_class = static_cast<io::semantic::ClassOp>(d[1]);
        // A class marks the area used; a label, description, selection or enabled flag alone does
        // not, so such an area is dropped while its text remains.
        CurrentSlot().used = true;
        break;
      case op::OpType::kSemanticSelected:
        Current().selected = d[1] != 0;
        break;
      case op::OpType::kSemanticEnabled:
        Current().enabled = d[1] != 0;
        break;
      case op::OpType::kInput: {
        const auto* tag = std::get_if<io::event::Tag>(&e.refs[0]);
        // Null tags are skipped; the same tag recorded twice is listed twice.
        if (tag != nullptr && !tag->IsNull()) {
          Current().tags.push_back(*tag);
          CurrentSlot().used = true;
        }
        break;
      }
      case op::OpType::kCursor:
        Current().cursor = static_cast<io::pointer::Cursor>(d[1]);
        CurrentSlot().used = true;
        break;
      case op::OpType::kActionInput:
        Current().action = static_cast<io::system::Action>(d[1]);
        CurrentSlot().used = true;
        break;
      default:
        break;
    }
  }

  // The fill's area is the current clip's box, not the exact painted shape. A colour is recorded
  // only for colour material and is zero for images and gradients.
  void Paint() {
    const Clip& c = clips_.back();
    const image::Rectangle area = areas_[c.area].area.bounds;
    frame_.fills.push_back({.material = material_,
                            .color = material_ == InspectedFill::Material::kColor ? color_ : image::NRGBA{},
                            .area = area,
                            .shaped = c.shaped,
                            .opacity = Opacity()});
    // The glyphs of the labels still open.
    for (OpenText& t : texts_) {
      // Every paint while a text is open grows it, including paints under clips nested inside the
      // label's clip.
      t.text.bounds = t.text.bounds.Union(area);
      if (!t.colored && material_ == InspectedFill::Material::kColor) {
        t.text.color = color_;
        t.colored = true;
      }
    }
  }

  void CloseText() {
    frame_.texts.push_back(std::move(texts_.back().text));
    texts_.pop_back();
  }

  f32::Affine2D t_;
  std::vector<f32::Affine2D> transforms_;  // saved by pushes
  std::vector<f32::Affine2D> saved_;       // by Save, per id
  std::vector<Area> areas_;
  std::vector<Clip> clips_;
  std::vector<OpenText> texts_;
  std::vector<float> opacity_;
  InspectedFill::Material material_ = InspectedFill::Material::kColor;
  image::NRGBA color_{};
  InspectedFrame frame_;
};

}  // namespace

// A linear search over the area's tags.
bool InspectedArea::Takes(io::event::Tag t) const { return std::find(tags.begin(), tags.end(), t) != tags.end(); }

const InspectedText* InspectedFrame::Text(std::string_view s) const {
  for (const InspectedText& t : texts) {
    // Exact match; the first match in closing order wins.
    if (t.text == s) return &t;
  }
  return nullptr;
}

std::vector<const InspectedText*> InspectedFrame::TextsContaining(std::string_view s) const {
  std::vector<const InspectedText*> out;
  for (const InspectedText& t : texts) {
    if (t.text.find(s) != std::string::npos) out.push_back(&t);
  }
  return out;
}

const InspectedArea* InspectedFrame::InputAt(f32::Point p) const {
  for (auto it = areas.rbegin(); it != areas.rend(); ++it) {
    // An area counts for input only with a tag or a non-default action; a cursor or class alone
    // does not. The search runs from the last area back, so a later area wins under a shared
    // point.
    if ((!it->tags.empty() || it->action != io::system::Action{}) && Holds(it->bounds, p)) return &*it;
  }
  return nullptr;
}

const InspectedArea* InspectedFrame::AreaOf(io::event::Tag t) const {
  for (const InspectedArea& a : areas) {
    // The first area in opening order that lists the tag.
    if (a.Takes(t)) return &a;
  }
  return nullptr;
}

io::pointer::Cursor InspectedFrame::CursorAt(f32::Point p) const {
  for (auto it = areas.rbegin(); it != areas.rend(); ++it) {
    // Areas with the default cursor are skipped, so they do not hide an earlier area's cursor.
    if (it->cursor != io::pointer::Cursor::kDefault && Holds(it->bounds, p)) return it->cursor;
  }
  return io::pointer::Cursor::kDefault;
}

std::vector<const InspectedFill*> InspectedFrame::FillsAt(f32::Point p) const {
  std::vector<const InspectedFill*> out;
  for (const InspectedFill& f : fills) {
    // In painting order, bottom first.
    if (Holds(f.area, p)) out.push_back(&f);
  }
  return out;
}

// s quoted on one line: quotes, backslashes and line breaks escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes, backslashes and line feeds are escaped; tabs and carriage returns pass through
    // unchanged.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string InspectedFrame::DumpTexts() const {
  std::string out;
  for (const InspectedText& t : texts) {
    // One line per text, with the colour as two hex digits each of R, G, B and A, so opaque red
    // reads #ff0000ff.
    out += fmt::format("{} {},{}-{},{} #{:02x}{:02x}{:02x}{:02x}\n", Quote(t.text), t.bounds.Min.X, t.bounds.Min.Y,
                       t.bounds.Max.X, t.bounds.Max.Y, t.color.R, t.color.G, t.color.B, t.color.A);
  }
  return out;
}

// A fresh Walk per call, so no state carries over between inspections.
InspectedFrame Inspect(const op::Ops& ops, image::Point window_size) { return Walk(window_size).Run(ops); }

f32::Point Centre(image::Rectangle r) {
  // Float division keeps halves: (0,0)-(5,4) gives (2.5, 2).
  return {static_cast<float>(r.Min.X + r.Max.X) / 2, static_cast<float>(r.Min.Y + r.Max.Y) / 2};
}

}  // namespace teglo::testing
