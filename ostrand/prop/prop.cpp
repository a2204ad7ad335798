/*
 * Serves the standard Properties interface for one exported object path. A Properties value holds,
 * per interface, each property's current variant and options under a reader/writer lock. Get and
 * GetAll copy values out under the reader side. Set checks the request, lets an optional callback
 * veto it, converts the value with the property's store function, replaces it and announces the
 * change according to the property's emit mode. Failures reach the caller as named D-Bus errors,
 * and Export registers a copy of the caller's map on the connection.
 */
#include "ostrand/prop/prop.h"

#include <mutex>

namespace ostrand::prop {

namespace {

constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";

// An error carrying only a name and an empty body.
zorvik::Error Named(const char* name) { return NewError(name, {}); }

// Wraps any other failure as the generic Failed error, with its text as the single body value.
zorvik::Error Failed(const zorvik::Error& err) {
  return NewError("org.freedesktop.DBus.Error.Failed", {ostrand::Value(err.Text())});
}

}  // namespace

std::string String(EmitType e) {
  switch (e) {
    case EmitType::kFalse:
      return "false";
    case EmitType::kTrue:
      return "true";
    case EmitType::kInvalidates:
      return "invalidates";
    case EmitType::kConst:
      return "const";
  }
  // Reached only for a value outside the four enumerators.
  ZORVIK_CHECK(false, "invalid value for EmitType");
  return {};
}

// The type comes from the current value's signature, and the emit mode becomes the
// EmitsChangedSignal annotation.
introspect::Property Prop::Introspection(std::string_view name) const {
  return introspect::Property{
      .name = std::string(name),
      .type = value_.Sig().String(),
      .access = opts_.writable ? "readwrite" : "read",
      .annotations = {{"org.freedesktop.DBus.Property.EmitsChangedSignal", String(opts_.emit)}}};
}

introspect::Interface IntrospectData() {
  using introspect::Arg;
  return introspect::Interface{
      .name = kPropertiesIface,
      .methods = {{.name = "Get",
                   .args = {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "out"}}},
                  {.name = "GetAll", .args = {{"interface", "s", "in"}, {"props", "a{sv}", "out"}}},
                  {.name = "Set",
                   .args = {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "in"}}}},
      .signals = {{.name = "PropertiesChanged",
                   .args = {{"interface", "s", "out"},
                            {"changed_properties", "a{sv}", "out"},
                            {"invalidates_properties", "as", "out"}}}}};
}

// The caller must hold mut_. On a miss, *err tells an unknown interface apart from an unknown
// property of a known interface; err must not be null.
Prop* Properties::Find(std::string_view iface, std::string_view property, std::optional<zorvik::Error>* err) {
  auto it = m_.find(std::string(iface));
  if (it == m_.end()) {
    *err = Named(kErrIfaceNotFound);
    return nullptr;
  }
  auto p = it->second.find(std::string(property));
  if (p == it->second.end()) {
    *err = Named(kErrPropNotFound);
    return nullptr;
  }
  return &p->second;
}

Reply<Variant> Properties::Get(const std::string& iface, const std::string& property) {
  zorvik::ReaderLock lock(mut_);
  std::optional<zorvik::Error> err;
  Prop* p = Find(iface, property, &err);
  if (p == nullptr) return zorvik::Fail(*err);
  return ReplyOf(p->value_);
}

Reply<std::map<std::string, Variant>> Properties::GetAll(const std::string& iface) {
  zorvik::ReaderLock lock(mut_);
  auto it = m_.find(iface);
  // A known interface with no properties gives an empty map, not an error.
  if (it == m_.end()) return zorvik::Fail(Named(kErrIfaceNotFound));
  std::map<std::string, Variant> out;
  for (const auto& [name, p] : it->second) out[name] = p.value_;
  return ReplyOf(std::move(out));
}

// Checks run in this order: existence, writability, exact signature match with the stored value,
// then the callback, which can veto with its own error name and body. The writer lock is held
// throughout, including while the change is emitted.
Reply<> Properties::Set(const std::string& iface, const std::string& property, const Variant& value) {
  zorvik::WriterLock lock(mut_);
  std::optional<zorvik::Error> err;
  Prop* p = Find(iface, property, &err);
  if (p == nullptr) return zorvik::Fail(*err);
  if (!p->opts_.writable) return zorvik::Fail(Named(kErrReadOnly));
  if (value.Sig() != p->value_.Sig()) return zorvik::Fail(Named(kErrInvalidArg));
  if (p->opts_.callback) {
    if (auto veto = p->opts_.callback(Change{this, iface, property, value.Content()})) {
      return zorvik::Fail(NewError(veto->name, veto->body));
    }
  }
  // store_ turns the incoming content into the stored form, and on failure the old value stays.
  // After success the new value is kept even if emitting the change fails.
  auto stored = p->store_(value.Content());
  if (!stored) return zorvik::Fail(Failed(stored.error()));
  p->value_ = std::move(*stored);
  if (auto st = EmitChange(iface, property, *p); !st) return zorvik::Fail(Failed(st.error()));
  return ReplyOf();
}

Variant Properties::GetMust(std::string_view iface, std::string_view property) {
  zorvik::ReaderLock lock(mut_);
  std::optional<zorvik::Error> err;
  Prop* p = Find(iface, property, &err);
  ZORVIK_CHECK(p != nullptr, "prop: GetMust of an unknown property");
  return p->value_;
}

// Skips the writability, signature and callback checks that Set applies; only store_ can refuse
// the value.
void Properties::SetMustValue(std::string_view iface, std::string_view property,
                              const ostrand::Value& value) {
  zorvik::WriterLock lock(mut_);
  std::optional<zorvik::Error> err;
  Prop* p = Find(iface, property, &err);
  ZORVIK_CHECK(p != nullptr, "prop: SetMust of an unknown property");
  auto stored = p->store_(value);
  ZORVIK_CHECK(stored.has_value(), "prop: SetMust with a value that does not store into the property");
  p->value_ = std::move(*stored);
  auto st = EmitChange(std::string(iface), std::string(property), *p);
  ZORVIK_CHECK(st.has_value(), "prop: SetMust could not send the change signal");
}

std::vector<introspect::Property> Properties::Introspection(std::string_view iface) {
  zorvik::ReaderLock lock(mut_);
  std::vector<introspect::Property> out;
  auto it = m_.find(std::string(iface));
  // An unknown interface gives an empty list rather than an error.
  if (it == m_.end()) return out;
  for (const auto& [name, p] : it->second) out.push_back(p.Introspection(name));
  return out;
}

// false and const send nothing; true sends the new value in the changed map; invalidates sends
// only the name in the invalidated list. The connection is held weakly, so a connection that is
// gone gives ErrClosed.
zorvik::Status Properties::EmitChange(const std::string& iface, const std::string& name, const Prop& p) {
  EmitType mode = p.opts_.emit;
  if (mode == EmitType::kFalse || mode == EmitType::kConst) return {};
  ZORVIK_CHECK(mode == EmitType::kTrue || mode == EmitType::kInvalidates, "invalid value for EmitType");
  auto conn = conn_.lock();
  if (!conn) return zorvik::Fail(zorvik::Error(ErrClosed));
  std::map<std::string, Variant> changed;
  std::vector<std::string> invalidated;
  if (mode == EmitType::kTrue) {
    changed[name] = p.value_;
  } else {
    invalidated.push_back(name);
  }
  return conn->Emit(path_, "org.freedesktop.DBus.Properties.PropertiesChanged", iface, changed, invalidated);
}

zorvik::Result<std::shared_ptr<Properties>> Export(const std::shared_ptr<Conn>& conn, const ObjectPath& path,
                                                   const Map& props) {
  // A copy of its own: the caller's map and values stay the caller's.
  auto p = std::make_shared<Properties>(Map(props), conn, path);
  ZORVIK_TRY(conn->ExportWithMap(p, {}, path, kPropertiesIface));
  return p;
}

}  // namespace ostrand::prop
