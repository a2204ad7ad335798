// Exported properties: a set of properties per interface, served on one path through
// "org.freedesktop.DBus.Properties" (Get, GetAll, Set) with "PropertiesChanged" on changes.
//
//   ostrand::prop::Map props{{"org.example.Item", {
//       {"Title", ostrand::prop::Prop(std::string("Zorvik"), {.emit = ostrand::prop::EmitType::kTrue})},
//       {"Volume", ostrand::prop::Prop(uint32_t{5}, {.writable = true, .callback = check})}}}};
//   auto p = ZORVIK_TRY(ostrand::prop::Export(conn, path, props));
//   p->SetMust("org.example.Item", "Title", std::string("Zorvik 2"));   // sends the signal
//
// A property's type is fixed by the value it was made with: a peer's Set must send a variant of
// that signature. Set, SetMust, the callback and the change signal run under the write side of
// one lock, so no reader sees a new value before its signal went to the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/conn.h"
#include "ostrand/introspect/introspect.h"
#include "src/base/mutex.h"

namespace ostrand::prop {

// When a property's change is announced.
enum class EmitType : uint8_t {
  kFalse = 0,        // no signal
  kTrue = 1,         // a signal with the new value
  kInvalidates = 2,  // a signal without the value
  kConst = 3,        // never changes; no signal
};
// "false", "true", "invalidates", "const"; any other value stops the program.
std::string String(EmitType e);

class Properties;

// What a callback is told about a change a peer asks for.
struct Change {
  Properties* props;
  std::string iface;
  std::string name;
  Value value;  // the content of the received variant
};

// A veto: the error the peer gets; nullopt lets the change happen.
using Callback = std::function<std::optional<Error>(const Change&)>;

struct PropOptions {
  bool writable = false;
  EmitType emit = EmitType::kFalse;
  Callback callback{};
};

// One property: its value (of a type with a D-Bus form, fixed at construction) and its rules.
class Prop {
 public:
  template <Marshallable T>
  explicit Prop(const T& value, PropOptions opts = {})
      : value_(MakeVariant(value)), store_(&StoreAs<T>), opts_(std::move(opts)) {}

  const Variant& Value() const { return value_; }
  bool Writable() const { return opts_.writable; }
  EmitType Emit() const { return opts_.emit; }
  const Callback& GetCallback() const { return opts_.callback; }
  // The property's description: name, the value's signature, its access and emit mode.
  introspect::Property Introspection(std::string_view name) const;

 private:
  friend class Properties;
  // Stores a received value by the rules of Store into a fresh variable of the property's type.
  using StoreFn = zorvik::Result<Variant> (*)(const ostrand::Value&);
  template <class T>
  static zorvik::Result<Variant> StoreAs(const ostrand::Value& v) {
    T t{};
    ZORVIK_TRY(StoreValue(v, t));
    return MakeVariant(t);
  }

  Variant value_;
  StoreFn store_;
  PropOptions opts_;
};

// Interface name → property name → property.
using Map = std::map<std::string, std::map<std::string, Prop>>;

inline constexpr char kErrIfaceNotFound[] = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
inline constexpr char kErrPropNotFound[] = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
inline constexpr char kErrReadOnly[] = "org.freedesktop.DBus.Properties.Error.ReadOnly";
inline constexpr char kErrInvalidArg[] = "org.freedesktop.DBus.Properties.Error.InvalidArg";

// "org.freedesktop.DBus.Properties" with Get, GetAll, Set and PropertiesChanged.
introspect::Interface IntrospectData();

class Properties {
 public:
  Properties(Map m, std::weak_ptr<Conn> conn, ObjectPath path)
      : m_(std::move(m)), conn_(std::move(conn)), path_(std::move(path)) {}

  // The D-Bus methods; the program may call them too.
  Reply<Variant> Get(const std::string& iface, const std::string& property);
  Reply<std::map<std::string, Variant>> GetAll(const std::string& iface);
  Reply<> Set(const std::string& iface, const std::string& property, const Variant& value);

  // For the program: a property that must exist. GetMust stops the program when it does not, or
  // when its value does not store into T; SetMust when it does not, or when the value does not
  // store into the property's type or its signal cannot be sent.
  Variant GetMust(std::string_view iface, std::string_view property);
  template <Marshallable T>
  T GetMust(std::string_view iface, std::string_view property) {
    T t{};
    auto st = GetMust(iface, property).Store(t);
    ZORVIK_CHECK(st.has_value(), "prop: GetMust of a different type");
    return t;
  }
  template <Marshallable T>
  void SetMust(std::string_view iface, std::string_view property, const T& value) {
    SetMustValue(iface, property, MakeVariant(value).Content());
  }
  void SetMustValue(std::string_view iface, std::string_view property, const ostrand::Value& value);

  // The descriptions of the interface's properties; empty for an unknown interface.
  std::vector<introspect::Property> Introspection(std::string_view iface);

  static Methods<Properties> ExportedMethods() {
    return {{"Get", &Properties::Get}, {"GetAll", &Properties::GetAll}, {"Set", &Properties::Set}};
  }

 private:
  Prop* Find(std::string_view iface, std::string_view property, std::optional<zorvik::Error>* err)
      ZORVIK_REQUIRES_SHARED(mut_);
  // Sends the change signal of the property's emit mode.
  zorvik::Status EmitChange(const std::string& iface, const std::string& name, const Prop& p)
      ZORVIK_REQUIRES(mut_);

  Map m_ ZORVIK_GUARDED_BY(mut_);
  zorvik::SharedMutex mut_;
  std::weak_ptr<Conn> conn_;
  ObjectPath path_;
};

// Copies the properties and exports them as "org.freedesktop.DBus.Properties" on path. No
// introspection is exported: build the node with IntrospectData() and NewIntrospectable.
zorvik::Result<std::shared_ptr<Properties>> Export(const std::shared_ptr<Conn>& conn, const ObjectPath& path,
                                                   const Map& props);

}  // namespace ostrand::prop
