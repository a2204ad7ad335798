// Tests of the pointer side: a window of named handlers whose frames are recorded with the real
// operation writers and collected through a short walk over the operation list (the operations
// the pointer side reads), and a readable form of the events handlers receive.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "teglo/io/event.h"
#include "teglo/io/input/collect_walk.h"
#include "teglo/io/input/handler.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/io/pointer.h"
#include "teglo/io/stream.h"
#include "teglo/io/transfer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/reader.h"

namespace teglo::io::input::testing {

// A handler of the test window; its tag is its address.
struct Named {
  char name;
};

// A window with handlers 'A' to 'H' (and 'S', 'T', 'U', 'V' for drag-and-drop roles).
class Window {
 public:
  static constexpr std::string_view kNames = "ABCDEFGHSTUV";

  Window() {
    for (size_t i = 0; i < kNames.size(); ++i) named_[i].name = kNames[i];
  }

  event::Tag T(char name) const { return event::TagOf(&named_[kNames.find(name)]); }
  char NameOf(event::Tag t) const {
    for (const Named& n : named_) {
      if (event::TagOf(&n) == t) return n.name;
    }
    return '?';
  }

  // Adds to the handler's filter (creating the handler).
  void Filter(char name, pointer::Kind kinds, pointer::ScrollRange x = {}, pointer::ScrollRange y = {}) {
    handlers.Insert(T(name)).filter.pointer.Add(pointer::Filter{T(name), kinds, x, y});
  }
  void Source(char name, std::string type) {
    handlers.Insert(T(name)).filter.pointer.Add(transfer::SourceFilter{T(name), std::move(type)});
  }
  void Target(char name, std::string type) {
    handlers.Insert(T(name)).filter.pointer.Add(transfer::TargetFilter{T(name), std::move(type)});
  }

  // Records a frame with draw, collects it and runs the queue's Frame; the handlers in drop leave
  // the table first (as the router deletes handlers nobody named).
  std::vector<std::string> Frame(const std::function<void(op::Ops&, Window&)>& draw, std::string_view drop = "") {
    ops.Reset();
    draw(ops, *this);
    Collect(ops, reader, queue, collector, handlers);
    handlers.EraseIf([&](const HandlerTable::Entry& e) { return drop.find(NameOf(e.tag)) != drop.npos; });
    PointerQueue::Events out;
    state = queue.Frame(handlers, state, out);
    return Describe(out);
  }

  std::vector<std::string> Push(const pointer::Event& e) {
    PointerQueue::Events out;
    state = queue.Push(handlers, state, e, out);
    return Describe(out);
  }

  std::vector<std::string> Grab(char name, pointer::ID id) {
    PointerQueue::Events out;
    state = queue.Grab(state, pointer::GrabCmd{T(name), id}, out);
    return Describe(out);
  }

  // "A Press Grabbed (5,5)", with " scroll (x,y)" for scrolls and the pen's values for pens;
  // "A Initiate", "A Request text/plain", "A Data text/plain", "A TransferCancel".
  std::string Describe(const TaggedEvent& te) const {
    char n = NameOf(te.tag);
    if (const auto* p = std::get_if<pointer::Event>(&te.event)) {
      std::string s = fmt::format("{} {} {} {}", n, pointer::String(p->Kind), pointer::String(p->Priority),
                                  p->Position.String());
      if (p->Kind == pointer::Kind::kScroll) s += " scroll " + p->Scroll.String();
      if (p->Source == pointer::Source::kPen) {
        s += fmt::format(" pen {} {} {}{}", p->Pressure, p->Tilt.String(), p->Rotation, p->Eraser ? " eraser" : "");
      }
      return s;
    }
    if (std::holds_alternative<transfer::InitiateEvent>(te.event)) return fmt::format("{} Initiate", n);
    if (std::holds_alternative<transfer::CancelEvent>(te.event)) return fmt::format("{} TransferCancel", n);
    if (const auto* r = std::get_if<transfer::RequestEvent>(&te.event)) return fmt::format("{} Request {}", n, r->Type);
    if (const auto* d = std::get_if<transfer::DataEvent>(&te.event)) return fmt::format("{} Data {}", n, d->Type);
    return fmt::format("{} ?", n);
  }
  std::vector<std::string> Describe(const PointerQueue::Events& events) const {
    std::vector<std::string> v;
    for (const TaggedEvent& e : events) v.push_back(Describe(e));
    return v;
  }

  HandlerTable handlers;
  PointerQueue queue;
  PointerCollector collector;
  PointerState state;
  op::Ops ops;
  op::Reader reader;

 private:
  Named named_[kNames.size()];
};

// Records a rectangle area over r that belongs to the handler name.
inline void Area(op::Ops& o, Window& w, image::Rectangle r, char name) {
  op::clip::Stack s = op::clip::Rect{r}.Push(o);
  event::Op(o, w.T(name));
  s.Pop();
}

// Events from the platform.
inline pointer::Event Mouse(pointer::Kind k, float x, float y) {
  return {.Kind = k, .Source = pointer::Source::kMouse, .Position = {x, y}};
}
inline pointer::Event Touch(pointer::Kind k, pointer::ID id, float x, float y) {
  return {.Kind = k, .Source = pointer::Source::kTouch, .PointerID = id, .Position = {x, y}};
}
inline pointer::Event Wheel(float x, float y, float sx, float sy) {
  return {.Kind = pointer::Kind::kScroll, .Source = pointer::Source::kMouse, .Position = {x, y}, .Scroll = {sx, sy}};
}

// Scenarios: a window's filters and first frame, then steps, each with the events it must give.

using Draw = std::function<void(op::Ops&, Window&)>;

struct Step {
  std::string what;
  std::function<std::vector<std::string>(Window&)> run;
  std::vector<std::string> want;
  int pointers = -1;        // pointers left after the step; -1 unchecked
  bool same_state = false;  // the state equals the one before the step
};

// A platform event.
inline Step Ev(std::string what, pointer::Event e, std::vector<std::string> want, int pointers = -1) {
  return {std::move(what), [e](Window& w) { return w.Push(e); }, std::move(want), pointers};
}
// A new frame, after which the handlers in drop are gone.
inline Step Fr(std::string what, Draw draw, std::string drop, std::vector<std::string> want) {
  return {std::move(what), [draw, drop](Window& w) { return w.Frame(draw, drop); }, std::move(want)};
}
// A grab command.
inline Step Gr(std::string what, char name, pointer::ID id, std::vector<std::string> want, bool same_state) {
  return {std::move(what), [name, id](Window& w) { return w.Grab(name, id); }, std::move(want), -1, same_state};
}
// An offer of a fresh stream holding "payload" by the source name: whether the queue handed the
// stream on (then the DataEvent opens that very stream), and never closed it.
inline Step Of(std::string what, char name, std::string type, bool handed_on, std::vector<std::string> want,
               bool same_state = false) {
  return {what,
          [what, name, type, handed_on](Window& w) {
            auto data = std::make_shared<BytesReader>("payload");
            PointerQueue::Events out;
            PointerQueue::OfferResult r =
                w.queue.OfferData(w.handlers, w.state, transfer::OfferCmd{w.T(name), type, data}, out);
            w.state = r.state;
            EXPECT_EQ(r.handed_on, handed_on) << what;
            for (const TaggedEvent& e : out) {
              if (const auto* d = std::get_if<transfer::DataEvent>(&e.event)) {
                EXPECT_EQ(d->Open(), data) << what;
              }
            }
            uint8_t b[1];
            EXPECT_TRUE(data->Read(b).has_value()) << what << ": the offered stream was closed";
            return w.Describe(out);
          },
          std::move(want), -1, same_state};
}

struct Scenario {
  const char* name;
  std::function<void(Window&)> setup;  // filters
  Draw frame;
  std::vector<Step> steps;
};

inline void RunScenario(const Scenario& sc) {
  Window w;
  sc.setup(w);
  w.Frame(sc.frame);
  for (const Step& step : sc.steps) {
    PointerState before = w.state;
    std::vector<std::string> got = step.run(w);
    EXPECT_EQ(got, step.want) << sc.name << ": " << step.what;
    if (step.pointers >= 0) {
      EXPECT_EQ(w.state.pointers.size(), static_cast<size_t>(step.pointers)) << sc.name << ": " << step.what;
    }
    if (step.same_state) {
      EXPECT_EQ(w.state, before) << sc.name << ": " << step.what;
    }
  }
}

}  // namespace teglo::io::input::testing
