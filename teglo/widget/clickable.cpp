/*
 * Implements Clickable's per-frame input reading and layout, and Bool on top of it. Each UpdateAs
 * call reports at most one click. It first prunes the press history, then returns clicks the
 * program requested, then clicks from the pointer gesture, then Return or Space releases while the
 * tag holds focus. LayoutAs drains whatever is left. It then records the content, opens a clip
 * area the content's size, and registers the gesture and tag there. Bool passes its own address as
 * the tag.
 */
#include "teglo/widget/clickable.h"

#include <variant>

#include "teglo/io/semantic.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"

namespace teglo::widget {

std::optional<Click> Clickable::UpdateAs(io::event::Tag tag, const layout::Context& gtx) {
  // Presses that ended a while ago leave from the front only: one still running there keeps
  // everything behind it, so the animations drawn from the list keep their order.
  while (!history_.empty()) {
    const Press& p = history_.front();
    // A zero End marks a press still running. Example: a press that ended at 6 s is kept until the
    // first frame at or after 7 s.
    if (p.End == std::chrono::steady_clock::time_point{} || gtx.Now - p.End < kHistoryKeep) break;
    history_.erase(history_.begin());
  }
  if (request_clicks_ > 0) {
    // Requests are reported together: two Click calls before an update give one Click with
    // NumClicks 2.
    const int n = request_clicks_;
    request_clicks_ = 0;
    return widget::Click{.Modifiers = {}, .NumClicks = n};
  }
  // Pointer events are consumed only up to the first click; later events wait in the gesture for
  // the next call.
  while (std::optional<gesture::ClickEvent> e = click_.Update(gtx.Source)) {
    switch (e->Kind) {
      case gesture::ClickKind::kPress:
        history_.push_back({.Position = e->Position, .Start = gtx.Now});
        break;
      case gesture::ClickKind::kClick:
        if (!history_.empty()) history_.back().End = gtx.Now;
        return widget::Click{.Modifiers = e->Modifiers, .NumClicks = e->NumClicks};
      case gesture::ClickKind::kCancel:
        // A cancel marks every press in the history, ended ones included. It also closes any that
        // are still open at this frame's time.
        for (Press& p : history_) {
          p.Cancelled = true;
          if (p.End == std::chrono::steady_clock::time_point{}) p.End = gtx.Now;
        }
        break;
    }
  }
  const io::key::Filter ret{.Focus = tag, .Name = std::string(io::key::kNameReturn)};
  const io::key::Filter space{.Focus = tag, .Name = std::string(io::key::kNameSpace)};
  while (std::optional<io::event::Event> e = gtx.Event(io::key::FocusFilter{.Target = tag}, ret, space)) {
    if (const auto* f = std::get_if<io::key::FocusEvent>(&*e)) {
      // Gaining focus forgets a held key, so a release after refocusing does not click.
      if (f->Focus) pressed_key_.clear();
      continue;
    }
    const auto* k = std::get_if<io::key::Event>(&*e);
    // Key events reaching an unfocused tag are skipped without changing the held key.
    if (k == nullptr || !gtx.Focused(tag)) continue;
    if (k->Name != io::key::kNameReturn && k->Name != io::key::kNameSpace) continue;
    if (k->State == io::key::State::kPress) {
      // The latest activation key pressed is the one whose release clicks.
      pressed_key_ = k->Name;
    } else if (k->Name == pressed_key_) {
      pressed_key_.clear();
      return widget::Click{.Modifiers = k->Modifiers, .NumClicks = 1};
    }
  }
  return std::nullopt;
}

layout::Dimensions Clickable::LayoutAs(io::event::Tag tag, const layout::Context& gtx, layout::Widget w,
                                       FunctionRef<void(const layout::Context&)> extra) {
  while (UpdateAs(tag, gtx)) {
  }
  // The content is recorded first so its size is known before the clip area is pushed. It is then
  // replayed inside that area.
  op::MacroOp m = op::Record(*gtx.Ops);
  const layout::Dimensions dims = w(gtx);
  const op::CallOp content = m.Stop();
  op::clip::Stack area = op::clip::Rect{{{0, 0}, dims.Size}}.Push(*gtx.Ops);
  io::semantic::EnabledOp{gtx.Enabled()}.Add(*gtx.Ops);
  click_.Add(*gtx.Ops);
  io::event::Op(*gtx.Ops, tag);
  // Ops added by extra land inside the area, before the content.
  extra(gtx);
  content.Add(*gtx.Ops);
  area.Pop();
  return dims;
}

bool Bool::Update(const layout::Context& gtx) {
  bool changed = false;
  while (clk_.UpdateAs(io::event::TagOf(this), gtx)) {
    Value = !Value;
    changed = true;
  }
  return changed;
}

layout::Dimensions Bool::Layout(const layout::Context& gtx, layout::Widget w) {
  // Update runs first because LayoutAs drains unread clicks, which would otherwise be lost without
  // flipping Value.
  Update(gtx);
  return clk_.LayoutAs(io::event::TagOf(this), gtx, w, [&](const layout::Context& g) {
    // The area carries the enabled flag already.
    io::semantic::SelectedOp{Value}.Add(*g.Ops);
  });
}

}  // namespace teglo::widget
