// Exported objects: the program's own objects on the bus and the dispatch of incoming method
// calls to them.
//
// A class lists what it offers in a registration table, returned by a static ExportedMethods():
//
//   class Engine {
//    public:
//     ostrand::Reply<bool> ProcessKeyEvent(uint32_t keyval, uint32_t keycode, uint32_t state);
//     ostrand::Reply<> FocusIn(ostrand::Sender caller);
//     static ostrand::Methods<Engine> ExportedMethods() {
//       return {{"ProcessKeyEvent", &Engine::ProcessKeyEvent}, {"FocusIn", &Engine::FocusIn}};
//     }
//   };
//   ZORVIK_TRY(conn->Export(engine, path, "org.freedesktop.IBus.Engine"));
//
// Parameters of type Sender get the caller's unique name, a `const Message&` the whole call;
// every other parameter is filled from the call's body by Store. Export takes the methods that
// return Reply<R...> (an error, or the reply values); ExportAll also takes plain results (void,
// one value, Status, Result<T>). Each incoming call runs on the connection's worker pool or its
// serial-dispatch thread; no lock of the table is held while a method runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrand/message.h"
#include "ostrand/traits.h"
#include "ostrand/value.h"
#include "src/base/error.h"

namespace ostrand {

class Conn;

// An error carrying an error reply's name and body (defined with the connection).
zorvik::Error NewError(std::string name, std::vector<Value> body);

// The caller's unique name, as a method parameter.
struct Sender : std::string {
  using std::string::basic_string;
  Sender() = default;
  explicit Sender(std::string s) : std::string(std::move(s)) {}
};

// What an exported method returns: the reply values, or the error to answer with.
template <class... R>
using Reply = std::expected<std::tuple<R...>, zorvik::Error>;

// The success value of a Reply.
template <class... R>
Reply<std::decay_t<R>...> ReplyOf(R&&... values) {
  return std::tuple<std::decay_t<R>...>(std::forward<R>(values)...);
}

// An error that a program type describes for the bus: P offers DBusError() returning the error
// name and the body. The reply carries that name and body.
template <class P>
requires requires(const P& p) { p.DBusError(); }
zorvik::Error ErrorFromDBusError(const P& p);

// The error names and texts of the dispatch.
zorvik::Error ErrMsgInvalidArg();
zorvik::Error MakeUnknownMethodError(std::string_view member);
zorvik::Error MakeUnknownInterfaceError(std::string_view iface);
zorvik::Error MakeNoObjectError(const ObjectPath& path);

// One exported operation.
class Method {
 public:
  virtual ~Method() = default;
  // All parameters, Sender and Message ones included.
  virtual size_t NumArguments() const = 0;
  virtual size_t NumReturns() const = 0;
  // The signatures of the body parameters and of the reply values.
  virtual Signature InSignature() const = 0;
  virtual Signature OutSignature() const = 0;
  // Decodes the body into the parameters (ErrMsgInvalidArg on a wrong count or a failed store)
  // and calls; the reply values, or the method's error.
  virtual zorvik::Result<std::vector<Value>> Call(const Message& call, const std::string& sender) = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::shared_ptr<Method> LookupMethod(std::string_view member) const = 0;
};

class ServerObject {
 public:
  virtual ~ServerObject() = default;
  // An empty name gives an interface that looks through all of the object's interfaces.
  virtual std::shared_ptr<Interface> LookupInterface(std::string_view name) const = 0;
};

namespace internal {

// ---- function traits ----

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...)> : FnTraits<R(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R(A...)> {
  using Class = C;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R(A...)> {
  using Class = C;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R(A...)> {
  using Class = C;
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R(A...)> {
  using Class = C;
};
// Function objects and lambdas: by their call operator.
template <class F>
requires requires { &F::operator(); }
struct FnTraits<F> : FnTraits<decltype(&F::operator())> {};

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, zorvik::Error>> : std::true_type {
  using Value = T;
};

// How a result type answers: kReply (Reply<R...>), kStatus, kResult (Result<T>), kVoid, kPlain.
enum class ResultForm { kReply, kStatus, kResult, kVoid, kPlain, kNone };

template <class R>
constexpr ResultForm FormOf() {
  if constexpr (std::is_void_v<R>) {
    return ResultForm::kVoid;
  } else if constexpr (IsExpected<R>::value) {
    using V = typename IsExpected<R>::Value;
    if constexpr (std::is_void_v<V>) {
      return ResultForm::kStatus;
    } else if constexpr (IsTuple<V>::value) {
      return ResultForm::kReply;
    } else if constexpr (Marshallable<V>) {
      return ResultForm::kResult;
    } else {
      return ResultForm::kNone;
    }
  } else if constexpr (Marshallable<R>) {
    return ResultForm::kPlain;
  } else {
    return ResultForm::kNone;
  }
}

template <class T>
struct AllMarshallable : std::false_type {};
template <class... T>
struct AllMarshallable<std::tuple<T...>> : std::bool_constant<(Marshallable<T> && ...)> {};

template <class R>
constexpr bool ValidResult() {
  constexpr ResultForm f = FormOf<R>();
  if constexpr (f == ResultForm::kReply) {
    return AllMarshallable<typename IsExpected<R>::Value>::value;
  } else {
    return f != ResultForm::kNone;
  }
}

template <class A>
using Param = std::remove_cvref_t<A>;

template <class A>
constexpr bool IsSpecialParam() {
  return std::is_same_v<Param<A>, Sender> || std::is_same_v<Param<A>, Message>;
}

template <class A>
constexpr bool ValidParam() {
  // The parameter is filled by the dispatch; a non-const reference would be an output slot.
  if constexpr (std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>) {
    return false;
  } else if constexpr (IsSpecialParam<A>()) {
    return true;
  } else {
    return Marshallable<Param<A>> && !std::is_same_v<Param<A>, Any>;
  }
}

template <class... T>
Signature SigOfTypes() {
  if constexpr (sizeof...(T) == 0) {
    return Signature();
  } else {
    return SignatureOf(T{}...);
  }
}

template <class A>
void AppendSig(std::string& s) {
  if constexpr (!IsSpecialParam<A>()) s += Traits<Param<A>>::kSig.View();
}

template <class Tuple>
struct BodySig;
template <class... A>
struct BodySig<std::tuple<A...>> {
  static Signature Get() {
    std::string s;
    (AppendSig<A>(s), ...);
    return Signature::Trusted(std::move(s));
  }
  static constexpr size_t kBody = (size_t{0} + ... + (IsSpecialParam<A>() ? 0 : 1));
};

template <size_t I, class Store, class... A>
zorvik::Status FillParams(Store& store, const Message& call, const std::string& sender, size_t& body_i) {
  if constexpr (I == sizeof...(A)) {
    return {};
  } else {
    using P = Param<std::tuple_element_t<I, std::tuple<A...>>>;
    auto& slot = std::get<I>(store);
    if constexpr (std::is_same_v<P, Sender>) {
      slot = Sender(sender);
    } else if constexpr (std::is_same_v<P, Message>) {
      slot = call;
    } else {
      const Value& arg = call.body[body_i++];
      // A variant parameter takes a variant: storing would wrap any other value in one, and a
      // bare text would pass where the interface promises a variant of a type to check.
      if constexpr (std::is_same_v<P, Variant>) {
        if (!arg.Is<Variant>()) return zorvik::Fail(ErrMsgInvalidArg());
      }
      if (!StoreValue(arg, slot)) return zorvik::Fail(ErrMsgInvalidArg());
    }
    return FillParams<I + 1, Store, A...>(store, call, sender, body_i);
  }
}

template <class... V>
std::vector<Value> TupleValues(const std::tuple<V...>& t) {
  return std::apply([](const auto&... v) { return MakeBody(v...); }, t);
}

// One callable of the program, with typed parameters and results.
template <class R, class... A>
class TypedMethod final : public Method {
 public:
  explicit TypedMethod(std::function<R(A...)> fn) : fn_(std::move(fn)) {}

  size_t NumArguments() const override { return sizeof...(A); }
  size_t NumReturns() const override {
    constexpr ResultForm f = FormOf<R>();
    if constexpr (f == ResultForm::kReply) {
      return std::tuple_size_v<typename IsExpected<R>::Value>;
    } else if constexpr (f == ResultForm::kResult || f == ResultForm::kPlain) {
      return 1;
    } else {
      return 0;
    }
  }
  Signature InSignature() const override { return BodySig<std::tuple<A...>>::Get(); }
  Signature OutSignature() const override {
    constexpr ResultForm f = FormOf<R>();
    if constexpr (f == ResultForm::kReply) {
      return std::apply([](const auto&... v) { return SigOfTypes<std::decay_t<decltype(v)>...>(); },
                        typename IsExpected<R>::Value{});
    } else if constexpr (f == ResultForm::kResult) {
      return SigOfTypes<typename IsExpected<R>::Value>();
    } else if constexpr (f == ResultForm::kPlain) {
      return SigOfTypes<R>();
    } else {
      return Signature();
    }
  }

  zorvik::Result<std::vector<Value>> Call(const Message& call, const std::string& sender) override {
    if (call.body.size() != BodySig<std::tuple<A...>>::kBody) return zorvik::Fail(ErrMsgInvalidArg());
    std::tuple<Param<A>...> params;
    size_t body_i = 0;
    ZORVIK_TRY((FillParams<0, std::tuple<Param<A>...>, A...>(params, call, sender, body_i)));
    constexpr ResultForm f = FormOf<R>();
    if constexpr (f == ResultForm::kVoid) {
      std::apply([&](auto&... p) { fn_(std::move(p)...); }, params);
      return std::vector<Value>{};
    } else {
      R r = std::apply([&](auto&... p) -> R { return fn_(std::move(p)...); }, params);
      if constexpr (f == ResultForm::kReply) {
        if (!r) return zorvik::Fail(std::move(r).error());
        return TupleValues(*r);
      } else if constexpr (f == ResultForm::kStatus) {
        if (!r) return zorvik::Fail(std::move(r).error());
        return std::vector<Value>{};
      } else if constexpr (f == ResultForm::kResult) {
        if (!r) return zorvik::Fail(std::move(r).error());
        return MakeBody(*r);
      } else {
        return MakeBody(r);
      }
    }
  }

 private:
  std::function<R(A...)> fn_;
};

template <class R, class Args>
struct MethodFor;
template <class R, class... A>
struct MethodFor<R, std::tuple<A...>> {
  using Type = TypedMethod<R, A...>;
  using Fn = std::function<R(A...)>;
  static constexpr bool kValidParams = (ValidParam<A>() && ...);
};

template <class F>
constexpr void CheckExportable() {
  using T = FnTraits<F>;
  static_assert(
      ValidResult<typename T::Ret>(),
      "an exported method returns Reply<R...>, Status, Result<T>, void or a value with a D-Bus form");
  static_assert(MethodFor<typename T::Ret, typename T::Args>::kValidParams,
                "an exported method's parameters are Sender, const Message& or values with a concrete D-Bus "
                "form (not Any), taken by value or const reference");
}

// Binds a member function to its object.
template <class T, class F, class R, class... A>
std::shared_ptr<Method> BindMember(std::shared_ptr<T> obj, F member, std::tuple<A...>*) {
  return std::make_shared<TypedMethod<R, A...>>(std::function<R(A...)>(
      [obj = std::move(obj), member](A... a) -> R { return ((*obj).*member)(std::forward<A>(a)...); }));
}

}  // namespace internal

// Wraps any callable (function, lambda, std::function) as a Method.
template <class F>
std::shared_ptr<Method> MakeMethod(F fn) {
  using T = internal::FnTraits<std::decay_t<F>>;
  internal::CheckExportable<std::decay_t<F>>();
  using MF = internal::MethodFor<typename T::Ret, typename T::Args>;
  return std::make_shared<typename MF::Type>(typename MF::Fn(std::move(fn)));
}

// The registration table of a class: its exported methods by name.
template <class T>
class Methods {
 public:
  struct Entry {
    template <class F>
    Entry(std::string n, F member)  // NOLINT: brace lists build entries
        : name(std::move(n)),
          qualifies(internal::FormOf<typename internal::FnTraits<F>::Ret>() == internal::ResultForm::kReply),
          bind([member](std::shared_ptr<T> obj) {
            using Tr = internal::FnTraits<F>;
            internal::CheckExportable<F>();
            return internal::BindMember<T, F, typename Tr::Ret>(std::move(obj), member,
                                                                static_cast<typename Tr::Args*>(nullptr));
          }) {
      static_assert(std::is_member_function_pointer_v<F>, "a registration entry names a member function");
    }
    std::string name;
    bool qualifies;  // returns Reply<R...>: taken by Export as well as ExportAll
    std::function<std::shared_ptr<Method>(std::shared_ptr<T>)> bind;
  };

  Methods(std::initializer_list<Entry> entries) : entries_(entries) {}  // NOLINT
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

template <class T>
concept Exportable = requires {
  { T::ExportedMethods() } -> std::convertible_to<Methods<T>>;
};

// Member name → callable; entries that return Reply<R...> are exported by ExportMethodTable.
class MethodTable {
 public:
  MethodTable() = default;
  template <class F>
  MethodTable& Add(std::string member, F fn) {
    using Tr = internal::FnTraits<std::decay_t<F>>;
    entries_[std::move(member)] = {MakeMethod(std::move(fn)),
                                   internal::FormOf<typename Tr::Ret>() == internal::ResultForm::kReply};
    return *this;
  }
  struct Entry {
    std::shared_ptr<Method> method;
    bool qualifies = false;
  };
  const std::map<std::string, Entry>& Entries() const { return entries_; }

 private:
  std::map<std::string, Entry> entries_;
};

// Renames exported methods: program name → member name.
using MethodMap = std::map<std::string, std::string>;

// The members of one exported interface.
using MemberList = std::map<std::string, std::shared_ptr<Method>>;

template <class T>
MemberList MembersOf(const std::shared_ptr<T>& v, const MethodMap* mapping, bool all) {
  MemberList out;
  const Methods<T> table = T::ExportedMethods();
  for (const auto& e : table.Entries()) {
    if (!all && !e.qualifies) continue;
    std::string name = e.name;
    if (mapping != nullptr) {
      if (auto it = mapping->find(e.name); it != mapping->end()) name = it->second;
    }
    out[name] = e.bind(v);
  }
  return out;
}

class ObjectHandler;

// Answers one incoming method call over a lookup of objects: the Peer interface, the object, its
// interface and method, the call and its reply.
void HandleExportedCall(Conn& conn, const ObjectHandler& objects, const Message& call);

// ---- implementation of the templates ----

template <class P>
requires requires(const P& p) { p.DBusError(); }
zorvik::Error ErrorFromDBusError(const P& p) {
  auto [name, body] = p.DBusError();
  return NewError(std::string(name), std::vector<Value>(body));
}

}  // namespace ostrand
