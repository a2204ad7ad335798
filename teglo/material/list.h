// Scrollbars and scrolling lists in the material look. ScrollbarStyle draws a bar over a
// widget::Scrollbar: a transparent track along one edge and a rounded thumb over the visible part
// of the content; ListStyle lays out a widget::List and places its scrollbar beside it (Occupy)
// or over it (Overlay), and scrolls the list when the bar is clicked or dragged.
//
//   widget::List devices;   // kept across frames; devices.List.Axis = layout::Axis::kVertical
//   material::List(th, devices).Layout(gtx, rows.size(), [&](layout::Context g, int64_t i) { return Row(g, i); });
#pragma once

#include <cstdint>
#include <utility>

#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/layout/list.h"
#include "teglo/material/theme.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/scrollbar.h"

namespace teglo::material {

// The strip the thumb runs in.
struct ScrollTrackStyle {
  unit::Dp MajorPadding{};  // at both ends along the scrolling axis
  unit::Dp MinorPadding{};  // on both sides across it
  image::NRGBA Color{};
};

// The draggable thumb.
struct ScrollIndicatorStyle {
  unit::Dp MajorMinLen{};  // shortest thumb
  unit::Dp MinorWidth{};   // thickness
  image::NRGBA Color{};
  image::NRGBA HoverColor{};  // while the pointer is over the thumb
  unit::Dp CornerRadius{};
};

struct ScrollbarStyle {
  widget::Scrollbar* Scrollbar = nullptr;
  ScrollTrackStyle Track{};
  ScrollIndicatorStyle Indicator{};

  // The thickness of the whole bar: the thumb and the padding on both sides.
  unit::Dp Width() const { return Indicator.MinorWidth + Track.MinorPadding * 2.0f; }
  // A bar along axis spanning the maximum constraint, for a view showing the fractions
  // viewport_start to viewport_end of the content. Nothing (zero dimensions) when all of the
  // content is visible.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Axis axis, float viewport_start,
                            float viewport_end) const;
};

enum class AnchorStrategy : uint8_t {
  kOccupy = 0,   // the bar gets a strip of its own beside the list
  kOverlay = 1,  // the bar is drawn over the list's content
};

struct ListStyle {
  widget::List* State = nullptr;
  ScrollbarStyle Scrollbar{};
  material::AnchorStrategy AnchorStrategy = material::AnchorStrategy::kOccupy;

  // Lays out n elements; a scroll by the bar shows in the next frame.
  layout::Dimensions Layout(const layout::Context& gtx, int64_t n, layout::ListElement w) const;
};

// A 10 dp bar: a transparent track with 2 dp of padding and a 6 dp thumb in Fg (alpha 150, 200
// while hovered) with 3 dp corners, at least the theme's finger size long.
ScrollbarStyle Scrollbar(const Theme& th, widget::Scrollbar& state);
// The list with the theme's scrollbar in a strip of its own.
ListStyle List(const Theme& th, widget::List& state);

// The visible part of a list of n elements, length pixels long along its axis, as fractions
// (start, end) of its estimated content. Not a number for an empty list.
std::pair<float, float> FromListPosition(const layout::Position& pos, int64_t n, int64_t length);

}  // namespace teglo::material
