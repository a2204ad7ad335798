/*
 * Turns the pointer events routed to this tracker's tag into hover and click state. ProcessEvents
 * drains the events and updates the flags. Update drains and then reads a pending click once,
 * clearing it. Layout drains and then registers the content's area as the input area under the
 * same tag.
 */
#include "src/ui/device_row_click.h"

#include <utility>
#include <variant>

#include "src/ui/input_area.h"
#include "teglo/io/event.h"
#include "teglo/io/pointer.h"

namespace zorvik::ui {

namespace {

using teglo::io::pointer::Buttons;
using teglo::io::pointer::Kind;
using teglo::io::pointer::Source;

// Only these kinds are delivered, so the default case below only guards against kinds outside this
// set.
constexpr Kind kRowKinds = Kind::kCancel | Kind::kPress | Kind::kRelease | Kind::kEnter | Kind::kLeave;

}  // namespace

void DeviceRowClick::ProcessEvents(const teglo::layout::Context& gtx) {
  const teglo::io::pointer::Filter filter{.Target = teglo::io::event::TagOf(this), .Kinds = kRowKinds};
  while (std::optional<teglo::io::event::Event> ev = gtx.Event(filter)) {
    const auto* e = std::get_if<teglo::io::pointer::Event>(&*ev);
    // Events that are not pointer events are skipped.
    if (e == nullptr) continue;
    switch (e->Kind) {
      case Kind::kCancel:
        pressed_ = false;
        break;
      case Kind::kPress:
        // For a mouse, only exactly one primary or exactly one secondary button starts a press. A
        // primary-plus-secondary press equals neither, so it is ignored. Touch and pen presses are
        // accepted whatever their buttons.
        if (e->Source == Source::kMouse && e->Buttons != Buttons::kPrimary && e->Buttons != Buttons::kSecondary) break;
        pressed_ = true;
        break;
      case Kind::kRelease:
        // A release with no accepted press before it is ignored, such as a press that started
        // outside the row.
        if (!pressed_) break;
        pressed_ = false;
        // A mouse or pen release counts only while hovered, while a touch release counts anywhere.
        if (hovered_ || e->Source == Source::kTouch) pending_click_ = true;
        break;
      case Kind::kEnter:
        hovered_ = true;
        break;
      case Kind::kLeave:
        hovered_ = false;
        break;
      default:
        break;
    }
  }
}

bool DeviceRowClick::Update(const teglo::layout::Context& gtx) {
  ProcessEvents(gtx);
  // std::exchange returns the flag and clears it, so each click is reported once.
  return std::exchange(pending_click_, false);
}

teglo::layout::Dimensions DeviceRowClick::Layout(const teglo::layout::Context& gtx, teglo::layout::Widget w) {
  // Draining here keeps Hovered current while w draws, and leaves pending_click_ for the next
  // Update.
  ProcessEvents(gtx);
  return LayoutInputArea(gtx, teglo::io::event::TagOf(this), w);
}

}  // namespace zorvik::ui
