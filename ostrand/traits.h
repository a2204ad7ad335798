// Typed D-Bus values: how program types map onto D-Bus types.
//
// Traits<T> gives each C++ type with a D-Bus form its signature (fixed when the program is
// compiled), its kind, and its conversions to and from Value. Types with a form: uint8_t,
// bool, int16_t, uint16_t, int32_t, uint32_t, long/long long ("x"), their unsigned forms ("t"),
// double, std::string, ObjectPath, Signature, UnixFd, UnixFdIndex ("h"), Variant, Any ("v", the
// dynamic kind), std::vector<T>, std::map / std::unordered_map with a number or text key,
// std::tuple<T...> and records declared with OSTRAND_STRUCT (structs), and std::optional<T> (a
// value that may be missing; writing a missing one fails). Anything else, a map with another
// key, a record without fields or nesting past the limits does not compile.
//
//   struct Stream { uint32_t node; std::map<std::string, ostrand::Any> props; };
//   OSTRAND_STRUCT(Stream, node, props)        // at global scope
//   ostrand::SignatureOf(Stream{}).String()    // "(ua{sv})"
//   std::vector<Stream> streams;
//   ZORVIK_TRY(ostrand::Store(reply_body, streams));
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrand/signature.h"
#include "ostrand/value.h"
#include "src/base/error.h"

namespace ostrand {

// The dynamic kind: a slot that holds a value of any kind. Sent, it goes out as a variant of
// what it holds; a Variant it holds goes out as a variant inside a variant.
class Any {
 public:
  Any() = default;
  Any(Value v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  bool HasValue() const { return !v_.IsMissing(); }
  const Value& Get() const { return v_; }
  Value& Get() { return v_; }
  friend bool operator==(const Any&, const Any&) = default;

 private:
  Value v_;
};

namespace internal {

// A signature text computed while compiling.
struct SigText {
  static constexpr size_t kCapacity = 300;
  char data[kCapacity + 1] = {};
  size_t len = 0;
  bool overflow = false;

  constexpr SigText() = default;
  constexpr SigText(std::string_view s) { Append(s); }  // NOLINT
  constexpr SigText& Append(std::string_view s) {
    for (char c : s) {
      if (len >= kCapacity) {
        overflow = true;
        return *this;
      }
      data[len++] = c;
    }
    return *this;
  }
  constexpr SigText& Append(const SigText& o) {
    if (o.overflow) overflow = true;
    return Append(o.View());
  }
  constexpr std::string_view View() const { return {data, len}; }
};

}  // namespace internal

enum class Kind {
  kNumber,
  kBool,
  kText,
  kPath,
  kSignature,
  kUnixFd,
  kUnixFdIndex,
  kVariant,
  kAny,
  kList,
  kMap,
  kRecord,
  kOptional,
};

// Types without a D-Bus form have only kDefined = false.
template <class T>
struct Traits {
  static constexpr bool kDefined = false;
};

template <class T>
concept Marshallable = Traits<T>::kDefined && Traits<T>::kValid;

template <class T>
std::string TypeName() {
  return Traits<T>::Name();
}

// Stores a received value into a typed variable (rules in store.cpp's header comment below).
template <class D>
zorvik::Status StoreValue(const Value& s, D& d);

namespace internal {

zorvik::Error ConvertMismatch(const Value& s, const std::string& dname);
zorvik::Error SliceCannotStore(const Value& s, const std::string& dname);
zorvik::Error SliceCannotConvert(const Value& s, const std::string& dname);
zorvik::Error MapCannotStore(const Value& s, const std::string& dname);
zorvik::Error MapCannotConvert(const Value& s, const std::string& dname);
zorvik::Error NotEnoughFields(size_t need, size_t have);

// The stores into dynamic destinations: a variable of the dynamic kind, a Variant, and a new
// variable of the source's own type.
zorvik::Result<Value> StoreAny(const Value& s);
zorvik::Result<Value> StoreVariant(const Value& s);
zorvik::Result<Value> Rebuild(const Value& s);

// Whether numbers, texts ... of a type signature (or "*" for the dynamic kind) can come in.
constexpr bool IsIntegerCode(std::string_view t) {
  return t.size() == 1 && std::string_view("ynqiuxth").find(t[0]) != std::string_view::npos;
}
constexpr bool IsNumberCode(std::string_view t) { return IsIntegerCode(t) || t == "d"; }

// Stores a number (or a descriptor index) into a number variable, by the conversions of Store.
// It visits every kind of Value, a function per kind for each number type: defined in store.cpp
// for the number types with a D-Bus form, it is compiled there once instead of in every file that
// stores into a number.
template <class T>
zorvik::Status ConvertNumber(const Value& s, T& d);

// The text of the one character with an integer's code point (U+FFFD when it is none).
std::string RuneText(int64_t v, bool is_unsigned_big);
// Text of a text kind, or nullptr.
const std::string* TextOf(const Value& s);
std::optional<std::string> IntegerRune(const Value& s);
std::vector<int32_t> Runes(std::string_view s);

template <class T, const char* kName, char kCode>
struct NumberTraits {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kNumber;
  static constexpr char kCodeText[2] = {kCode, '\0'};
  static constexpr SigText kSig{std::string_view(kCodeText, 1)};
  static constexpr bool kValid = true;
  static std::string Name() { return kName; }
  static bool Accepts(std::string_view t) { return IsNumberCode(t); }
};

inline constexpr char kNameU8[] = "uint8";
inline constexpr char kNameI16[] = "int16";
inline constexpr char kNameU16[] = "uint16";
inline constexpr char kNameI32[] = "int32";
inline constexpr char kNameU32[] = "uint32";
inline constexpr char kNameI64[] = "int64";
inline constexpr char kNameU64[] = "uint64";
inline constexpr char kNameDouble[] = "double";

}  // namespace internal

#define OSTRAND_NUMBER_TRAITS(T, Stored, NameVar, Code)                                           \
  template <>                                                                                     \
  struct Traits<T> : internal::NumberTraits<T, internal::NameVar, Code> {                         \
    static Value ToValue(const T& v) { return Value(static_cast<Stored>(v)); }                    \
    static zorvik::Status Convert(const Value& s, T& d) { return internal::ConvertNumber(s, d); } \
  };

OSTRAND_NUMBER_TRAITS(uint8_t, uint8_t, kNameU8, 'y')
OSTRAND_NUMBER_TRAITS(int16_t, int16_t, kNameI16, 'n')
OSTRAND_NUMBER_TRAITS(uint16_t, uint16_t, kNameU16, 'q')
OSTRAND_NUMBER_TRAITS(int32_t, int32_t, kNameI32, 'i')
OSTRAND_NUMBER_TRAITS(uint32_t, uint32_t, kNameU32, 'u')
OSTRAND_NUMBER_TRAITS(long, int64_t, kNameI64, 'x')
OSTRAND_NUMBER_TRAITS(long long, int64_t, kNameI64, 'x')
OSTRAND_NUMBER_TRAITS(unsigned long, uint64_t, kNameU64, 't')
OSTRAND_NUMBER_TRAITS(unsigned long long, uint64_t, kNameU64, 't')
OSTRAND_NUMBER_TRAITS(double, double, kNameDouble, 'd')
#undef OSTRAND_NUMBER_TRAITS

template <>
struct Traits<bool> {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kBool;
  static constexpr internal::SigText kSig{"b"};
  static constexpr bool kValid = true;
  static std::string Name() { return "bool"; }
  static bool Accepts(std::string_view t) { return t == "b"; }
  static Value ToValue(bool v) { return Value(v); }
  static zorvik::Status Convert(const Value& s, bool& d) {
    if (const bool* b = s.If<bool>()) {
      d = *b;
      return {};
    }
    return zorvik::Fail(internal::ConvertMismatch(s, Name()));
  }
};

namespace internal {
template <class T, Kind K>
struct TextTraits {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = K;
  static constexpr SigText kSig{K == Kind::kText ? "s" : "o"};
  static constexpr bool kValid = true;
  static bool Accepts(std::string_view t) { return t == "s" || t == "o" || IsIntegerCode(t); }
  static zorvik::Status Convert(const Value& s, T& d) {
    if (const std::string* text = TextOf(s)) {
      d = T(*text);
      return {};
    }
    if (auto r = IntegerRune(s)) {
      d = T(std::move(*r));
      return {};
    }
    return zorvik::Fail(ConvertMismatch(s, Traits<T>::Name()));
  }
};
}  // namespace internal

template <>
struct Traits<std::string> : internal::TextTraits<std::string, Kind::kText> {
  static std::string Name() { return "string"; }
  static Value ToValue(const std::string& v) { return Value(v); }
};

template <>
struct Traits<ObjectPath> : internal::TextTraits<ObjectPath, Kind::kPath> {
  static std::string Name() { return "ostrand::ObjectPath"; }
  static Value ToValue(const ObjectPath& v) { return Value(v); }
};

namespace internal {
template <class T, Kind K, char kCode, const char* kName>
struct IdentityTraits {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = K;
  static constexpr char kCodeText[2] = {kCode, '\0'};
  static constexpr SigText kSig{std::string_view(kCodeText, 1)};
  static constexpr bool kValid = true;
  static std::string Name() { return kName; }
  static bool Accepts(std::string_view t) { return t == std::string_view(kCodeText, 1); }
  static Value ToValue(const T& v) { return Value(v); }
  static zorvik::Status Convert(const Value& s, T& d) {
    if (const T* x = s.If<T>()) {
      d = *x;
      return {};
    }
    return zorvik::Fail(ConvertMismatch(s, Name()));
  }
};
inline constexpr char kNameSignature[] = "ostrand::Signature";
inline constexpr char kNameUnixFd[] = "ostrand::UnixFd";
inline constexpr char kNameUnixFdIndex[] = "ostrand::UnixFdIndex";
}  // namespace internal

template <>
struct Traits<Signature>
    : internal::IdentityTraits<Signature, Kind::kSignature, 'g', internal::kNameSignature> {};
template <>
struct Traits<UnixFd> : internal::IdentityTraits<UnixFd, Kind::kUnixFd, 'h', internal::kNameUnixFd> {};

template <>
struct Traits<UnixFdIndex> {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kUnixFdIndex;
  static constexpr internal::SigText kSig{"h"};
  static constexpr bool kValid = true;
  static std::string Name() { return internal::kNameUnixFdIndex; }
  static bool Accepts(std::string_view t) { return internal::IsNumberCode(t); }
  static Value ToValue(const UnixFdIndex& v) { return Value(v); }
  static zorvik::Status Convert(const Value& s, UnixFdIndex& d) {
    if (s.Is<UnixFd>()) return zorvik::Fail(internal::ConvertMismatch(s, Name()));
    return internal::ConvertNumber(s, d.index);
  }
};

template <>
struct Traits<Variant> {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kVariant;
  static constexpr internal::SigText kSig{"v"};
  static constexpr bool kValid = true;
  static std::string Name() { return "ostrand::Variant"; }
  static bool Accepts(std::string_view) { return true; }
  static Value ToValue(const Variant& v) { return Value(v); }
};

template <>
struct Traits<Any> {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kAny;
  static constexpr internal::SigText kSig{"v"};
  static constexpr bool kValid = true;
  static std::string Name() { return "ostrand::Any"; }
  static bool Accepts(std::string_view) { return true; }
  static Value ToValue(const Any& a) {
    if (!a.HasValue()) return Value();
    auto v = MakeVariantOf(a.Get());
    // A held value without a form stays as it is, and writing it reports why.
    if (!v) return a.Get();
    return Value(std::move(*v));
  }
};

namespace internal {
// The element code a std::vector<E> is packed with (Items), or 0 when it is not.
template <class E>
inline constexpr char kPackedCode = 0;
template <class E>
requires(std::is_arithmetic_v<E> &&
         !std::is_same_v<E, uint8_t>) inline constexpr char kPackedCode<E> = Traits<E>::kSig.View()[0];
// The wire type of a packed element of a code: bools as unsigned 32-bit numbers.
inline constexpr std::string_view kPackedCodes = "nqiubxtd";
template <char C>
using PackedWire =
    std::tuple_element_t<kPackedCodes.find(C), std::tuple<int16_t, uint16_t, int32_t, uint32_t, uint32_t,
                                                          int64_t, uint64_t, double>>;
}  // namespace internal

template <Marshallable E>
struct Traits<std::vector<E>> {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kList;
  static constexpr internal::SigText kSig = internal::SigText("a").Append(Traits<E>::kSig);
  static constexpr bool kValid = !kSig.overflow && sig::IsSingleType(kSig.View());
  static std::string Name() { return "std::vector<" + Traits<E>::Name() + ">"; }
  static bool Accepts(std::string_view t) {
    if (t.size() >= 2 && t[0] == 'a' && t[1] != '{') return Traits<E>::Accepts(t.substr(1));
    if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, int32_t>) {
      return t == "s" || t == "o";
    }
    return false;
  }
  static Value ToValue(const std::vector<E>& v) {
    if constexpr (std::is_same_v<E, uint8_t>) {
      return Value(Bytes{v});
    } else if constexpr (internal::kPackedCode<E> != 0) {
      // Numbers and bools go into one buffer of their wire type, as a received list does.
      using W = internal::PackedWire<internal::kPackedCode<E>>;
      Array a;
      a.elem = Signature::Trusted(std::string(Traits<E>::kSig.View()));
      a.items = Items::Pack(internal::kPackedCode<E>, std::vector<W>(v.begin(), v.end()));
      return Value(std::move(a));
    } else {
      Array a;
      a.elem = Signature::Trusted(std::string(Traits<E>::kSig.View()));
      a.items.reserve(v.size());
      for (const E& x : v) a.items.push_back(Traits<E>::ToValue(x));
      return Value(std::move(a));
    }
  }
  // Not a list: only a text converts, to bytes or to character codes.
  static zorvik::Status Convert(const Value& s, std::vector<E>& d) {
    if constexpr (std::is_same_v<E, uint8_t>) {
      if (const std::string* t = internal::TextOf(s)) {
        d.assign(t->begin(), t->end());
        return {};
      }
    } else if constexpr (std::is_same_v<E, int32_t>) {
      if (const std::string* t = internal::TextOf(s)) {
        d = internal::Runes(*t);
        return {};
      }
    }
    return zorvik::Fail(internal::ConvertMismatch(s, Name()));
  }
};

template <class K>
concept MapKey = Marshallable<K> &&
    (Traits<K>::kKind == Kind::kNumber || Traits<K>::kKind == Kind::kText ||
     Traits<K>::kKind == Kind::kPath || Traits<K>::kKind == Kind::kUnixFdIndex);

namespace internal {
template <class M, class K, class V, const char* kName>
struct MapTraits {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kMap;
  static constexpr SigText kSig = SigText("a{").Append(Traits<K>::kSig).Append(Traits<V>::kSig).Append("}");
  static constexpr bool kValid = !kSig.overflow && sig::IsSingleType(kSig.View());
  static std::string Name() {
    return std::string(kName) + "<" + Traits<K>::Name() + ", " + Traits<V>::Name() + ">";
  }
  static bool Accepts(std::string_view t) {
    if (t.size() < 4 || t[0] != 'a' || t[1] != '{') return false;
    size_t kend = sig::TypeEnd(t, 2);
    return Traits<K>::Accepts(t.substr(2, kend - 2)) &&
           Traits<V>::Accepts(t.substr(kend, t.size() - 1 - kend));
  }
  static Value ToValue(const M& m) {
    Dict d;
    d.key = Signature::Trusted(std::string(Traits<K>::kSig.View()));
    d.value = Signature::Trusted(std::string(Traits<V>::kSig.View()));
    d.entries.reserve(m.size());
    for (const auto& [k, v] : m) d.entries.emplace_back(Traits<K>::ToValue(k), Traits<V>::ToValue(v));
    d.Normalize();
    return Value(std::move(d));
  }
  static zorvik::Status Convert(const Value& s, M&) { return zorvik::Fail(ConvertMismatch(s, Name())); }
};
inline constexpr char kNameMap[] = "std::map";
inline constexpr char kNameUnorderedMap[] = "std::unordered_map";
}  // namespace internal

template <MapKey K, Marshallable V>
struct Traits<std::map<K, V>> : internal::MapTraits<std::map<K, V>, K, V, internal::kNameMap> {
  using Key = K;
  using Mapped = V;
};
template <MapKey K, Marshallable V>
struct Traits<std::unordered_map<K, V>>
    : internal::MapTraits<std::unordered_map<K, V>, K, V, internal::kNameUnorderedMap> {
  using Key = K;
  using Mapped = V;
};

template <Marshallable E>
struct Traits<std::optional<E>> {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kOptional;
  static constexpr internal::SigText kSig = Traits<E>::kSig;
  static constexpr bool kValid = true;
  using Inner = E;
  static std::string Name() { return "std::optional<" + Traits<E>::Name() + ">"; }
  static bool Accepts(std::string_view t) { return Traits<E>::Accepts(t); }
  static Value ToValue(const std::optional<E>& v) {
    if (!v) return Value();
    return Traits<E>::ToValue(*v);
  }
};

namespace internal {

// Records: structs of their fields in order. Fields are given by accessors to members.
template <class T, class... Fields>
struct RecordBase {
  static constexpr bool kDefined = true;
  static constexpr Kind kKind = Kind::kRecord;
  static constexpr SigText MakeSig() {
    SigText s("(");
    (s.Append(Traits<Fields>::kSig), ...);
    s.Append(")");
    return s;
  }
  static constexpr SigText kSig = MakeSig();
  static constexpr bool kValid = sizeof...(Fields) > 0 && !kSig.overflow && sig::IsSingleType(kSig.View());
  static bool Accepts(std::string_view t) { return !t.empty() && t[0] == '('; }
};

}  // namespace internal

template <Marshallable... Ts>
struct Traits<std::tuple<Ts...>> : internal::RecordBase<std::tuple<Ts...>, Ts...> {
  using Base = internal::RecordBase<std::tuple<Ts...>, Ts...>;
  static constexpr size_t kFields = sizeof...(Ts);
  static std::string Name() {
    std::string n = "std::tuple<";
    bool first = true;
    ((n += (first ? "" : ", ") + Traits<Ts>::Name(), first = false), ...);
    return n + ">";
  }
  static Value ToValue(const std::tuple<Ts...>& t) {
    Record r;
    r.sig = Signature::Trusted(std::string(Base::kSig.View()));
    r.fields.reserve(kFields);
    std::apply(
        [&](const auto&... f) { (r.fields.push_back(Traits<std::decay_t<decltype(f)>>::ToValue(f)), ...); },
        t);
    return Value(std::move(r));
  }
  static zorvik::Status StoreFields(const std::vector<Value>& items, std::tuple<Ts...>& d) {
    if (items.size() != kFields) return zorvik::Fail(internal::NotEnoughFields(items.size(), kFields));
    return StoreAt<0>(items, d);
  }
  template <size_t I>
  static zorvik::Status StoreAt(const std::vector<Value>& items, std::tuple<Ts...>& d) {
    if constexpr (I == kFields) {
      return {};
    } else {
      ZORVIK_TRY(StoreValue(items[I], std::get<I>(d)));
      return StoreAt<I + 1>(items, d);
    }
  }
  static zorvik::Status Convert(const Value& s, std::tuple<Ts...>& d) {
    const Record* r = s.If<Record>();
    if (r == nullptr || r->sig.View() != Base::kSig.View()) {
      return zorvik::Fail(internal::ConvertMismatch(s, Name()));
    }
    return StoreFields(r->fields, d);
  }
};

namespace internal {

template <class T, auto... Members>
struct MemberRecord : RecordBase<T, std::remove_cvref_t<decltype(std::declval<T&>().*Members)>...> {
  using Base = RecordBase<T, std::remove_cvref_t<decltype(std::declval<T&>().*Members)>...>;
  static constexpr size_t kFields = sizeof...(Members);
  static Value ToValue(const T& t) {
    Record r;
    r.sig = Signature::Trusted(std::string(Base::kSig.View()));
    r.fields.reserve(kFields);
    (r.fields.push_back(Traits<std::remove_cvref_t<decltype(t.*Members)>>::ToValue(t.*Members)), ...);
    return Value(std::move(r));
  }
  static zorvik::Status StoreFields(const std::vector<Value>& items, T& d) {
    if (items.size() != kFields) return zorvik::Fail(NotEnoughFields(items.size(), kFields));
    size_t i = 0;
    zorvik::Status st;
    ((st = st ? StoreValue(items[i++], d.*Members) : st), ...);
    return st;
  }
  static zorvik::Status Convert(const Value& s, T& d) {
    const Record* r = s.If<Record>();
    if (r == nullptr || r->sig.View() != Base::kSig.View()) {
      return zorvik::Fail(ConvertMismatch(s, Traits<T>::Name()));
    }
    return StoreFields(r->fields, d);
  }
};

}  // namespace internal

// ---- SignatureOf, MakeVariant, bodies ----

template <Marshallable... T>
Signature SignatureOf(const T&...) {
  constexpr internal::SigText s = [] {
    internal::SigText all;
    (all.Append(Traits<T>::kSig), ...);
    return all;
  }();
  static_assert(!s.overflow && s.len <= kMaxSignatureLength, "signature exceeds the length limitation");
  return Signature::Trusted(std::string(s.View()));
}

template <Marshallable T>
Variant MakeVariant(const T& v) {
  return Variant::Trusted(Signature::Trusted(std::string(Traits<T>::kSig.View())), Traits<T>::ToValue(v));
}

template <Marshallable T>
Value ToValue(const T& v) {
  return Traits<T>::ToValue(v);
}

// An Any holding a typed value (basic values convert to Value directly: Any(uint32_t{3})).
template <Marshallable T>
Any MakeAny(const T& v) {
  return Any(Traits<T>::ToValue(v));
}

// The values of a message body.
template <Marshallable... T>
std::vector<Value> MakeBody(const T&... v) {
  std::vector<Value> body;
  body.reserve(sizeof...(T));
  (body.push_back(Traits<T>::ToValue(v)), ...);
  return body;
}

// ---- Store ----
//
// Conversions: numbers to numbers (integers wrap, floating truncates toward zero), text kinds to
// text kinds, a text to bytes or character codes, an integer to the text of that character, and
// identical types. A variant stored into anything but a Variant leaves its content; a list goes
// into a list whose element type takes the source's, into a Variant or into Any; a received
// struct (the generic List) into a record of as many fields; a map into a map, a Variant or Any.
// The first failure ends a store; what was stored before it stays.

namespace internal {

template <class D>
zorvik::Status StoreListInto(const Value& s, D& d) {
  using TD = Traits<D>;
  if constexpr (TD::kKind == Kind::kRecord) {
    if (const List* l = s.If<List>()) return TD::StoreFields(l->items, d);
    return zorvik::Fail(SliceCannotStore(s, TD::Name()));
  } else if constexpr (TD::kKind == Kind::kVariant) {
    Value r = ZORVIK_TRY(Rebuild(s));
    d = ZORVIK_TRY(MakeVariantOf(std::move(r)));
    return {};
  } else if constexpr (TD::kKind == Kind::kAny) {
    d = Any(ZORVIK_TRY(StoreAny(s)));
    return {};
  } else if constexpr (TD::kKind == Kind::kList) {
    using E = typename D::value_type;
    if (const Bytes* b = s.If<Bytes>()) {
      if constexpr (std::is_same_v<E, uint8_t>) {
        d = b->data;
        return {};
      } else {
        if (!Traits<E>::Accepts("y")) return zorvik::Fail(SliceCannotConvert(s, TD::Name()));
        if (d.size() < b->data.size())
          d = D(b->data.size());
        else
          d.resize(b->data.size());
        for (size_t i = 0; i < b->data.size(); ++i) {
          E e = d[i];
          ZORVIK_TRY(StoreValue(Value(b->data[i]), e));
          d[i] = std::move(e);
        }
        return {};
      }
    }
    const Array* a = s.If<Array>();
    const std::vector<Value>* list = a == nullptr ? &s.Get<List>().items : nullptr;
    const bool ok = a != nullptr ? Traits<E>::Accepts(a->elem.View()) : Traits<E>::Accepts("*");
    if (!ok) return zorvik::Fail(SliceCannotConvert(s, TD::Name()));
    const size_t n = a != nullptr ? a->items.size() : list->size();
    if (d.size() < n) {
      d = D(n);
    } else {
      d.resize(n);
    }
    auto store_at = [&](size_t i, const Value& item) -> zorvik::Status {
      if constexpr (std::is_same_v<E, bool>) {  // std::vector<bool> hands out proxies
        bool b = d[i];
        ZORVIK_TRY(StoreValue(Unwrap(item), b));
        d[i] = b;
      } else {
        ZORVIK_TRY(StoreValue(Unwrap(item), d[i]));
      }
      return {};
    };
    for (size_t i = 0; i < n; ++i) {
      // A packed list is read element by element, never unpacked as a whole.
      if (list != nullptr) {
        ZORVIK_TRY(store_at(i, (*list)[i]));
      } else if (a->items.PackedCode() != 0) {
        ZORVIK_TRY(store_at(i, a->items.At(i)));
      } else {
        ZORVIK_TRY(store_at(i, a->items[i]));
      }
    }
    return {};
  } else {
    return zorvik::Fail(SliceCannotStore(s, TD::Name()));
  }
}

template <class D>
zorvik::Status StoreMapInto(const Dict& dict, const Value& s, D& d) {
  using TD = Traits<D>;
  if constexpr (TD::kKind == Kind::kVariant) {
    Value r = ZORVIK_TRY(Rebuild(s));
    d = ZORVIK_TRY(MakeVariantOf(std::move(r)));
    return {};
  } else if constexpr (TD::kKind == Kind::kAny) {
    d = Any(ZORVIK_TRY(StoreAny(s)));
    return {};
  } else if constexpr (TD::kKind == Kind::kMap) {
    using K = typename TD::Key;
    using V = typename TD::Mapped;
    if (!Traits<K>::Accepts(dict.key.View()) ||
        !Traits<V>::Accepts(dict.any_values ? std::string_view("*") : dict.value.View())) {
      return zorvik::Fail(MapCannotConvert(s, TD::Name()));
    }
    for (const auto& [k, v] : dict.entries) {
      K key{};
      ZORVIK_TRY(StoreValue(k, key));
      V val{};
      ZORVIK_TRY(StoreValue(Unwrap(v), val));
      d.insert_or_assign(std::move(key), std::move(val));
    }
    return {};
  } else {
    return zorvik::Fail(MapCannotStore(s, TD::Name()));
  }
}

}  // namespace internal

template <class D>
zorvik::Status StoreValue(const Value& s, D& d) {
  static_assert(Marshallable<D>, "Store into a type without a D-Bus form");
  using TD = Traits<D>;
  if constexpr (TD::kKind == Kind::kOptional) {
    if (!d) d.emplace();
    return StoreValue(s, *d);
  } else {
    if (s.Is<Array>() || s.Is<Bytes>() || s.Is<List>()) return internal::StoreListInto(s, d);
    if (const Dict* m = s.If<Dict>()) return internal::StoreMapInto(*m, s, d);
    if constexpr (TD::kKind == Kind::kVariant) {
      if (const Variant* v = s.If<Variant>()) {
        d = *v;
      } else {
        d = ZORVIK_TRY(MakeVariantOf(s));
      }
      return {};
    } else {
      if (const Variant* v = s.If<Variant>()) return StoreValue(v->Content(), d);
      if constexpr (TD::kKind == Kind::kAny) {
        d = Any(s);
        return {};
      } else {
        return TD::Convert(s, d);
      }
    }
  }
}

// Stores value i into destination i; "dbus.Store: length mismatch" when the counts differ.
template <Marshallable... D>
zorvik::Status Store(std::span<const Value> values, D&... dests) {
  if (values.size() != sizeof...(D)) return zorvik::Fail("dbus.Store: length mismatch");
  size_t i = 0;
  zorvik::Status st;
  ((st = st ? StoreValue(values[i++], dests) : st), ...);
  return st;
}

template <class D>
zorvik::Status Variant::Store(D& d) const {
  return StoreValue(Content(), d);
}

}  // namespace ostrand

// ---- records ----

#define OSTRAND_INTERNAL_CAT(a, b) OSTRAND_INTERNAL_CAT2(a, b)
#define OSTRAND_INTERNAL_CAT2(a, b) a##b
// Up to 32 fields.
#define OSTRAND_INTERNAL_NARGS(...)                                                                        \
  OSTRAND_INTERNAL_NARGS2(__VA_ARGS__, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, \
                          15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define OSTRAND_INTERNAL_NARGS2(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, \
                                _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32,  \
                                N, ...)                                                                     \
  N
#define OSTRAND_INTERNAL_M1(T, a) &T::a
#define OSTRAND_INTERNAL_M2(T, a, ...) &T::a, OSTRAND_INTERNAL_M1(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M3(T, a, ...) &T::a, OSTRAND_INTERNAL_M2(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M4(T, a, ...) &T::a, OSTRAND_INTERNAL_M3(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M5(T, a, ...) &T::a, OSTRAND_INTERNAL_M4(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M6(T, a, ...) &T::a, OSTRAND_INTERNAL_M5(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M7(T, a, ...) &T::a, OSTRAND_INTERNAL_M6(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M8(T, a, ...) &T::a, OSTRAND_INTERNAL_M7(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M9(T, a, ...) &T::a, OSTRAND_INTERNAL_M8(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M10(T, a, ...) &T::a, OSTRAND_INTERNAL_M9(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M11(T, a, ...) &T::a, OSTRAND_INTERNAL_M10(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M12(T, a, ...) &T::a, OSTRAND_INTERNAL_M11(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M13(T, a, ...) &T::a, OSTRAND_INTERNAL_M12(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M14(T, a, ...) &T::a, OSTRAND_INTERNAL_M13(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M15(T, a, ...) &T::a, OSTRAND_INTERNAL_M14(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M16(T, a, ...) &T::a, OSTRAND_INTERNAL_M15(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M17(T, a, ...) &T::a, OSTRAND_INTERNAL_M16(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M18(T, a, ...) &T::a, OSTRAND_INTERNAL_M17(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M19(T, a, ...) &T::a, OSTRAND_INTERNAL_M18(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M20(T, a, ...) &T::a, OSTRAND_INTERNAL_M19(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M21(T, a, ...) &T::a, OSTRAND_INTERNAL_M20(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M22(T, a, ...) &T::a, OSTRAND_INTERNAL_M21(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M23(T, a, ...) &T::a, OSTRAND_INTERNAL_M22(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M24(T, a, ...) &T::a, OSTRAND_INTERNAL_M23(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M25(T, a, ...) &T::a, OSTRAND_INTERNAL_M24(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M26(T, a, ...) &T::a, OSTRAND_INTERNAL_M25(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M27(T, a, ...) &T::a, OSTRAND_INTERNAL_M26(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M28(T, a, ...) &T::a, OSTRAND_INTERNAL_M27(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M29(T, a, ...) &T::a, OSTRAND_INTERNAL_M28(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M30(T, a, ...) &T::a, OSTRAND_INTERNAL_M29(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M31(T, a, ...) &T::a, OSTRAND_INTERNAL_M30(T, __VA_ARGS__)
#define OSTRAND_INTERNAL_M32(T, a, ...) &T::a, OSTRAND_INTERNAL_M31(T, __VA_ARGS__)

// Declares a record's D-Bus fields, in order (at global scope, with the type's full name). The
// record becomes a struct of those fields; other members take no part.
#define OSTRAND_STRUCT(Type, ...)                                                                          \
  template <>                                                                                              \
  struct ostrand::Traits<Type>                                                                             \
      : ::ostrand::internal::MemberRecord<Type, OSTRAND_INTERNAL_CAT(OSTRAND_INTERNAL_M,                   \
                                                                     OSTRAND_INTERNAL_NARGS(__VA_ARGS__))( \
                                                    Type, __VA_ARGS__)> {                                  \
    static std::string Name() { return #Type; }                                                            \
  };
