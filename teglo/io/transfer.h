// Drag-and-drop inside a window, and the data events of clipboard pastes: a handler that offers
// data of a MIME type is a source, one that accepts it a target; the router's pointer side runs
// the exchange between them (teglo/io/input).
//
//   transfer::SourceFilter{tag, "text/plain"}     // tag can be dragged
//   transfer::TargetFilter{tag, "text/plain"}     // tag accepts drops (and pastes)
//   on a RequestEvent:  source.Execute(transfer::OfferCmd{tag, "text/plain", stream});
//   on a DataEvent:     std::shared_ptr<ReadCloser> s = e.Open(); ... s->Close();
//
// Whoever ends up holding an offered or opened stream closes it, once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "teglo/io/stream.h"
#include "teglo/io/tag.h"

namespace teglo::io::transfer {

using event::Tag;

// Asks a drag source for its data of Type.
struct RequestEvent {
  std::string Type{};
  friend bool operator==(const RequestEvent&, const RequestEvent&) = default;
};

// A drag whose data the receiver could accept has started.
struct InitiateEvent {
  friend bool operator==(const InitiateEvent&, const InitiateEvent&) = default;
};

// The drag ended, dropped or not.
struct CancelEvent {
  friend bool operator==(const CancelEvent&, const CancelEvent&) = default;
};

// Data of Type for the receiver: dropped on it, or the clipboard's contents it asked for. Open
// hands over the stream; the receiver closes it.
struct DataEvent {
  std::string Type{};
  std::function<std::shared_ptr<ReadCloser>()> Open;
};

// Target can be dragged and offers data of Type.
struct SourceFilter {
  Tag Target{};
  std::string Type{};
  friend bool operator==(const SourceFilter&, const SourceFilter&) = default;
};

// Target accepts dropped data of Type.
struct TargetFilter {
  Tag Target{};
  std::string Type{};
  friend bool operator==(const TargetFilter&, const TargetFilter&) = default;
};

// The source's answer to a RequestEvent: its data of Type.
struct OfferCmd {
  event::Tag Tag{};
  std::string Type{};
  std::shared_ptr<ReadCloser> Data{};
};

}  // namespace teglo::io::transfer
