/*
 * Implements the dynamic D-Bus value model: owned or borrowed descriptors, packed or Value-based
 * array elements, immutable variants, equality and map-key order, signature derivation, type names
 * and the text form. Items keeps a packed list as one wire-typed buffer and turns it into Values
 * in one of two ways: lazily, under a once flag and beside the buffer, for const reads; or for
 * good on first mutation. Value equality works kind by kind through a visitor, and KeyLess orders
 * Dict entries, which Find, Set and Normalize keep sorted and unique. SignatureOf derives a
 * signature from the stored kinds and the containers' recorded signatures, and the text formatter
 * uses it to decide when to prefix "@sig ".
 */
#include "ostrand/value.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>
#include <mutex>

#include "src/base/text.h"

namespace ostrand {

using zorvik::Result;
using zorvik::Status;

// ---- UnixFd ----

struct UnixFd::Handle {
  int fd;
  // Only a non-negative descriptor is closed; the shared_ptr in UnixFd runs this once, when the
  // last copy of an adopted descriptor goes.
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

// A negative fd gets no handle, so Owned() is false and nothing is ever closed for it.
UnixFd UnixFd::Adopt(int fd) {
  UnixFd u;
  u.fd_ = fd;
  // Made in place: a temporary Handle would close the descriptor on its way out.
  if (fd >= 0) u.handle_ = std::shared_ptr<Handle>(new Handle{fd});
  return u;
}

// No handle is made, so no copy of the result closes fd; the caller must keep it open as long as
// it is used.
UnixFd UnixFd::Borrow(int fd) {
  UnixFd u;
  u.fd_ = fd;
  return u;
}

// The duplicate takes the lowest free number at or above 0 and has close-on-exec set; fcntl's own
// -1 comes back on failure.
int UnixFd::Dup() const {
  if (fd_ < 0) return -1;
  return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

// ---- Items ----

struct Items::Expansion {
  // Lets Expanded build the Values at most once even when several threads read the same const
  // list.
  std::once_flag once;
  std::vector<Value> values;
};

Items::Items() = default;
Items::Items(std::initializer_list<Value> values) : values_(values) {}
Items::Items(std::vector<Value> values) : values_(std::move(values)) {}
Items::~Items() = default;

// The cached Values and the once flag are not copied (a once_flag cannot be); a packed copy gets a
// fresh empty Expansion and rebuilds on first reference read. The descriptor table stays shared.
Items::Items(const Items& o) : values_(o.values_), code_(o.code_), packed_(o.packed_), fds_(o.fds_) {
  if (code_ != 0) expansion_ = std::make_unique<Expansion>();
}

// Resetting the source's code and buffer leaves it reading as a (possibly emptied) vector of
// Values, so it never has a code without an Expansion.
Items::Items(Items&& o) noexcept
    : values_(std::move(o.values_)),
      code_(std::exchange(o.code_, 0)),
      packed_(std::exchange(o.packed_, std::monostate{})),
      fds_(std::move(o.fds_)),
      expansion_(std::move(o.expansion_)) {}

// Copy-and-move reuses the copy constructor's rule of giving packed lists a new Expansion.
Items& Items::operator=(const Items& o) {
  if (this != &o) *this = Items(o);
  return *this;
}

Items& Items::operator=(Items&& o) noexcept {
  values_ = std::move(o.values_);
  code_ = std::exchange(o.code_, 0);
  packed_ = std::exchange(o.packed_, std::monostate{});
  fds_ = std::move(o.fds_);
  expansion_ = std::move(o.expansion_);
  return *this;
}

Items& Items::operator=(std::initializer_list<Value> values) { return *this = Items(values); }

// Every packed list gets an Expansion, since Expanded dereferences it whenever the code is
// non-zero; the descriptor table is kept only for "h".
template <class W>
Items Items::Pack(char code, std::vector<W> elems, std::shared_ptr<const std::vector<UnixFd>> fds) {
  Items out;
  out.code_ = code;
  out.packed_ = std::move(elems);
  if (code == 'h') out.fds_ = std::move(fds);
  out.expansion_ = std::make_unique<Expansion>();
  return out;
}
template Items Items::Pack(char, std::vector<int16_t>, std::shared_ptr<const std::vector<UnixFd>>);
template Items Items::Pack(char, std::vector<uint16_t>, std::shared_ptr<const std::vector<UnixFd>>);
template Items Items::Pack(char, std::vector<int32_t>, std::shared_ptr<const std::vector<UnixFd>>);
template Items Items::Pack(char, std::vector<uint32_t>, std::shared_ptr<const std::vector<UnixFd>>);
template Items Items::Pack(char, std::vector<int64_t>, std::shared_ptr<const std::vector<UnixFd>>);
template Items Items::Pack(char, std::vector<uint64_t>, std::shared_ptr<const std::vector<UnixFd>>);
template Items Items::Pack(char, std::vector<double>, std::shared_ptr<const std::vector<UnixFd>>);

// A monostate buffer counts as empty, so a packed list without a buffer reports size 0.
size_t Items::size() const {
  if (code_ == 0) return values_.size();
  return std::visit(
      [](const auto& v) -> size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return 0;
        } else {
          return v.size();
        }
      },
      packed_);
}

// No bounds check: i must be below size(), as for a vector's operator[].
Value Items::At(size_t i) const {
  switch (code_) {
    case 0:
      return values_[i];
    case 'b':
      // Bools are packed as unsigned 32-bit numbers; any non-zero number reads as true.
      return Value(Packed<uint32_t>()[i] != 0);
    case 'h': {
      // With a table of 2 descriptors, index 1 reads as that UnixFd, while index 5 falls outside
      // it and reads as UnixFdIndex{5}.
      const uint32_t index = Packed<uint32_t>()[i];
      if (fds_ && index < fds_->size()) return Value((*fds_)[index]);
      return Value(UnixFdIndex{index});
    }
    default:
      // Other codes wrap the element in a Value of its wire type, e.g. an int16_t element of "n"
      // becomes an int16_t Value.
      return std::visit(
          [i](const auto& v) -> Value {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
              return Value();
            } else {
              return Value(v[i]);
            }
          },
          packed_);
  }
}

// The returned reference lives in the Expansion, so it stays valid until the list is unpacked,
// moved from or destroyed.
const std::vector<Value>& Items::Expanded() const {
  if (code_ == 0) return values_;
  std::call_once(expansion_->once, [this] {
    const size_t n = size();
    expansion_->values.reserve(n);
    for (size_t i = 0; i < n; ++i) expansion_->values.push_back(At(i));
  });
  return expansion_->values;
}

// Resetting the Expansion destroys any Values handed out by Expanded, so references and const
// iterators taken earlier are invalidated here.
std::vector<Value>& Items::Unpacked() {
  if (code_ != 0) {
    std::vector<Value> values;
    values.reserve(size());
    // ForEach reads the packed buffer through At, which is why it must run before the buffer is
    // dropped below.
    ForEach([&](const Value& v) { values.push_back(v); });
    values_ = std::move(values);
    code_ = 0;
    packed_ = std::monostate{};
    fds_.reset();
    expansion_.reset();
  }
  return values_;
}

// Appending always unpacks first, so a packed list stops being packed at its first push_back.
void Items::push_back(Value v) { Unpacked().push_back(std::move(v)); }

// Unpacking first clears the code and buffer too; clearing only values_ would leave a packed list
// with its elements.
void Items::clear() {
  Unpacked();
  values_.clear();
}

bool operator==(const Items& a, const Items& b) {
  if (a.size() != b.size()) return false;
  // Sizes were already checked equal, so the three-iterator std::equal stays within b.
  if (a.code_ == 0 && b.code_ == 0) return std::equal(a.values_.begin(), a.values_.end(), b.values_.begin());
  // "h" is excluded because equal indexes can stand for different descriptors; those pairs go
  // element by element below.
  if (a.code_ == b.code_ && a.code_ != 'h') {
    // Alike as they would be written: doubles bit for bit.
    return std::visit(
        [&](const auto& x) {
          using V = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            // Both buffers are empty, since the sizes matched.
            return true;
          } else {
            // Relies on lists with equal codes having been packed with the same wire type W, so b
            // holds the same buffer alternative.
            const auto& y = std::get<V>(b.packed_);
            return x.size() == y.size() &&
                   (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
          }
        },
        a.packed_);
  }
  // Mixed forms, such as a packed "i" list against a vector of int32_t Values, compare one element
  // at a time through Value equality.
  for (size_t i = 0, n = a.size(); i < n; ++i) {
    if (!(a.At(i) == b.At(i))) return false;
  }
  return true;
}

// ---- Variant ----

struct Variant::Data {
  Signature sig;
  Value value;
};

namespace {
// The shared missing Value that a default Variant's Content returns, so callers always get a
// reference.
const Value& MissingValue() {
  static const Value v;
  return v;
}
const Signature& EmptySignature() {
  static const Signature s;
  return s;
}
}  // namespace

const Signature& Variant::Sig() const { return data_ ? data_->sig : EmptySignature(); }
const Value& Variant::Content() const { return data_ ? data_->value : MissingValue(); }

// The signature is not checked against the value; callers must pass the content's true signature.
Variant Variant::Trusted(Signature sig, Value v) {
  Variant out;
  out.data_ = std::make_shared<const Data>(Data{std::move(sig), std::move(v)});
  return out;
}

bool operator==(const Variant& a, const Variant& b) {
  return a.Sig() == b.Sig() && a.Content() == b.Content();
}

// ---- equality and key order ----

namespace {

bool SameItems(const std::vector<Value>& a, const std::vector<Value>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

template <class T>
const T& Unbox(const T& v) {
  return v;
}
template <class T>
const T& Unbox(const Box<T>& v) {
  return v.get();
}

// Precondition: other holds the same alternative as the visited value; operator== checks the index
// before visiting.
struct EqualVisitor {
  const Value::Storage& other;
  template <class Stored>
  bool operator()(const Stored& stored) const {
    const auto& a = Unbox(stored);
    const auto& b = Unbox(std::get<Stored>(other));
    using T = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<T, double>) {
      // Compared as bits, so NaN equals itself and 0.0 differs from -0.0, matching how they would
      // be written.
      return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    } else if constexpr (std::is_same_v<T, Array>) {
      return a.elem == b.elem && a.items == b.items;
    } else if constexpr (std::is_same_v<T, Dict>) {
      // Entries are compared in stored order, which is meaningful only because both maps keep
      // entries sorted by KeyLess with unique keys.
      if (a.key != b.key || a.value != b.value || a.any_values != b.any_values) return false;
      if (a.entries.size() != b.entries.size()) return false;
      for (size_t i = 0; i < a.entries.size(); ++i) {
        if (!(a.entries[i].first == b.entries[i].first) || !(a.entries[i].second == b.entries[i].second)) {
          return false;
        }
      }
      return true;
    } else if constexpr (std::is_same_v<T, List>) {
      return SameItems(a.items, b.items);
    } else if constexpr (std::is_same_v<T, Record>) {
      return a.sig == b.sig && SameItems(a.fields, b.fields);
    } else {
      // Remaining kinds use their own ==: UnixFd by descriptor number, Variant by signature and
      // content, Bytes and ObjectPath by value.
      return a == b;
    }
  }
};

}  // namespace

Value::Value(const Value& o) = default;
Value::Value(Value&& o) noexcept = default;
Value& Value::operator=(const Value& o) = default;
Value& Value::operator=(Value&& o) noexcept = default;
Value::~Value() = default;

// Values of different kinds are never equal, even for the same number, e.g. int32_t 5 and uint32_t
// 5.
bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(EqualVisitor{b.v_}, a.v_);
}

bool KeyLess(const Value& a, const Value& b) {
  // Values of different kinds are ordered by their alternative's position in Storage, e.g. any
  // uint8_t sorts before any bool.
  if (a.storage().index() != b.storage().index()) {
    return a.storage().index() < b.storage().index();
  }
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.storage());
        if constexpr (std::is_same_v<T, double>) {
          // strong_order gives a total order: -0.0 sorts before 0.0 and NaNs have fixed places, so
          // sorting never breaks on them.
          return std::strong_order(x, y) < 0;
        } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                             std::is_same_v<T, ObjectPath> || std::is_same_v<T, Signature>) {
          return x < y;
        } else if constexpr (std::is_same_v<T, UnixFd>) {
          return x.Fd() < y.Fd();
        } else if constexpr (std::is_same_v<T, UnixFdIndex>) {
          return x.index < y.index;
        } else {
          return false;  // not a key kind: all such keys count as equal
        }
      },
      a.storage());
}

// ---- Dict ----

const Value* Dict::Find(const Value& k) const {
  // lower_bound finds the first entry not less than k; it is the match only if k is also not less
  // than it. Requires entries already sorted.
  auto it = std::lower_bound(entries.begin(), entries.end(), k,
                             [](const auto& e, const Value& key) { return KeyLess(e.first, key); });
  if (it != entries.end() && !KeyLess(k, it->first)) return &it->second;
  return nullptr;
}

void Dict::Set(Value k, Value v) {
  // The same search as Find gives the insertion point, so inserting there keeps entries sorted and
  // unique; an existing key keeps its place and gets the new value.
  auto it = std::lower_bound(entries.begin(), entries.end(), k,
                             [](const auto& e, const Value& key) { return KeyLess(e.first, key); });
  if (it != entries.end() && !KeyLess(k, it->first)) {
    it->second = std::move(v);
  } else {
    entries.emplace(it, std::move(k), std::move(v));
  }
}

void Dict::Normalize() {
  // Zero or one entry is already sorted and unique.
  if (entries.size() < 2) return;
  bool sorted = true;
  for (size_t i = 1; i < entries.size(); ++i) {
    // A strictly ascending run also proves that there are no duplicate keys, so such a map needs
    // neither sorting nor compaction.
    if (!KeyLess(entries[i - 1].first, entries[i].first)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // A stable sort keeps equal keys in their appended order, which is what lets the later one win
  // below.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return KeyLess(a.first, b.first); });
  // Of a run of equal keys the last one (the later on the wire) stays.
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Keys [2, 1, 2'] sort to [1, 2, 2']; 1 and 2' end their runs and stay, giving [1, 2'].
    bool last_of_run = i + 1 == entries.size() || KeyLess(entries[i].first, entries[i + 1].first);
    if (!last_of_run) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
}

// ---- signatures of dynamic values ----

namespace {

Status AppendSignature(const Value& v, std::string& out);

// Only the Missing kind fails; containers contribute their recorded signatures without looking at
// their elements.
Status AppendSignature(const Value& v, std::string& out) {
  return std::visit(
      [&](const auto& stored) -> Status {
        const auto& x = Unbox(stored);
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Missing>) {
          return zorvik::Fail(MakeFormatError("value is missing"));
        } else if constexpr (std::is_same_v<T, uint8_t>) {
          out += 'y';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += 'b';
        } else if constexpr (std::is_same_v<T, int16_t>) {
          out += 'n';
        } else if constexpr (std::is_same_v<T, uint16_t>) {
          out += 'q';
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out += 'i';
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          out += 'u';
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += 'x';
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out += 't';
        } else if constexpr (std::is_same_v<T, double>) {
          out += 'd';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += 's';
        } else if constexpr (std::is_same_v<T, ObjectPath>) {
          out += 'o';
        } else if constexpr (std::is_same_v<T, Signature>) {
          out += 'g';
        } else if constexpr (std::is_same_v<T, UnixFd> || std::is_same_v<T, UnixFdIndex>) {
          out += 'h';
        } else if constexpr (std::is_same_v<T, Variant>) {
          out += 'v';
        } else if constexpr (std::is_same_v<T, Array>) {
          out += 'a';
          out += x.elem.View();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += "ay";
        } else if constexpr (std::is_same_v<T, Dict>) {
          out += "a{";
          out += x.key.View();
          out += x.value.View();
          out += '}';
        } else if constexpr (std::is_same_v<T, List>) {
          // A List goes out as "av", whatever its items hold.
          out += "av";
        } else if constexpr (std::is_same_v<T, Record>) {
          out += x.sig.View();
        }
        return {};
      },
      v.storage());
}

}  // namespace

// The length is checked first; ValidSingle must then accept one complete type that ends exactly at
// the string's end, which catches malformed recorded parts and also extra types.
Result<Signature> SignatureOf(const Value& v) {
  std::string s;
  ZORVIK_TRY(AppendSignature(v, s));
  if (s.size() > kMaxSignatureLength) {
    return zorvik::Fail("signature exceeds the length limitation");
  }
  sig::Check r = sig::ValidSingle(s, 0, s.size(), 0, 0, 0);
  if (r.reason == sig::Reason::kTooDeep) return zorvik::Fail("container nesting too deep");
  if (r.reason != sig::Reason::kOk || r.rest != s.size()) {
    // An array, dict or record put together by hand with a malformed part.
    return zorvik::Fail(
        MakeSignatureError(s, r.reason == sig::Reason::kOk ? "too many types" : sig::ReasonText(r.reason)));
  }
  return Signature::Trusted(std::move(s));
}

// Each value is checked on its own first; only the joined length is checked again. An empty span
// gives an empty signature.
Result<Signature> SignatureOfValues(std::span<const Value> values) {
  std::string s;
  for (const Value& v : values) {
    Signature one = ZORVIK_TRY(SignatureOf(v));
    s += one.View();
  }
  if (s.size() > kMaxSignatureLength) return zorvik::Fail(MakeSignatureError(s, "too long"));
  return Signature::Trusted(std::move(s));
}

Result<Variant> MakeVariantOf(Value v) {
  Signature s = ZORVIK_TRY(SignatureOf(v));
  return Variant::Trusted(std::move(s), std::move(v));
}

// Only one level of variant is removed; a variant inside a variant comes back as the inner
// variant.
const Value& Unwrap(const Value& v) {
  if (const Variant* var = v.If<Variant>()) return var->Content();
  return v;
}

// ---- type names ----

std::string TypeNameOfSignature(std::string_view s) {
  if (s.empty()) return "invalid";
  switch (s[0]) {
    case 'y':
      return "uint8";
    case 'b':
      return "bool";
    case 'n':
      return "int16";
    case 'q':
      return "uint16";
    case 'i':
      return "int32";
    case 'u':
      return "uint32";
    case 'x':
      return "int64";
    case 't':
      return "uint64";
    case 'd':
      return "double";
    case 's':
      return "string";
    case 'o':
      return "ostrand::ObjectPath";
    case 'g':
      return "ostrand::Signature";
    case 'h':
      return "ostrand::UnixFdIndex";
    case 'v':
      return "ostrand::Variant";
    case '(':
      return "ostrand::List";
    case 'a':
      if (s.size() > 1 && s[1] == '{') {
        // For "a{sv}", if TypeEnd reports 3 as the key's end, the key is "s" and the value is the
        // one code between 3 and the closing brace, giving std::map<string, ostrand::Variant>.
        size_t end = sig::TypeEnd(s, 2);
        return "std::map<" + TypeNameOfSignature(s.substr(2, end - 2)) + ", " +
               TypeNameOfSignature(s.substr(end, s.size() - 1 - end)) + ">";
      }
      return "std::vector<" + TypeNameOfSignature(s.substr(1)) + ">";
    default:
      return "invalid";
  }
}

// UnixFd and the containers are named here directly, because going through a signature would name
// UnixFd as UnixFdIndex and would lose a Dict's any_values.
std::string TypeNameOf(const Value& v) {
  return std::visit(
      [&](const auto& stored) -> std::string {
        const auto& x = Unbox(stored);
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Missing>) {
          return "nil";
        } else if constexpr (std::is_same_v<T, UnixFd>) {
          return "ostrand::UnixFd";
        } else if constexpr (std::is_same_v<T, Array>) {
          return "std::vector<" + TypeNameOfSignature(x.elem.View()) + ">";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return "std::vector<uint8>";
        } else if constexpr (std::is_same_v<T, Dict>) {
          return "std::map<" + TypeNameOfSignature(x.key.View()) + ", " +
                 (x.any_values ? std::string("ostrand::Any") : TypeNameOfSignature(x.value.View())) + ">";
        } else if constexpr (std::is_same_v<T, List>) {
          return "ostrand::List";
        } else if constexpr (std::is_same_v<T, Record>) {
          return "ostrand::Record";
        } else {
          std::string s;
          (void)AppendSignature(v, s);
          return TypeNameOfSignature(s);
        }
      },
      v.storage());
}

// ---- text form ----

namespace {

// When unambiguous is false, the callers put "@sig " before the text so that its type can be told.
struct Formatted {
  std::string text;
  bool unambiguous;
};

Formatted FormatAs(std::string_view sig, const Value& v);

// An element, key, value or field, formatted as a variant made of it.
Formatted FormatOwn(const Value& v) {
  auto s = SignatureOf(v);
  if (!s) return {"\"INVALID\"", true};
  return FormatAs(s->View(), v);
}

std::string DoubleText(double d) { return fmt::format("{}", d); }

Formatted FormatByKind(const Value& v) {
  auto list = [](const auto& items) -> Formatted {
    // "[]" cannot show its element type, so an empty list is ambiguous; a non-empty one is
    // unambiguous only if every element is.
    if (items.empty()) return {"[]", false};
    Formatted out{"[", true};
    bool first = true;
    auto add = [&](const Value& item) {
      if (!first) out.text += ", ";
      first = false;
      Formatted f = FormatOwn(item);
      out.unambiguous = out.unambiguous && f.unambiguous;
      out.text += f.text;
    };
    // ForEach reads a packed list without building or caching Values.
    if constexpr (std::is_same_v<std::decay_t<decltype(items)>, Items>) {
      items.ForEach(add);
    } else {
      for (const Value& item : items) add(item);
    }
    out.text += "]";
    return out;
  };
  if (const Array* a = v.If<Array>()) return list(a->items);
  if (const List* l = v.If<List>()) return list(l->items);
  if (const Bytes* b = v.If<Bytes>()) {
    // Bytes are always ambiguous, since their hex text looks like that of any list of "y".
    if (b->data.empty()) return {"[]", false};
    std::string t = "[";
    for (size_t i = 0; i < b->data.size(); ++i) {
      if (i > 0) t += ", ";
      t += fmt::format("0x{:x}", b->data[i]);
    }
    t += "]";
    return {t, false};
  }
  if (const Dict* d = v.If<Dict>()) {
    if (d->entries.empty()) return {"{}", false};
    std::vector<std::string> texts;
    texts.reserve(d->entries.size());
    bool unamb = true;
    for (const auto& [k, val] : d->entries) {
      Formatted fk = FormatOwn(k);
      Formatted fv = FormatOwn(val);
      unamb = unamb && fk.unambiguous && fv.unambiguous;
      texts.push_back(fk.text + ": " + fv.text);
    }
    // Entries are ordered by their text, not by key order, so 10 comes before 9.
    std::sort(texts.begin(), texts.end());
    std::string t = "{";
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) t += ", ";
      t += texts[i];
    }
    t += "}";
    return {t, unamb};
  }
  if (const Record* r = v.If<Record>()) {
    // Each field is followed by a comma, so one field shows as "(1,)" and two as "(1, 2,)".
    if (r->fields.empty()) return {"()", false};
    Formatted out{"(", true};
    for (size_t i = 0; i < r->fields.size(); ++i) {
      if (i > 0) out.text += " ";
      Formatted f = FormatOwn(r->fields[i]);
      out.unambiguous = out.unambiguous && f.unambiguous;
      out.text += f.text + ",";
    }
    out.text += ")";
    return out;
  }
  return {"\"INVALID\"", true};
}

template <class T>
std::string IntText(const Value& v) {
  // Callers check the kind first; the fallback only guards a mismatch.
  if (const T* x = v.If<T>()) return fmt::format("{}", *x);
  return "\"INVALID\"";
}

Formatted FormatAs(std::string_view sig, const Value& v) {
  // An empty signature switches on '\0' and takes the default branch.
  switch (sig.empty() ? '\0' : sig[0]) {
    case 'b':
      if (const bool* b = v.If<bool>()) return {*b ? "true" : "false", true};
      break;
    case 'i':
      // Among the basic kinds only int32, bool and string read unambiguously: uint32 5 is "5",
      // ambiguous, and becomes "@u 5".
      if (v.Is<int32_t>()) return {IntText<int32_t>(v), true};
      break;
    case 'n':
      if (v.Is<int16_t>()) return {IntText<int16_t>(v), false};
      break;
    case 'q':
      if (v.Is<uint16_t>()) return {IntText<uint16_t>(v), false};
      break;
    case 'u':
      if (v.Is<uint32_t>()) return {IntText<uint32_t>(v), false};
      break;
    case 'x':
      if (v.Is<int64_t>()) return {IntText<int64_t>(v), false};
      break;
    case 't':
      if (v.Is<uint64_t>()) return {IntText<uint64_t>(v), false};
      break;
    case 'h':
      if (const UnixFd* f = v.If<UnixFd>()) return {fmt::format("{}", f->Fd()), false};
      if (const UnixFdIndex* i = v.If<UnixFdIndex>()) return {fmt::format("{}", i->index), false};
      break;
    case 'd':
      if (const double* d = v.If<double>()) return {DoubleText(*d), false};
      break;
    case 's':
      if (const std::string* s = v.If<std::string>()) return {zorvik::Quote(*s), true};
      break;
    case 'o':
      if (const ObjectPath* p = v.If<ObjectPath>()) return {zorvik::Quote(p->String()), false};
      break;
    case 'g':
      if (const Signature* g = v.If<Signature>()) return {zorvik::Quote(g->String()), false};
      break;
    case 'y':
      if (const uint8_t* y = v.If<uint8_t>()) return {fmt::format("0x{:x}", *y), false};
      break;
    case 'v':
      if (const Variant* inner = v.If<Variant>()) {
        Formatted f = FormatAs(inner->Sig().View(), inner->Content());
        // The variant is unambiguous itself in either form; an ambiguous content carries its
        // signature inside the brackets, e.g. "<@u 5>".
        if (f.unambiguous) return {"<" + f.text + ">", true};
        return {"<@" + inner->Sig().String() + " " + f.text + ">", true};
      }
      break;
    // Arrays, dicts, structs and unknown codes are formatted by the value's stored kind.
    default:
      return FormatByKind(v);
  }
  // A value whose kind does not match the signature code falls through to formatting by its own
  // kind.
  return FormatByKind(v);
}

}  // namespace

std::string Variant::String() const {
  // For a default Variant the empty signature sends the missing content to FormatByKind, which
  // gives "\"INVALID\"".
  Formatted f = FormatAs(Sig().View(), Content());
  if (f.unambiguous) return f.text;
  return "@" + Sig().String() + " " + f.text;
}

std::string ValueText(const Value& v) {
  if (const Variant* var = v.If<Variant>()) {
    // A value that is itself a variant is shown as a variant made of it: "<...>".
    Formatted f = FormatAs("v", v);
    (void)var;
    return f.text;
  }
  auto s = SignatureOf(v);
  // The only failures are a missing value or a bad or overlong signature.
  if (!s) return "\"INVALID\"";
  Formatted f = FormatAs(s->View(), v);
  if (f.unambiguous) return f.text;
  return "@" + s->String() + " " + f.text;
}

}  // namespace ostrand
