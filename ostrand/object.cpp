// Object proxies, match rules and signal registration of a connection.
#include <fmt/format.h>

#include "ostrand/conn.h"

namespace ostrand {

using zorvik::Fail;
using zorvik::Result;
using zorvik::Status;

namespace {

// "a.b.C" → ("a.b", "C"); "Ping" → ("", "Ping").
std::pair<std::string, std::string> SplitMethod(std::string_view method) {
  // Splits at the last dot, so only the final element is the member; a trailing dot leaves an
  // empty member.
  size_t dot = method.rfind('.');
  if (dot == std::string_view::npos) return {"", std::string(method)};
  return {std::string(method.substr(0, dot)), std::string(method.substr(dot + 1))};
}

// Unlike SplitMethod, a name needs a dot with something after it: "Volume" and "a.b." fail, while
// ".x" passes with an empty interface.
Result<std::pair<std::string, std::string>> SplitProperty(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return Fail(fmt::format("dbus: invalid property {}", name));
  }
  return std::pair<std::string, std::string>{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// Puts type='signal' first, so the rule text starts with it.
std::vector<MatchOption> WithType(std::vector<MatchOption> options) {
  options.insert(options.begin(), MatchOption{"type", "signal"});
  return options;
}

}  // namespace

// ---- match options ----

MatchOption WithMatchArg(int index, std::string value) {
  // An index outside 0 to 63 fails the check instead of producing an argN key.
  ZORVIK_CHECK(index >= 0 && index <= 63, "range of argument index is 0 to 63");
  return MatchOption{fmt::format("arg{}", index), std::move(value)};
}

MatchOption WithMatchOption(std::string key, std::string value) { return MatchOption{std::move(key), std::move(value)}; }

// Joins pairs as key='value' separated by commas in the given order: {type, signal} and {member,
// X} give "type='signal',member='X'"; no options give an empty string.
std::string FormatMatchOptions(std::span<const MatchOption> options) {
  std::string out;
  for (const auto& o : options) {
    if (!out.empty()) out.push_back(',');
    out += o.key + "='" + o.value + "'";
  }
  return out;
}

// ---- Object ----

std::shared_ptr<ostrand::Call> Object::GoWithContext(const zorvik::Context& ctx, std::string_view method, uint8_t flags,
                                                     std::shared_ptr<CallQueue> ch, std::vector<Value> args) const {
  // Builds a method call addressed to this proxy's path and destination and hands it to the
  // connection; only when the body cannot be encoded is the call completed locally instead.
  auto [iface, member] = SplitMethod(method);
  auto msg = std::make_shared<Message>();
  msg->type = MessageType::kMethodCall;
  // Only the no-reply and no-auto-start bits pass; any other bit in flags is dropped.
  msg->flags = flags & (kFlagNoReplyExpected | kFlagNoAutoStart);
  msg->headers.Set(HeaderField::kPath, MakeVariant(path_));
  // An empty destination is left out: the bus drops a connection that sends one.
  if (!dest_.empty()) msg->headers.Set(HeaderField::kDestination, MakeVariant(dest_));
  msg->headers.Set(HeaderField::kMember, MakeVariant(member));
  // A method name without a dot sends no interface header.
  if (!iface.empty()) msg->headers.Set(HeaderField::kInterface, MakeVariant(iface));
  if (auto st = msg->SetBody(args); !st) {
    // A body without a wire form: the call fails as its write would.
    auto call = std::make_shared<ostrand::Call>();
    call->destination = dest_;
    call->path = path_;
    call->method = std::string(method);
    call->args = std::move(args);
    call->done = ch;
    call->err = st.error();
    // The failed call is pushed at once, so a caller waiting on the queue, as CallWithContext
    // does, receives it.
    if (ch) ch->Push(call);
    return call;
  }
  return conn_->SendWithContext(ctx, std::move(msg), std::move(ch));
}

std::shared_ptr<ostrand::Call> Object::Go(std::string_view method, uint8_t flags, std::shared_ptr<CallQueue> ch,
                                          std::vector<Value> args) const {
  return GoWithContext(zorvik::Context::Background(), method, flags, std::move(ch), std::move(args));
}

std::shared_ptr<ostrand::Call> Object::CallWithContext(const zorvik::Context& ctx, std::string_view method,
                                                       uint8_t flags, std::vector<Value> args) const {
  // A queue of capacity one receives the finished call; if Pop yields nothing, the call from
  // GoWithContext is returned as it stands.
  auto ch = std::make_shared<CallQueue>(1);
  auto call = GoWithContext(ctx, method, flags, ch, std::move(args));
  auto done = ch->Pop();
  return done ? *done : call;
}

std::shared_ptr<ostrand::Call> Object::Call(std::string_view method, uint8_t flags, std::vector<Value> args) const {
  return CallWithContext(zorvik::Context::Background(), method, flags, std::move(args));
}

// Sends Properties.Get with the name split into interface and property, and unpacks the reply into
// one variant; a bad name fails before anything is sent.
Result<Variant> Object::GetProperty(std::string_view name) const {
  auto [iface, prop] = ZORVIK_TRY(SplitProperty(name));
  auto call = Call("org.freedesktop.DBus.Properties.Get", 0, MakeBody(iface, prop));
  Variant v;
  ZORVIK_TRY(call->Store(v));
  return v;
}

Status Object::SetProperty(std::string_view name, Value value) const {
  Variant v;
  // A value that is already a variant is sent unchanged rather than wrapped again; any other value
  // is wrapped, which can fail.
  if (const Variant* given = value.If<Variant>()) {
    v = *given;
  } else {
    v = ZORVIK_TRY(MakeVariantOf(std::move(value)));
  }
  auto [iface, prop] = ZORVIK_TRY(SplitProperty(name));
  auto call = Call("org.freedesktop.DBus.Properties.Set", 0, {Value(iface), Value(prop), Value(v)});
  // Only the call's error is checked; the reply's contents are not read.
  if (call->err) return Fail(*call->err);
  return {};
}

std::shared_ptr<ostrand::Call> Object::AddMatchSignal(std::string_view iface, std::string_view member,
                                                      std::vector<MatchOption> options) const {
  // type, interface and member go ahead of the caller's options, and the rule goes to the bus
  // object, not to this proxy's destination.
  options.insert(options.begin(), {MatchOption{"type", "signal"}, MatchOption{"interface", std::string(iface)},
                                   MatchOption{"member", std::string(member)}});
  return conn_->BusObject().Call("org.freedesktop.DBus.AddMatch", 0, {Value(FormatMatchOptions(options))});
}

std::shared_ptr<ostrand::Call> Object::RemoveMatchSignal(std::string_view iface, std::string_view member,
                                                         std::vector<MatchOption> options) const {
  options.insert(options.begin(), {MatchOption{"type", "signal"}, MatchOption{"interface", std::string(iface)},
                                   MatchOption{"member", std::string(member)}});
  return conn_->BusObject().Call("org.freedesktop.DBus.RemoveMatch", 0, {Value(FormatMatchOptions(options))});
}

// ---- match rules on the connection ----

Status Conn::AddMatchSignal(std::vector<MatchOption> options) {
  return AddMatchSignalContext(zorvik::Context::Background(), std::move(options));
}

Status Conn::AddMatchSignalContext(const zorvik::Context& ctx, std::vector<MatchOption> options) {
  auto rule = FormatMatchOptions(WithType(std::move(options)));
  auto call = BusObject().CallWithContext(ctx, "org.freedesktop.DBus.AddMatch", 0, {Value(rule)});
  // Store with no targets turns the bus answer into success or the call's error.
  return call->Store();
}

Status Conn::RemoveMatchSignal(std::vector<MatchOption> options) {
  return RemoveMatchSignalContext(zorvik::Context::Background(), std::move(options));
}

Status Conn::RemoveMatchSignalContext(const zorvik::Context& ctx, std::vector<MatchOption> options) {
  auto rule = FormatMatchOptions(WithType(std::move(options)));
  auto call = BusObject().CallWithContext(ctx, "org.freedesktop.DBus.RemoveMatch", 0, {Value(rule)});
  return call->Store();
}

// ---- signal registration ----

void Conn::Signal(std::shared_ptr<SignalQueue> ch) {
  // AddSignal returns false for a handler that does not support registration, which fails the
  // check.
  ZORVIK_CHECK(signal_handler_->AddSignal(std::move(ch)), "cannot use this method with a non SignalRegistrar handler");
}

void Conn::RemoveSignal(const std::shared_ptr<SignalQueue>& ch) {
  ZORVIK_CHECK(signal_handler_->RemoveSignal(ch), "cannot use this method with a non SignalRegistrar handler");
  // Rules that SignalFrom recorded for this queue are taken out under the lock and removed from
  // the bus after it is released, so no bus call runs while sender_rules_mu_ is held.
  std::vector<std::vector<MatchOption>> rules;
  {
    zorvik::MutexLock lock(sender_rules_mu_);
    auto [lo, hi] = sender_rules_.equal_range(ch.get());
    for (auto it = lo; it != hi; ++it) rules.push_back(it->second);
    sender_rules_.erase(lo, hi);
  }
  // Without a connection the rules are only forgotten locally; failures of the removal calls are
  // ignored.
  if (!Connected()) return;
  for (auto& r : rules) (void)RemoveMatchSignal(std::move(r));
}

namespace {

// The current owner of a followed name, set from the bus's NameOwnerChanged signals and the
// answer to GetNameOwner, whichever the read loop numbered later.
struct OwnerState {
  zorvik::Mutex mu;
  std::string owner ZORVIK_GUARDED_BY(mu);
  Sequence seq ZORVIK_GUARDED_BY(mu) = 0;

  void Update(std::string new_owner, Sequence at) {
    zorvik::MutexLock lock(mu);
    // Stale updates are dropped: if a signal numbered 12 set the owner to ":1.4", a GetNameOwner
    // answer numbered 10 that is applied afterwards changes nothing. seq starts at 0, so an update
    // numbered 0 is dropped too.
    if (at <= seq) return;
    owner = std::move(new_owner);
    seq = at;
  }
  std::string Current() {
    zorvik::MutexLock lock(mu);
    return owner;
  }
};

// Empty filter fields match anything. The signal name is split at its last dot, so
// "org.x.Y.Changed" gives interface "org.x.Y" and member "Changed".
bool Matches(const SignalFilter& f, const ostrand::Signal& s) {
  if (!f.path.String().empty() && s.path != f.path) return false;
  if (!f.interface.empty() || !f.member.empty()) {
    size_t dot = s.name.rfind('.');
    std::string_view iface = dot == std::string::npos ? "" : std::string_view(s.name).substr(0, dot);
    std::string_view member = dot == std::string::npos ? std::string_view(s.name) : std::string_view(s.name).substr(dot + 1);
    if (!f.interface.empty() && iface != f.interface) return false;
    if (!f.member.empty() && member != f.member) return false;
  }
  return true;
}

}  // namespace

Status Conn::SignalFrom(std::shared_ptr<SignalQueue> ch, SignalFilter filter) {
  if (filter.sender.empty()) return Fail("dbus: a sender is needed to match signals by sender");
  // A unique name is compared with the signal's sender directly, and no bus rule is added.
  if (filter.sender.starts_with(':')) {
    ZORVIK_CHECK(signal_handler_->AddSignal(std::move(ch), [filter](const ostrand::Signal& s) {
      return s.sender == filter.sender && Matches(filter, s);
    }), "cannot use this method with a non SignalRegistrar handler");
    return {};
  }
  // A well-known name: follow its owner. The bus's own signals carry the sender
  // "org.freedesktop.DBus", which no other connection can send.
  std::vector<MatchOption> rule = {{"sender", "org.freedesktop.DBus"},
                                   {"interface", "org.freedesktop.DBus"},
                                   {"member", "NameOwnerChanged"},
                                   WithMatchArg(0, filter.sender)};
  ZORVIK_TRY(AddMatchSignal(rule));
  auto state = std::make_shared<OwnerState>();
  const std::string name = filter.sender;
  // For each signal it is given, the predicate first learns owner changes from NameOwnerChanged
  // for the followed name, whose third value is the new owner. Then it lets through only signals
  // that match the filter and come from the current owner. An empty owner lets nothing through.
  auto pred = [state, filter](const ostrand::Signal& s) {
    if (s.sender == "org.freedesktop.DBus" && s.name == "org.freedesktop.DBus.NameOwnerChanged" &&
        s.body.size() == 3) {
      const std::string* n = s.body[0].If<std::string>();
      const std::string* owner = s.body[2].If<std::string>();
      if (n != nullptr && owner != nullptr && *n == filter.sender) state->Update(*owner, s.sequence);
    }
    if (!Matches(filter, s)) return false;
    std::string owner = state->Current();
    return !owner.empty() && s.sender == owner;
  };
  // The predicate and the NameOwnerChanged rule are in place before GetNameOwner is asked, so an
  // owner change around the query is still seen; the sequence numbers in OwnerState decide which
  // of the two answers is newer.
  ZORVIK_CHECK(signal_handler_->AddSignal(ch, pred), "cannot use this method with a non SignalRegistrar handler");
  {
    zorvik::MutexLock lock(sender_rules_mu_);
    // Recorded so that RemoveSignal can later take this rule off the bus.
    sender_rules_.emplace(ch.get(), rule);
  }
  auto call = BusObject().Call("org.freedesktop.DBus.GetNameOwner", 0, {Value(name)});
  if (call->err) {
    const Error* e = call->err->As<Error>();
    // NameHasNoOwner is not a failure: the name is followed with no owner until a NameOwnerChanged
    // gives it one. Any other error undoes both the registration and the rule.
    if (e == nullptr || e->name != "org.freedesktop.DBus.Error.NameHasNoOwner") {
      RemoveSignal(ch);
      return Fail(*call->err);
    }
    state->Update("", call->response_sequence);
    return {};
  }
  std::string owner;
  if (auto st = call->Store(owner); !st) {
    RemoveSignal(ch);
    return st;
  }
  state->Update(owner, call->response_sequence);
  return {};
}

}  // namespace ostrand
