// Drag-and-drop inside a window: a pressed pointer that moves on a source starts a transfer, the
// release over a target asks the source for data, and the source's offer hands it to the target.
#include <algorithm>

#include "teglo/io/input/pointer_queue.h"

namespace teglo::io::input {

namespace {

// The source's types; none when the source has left.
const PointerFilter* SourceFilterOf(const HandlerTable& handlers, event::Tag source) {
  const Handler* h = handlers.Find(source);
  return h == nullptr ? nullptr : &h->filter.pointer;
}

}  // namespace

void PointerQueue::DragStep(const HandlerTable& handlers, PointerInfo& p, Events& out) const {
  if (!p.data_source.IsNull()) return;
  for (event::Tag t : p.entered) {
    const Handler* h = handlers.Find(t);
    if (h == nullptr || h->filter.pointer.source_mimes.empty()) continue;
    p.data_source = t;
    // Every handler that can take the data hears of it, wherever it lies (the source too, when it
    // accepts one of its own types).
    for (const HandlerTable::Entry& e : handlers) {
      if (e.handler.filter.pointer.Accepts(h->filter.pointer)) out.push_back({transfer::InitiateEvent{}, e.tag});
    }
    return;
  }
}

void PointerQueue::DropStep(const HandlerTable& handlers, PointerInfo& p, Events& out) const {
  if (p.data_source.IsNull()) return;
  if (const PointerFilter* source = SourceFilterOf(handlers, p.data_source)) {
    for (event::Tag t : p.entered) {
      const Handler* h = handlers.Find(t);
      if (h == nullptr) continue;
      // The first of the target's types, in its own order, that the source offers.
      for (const std::string& type : h->filter.pointer.target_mimes) {
        const std::vector<std::string>& offered = source->source_mimes;
        if (std::find(offered.begin(), offered.end(), type) == offered.end()) continue;
        p.data_target = t;
        out.push_back({transfer::RequestEvent{type}, p.data_source});
        return;
      }
    }
  }
  CancelTransfer(handlers, p, out);
}

void PointerQueue::CancelTransfer(const HandlerTable& handlers, PointerInfo& p, Events& out) const {
  out.push_back({transfer::CancelEvent{}, p.data_source});
  if (const PointerFilter* source = SourceFilterOf(handlers, p.data_source)) {
    for (const HandlerTable::Entry& e : handlers) {
      if (e.handler.filter.pointer.Accepts(*source)) out.push_back({transfer::CancelEvent{}, e.tag});
    }
  }
  p.data_source = {};
  p.data_target = {};
}

PointerQueue::OfferResult PointerQueue::OfferData(const HandlerTable& handlers, const PointerState& state,
                                                  const transfer::OfferCmd& cmd, Events& out) const {
  auto it = std::find_if(state.pointers.begin(), state.pointers.end(),
                         [&](const PointerInfo& p) { return p.data_source == cmd.Tag; });
  // A null tag never names a source: no transfer is in progress then.
  if (cmd.Tag.IsNull() || it == state.pointers.end()) return {state, false};
  std::vector<PointerInfo> ps(state.pointers.begin(), state.pointers.end());
  PointerInfo& p = ps[static_cast<size_t>(it - state.pointers.begin())];
  bool handed_on = false;
  if (!p.data_target.IsNull()) {
    std::shared_ptr<ReadCloser> data = cmd.Data;
    out.push_back({transfer::DataEvent{cmd.Type, [data] { return data; }}, p.data_target});
    handed_on = true;
  }
  CancelTransfer(handlers, p, out);
  PointerState next{state.cursor, PointerList(std::move(ps))};
  return {std::move(next), handed_on};
}

}  // namespace teglo::io::input
