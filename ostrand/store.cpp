// The parts of Store that do not depend on the destination's C++ type: error texts, integer and
// text conversions, and stores into dynamic destinations (Any, Variant, a copy of the source's
// own type); and the conversion into each number type.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "ostrand/traits.h"
#include "src/base/utf8.h"

namespace ostrand::internal {

using zorvik::Result;

// Each helper pairs TypeNameOf(s) with the destination's name; store_test.cpp compares these texts
// exactly.
zorvik::Error ConvertMismatch(const Value& s, const std::string& dname) {
  return zorvik::Error(fmt::format("dbus.Store: type mismatch: cannot convert {} to {}", TypeNameOf(s), dname));
}
zorvik::Error SliceCannotStore(const Value& s, const std::string& dname) {
  return zorvik::Error(fmt::format("dbus.Store: type mismatch: slice: cannot store a value of {} into {}",
                           TypeNameOf(s), dname));
}
zorvik::Error SliceCannotConvert(const Value& s, const std::string& dname) {
  return zorvik::Error(fmt::format("dbus.Store: type mismatch: slice: cannot convert a value of {} into {}",
                           TypeNameOf(s), dname));
}
zorvik::Error MapCannotStore(const Value& s, const std::string& dname) {
  return zorvik::Error(fmt::format("dbus.Store: type mismatch: map: cannot store a value of {} into {}",
                           TypeNameOf(s), dname));
}
zorvik::Error MapCannotConvert(const Value& s, const std::string& dname) {
  return zorvik::Error(fmt::format("dbus.Store: type mismatch: map: cannot convert a value of {} into {}",
                           TypeNameOf(s), dname));
}
// need is the source's field count and have is the destination's, e.g. need 2 have 3 when a
// two-item list meets a three-field record.
zorvik::Error NotEnoughFields(size_t need, size_t have) {
  return zorvik::Error(fmt::format(
      "dbus.Store: type mismatch: destination struct does not have enough fields need: {} have: {}", need,
      have));
}

// Integers and descriptor indexes are cast to T, wrapping modulo its width (int32 -1 into uint8
// gives 0xff). Doubles are truncated toward zero first. bool and all non-numbers fail with a
// mismatch naming Traits<T>::Name().
template <class T>
zorvik::Status ConvertNumber(const Value& s, T& d) {
  return std::visit(
      [&](const auto& x) -> zorvik::Status {
        using S = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<S, double>) {
          // NaN gives 0. For integer T, values in int64 range pass through int64_t (-2.9 becomes
          // -2), values in [2^63, 2^64) pass through uint64_t, and anything beyond, including
          // infinities, clamps to INT64_MIN or UINT64_MAX, so no out-of-range double is ever cast
          // directly.
          double t = std::trunc(x);
          if (std::isnan(t)) {
            d = T(0);
          } else if constexpr (std::is_floating_point_v<T>) {
            // A floating destination takes x itself, not the truncated t.
            d = x;
          } else if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
            d = static_cast<T>(static_cast<int64_t>(t));
          } else if (t >= 0 && t < 18446744073709551616.0) {
            d = static_cast<T>(static_cast<uint64_t>(t));
          } else {
            d = t < 0 ? static_cast<T>(INT64_MIN) : static_cast<T>(UINT64_MAX);
          }
          return {};
        } else if constexpr (std::is_same_v<S, UnixFdIndex>) {
          d = static_cast<T>(x.index);
          return {};
        } else if constexpr (std::is_integral_v<S> && !std::is_same_v<S, bool>) {
          d = static_cast<T>(x);
          return {};
        } else {
          return zorvik::Fail(ConvertMismatch(s, Traits<T>::Name()));
        }
      },
      s.storage());
}

// Only these destination types are instantiated in this file.
template zorvik::Status ConvertNumber(const Value&, uint8_t&);
template zorvik::Status ConvertNumber(const Value&, int16_t&);
template zorvik::Status ConvertNumber(const Value&, uint16_t&);
template zorvik::Status ConvertNumber(const Value&, int32_t&);
template zorvik::Status ConvertNumber(const Value&, uint32_t&);
template zorvik::Status ConvertNumber(const Value&, long&);
template zorvik::Status ConvertNumber(const Value&, long long&);
template zorvik::Status ConvertNumber(const Value&, unsigned long&);
template zorvik::Status ConvertNumber(const Value&, unsigned long long&);
template zorvik::Status ConvertNumber(const Value&, double&);

// Both string and object path values yield text; the pointer refers into s and is valid only while
// s is.
const std::string* TextOf(const Value& s) {
  if (const std::string* t = s.If<std::string>()) return t;
  if (const ObjectPath* p = s.If<ObjectPath>()) return &p->String();
  return nullptr;
}

namespace {
std::string RuneOf(uint64_t magnitude, bool negative) {
  char32_t r = zorvik::utf8::kRuneError;
  // Negative values, values above kMaxRune and surrogates 0xD800 to 0xDFFF become the replacement
  // rune; 0x41 gives "A", while 0xD800 gives U+FFFD.
  if (!negative && magnitude <= zorvik::utf8::kMaxRune && !(magnitude >= 0xD800 && magnitude <= 0xDFFF)) {
    r = static_cast<char32_t>(magnitude);
  }
  std::string out;
  zorvik::utf8::AppendRune(out, r);
  return out;
}
}  // namespace

// Gives one UTF-8 character for integer and descriptor-index sources; bool and all other kinds
// give nullopt. A negative signed value goes straight to the replacement rune.
std::optional<std::string> IntegerRune(const Value& s) {
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using S = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<S, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<S>) {
          if constexpr (std::is_signed_v<S>) {
            if (x < 0) return RuneOf(0, true);
          }
          return RuneOf(static_cast<uint64_t>(x), false);
        } else if constexpr (std::is_same_v<S, UnixFdIndex>) {
          return RuneOf(x.index, false);
        } else {
          return std::nullopt;
        }
      },
      s.storage());
}

std::vector<int32_t> Runes(std::string_view s) {
  std::vector<int32_t> out;
  size_t pos = 0;
  while (pos < s.size()) {
    auto d = zorvik::utf8::DecodeRune(s, pos);
    out.push_back(static_cast<int32_t>(d.rune));
    // Advancing one byte when DecodeRune reports size 0 guarantees the loop ends; "h\xc3\xa4"
    // gives {104, 228}.
    pos += d.size == 0 ? 1 : d.size;
  }
  return out;
}

namespace {

// A value stored into a new variable of the type that the signature t (or "*") gives.
Result<Value> StoreInto(const Value& s, std::string_view t) {
  // "*" marks a dynamic Any slot and "v" a Variant slot; otherwise a variant source is unwrapped
  // and matched against t again.
  if (t == "*") return StoreAny(s);
  if (t == "v") return StoreVariant(s);
  if (const Variant* v = s.If<Variant>()) return StoreInto(v->Content(), t);
  if (s.Is<List>()) {
    // A received struct stays the generic list, its fields unwrapped into dynamic slots.
    return StoreAny(s);
  }
  // Containers are rebuilt so their nested slots follow the same rules; every other value is kept
  // unchanged.
  if (s.Is<Array>() || s.Is<Dict>()) return Rebuild(s);
  return s;
}

}  // namespace

Result<Value> Rebuild(const Value& s) {
  if (const Array* a = s.If<Array>()) {
    // Basic elements are stored as they are: a packed list is its own rebuild.
    if (a->items.PackedCode() != 0) return s;
    Array out;
    out.elem = a->elem;
    out.items.reserve(a->items.size());
    for (const Value& item : a->items)
      out.items.push_back(ZORVIK_TRY(StoreInto(Unwrap(item), a->elem.View())));
    return Value(std::move(out));
  }
  if (const List* l = s.If<List>()) {
    List out;
    out.items.reserve(l->items.size());
    // A generic struct list has no element signature, so each field takes the Any form.
    for (const Value& item : l->items) out.items.push_back(ZORVIK_TRY(StoreAny(item)));
    return Value(std::move(out));
  }
  if (const Dict* d = s.If<Dict>()) {
    Dict out;
    out.key = d->key;
    out.value = d->value;
    out.any_values = d->any_values;
    out.entries.reserve(d->entries.size());
    // A dict that already holds Any values is rebuilt with "*", so its values stay dynamic.
    std::string_view vt = d->any_values ? std::string_view("*") : d->value.View();
    for (const auto& [k, v] : d->entries) out.entries.emplace_back(k, ZORVIK_TRY(StoreInto(Unwrap(v), vt)));
    return Value(std::move(out));
  }
  return s;
}

// Gives the form a dynamic Any slot keeps. Variants are stripped recursively (a variant holding a
// variant of u 5 gives @u 5), av becomes a generic List of stripped items, and a{sv} becomes a
// dict with any_values set; every other container is rebuilt.
Result<Value> StoreAny(const Value& s) {
  if (const Variant* v = s.If<Variant>()) return StoreAny(v->Content());
  if (const Array* a = s.If<Array>()) {
    if (a->elem.View() != "v") return Rebuild(s);
    List out;
    out.items.reserve(a->items.size());
    for (const Value& item : a->items) out.items.push_back(ZORVIK_TRY(StoreAny(item)));
    return Value(std::move(out));
  }
  if (s.Is<List>()) return Rebuild(s);
  if (const Dict* d = s.If<Dict>()) {
    // A dict whose values aren't "v", or that is already any_values, needs only a rebuild.
    if (d->value.View() != "v" || d->any_values) return Rebuild(s);
    Dict out;
    out.key = d->key;
    out.value = d->value;
    out.any_values = true;
    out.entries.reserve(d->entries.size());
    for (const auto& [k, v] : d->entries) out.entries.emplace_back(k, ZORVIK_TRY(StoreAny(v)));
    return Value(std::move(out));
  }
  return s;
}

Result<Value> StoreVariant(const Value& s) {
  // An existing variant is kept whole, so a variant inside a variant stays doubly wrapped (<<@u
  // 5>>).
  if (s.Is<Variant>()) return s;
  if (s.Is<Array>() || s.Is<List>() || s.Is<Dict>()) {
    // Containers are rebuilt before wrapping; the tests expect a generic list to end up in the
    // variant as av.
    Value r = ZORVIK_TRY(Rebuild(s));
    return Value(ZORVIK_TRY(MakeVariantOf(std::move(r))));
  }
  return Value(ZORVIK_TRY(MakeVariantOf(s)));
}

}  // namespace ostrand::internal
