/*
 * Routes one window's platform input to the handlers that ask for it, keeping a list of state
 * changes between frames. Frame reads the drawn operation list through Collect to learn handlers,
 * areas and focus order. It then runs waiting commands and rebuilds the change list as one frame
 * state. Queue routes each platform event in Process, which appends a change whose handler events
 * Event later hands out and removes. Execute tries each command on the frame state and either
 * applies it at once, routing the later input again, or queues it for the next Frame. The window's
 * query methods read or consume the frame state or the latest state.
 */
#include "teglo/io/input/router.h"

#include <algorithm>
#include <cstdlib>

#include "teglo/base/error.h"
#include "teglo/base/fatal.h"

namespace teglo::io::input {

namespace {

// The state seen while the change list is empty, before the first Frame or ChangeState.
const InputState kZeroState{};

// The snippet the input method asks for, widened to the stored snippet when the two overlap.
key::SnippetEvent Widen(key::SnippetEvent e, key::Range stored) {
  int64_t lo = std::min(stored.Start, stored.End);
  int64_t hi = std::max(stored.Start, stored.End);
  int64_t emin = std::min(e.Start, e.End);
  int64_t emax = std::max(e.Start, e.End);
  // An endpoint counts as inside the stored range only in [lo, hi). Stored 10..20 with 15..30
  // gives 10..30. With 5..10 the end 10 is inside, giving 5..20. With 20..25 neither end is
  // inside, since 20 is not below 20, so it stays as asked.
  if ((lo <= emin && emin < hi) || (lo <= emax && emax < hi)) {
    // Start and End are widened as given, not as min and max. A reversed 20..15 inside 10..20
    // becomes min(20,10)..max(15,20), which is 10..20.
    e.Start = std::min(e.Start, stored.Start);
    e.End = std::max(e.End, stored.End);
  }
  return e;
}

}  // namespace

// Source.

std::optional<event::Event> Source::Event(std::span<const event::Filter> filters) const {
  if (!Enabled()) return std::nullopt;
  return r_->Event(filters);
}

void Source::Execute(Command c) const {
  if (Enabled()) r_->Execute(std::move(c));
}

// Compares against the frame state, not the latest, so input queued since the frame does not move
// the answer.
bool Source::Focused(event::Tag tag) const { return Enabled() && tag == r_->FrameState().key.focus; }

// Router.

Router::~Router() {
  // Streams a handler opened belong to it. Only those left in their slot are closed here.
  for (const std::shared_ptr<DataSlot>& s : transfers_) {
    if (s->stream != nullptr && !s->taken) (void)s->stream->Close();
  }
}

Handler& Router::StateFor(event::Tag tag) {
  // A null tag ends the program. Collect relies on this before dereferencing an op's tag.
  if (tag.IsNull()) Fatal("internal error: nil tag");
  Handler& h = handlers_.Insert(tag);
  // Marks the handler as named in this period, so the next Frame keeps it.
  h.active = true;
  return h;
}

const InputState& Router::FrameState() const { return changes_.empty() ? kZeroState : changes_.front().state; }

const InputState& Router::LastState() const { return changes_.empty() ? kZeroState : changes_.back().state; }

void Router::ChangeState(const event::Event* e, InputState state, std::vector<TaggedEvent>& events) {
  for (TaggedEvent& te : events) {
    // Every data event's Open is replaced before the event is stored. Handlers only ever see the
    // slot-backed Open.
    auto* d = std::get_if<transfer::DataEvent>(&te.event);
    if (d == nullptr) continue;
    // The stream is opened now and waits in a slot: a handler's Open takes it, the next Frame
    // closes it otherwise.
    auto slot = std::make_shared<DataSlot>();
    // An event without an Open leaves the slot empty, and the wrapper then hands out a null
    // stream.
    if (d->Open) slot->stream = d->Open();
    transfers_.push_back(slot);
    d->Open = [slot]() -> std::shared_ptr<ReadCloser> {
      // A second Open gets a stream that says so: the first took the data.
      if (slot->taken) return std::make_shared<FailedReader>("data already taken");
      slot->taken = true;
      return std::move(slot->stream);
    };
  }
  // Guarantees a frame state exists, so FrameState and back() below always have a change to use.
  if (changes_.empty()) changes_.emplace_back();
  // Only an input event that gave handler events gets a change of its own. Otherwise its state
  // folds into the last change, and Frame or Execute will not route it again.
  if (e != nullptr && !events.empty()) {
    StateChange& c = changes_.emplace_back();
    c.event = *e;
    c.state = std::move(state);
    c.events.swap(events);
    return;
  }
  // Commands, window orders and event-less input land here: the latest state is replaced and the
  // events are appended after those already waiting.
  StateChange& last = changes_.back();
  last.state = std::move(state);
  for (TaggedEvent& te : events) last.events.push_back(std::move(te));
}

void Router::CollapseState(size_t i) {
  if (i == 0) return;
  StateChange& first = changes_.front();
  // Change i's state becomes the frame state and the events of changes 1..i follow, in order. With
  // [F, A, B, C] and i = 2 this leaves [F with state B and events F+A+B, C].
  first.state = std::move(changes_[i].state);
  for (size_t k = 1; k <= i; ++k) {
    for (TaggedEvent& te : changes_[k].events) first.events.push_back(std::move(te));
  }
  changes_.erase(changes_.begin() + 1, changes_.begin() + static_cast<ptrdiff_t>(i) + 1);
}

void Router::Frame(const op::Ops& ops) {
  // Back to one change: the latest state, or, while commands wait, the frame state with the
  // later input remembered to be routed again after them. Unfetched events are dropped.
  replay_.clear();
  if (!changes_.empty()) {
    // While deferring, the later changes' states are discarded and only their input events
    // survive, so that they can be routed again on top of the command results.
    if (deferring_) {
      for (size_t k = 1; k < changes_.size(); ++k) {
        if (changes_[k].event) replay_.push_back(std::move(*changes_[k].event));
      }
    } else if (changes_.size() > 1) {
      // Without deferral, nothing needs routing again: the latest state simply becomes the frame
      // state.
      changes_.front().state = std::move(changes_.back().state);
    }
    changes_.resize(1);
    changes_.front().event.reset();
    changes_.front().events.clear();
  }
  // Streams nobody took are closed.
  for (const std::shared_ptr<DataSlot>& s : transfers_) {
    if (s->stream != nullptr && !s->taken) (void)s->stream->Close();
    s->stream.reset();
    // Marked taken even when nobody opened it, so an Open on a kept copy of the event returns the
    // failed reader instead of a stream this loop closed.
    s->taken = true;
  }
  transfers_.clear();
  deferring_ = false;
  // A new frame period for every handler: what it asked for in the period just ended is its
  // filter now.
  for (HandlerTable::Entry& e : handlers_) {
    Handler& h = e.handler;
    // filter gains whatever the ending period asked for, and the Event calls of the coming period
    // merge into both it and next_filter.
    std::swap(h.filter, h.next_filter);
    h.next_filter.Clear();
    h.processed_filter.Clear();
    h.pointer.Reset();
    h.key.Reset();
  }
  // The key filters likewise.
  std::swap(key_filter_, key_next_filter_);
  key_next_filter_.clear();
  // Runs after the swap: the focusable flag Collect checks is what the handler asked for in the
  // period just ended.
  Collect(ops);
  // Handlers nobody named since the last frame are gone.
  handlers_.EraseIf([](const HandlerTable::Entry& e) { return !e.handler.active; });
  for (HandlerTable::Entry& e : handlers_) e.handler.active = false;
  // Waiting commands run on the frame state before the input that came after them is routed again.
  ExecuteCommands();
  for (const event::Event& e : replay_) Process(e, false);
  replay_.clear();
  // The new frame's hovering and focus.
  InputState s = LastState();
  std::vector<TaggedEvent>& events = scratch_events_;
  events.clear();
  s.pointer = pointer_.Frame(handlers_, s.pointer, events);
  s.key = key_.Frame(handlers_, s.key);
  // The events of the pointer and key frame steps become the last change's events, together with
  // those of the commands and the replay.
  ChangeState(nullptr, std::move(s), events);
  // One change: the frame state with every event the new frame's handlers can fetch.
  CollapseState(changes_.size() - 1);
}

void Router::Collect(const op::Ops& ops) {
  trans_stack_.clear();
  collector_.Reset(pointer_);
  key_.Reset();
  f32::Affine2D t;
  reader_.Reset(ops);
  while (std::optional<op::EncodedOp> e = reader_.Decode()) {
    switch (static_cast<op::OpType>(e->data[0])) {
      case op::OpType::kTransform: {
        op::DecodedTransform d = op::DecodeTransform(e->data);
        // A push saves the transform in effect before the new one is multiplied in, and the
        // matching pop restores it.
        if (d.push) trans_stack_.push_back(t);
        t = t.Mul(d.t);
        collector_.SetTrans(t);
        break;
      }
      case op::OpType::kPopTransform:
        if (trans_stack_.empty()) Fatal("pop of a transform that was never pushed");
        t = trans_stack_.back();
        trans_stack_.pop_back();
        collector_.SetTrans(t);
        break;
      case op::OpType::kInput: {
        const event::Tag* tag = std::get_if<event::Tag>(&e->refs[0]);
        // A missing tag becomes the null tag, which StateFor rejects, so the dereferences below
        // only run with a tag.
        Handler& h = StateFor(tag == nullptr ? event::Tag() : *tag);
        collector_.InputOp(*tag, h.pointer);
        // Only handlers that asked for focus events enter the focus order.
        if (h.filter.focusable) {
          key_.InputOp(h.key, *tag, collector_.CurrentArea(), collector_.CurrentAreaBounds(), t);
        }
        break;
      }
      case op::OpType::kKeyInputHint: {
        const event::Tag* tag = std::get_if<event::Tag>(&e->refs[0]);
        StateFor(tag == nullptr ? event::Tag() : *tag).key.hint = static_cast<key::InputHint>(e->data[1]);
        break;
      }
      case op::OpType::kSave: {
        uint32_t id = op::DecodeSave(e->data);
        // saved_trans_ grows to id + 1 and is not cleared between frames.
        if (saved_trans_.size() <= id) saved_trans_.resize(size_t{id} + 1);
        saved_trans_[id] = t;
        break;
      }
      case op::OpType::kLoad: {
        uint32_t id = op::DecodeLoad(e->data);
        if (id >= saved_trans_.size()) Fatal("load of a state that was never saved");
        t = saved_trans_[id];
        // Loading resets the collector's state as well as the transform.
        collector_.ResetState();
        collector_.SetTrans(t);
        break;
      }
      default:
        (void)collector_.Apply(*e);
        break;
    }
  }
}

void Router::Queue(const event::Event& e) { Process(e, false); }

void Router::Queue(const SystemEvent& e) { Process(e.Event, true); }

void Router::Process(const event::Event& e, bool system) {
  // Each event is routed on top of the latest state, not the frame state.
  InputState s = LastState();
  std::vector<TaggedEvent>& events = scratch_events_;
  events.clear();
  const event::Event* changed = &e;
  std::optional<event::Event> widened;
  event::Tag focus = s.key.focus;
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, transfer::DataEvent>) {
          // Every waiting receiver gets the same event. The list is cleared, so a later read asks
          // the platform again.
          for (event::Tag t : s.clipboard.receivers) events.push_back({ev, t});
          s.clipboard.receivers.clear();
        } else if constexpr (std::is_same_v<T, key::FocusEvent> || std::is_same_v<T, key::EditEvent> ||
                             std::is_same_v<T, key::SelectionEvent>) {
          if (!focus.IsNull()) events.push_back({ev, focus});
        } else if constexpr (std::is_same_v<T, key::SnippetEvent>) {
          widened = Widen(ev, s.key.content.Snippet.Range);
          // The widened snippet, not the one received, is recorded as the change's event, so
          // routing it again later uses the widened range.
          changed = &*widened;
          if (!focus.IsNull()) events.push_back({*widened, focus});
        } else if constexpr (std::is_same_v<T, pointer::Event>) {
          s.pointer = pointer_.Push(handlers_, s.pointer, ev, events);
        } else if constexpr (std::is_same_v<T, key::Event>) {
          // Key events carry the null tag. The fetching call's key filters match them against the
          // focus of the change they sit in.
          if (KeyFilterMatches(key_filter_, focus, ev, system)) events.push_back({ev, event::Tag()});
        } else {
          Fatal("unknown event type");
        }
      },
      e);
  ChangeState(changed, std::move(s), events);
}

std::optional<event::Event> Router::Event(std::span<const event::Filter> filters) {
  // The call's filters, grouped by tag, in entries reused from call to call.
  num_scratch_ = 0;
  key_scratch_.clear();
  // Linear search over the few tags of one call. Entries are grown only past the reused ones, so a
  // steady frame allocates nothing here.
  auto entry_for = [&](event::Tag tag) -> HandlerFilter& {
    for (size_t i = 0; i < num_scratch_; ++i) {
      if (scratch_filters_[i].tag == tag) return scratch_filters_[i].filter;
    }
    if (num_scratch_ == scratch_filters_.size()) scratch_filters_.emplace_back();
    TaggedFilter& tf = scratch_filters_[num_scratch_++];
    tf.tag = tag;
    tf.filter.Clear();
    return tf.filter;
  };
  for (const event::Filter& f : filters) {
    if (const auto* k = std::get_if<key::Filter>(&f)) {
      key_scratch_.push_back(*k);
    } else if (const auto* ff = std::get_if<key::FocusFilter>(&f)) {
      // Filters with a null target are ignored entirely and create no handler.
      if (!ff->Target.IsNull()) entry_for(ff->Target).focusable = true;
    } else if (const auto* p = std::get_if<pointer::Filter>(&f)) {
      if (!p->Target.IsNull()) entry_for(p->Target).pointer.Add(f);
    } else if (const auto* s = std::get_if<transfer::SourceFilter>(&f)) {
      if (!s->Target.IsNull()) entry_for(s->Target).pointer.Add(f);
    } else if (const auto* t = std::get_if<transfer::TargetFilter>(&f)) {
      if (!t->Target.IsNull()) entry_for(t->Target).pointer.Add(f);
    }
  }
  // What each handler asked for in this period.
  for (size_t i = 0; i < num_scratch_; ++i) {
    const TaggedFilter& tf = scratch_filters_[i];
    Handler& h = StateFor(tf.tag);
    // Merged into filter so the current period sees it now, and into next_filter so the next
    // period still does.
    h.filter.Merge(tf.filter);
    h.next_filter.Merge(tf.filter);
  }
  key_filter_.insert(key_filter_.end(), key_scratch_.begin(), key_scratch_.end());
  key_next_filter_.insert(key_next_filter_.end(), key_scratch_.begin(), key_scratch_.end());
  // Each handler's reset events, once in its lifetime.
  for (const event::Filter& f : filters) {
    if (const auto* ff = std::get_if<key::FocusFilter>(&f)) {
      if (ff->Target.IsNull()) continue;
      // Find cannot fail here: the loop above ran StateFor for every non-null target. The first
      // reset found is returned before any queued event.
      if (std::optional<key::FocusEvent> r = handlers_.Find(ff->Target)->key.ResetEvent()) return event::Event(*r);
    } else if (const auto* p = std::get_if<pointer::Filter>(&f)) {
      if (p->Target.IsNull()) continue;
      Handler& h = *handlers_.Find(p->Target);
      if (std::optional<pointer::Event> r = h.pointer.ResetEvent(); r && h.filter.pointer.Matches(*r)) {
        return event::Event(*r);
      }
    }
  }
  // The first matching event, searching only the frame state while commands wait.
  size_t searched = deferring_ ? std::min<size_t>(1, changes_.size()) : changes_.size();
  // While deferring, changes after the frame state hold input that will be routed again after the
  // waiting commands, so they are not searched.
  for (size_t ci = 0; ci < searched; ++ci) {
    StateChange& c = changes_[ci];
    for (size_t ei = 0; ei < c.events.size(); ++ei) {
      const TaggedEvent& te = c.events[ei];
      bool match = false;
      if (const auto* k = std::get_if<key::Event>(&te.event)) {
        // The system flag is false here: a key event only reaches the list after Process matched
        // it, and this call checks its own key filters against the change's focus.
        match = KeyFilterMatches(key_scratch_, c.state.key.focus, *k, false);
      } else {
        for (size_t i = 0; i < num_scratch_ && !match; ++i) {
          match = scratch_filters_[i].tag == te.tag && scratch_filters_[i].filter.Matches(te.event);
        }
      }
      if (!match) continue;
      event::Event found = std::move(c.events[ei].event);
      c.events.erase(c.events.begin() + static_cast<ptrdiff_t>(ei));
      // Fetching from change ci commits every change up to it. Events of the skipped changes stay
      // fetchable in the frame state.
      CollapseState(ci);
      return found;
    }
  }
  // Nothing: the handler has taken everything of these kinds in this period.
  for (size_t i = 0; i < num_scratch_; ++i) {
    // Records the kinds this call exhausted. Execute defers any command whose result would give
    // one of these to the handler.
    handlers_.Find(scratch_filters_[i].tag)->processed_filter.Merge(scratch_filters_[i].filter);
  }
  return std::nullopt;
}

void Router::Execute(Command c) {
  if (!deferring_) {
    // A trial run on the frame state. Its result is applied only if no handler would miss an
    // event.
    CommandResult r = ExecuteCommand(c);
    // A handler that already found nothing of an event's kind in this period would miss it.
    bool missed = std::any_of(r.events.begin(), r.events.end(), [&](const TaggedEvent& te) {
      const Handler* h = handlers_.Find(te.tag);
      return h != nullptr && h->processed_filter.Matches(te.event);
    });
    if (!missed) {
      replay_.clear();
      // The later input events are taken before truncating, since the truncation drops their
      // states and waiting handler events, which routing again re-creates.
      for (size_t k = 1; k < changes_.size(); ++k) {
        if (changes_[k].event) replay_.push_back(std::move(*changes_[k].event));
      }
      if (changes_.size() > 1) changes_.resize(1);
      // With the list cut to one change, the result merges into the frame state.
      ApplyResult(r);
      // The later input is routed again, against the new state. Copied out first: routing may
      // run a nested command path that reuses the list.
      std::vector<event::Event> again;
      again.swap(replay_);
      for (const event::Event& e : again) Process(e, false);
      return;
    }
    // From now on every command waits, in order, even one that could run at once.
    deferring_ = true;
  }
  // A deferred trial's unclaimed stream is not closed: the command keeps its data for the run at
  // Frame.
  commands_.push_back(std::move(c));
}

void Router::ApplyResult(CommandResult& r) {
  // Only a run that is applied closes an offer nobody took.
  if (r.unclaimed != nullptr) (void)r.unclaimed->Close();
  ChangeState(nullptr, std::move(r.state), r.events);
}

void Router::ExecuteCommands() {
  for (const Command& c : commands_) {
    CommandResult r = ExecuteCommand(c);
    ApplyResult(r);
  }
  commands_.clear();
}

Router::CommandResult Router::ExecuteCommand(const Command& c) {
  CommandResult r;
  // Commands always start from the frame state, so input queued since the frame does not affect
  // them.
  r.state = FrameState();
  InputState& s = r.state;
  std::visit(
      [&](const auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, key::FocusCmd>) {
          s.key = key_.Focus(handlers_, cmd.Tag, s.key, r.events);
        } else if constexpr (std::is_same_v<T, key::SoftKeyboardCmd>) {
          s.key.state = cmd.Show ? TextInputState::kOpen : TextInputState::kClose;
        } else if constexpr (std::is_same_v<T, key::SelectionCmd>) {
          if (!cmd.Tag.IsNull() && cmd.Tag == s.key.focus) {
            s.key.content.Selection.Range = cmd.Range;
            s.key.content.Selection.Caret = cmd.Caret;
          }
        } else if constexpr (std::is_same_v<T, key::SnippetCmd>) {
          if (!cmd.Tag.IsNull() && cmd.Tag == s.key.focus) s.key.content.Snippet = cmd.Snippet;
        } else if constexpr (std::is_same_v<T, clipboard::ReadCmd>) {
          std::vector<event::Tag>& rc = s.clipboard.receivers;
          // A tag already waiting is not added again and does not raise a new request.
          if (std::find(rc.begin(), rc.end(), cmd.Tag) == rc.end()) {
            rc.push_back(cmd.Tag);
            clipboard_requested_ = true;
          }
        } else if constexpr (std::is_same_v<T, clipboard::WriteCmd>) {
          ProcessWriteClipboard(cmd);
        } else if constexpr (std::is_same_v<T, pointer::GrabCmd>) {
          s.pointer = pointer_.Grab(s.pointer, cmd, r.events);
        } else if constexpr (std::is_same_v<T, transfer::OfferCmd>) {
          PointerQueue::OfferResult o = pointer_.OfferData(handlers_, s.pointer, cmd, r.events);
          s.pointer = std::move(o.state);
          if (!o.handed_on) r.unclaimed = cmd.Data;
        } else if constexpr (std::is_same_v<T, op::InvalidateCmd>) {
          // An earlier time replaces a pending one. Once WakeupTime reports the request, any next
          // time is taken.
          if (!wakeup_ || cmd.At < wakeup_time_) {
            wakeup_ = true;
            wakeup_time_ = cmd.At;
          }
        }
      },
      c);
  return r;
}

void Router::ProcessWriteClipboard(const clipboard::WriteCmd& c) {
  if (c.Data == nullptr) return;
  Result<std::string> bytes = ReadAll(*c.Data);
  (void)c.Data->Close();
  if (!bytes) return;
  // An empty read is a write. A later write replaces one the window has not taken yet.
  clipboard_mime_ = c.Type;
  clipboard_text_ = std::move(*bytes);
}

// The window's questions and orders.

std::pair<Router::Clock::time_point, bool> Router::WakeupTime() {
  // Events still waiting mean an immediate frame. The pending invalidation is left for a later
  // call.
  if (changes_.size() > 1 || (changes_.size() == 1 && !changes_.front().events.empty())) {
    return {Clock::time_point{}, true};
  }
  // The flag is cleared, so the same time is next reported with false.
  return {wakeup_time_, std::exchange(wakeup_, false)};
}

TextInputState Router::TextInputState() {
  InputState s = LastState();
  auto [k, request] = s.key.InputState();
  s.key = std::move(k);
  std::vector<TaggedEvent>& none = scratch_events_;
  none.clear();
  // The key state returned by InputState is stored as the latest state, so the same request is
  // reported only once.
  ChangeState(nullptr, std::move(s), none);
  return request;
}

std::pair<key::InputHint, bool> Router::TextInputHint() { return key_.InputHint(handlers_, FrameState().key); }

EditorState Router::EditorState() { return key_.EditorStateFor(handlers_, FrameState().key); }

pointer::Cursor Router::Cursor() const { return FrameState().pointer.cursor; }

std::optional<Router::ClipboardWrite> Router::WriteClipboard() {
  if (!clipboard_text_) return std::nullopt;
  ClipboardWrite w{clipboard_mime_, std::move(*clipboard_text_)};
  clipboard_text_.reset();
  return w;
}

bool Router::ClipboardRequested() {
  // A request whose receivers were served or cleared in the meantime answers false. The flag is
  // cleared either way.
  bool r = clipboard_requested_ && !LastState().clipboard.receivers.empty();
  clipboard_requested_ = false;
  return r;
}

void Router::MoveFocus(key::FocusDirection dir) {
  InputState s = LastState();
  std::vector<TaggedEvent>& events = scratch_events_;
  events.clear();
  s.key = key_.MoveFocus(handlers_, dir, s.key, events);
  ChangeState(nullptr, std::move(s), events);
}

void Router::RevealFocus(image::Rectangle viewport) {
  const DirFocusEntry* f = key_.FocusEntry(handlers_, LastState().key);
  if (f == nullptr) return;
  image::Rectangle v = pointer_.ClipFor(f->area, viewport);
  // Signed distance along one axis. With viewport 0..100, bounds 120..150 give 120 and 50, so 50.
  // Bounds -30..-10 give -30 and -110, so -30. Bounds -20..150 and 10..90 have mixed signs, so 0.
  auto axis = [](int64_t bmin, int64_t bmax, int64_t vmin, int64_t vmax) -> int64_t {
    int64_t dmin = bmin - vmin;
    int64_t dmax = bmax - vmax;
    if (std::max(dmin, dmax) < 0) return std::max(dmin, dmax);
    if (std::min(dmin, dmax) > 0) return std::min(dmin, dmax);
    return 0;
  };
  image::Point dist{axis(f->bounds.Min.X, f->bounds.Max.X, v.Min.X, v.Max.X),
                    axis(f->bounds.Min.Y, f->bounds.Max.Y, v.Min.Y, v.Max.Y)};
  ScrollFocus(dist);
}

void Router::Deliver(int area, const pointer::Event& e, const InputState& state) {
  std::vector<TaggedEvent>& events = scratch_events_;
  events.clear();
  // The events go to the area's handlers directly. The given state becomes the latest state
  // unchanged.
  pointer_.Deliver(handlers_, area, e, events);
  ChangeState(nullptr, state, events);
}

void Router::ScrollFocus(image::Point dist) {
  const DirFocusEntry* f = key_.FocusEntry(handlers_, LastState().key);
  if (f == nullptr) return;
  // A touch scroll, delivered to the focused area's handlers.
  pointer::Event e{.Kind = pointer::Kind::kScroll,
                   .Source = pointer::Source::kTouch,
                   .Scroll = {static_cast<float>(dist.X), static_cast<float>(dist.Y)}};
  Deliver(f->area, e, LastState());
}

void Router::ClickFocus() {
  const DirFocusEntry* f = key_.FocusEntry(handlers_, LastState().key);
  if (f == nullptr) return;
  // Integer centre, truncated. Bounds 10..21 give 15.
  f32::Point at{static_cast<float>((f->bounds.Min.X + f->bounds.Max.X) / 2),
                static_cast<float>((f->bounds.Min.Y + f->bounds.Max.Y) / 2)};
  int area = f->area;
  // Both press and release carry the state from before the click.
  InputState before = LastState();
  Deliver(area, {.Kind = pointer::Kind::kPress, .Source = pointer::Source::kTouch, .Position = at}, before);
  Deliver(area, {.Kind = pointer::Kind::kRelease, .Source = pointer::Source::kTouch, .Position = at}, before);
}

std::optional<system::Action> Router::ActionAt(f32::Point p) const { return pointer_.ActionAt(p); }

std::optional<SemanticID> Router::SemanticAt(f32::Point p) { return pointer_.SemanticAt(p); }

void Router::AppendSemantics(std::vector<SemanticNode>& nodes) { pointer_.AppendSemantics(nodes); }

}  // namespace teglo::io::input
