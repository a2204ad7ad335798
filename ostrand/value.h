// Dynamic D-Bus values: what the decoder produces and the encoder writes.
//
// A Value holds one of the 14 basic kinds (with "h" as either a received descriptor, UnixFd, or a
// bare index, UnixFdIndex), an Array of one element signature, Bytes (the compact form of "ay"),
// a Dict, the generic List that a received struct decodes to (sent, it goes out as "av"), a
// Record (a struct with its signature, made from a typed record), or a Variant. A default Value
// is missing: it cannot be encoded.
//
// Typed program values become Values through Traits<T> (traits.h); received Values are read
// into typed variables with Store.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrand/signature.h"
#include "src/base/error.h"

namespace ostrand {

// A text of its own kind that names an object.
class ObjectPath {
 public:
  ObjectPath() = default;
  explicit ObjectPath(std::string s) : str_(std::move(s)) {}
  explicit ObjectPath(const char* s) : str_(s) {}
  bool IsValid() const { return IsValidObjectPath(str_); }
  const std::string& String() const { return str_; }
  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
  friend auto operator<=>(const ObjectPath&, const ObjectPath&) = default;

 private:
  std::string str_;
};

// A file descriptor in a message body. A received one is owned through a shared handle: the
// last copy closes it. One to send is a borrowed view: its owner keeps it open until the message
// was written.
class UnixFd {
 public:
  UnixFd() = default;
  // Takes over fd; it is closed when the last copy goes.
  static UnixFd Adopt(int fd);
  // Refers to fd without owning it.
  static UnixFd Borrow(int fd);

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  bool Owned() const { return handle_ != nullptr; }
  // A new descriptor (close-on-exec) for the same file, owned by the caller; -1 on failure.
  int Dup() const;
  friend bool operator==(const UnixFd& a, const UnixFd& b) { return a.fd_ == b.fd_; }

 private:
  struct Handle;
  int fd_ = -1;
  std::shared_ptr<Handle> handle_;
};

// An index into the descriptors that travel with a message.
struct UnixFdIndex {
  uint32_t index = 0;
  friend bool operator==(const UnixFdIndex&, const UnixFdIndex&) = default;
};

class Value;

// A value with its signature. Made only by MakeVariant or the decoder, so the signature is the
// one of its content.
class Variant {
 public:
  Variant() = default;
  const Signature& Sig() const;
  // The content; a missing Value for a default Variant.
  const Value& Content() const;
  bool Empty() const { return data_ == nullptr; }
  // The text form: "5", "@u 5", "\"x\"", "<@u 5>", "[1, 2]", "@as []", "(1, 2,)" ...
  std::string String() const;
  friend bool operator==(const Variant& a, const Variant& b);

  // For the library's own code: a content and the signature it is known to have.
  static Variant Trusted(Signature sig, Value v);

  // Stores the content (not the variant) into a typed variable by the rules of Store (traits.h).
  template <class D>
  zorvik::Status Store(D& d) const;

 private:
  struct Data;
  // Immutable once made, so copies share it.
  std::shared_ptr<const Data> data_;
};

// Holds a large alternative of Value on the heap, with value semantics, so that a Value stays
// small (a list of numbers received costs little more than its bytes).
template <class T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& get() const { return p_ ? *p_ : Empty(); }
  T& get() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  static const T& Empty() {
    static const T empty{};
    return empty;
  }
  std::unique_ptr<T> p_;
};

// The elements of an Array.
//
// A list that the program builds element by element, or that arrived with elements of any other
// type, is a vector of Values. A list of a fixed-size basic type ("n q i u x t d b h") that was
// received, or made from a std::vector of numbers or bools, is packed: one buffer of the elements
// as their wire type (bools and "h" as unsigned 32-bit numbers) in host order, so that a hostile
// array costs what its bytes cost and not a Value per element.
//
// Both read alike through the vector-like members. Packed<T>() and At() read a packed list
// without making Values, as the library's encoder, comparisons and stores do. Reading a packed
// list by reference (operator[], iteration) makes its Values once, on first use, safely from
// several threads; changing it (non-const access, push_back) turns it into Values for good.
class Items {
 public:
  using value_type = Value;
  using size_type = size_t;
  using const_iterator = std::vector<Value>::const_iterator;
  using iterator = std::vector<Value>::iterator;

  Items();
  Items(std::initializer_list<Value> values);  // NOLINT: reads like the vector it was
  Items(std::vector<Value> values);            // NOLINT
  Items(const Items& o);
  Items(Items&& o) noexcept;
  Items& operator=(const Items& o);
  Items& operator=(Items&& o) noexcept;
  Items& operator=(std::initializer_list<Value> values);
  ~Items();

  // A packed list of elements of `code`; W is the code's wire type (int16_t for "n", uint16_t
  // "q", int32_t "i", uint32_t "u", "b" and "h", int64_t "x", uint64_t "t", double "d"). For "h",
  // an index below the number of `fds` reads as that descriptor, as the decoder gives it.
  template <class W>
  static Items Pack(char code, std::vector<W> elems,
                    std::shared_ptr<const std::vector<UnixFd>> fds = nullptr);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // Element i by value; never unpacks.
  Value At(size_t i) const;
  // Calls f(const Value&) on every element in order; never unpacks.
  template <class F>
  void ForEach(F&& f) const;

  const Value& operator[](size_t i) const;
  Value& operator[](size_t i);
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  void push_back(Value v);
  template <class... A>
  Value& emplace_back(A&&... a);
  void reserve(size_t n);
  void clear();

  // The element code of a packed list, or '\0' for a vector of Values.
  char PackedCode() const { return code_; }
  // The packed elements as their wire type W; empty when the list is not packed as W.
  template <class W>
  std::span<const W> Packed() const {
    if (const auto* v = std::get_if<std::vector<W>>(&packed_)) return *v;
    return {};
  }

  friend bool operator==(const Items& a, const Items& b);

 private:
  using Buffer =
      std::variant<std::monostate, std::vector<int16_t>, std::vector<uint16_t>, std::vector<int32_t>,
                   std::vector<uint32_t>, std::vector<int64_t>, std::vector<uint64_t>, std::vector<double>>;
  struct Expansion;

  // The Values of the list, unpacking a packed one for good.
  std::vector<Value>& Unpacked();
  // The Values of the list; for a packed one, made once and kept beside the buffer.
  const std::vector<Value>& Expanded() const;

  std::vector<Value> values_;
  char code_ = 0;
  Buffer packed_;
  std::shared_ptr<const std::vector<UnixFd>> fds_;
  std::unique_ptr<Expansion> expansion_;  // present while packed
};

// A list of values of one element type.
struct Array {
  Signature elem;
  Items items;
};

// "ay".
struct Bytes {
  std::vector<uint8_t> data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A map; entries are kept sorted by key with unique keys. `any_values` marks a map whose values
// are dynamic (the values are held unwrapped; sent, each goes out as a variant).
struct Dict {
  Signature key;
  Signature value;
  std::vector<std::pair<Value, Value>> entries;
  bool any_values = false;

  // The value of a key, or nullptr.
  const Value* Find(const Value& k) const;
  // Adds or replaces an entry.
  void Set(Value k, Value v);
  // Restores the order after entries were appended; of equal keys the later one stays.
  void Normalize();
};

// The generic list of dynamic values a received struct decodes to. Sent, it goes out as "av".
struct List {
  std::vector<Value> items;
};

// A struct of the given signature, made from a typed record.
struct Record {
  Signature sig;
  std::vector<Value> fields;
};

struct Missing {
  friend bool operator==(const Missing&, const Missing&) = default;
};

namespace internal {
template <class T>
struct StoredAs {
  using type = T;
};
template <>
struct StoredAs<Array> {
  using type = Box<Array>;
};
template <>
struct StoredAs<Dict> {
  using type = Box<Dict>;
};
template <>
struct StoredAs<List> {
  using type = Box<List>;
};
template <>
struct StoredAs<Record> {
  using type = Box<Record>;
};
template <class T>
inline constexpr bool kBoxed = !std::is_same_v<typename StoredAs<T>::type, T>;
}  // namespace internal

class Value {
 public:
  using Storage = std::variant<Missing, uint8_t, bool, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                               uint64_t, double, std::string, ObjectPath, Signature, UnixFd, UnixFdIndex,
                               Variant, Box<Array>, Bytes, Box<Dict>, Box<List>, Box<Record>>;

  Value() = default;
  // Copies, moves and destruction visit every alternative; they are compiled once, in value.cpp,
  // instead of in every file that passes a Value around.
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();
  template <class T>
  requires std::is_constructible_v<Storage, T&&> &&
      (!std::is_same_v<std::decay_t<T>, Value>)&&(!std::is_same_v<std::decay_t<T>, const char*>)Value(T&& v)
      : v_(std::forward<T>(v)) {}               // NOLINT: implicit on purpose
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT

  template <class T>
  bool Is() const {
    return std::holds_alternative<typename internal::StoredAs<T>::type>(v_);
  }
  template <class T>
  const T& Get() const {
    if constexpr (internal::kBoxed<T>) {
      return std::get<Box<T>>(v_).get();
    } else {
      return std::get<T>(v_);
    }
  }
  template <class T>
  T& Get() {
    if constexpr (internal::kBoxed<T>) {
      return std::get<Box<T>>(v_).get();
    } else {
      return std::get<T>(v_);
    }
  }
  template <class T>
  const T* If() const {
    if constexpr (internal::kBoxed<T>) {
      const Box<T>* b = std::get_if<Box<T>>(&v_);
      return b ? &b->get() : nullptr;
    } else {
      return std::get_if<T>(&v_);
    }
  }
  bool IsMissing() const { return v_.index() == 0; }
  // The raw alternatives (containers appear as Box<T>).
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // Equal when they would be written alike: doubles compare bit for bit, descriptors by number.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// Items' members that need a complete Value.
inline const Value& Items::operator[](size_t i) const { return Expanded()[i]; }
inline Value& Items::operator[](size_t i) { return Unpacked()[i]; }
inline Items::const_iterator Items::begin() const { return Expanded().begin(); }
inline Items::const_iterator Items::end() const { return Expanded().end(); }
inline Items::iterator Items::begin() { return Unpacked().begin(); }
inline Items::iterator Items::end() { return Unpacked().end(); }
inline void Items::reserve(size_t n) { Unpacked().reserve(n); }
template <class... A>
Value& Items::emplace_back(A&&... a) {
  return Unpacked().emplace_back(std::forward<A>(a)...);
}

template <class F>
void Items::ForEach(F&& f) const {
  if (code_ == 0) {
    for (const Value& v : values_) f(v);
    return;
  }
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    const Value v = At(i);
    f(v);
  }
}

// Total order of map keys (basic values); doubles by their total order.
bool KeyLess(const Value& a, const Value& b);

// The signature of a dynamic value: the basic codes, "v", "a" and the element, "ay", "av" for
// the generic List, "a{kv}", a record's own. Fails for a missing value, with "container nesting
// too deep" or "signature exceeds the length limitation".
zorvik::Result<Signature> SignatureOf(const Value& v);
// The concatenated signatures of a body; a whole of more than 255 bytes fails with the
// SignatureError "too long".
zorvik::Result<Signature> SignatureOfValues(std::span<const Value> values);
// A variant of a dynamic value (its signature is SignatureOf the value).
zorvik::Result<Variant> MakeVariantOf(Value v);

// The content of a variant, any other value unchanged.
const Value& Unwrap(const Value& v);

// The name of the program type a value has (as TypeName<T>() names typed ones).
std::string TypeNameOf(const Value& v);
// The program type the decoder gives a single complete signature.
std::string TypeNameOfSignature(std::string_view sig);

// The text form of a value as a variant of its own signature (with "@sig " when ambiguous).
std::string ValueText(const Value& v);

}  // namespace ostrand
