// The input vocabulary's closed sets: every event a handler can receive and every filter with
// which it asks for events, and the input operation that gives the current clip area to a
// handler.
//
//   clip::Stack s = clip::Rect{bounds}.Push(ops);
//   event::Op(ops, event::TagOf(&button));  // the area belongs to button
//   s.Pop();
//   ...
//   while (std::optional<event::Event> e = source.Event(pointer::Filter{...})) {
//     if (auto* p = std::get_if<pointer::Event>(&*e)) ...
//   }
//
// The platform window's own events (frames, configuration, destruction) are not among them: they
// never reach the router and belong to the window's own event type.
#pragma once

#include <variant>

#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/tag.h"
#include "teglo/io/transfer.h"

namespace teglo::op {
class Ops;
}

namespace teglo::io::event {

using Event = std::variant<key::Event, key::EditEvent, key::FocusEvent, key::SnippetEvent,
                           key::SelectionEvent, pointer::Event, transfer::RequestEvent,
                           transfer::InitiateEvent, transfer::CancelEvent, transfer::DataEvent>;

using Filter = std::variant<key::Filter, key::FocusFilter, pointer::Filter, transfer::SourceFilter,
                            transfer::TargetFilter>;

// Recording: the current clip area belongs to the handler tag (operation Input: the type byte,
// the tag as its reference). A handler's events are expressed in that area's coordinates.
void Op(op::Ops& o, Tag tag);

}  // namespace teglo::io::event
