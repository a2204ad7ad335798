// Label: a read-only piece of text. The shaper lays it out within the context's constraints; the
// glyphs inside the constraints are painted with the caller's material, ink that overhangs the
// box stays visible, and the result tells the size, the baseline and how many runes a line limit
// cut.
//
//   widget::Label{.MaxLines = 1}.Layout(gtx, shaper, font, unit::Sp(14), "Paired devices", black);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "teglo/font/font.h"
#include "teglo/layout/context.h"
#include "teglo/op/op.h"
#include "teglo/text/text.h"
#include "teglo/unit/unit.h"

namespace teglo::text {
class Shaper;
}

namespace teglo::widget {

struct TextInfo {
  int64_t Truncated = 0;  // runes of the text the truncator stands for; 0 when nothing was cut
};

struct Label {
  text::Alignment Alignment = text::Alignment::kStart;
  int MaxLines = 0;         // 0: no limit
  std::string Truncator{};  // shown in place of cut text (empty: the shaper's "…")
  text::WrapPolicy WrapPolicy = text::WrapPolicy::kHeuristically;
  unit::Sp LineHeight{};      // 0: the shaper's
  float LineHeightScale = 0;  // 0: the shaper's

  std::pair<layout::Dimensions, TextInfo> LayoutDetailed(const layout::Context& gtx, text::Shaper& lt,
                                                         const font::Font& font, unit::Sp size,
                                                         std::string_view txt,
                                                         op::CallOp text_material) const;
  layout::Dimensions Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font,
                            unit::Sp size, std::string_view txt, op::CallOp text_material) const {
    return LayoutDetailed(gtx, lt, font, size, txt, text_material).first;
  }
};

namespace internal {
// Whole pixels as a 26.6 measure (kept to 32 bits, as the shaper's measures are).
text::Fixed PxFixed(int64_t px);
// A pixel length as the shaper's int widths, saturating.
int ClampToInt(int64_t v);
}  // namespace internal

}  // namespace teglo::widget
