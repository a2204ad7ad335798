// Reads a finished frame back the way a person looks at a window: which texts it shows and where,
// what it fills and in which colour, where it takes input (handlers, window actions, control
// classes) and which cursor shows where. Everything is in window pixels, whatever transforms,
// macros and calls the widgets recorded on the way.
//
//   teglo::testing::FrameHarness h;
//   h.Layout({520, 600}, {1, 1}, body);
//   const InspectedFrame f = h.Inspect();
//   const InspectedText* name = f.Text("Studio PC");
//   EXPECT_TRUE(f.InputAt(Centre(name->bounds)) != nullptr);
//
// A text is what a label records as its accessibility label; its bounds are where its glyphs
// were painted (empty for a text that painted nothing, such as a run of spaces).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/io/system.h"
#include "teglo/io/tag.h"
#include "teglo/op/ops.h"

namespace teglo::testing {

struct InspectedText {
  std::string text{};
  image::Rectangle bounds{};  // the painted glyphs, window pixels, rounded outwards
  image::Rectangle box{};     // the clip the label drew in
  image::NRGBA color{};     // of its first colour paint
  float opacity = 1;
};

struct InspectedFill {
  enum class Material { kColor, kImage, kGradient };
  Material material = Material::kColor;
  image::NRGBA color{};    // kColor only
  image::Rectangle area{};   // the clips in force, intersected, window pixels
  bool shaped = false;     // the innermost clip is a path (a glyph run, a rounded or drawn shape)
  float opacity = 1;       // the product of the opacity layers in force
};

// A clip area that says something about input: handlers, a cursor, a window action or a control
// description.
struct InspectedArea {
  image::Rectangle bounds{};  // the area, clipped by the areas around it, window pixels
  std::vector<io::event::Tag> tags{};
  io::pointer::Cursor cursor = io::pointer::Cursor::kDefault;
  io::system::Action action{};
  io::semantic::ClassOp semantic_class = io::semantic::ClassOp::kUnknown;
  std::string label{};
  std::string description{};
  std::optional<bool> selected{};
  std::optional<bool> enabled{};

  bool Takes(io::event::Tag t) const;
};

struct InspectedFrame {
  std::vector<InspectedText> texts;  // in drawing order
  std::vector<InspectedFill> fills;  // in drawing order
  std::vector<InspectedArea> areas;  // in recording order: later ones lie on top

  // The first text that is exactly s; null when none.
  const InspectedText* Text(std::string_view s) const;
  // Every text containing s.
  std::vector<const InspectedText*> TextsContaining(std::string_view s) const;
  // The topmost area with a handler (or a window action) that holds p; null when none. Pass-through
  // scopes are not followed: an area that lets events pass on to what lies beneath still counts.
  const InspectedArea* InputAt(f32::Point p) const;
  // The area of the handler t; null when the frame records none.
  const InspectedArea* AreaOf(io::event::Tag t) const;
  // The cursor of the topmost area holding p that sets one; kDefault when none does.
  io::pointer::Cursor CursorAt(f32::Point p) const;
  // The fills whose area holds p, bottom first.
  std::vector<const InspectedFill*> FillsAt(f32::Point p) const;
  // One line per text, quoted as Quote does: `"Studio PC" 14,20-98,38 #202124ff`.
  std::string DumpTexts() const;
};

// Reads ops, a finished list laid out for a window of the given size in pixels (what a paint
// without a clip covers).
InspectedFrame Inspect(const op::Ops& ops, image::Point window_size);

// s in double quotes on one line: quotes, backslashes and line breaks escaped.
std::string Quote(std::string_view s);

// The centre of r, for pointing at what the inspector found.
f32::Point Centre(image::Rectangle r);

}  // namespace teglo::testing
