/*
 * Turns Values into signature-typed bytes and back, using single-character type codes such as y,
 * i, s, v, a{..} and (..). Encoder writes into a ByteSink and pads each item to its alignment,
 * counted from the offset it was given. It swaps bytes when the chosen order differs from the
 * host, and writes array lengths as placeholders that it patches once the contents are in place.
 * Decoder is set up by Reset over a byte span; DecodeOne aligns, checks the bytes with Need and
 * then reads with Take. Structs come back as List, numeric arrays as packed Arrays, "ay" as Bytes
 * and dicts normalized. Both sides limit nesting depth, and descriptors travel as indexes into a
 * side list.
 */
#include "ostrand/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "src/base/text.h"
#include "src/base/utf8.h"

namespace ostrand {

using zorvik::Fail;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr bool kHostLittle = std::endian::native == std::endian::little;

// Copies the value into an unsigned integer of the same size so that doubles and signed types can
// be swapped bit for bit, then copies it back. For example, uint16_t 0x1234 becomes 0x3412;
// one-byte values are returned unchanged.
template <class T>
T Swap(T v) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    using U =
        std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    U u;
    std::memcpy(&u, &v, sizeof(T));
    if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
    if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
    if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
    T out;
    std::memcpy(&out, &u, sizeof(T));
    return out;
  }
}

// True when the message order differs from the host's, e.g. a big-endian message on a
// little-endian host.
bool NeedsSwap(ByteOrder o) { return (o == ByteOrder::kLittle) != kHostLittle; }

zorvik::Error Mismatch(std::string_view type, const Value& v) {
  return MakeFormatError(fmt::format("cannot write a value of {} as {}", TypeNameOf(v), zorvik::Quote(type)));
}

zorvik::Error Eof() { return MakeFormatError("unexpected EOF"); }

// The only single codes accepted as dict key types, by both the encoder and the decoder.
bool IsKeyCode(char c) { return std::string_view("ynqiuxtdsoh").find(c) != std::string_view::npos; }

// Element codes of the lists kept packed ("y" has its own form, Bytes).
bool IsPackedCode(char c) { return std::string_view("nqiuxtdbh").find(c) != std::string_view::npos; }

// f called with a value of the wire type of a packed code (Items::Pack).
template <class F>
auto WithWireType(char code, F&& f) {
  // Every branch returns what f returns, so f must give the same type for each wire type.
  switch (code) {
    case 'n':
      return f(int16_t{});
    case 'q':
      return f(uint16_t{});
    case 'i':
      return f(int32_t{});
    case 'x':
      return f(int64_t{});
    case 't':
      return f(uint64_t{});
    case 'd':
      return f(double{});
    default:  // 'u', 'b', 'h'
      return f(uint32_t{});
  }
}

// Elements of wire type W, in host order, from their bytes in the message's order.
template <class W>
std::vector<W> TakeElements(std::span<const uint8_t> bytes, bool swap) {
  // The count rounds down, so trailing bytes that do not fill a whole element are dropped. memcpy
  // avoids unaligned reads from the message.
  std::vector<W> out(bytes.size() / sizeof(W));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(W));
  if (swap) {
    for (W& w : out) w = Swap(w);
  }
  return out;
}

}  // namespace

// Copies as many of the remaining bytes as fit in buf; it returns 0 once the data is used up and
// never fails.
Result<size_t> SpanSource::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// ---- Encoder ----

Encoder::Encoder(ByteSink& out, ByteOrder order, size_t offset, std::vector<int>* fds)
    : out_(out), order_(order), pos_(offset), fds_(fds) {}

// The padding is (align - pos % align) % align: at pos 5 with align 8, 3 zero bytes are written;
// at pos 8, none. pos_ starts at the constructor's offset, so alignment is relative to the whole
// message rather than to the sink.
void Encoder::Pad(size_t align) {
  size_t pad = (align - pos_ % align) % align;
  if (pad > 0) {
    out_.AppendZeros(pad);
    pos_ += pad;
  }
}

// All writes go through Put or Pad so that pos_ stays equal to the offset plus the bytes written.
void Encoder::Put(const void* p, size_t n) {
  out_.Append(p, n);
  pos_ += n;
}

template <class T>
void Encoder::PutNumber(T v) {
  // Every number is aligned to its own size before it is written.
  Pad(sizeof(T));
  if (NeedsSwap(order_)) v = Swap(v);
  Put(&v, sizeof(T));
}

// Writes a zero length placeholder and records its position in the sink (Size() - 4), which is
// sink-relative, unlike pos_. Padding to the element alignment comes after the placeholder and is
// not counted in the length.
Encoder::ArrayMark Encoder::BeginArray(size_t elem_align) {
  PutNumber<uint32_t>(0);
  ArrayMark mark{out_.Size() - 4, 0};
  Pad(elem_align);
  mark.start = pos_;
  return mark;
}

void Encoder::EndArray(const ArrayMark& mark) {
  // The length covers only the bytes written since mark.start. It is converted to the message
  // order before it overwrites the placeholder.
  uint32_t len = static_cast<uint32_t>(pos_ - mark.start);
  if (NeedsSwap(order_)) len = Swap(len);
  out_.Overwrite(mark.length_at, &len, 4);
}

// A string is written as a 4-byte length that does not count the terminator, then the bytes and a
// zero byte: "ab" takes 4 + 3 bytes. Invalid UTF-8, embedded NULs and, for paths, invalid object
// paths are refused before anything is written.
Status Encoder::PutText(const std::string& s, bool path) {
  if (!zorvik::utf8::Valid(s)) return Fail(MakeFormatError("input has a not-utf8 char in string"));
  if (s.find('\0') != std::string::npos) {
    return Fail(MakeFormatError("input has a null char('\\000') in string"));
  }
  if (path && !IsValidObjectPath(s)) return Fail(MakeFormatError("invalid object path"));
  PutNumber<uint32_t>(static_cast<uint32_t>(s.size()));
  Put(s.data(), s.size() + 1);  // with the closing zero byte
  return {};
}

// Each value is written under the signature derived from the value itself.
Status Encoder::Encode(std::span<const Value> values) {
  for (const Value& v : values) {
    Signature s = ZORVIK_TRY(SignatureOf(v));
    ZORVIK_TRY(EncodeOne(s.View(), v, 0));
  }
  return {};
}

// The signature is split into complete types with TypeEnd, one per value: "ias" with two values
// gives "i" and "as". The number of values must match the number of types exactly.
Status Encoder::EncodeAs(const Signature& sig, std::span<const Value> values) {
  std::string_view s = sig.View();
  size_t pos = 0;
  for (const Value& v : values) {
    if (pos >= s.size()) return Fail(MakeFormatError("more values than the signature has types"));
    size_t end = sig::TypeEnd(s, pos);
    ZORVIK_TRY(EncodeOne(s.substr(pos, end - pos), v, 0));
    pos = end;
  }
  if (pos != s.size()) return Fail(MakeFormatError("fewer values than the signature has types"));
  return {};
}

// Dispatches on the first type code. The Value must hold exactly the C++ type of that code, with
// no conversion (an int32 value given for "u" fails), and any unmatched case falls through to
// Mismatch at the end.
Status Encoder::EncodeOne(std::string_view type, const Value& v, int depth) {
  if (depth > kMaxEncodeDepth) return Fail(MakeFormatError("input exceeds depth limitation"));
  if (v.IsMissing()) return Fail(MakeFormatError("value is missing"));
  char c = type[0];
  switch (c) {
    case 'y':
      // The comma expression writes the number and then returns a success Status.
      if (const uint8_t* x = v.If<uint8_t>()) return PutNumber(*x), Status{};
      break;
    case 'b':
      // bool goes on the wire as a 4-byte 0 or 1.
      if (const bool* x = v.If<bool>()) return PutNumber<uint32_t>(*x ? 1 : 0), Status{};
      break;
    case 'n':
      if (const int16_t* x = v.If<int16_t>()) return PutNumber(*x), Status{};
      break;
    case 'q':
      if (const uint16_t* x = v.If<uint16_t>()) return PutNumber(*x), Status{};
      break;
    case 'i':
      if (const int32_t* x = v.If<int32_t>()) return PutNumber(*x), Status{};
      break;
    case 'u':
      if (const uint32_t* x = v.If<uint32_t>()) return PutNumber(*x), Status{};
      break;
    case 'x':
      if (const int64_t* x = v.If<int64_t>()) return PutNumber(*x), Status{};
      break;
    case 't':
      if (const uint64_t* x = v.If<uint64_t>()) return PutNumber(*x), Status{};
      break;
    case 'd':
      if (const double* x = v.If<double>()) return PutNumber(*x), Status{};
      break;
    case 'h':
      // A live descriptor is appended to fds_ and its position there is written as the index; an
      // already-indexed UnixFdIndex is written as it is.
      if (const UnixFd* fd = v.If<UnixFd>()) {
        if (fds_ == nullptr) return Fail(MakeFormatError("descriptors cannot be written here"));
        uint32_t index = static_cast<uint32_t>(fds_->size());
        fds_->push_back(fd->Fd());
        PutNumber(index);
        return {};
      }
      if (const UnixFdIndex* i = v.If<UnixFdIndex>()) return PutNumber(i->index), Status{};
      break;
    case 's':
      if (const std::string* s = v.If<std::string>()) return PutText(*s, false);
      break;
    case 'o':
      if (const ObjectPath* p = v.If<ObjectPath>()) return PutText(p->String(), true);
      break;
    case 'g':
      if (const Signature* g = v.If<Signature>()) {
        // A signature has a one-byte length and no alignment, followed by its text and a zero
        // byte.
        uint8_t n = static_cast<uint8_t>(g->size());
        Put(&n, 1);
        Put(g->String().data(), g->size() + 1);
        return {};
      }
      break;
    case 'v': {
      if (const Variant* var = v.If<Variant>()) {
        // A nested Variant must be non-empty and hold one complete type. Its signature goes out as
        // "g", then its content, both one level deeper.
        if (var->Empty()) return Fail(MakeFormatError("value is missing"));
        if (!sig::IsSingleType(var->Sig().View())) return Fail(Mismatch(type, v));
        ZORVIK_TRY(EncodeOne("g", Value(var->Sig()), depth + 1));
        return EncodeOne(var->Sig().View(), var->Content(), depth + 1);
      }
      // A dynamic value goes out as a variant of its own signature.
      Signature s = ZORVIK_TRY(SignatureOf(v));
      // Same form as the "g" case: a one-byte length, the text and a zero byte.
      uint8_t n = static_cast<uint8_t>(s.size());
      Put(&n, 1);
      Put(s.String().data(), s.size() + 1);
      return EncodeOne(s.View(), v, depth + 1);
    }
    case '(': {
      // A record of this signature, or the generic list a received struct became, written here
      // by the signature it came with (a variant's, or the body's).
      const std::vector<Value>* fields = nullptr;
      // A Record is accepted only when its signature equals type exactly. A List is accepted as
      // is, and each item is then checked against the field types as it is written.
      if (const Record* r = v.If<Record>()) {
        if (r->sig.View() == type) fields = &r->fields;
      } else if (const List* l = v.If<List>()) {
        fields = &l->items;
      }
      if (fields != nullptr) {
        Pad(8);
        size_t pos = 1;
        for (const Value& f : *fields) {
          // The last character is ')', so pos + 1 >= size means there are more fields than types:
          // with "(ii)" and three items, pos is 3 after two fields and the check fails. The check
          // after the loop catches too few fields.
          if (pos + 1 >= type.size()) return Fail(Mismatch(type, v));
          size_t end = sig::TypeEnd(type, pos);
          ZORVIK_TRY(EncodeOne(type.substr(pos, end - pos), f, depth + 1));
          pos = end;
        }
        if (pos != type.size() - 1) return Fail(Mismatch(type, v));
        return {};
      }
      break;
    }
    case 'a': {
      // The key and value types are cut from between "a{" and "}": "a{sv}" gives "s" and "v". The
      // Dict's own signatures must match them exactly.
      if (type.size() > 1 && type[1] == '{') {
        const Dict* d = v.If<Dict>();
        if (d == nullptr) break;
        size_t kend = sig::TypeEnd(type, 2);
        std::string_view kt = type.substr(2, kend - 2);
        std::string_view vt = type.substr(kend, type.size() - 1 - kend);
        if (d->key.View() != kt || d->value.View() != vt) break;
        if (kt.size() != 1 || !IsKeyCode(kt[0])) return Fail(MakeInvalidTypeError(TypeNameOf(v)));
        // The length placeholder is patched after the loop. The body starts at an 8-byte boundary
        // even when the dict is empty, and each entry is aligned to 8. Depth rises by 2, one level
        // for the array and one for the entry.
        PutNumber<uint32_t>(0);
        size_t len_at = out_.Size() - 4;
        Pad(8);
        size_t start = pos_;
        for (const auto& [key, val] : d->entries) {
          Pad(8);
          ZORVIK_TRY(EncodeOne(kt, key, depth + 2));
          ZORVIK_TRY(EncodeOne(vt, val, depth + 2));
        }
        uint32_t len = static_cast<uint32_t>(pos_ - start);
        if (NeedsSwap(order_)) len = Swap(len);
        out_.Overwrite(len_at, &len, 4);
        return {};
      }
      // Array needs a matching element signature; List is accepted only as "av", and Bytes only as
      // "ay".
      std::string_view et = type.substr(1);
      const Items* array_items = nullptr;
      const std::vector<Value>* items = nullptr;
      if (const Array* a = v.If<Array>()) {
        if (a->elem.View() != et) break;
        // Packed numeric items are written in bulk. "ah" is excluded because its descriptors must
        // be collected one by one.
        if (a->items.PackedCode() != 0 && a->items.PackedCode() != 'h') return PutPacked(a->items);
        array_items = &a->items;
      } else if (const List* l = v.If<List>()) {
        if (et != "v") break;
        items = &l->items;
      } else if (const Bytes* b = v.If<Bytes>()) {
        if (et != "y") break;
        if (b->data.size() > kMaxArrayBytes) {
          return Fail(MakeFormatError("input exceeds array size limitation"));
        }
        PutNumber<uint32_t>(static_cast<uint32_t>(b->data.size()));
        Put(b->data.data(), b->data.size());
        return {};
      } else {
        break;
      }
      // Same placeholder-and-patch scheme as BeginArray and EndArray. The size limit is checked
      // after each item, so the item that crosses it has already been written when the call fails.
      PutNumber<uint32_t>(0);
      size_t len_at = out_.Size() - 4;
      Pad(sig::Alignment(et[0]));
      size_t start = pos_;
      auto encode_item = [&](const Value& item) -> Status {
        ZORVIK_TRY(EncodeOne(et, item, depth + 1));
        if (pos_ - start > kMaxArrayBytes) {
          return Fail(MakeFormatError("input exceeds array size limitation"));
        }
        return {};
      };
      if (items != nullptr) {
        for (const Value& item : *items) ZORVIK_TRY(encode_item(item));
      } else if (array_items->PackedCode() == 0) {
        for (const Value& item : *array_items) ZORVIK_TRY(encode_item(item));
      } else {
        // A packed "ah", element by element: its descriptors are collected as they are written.
        for (size_t i = 0; i < array_items->size(); ++i) ZORVIK_TRY(encode_item(array_items->At(i)));
      }
      uint32_t len = static_cast<uint32_t>(pos_ - start);
      if (NeedsSwap(order_)) len = Swap(len);
      out_.Overwrite(len_at, &len, 4);
      return {};
    }
    default:
      break;
  }
  return Fail(Mismatch(type, v));
}

// The total byte count is checked before anything is written; three int32 values give a length of
// 12. Without swapping, the contiguous span goes out in one Put; otherwise each element is swapped
// and written.
Status Encoder::PutPacked(const Items& items) {
  const char code = items.PackedCode();
  const size_t size = sig::FixedSize(std::string_view(&code, 1));
  const size_t bytes = items.size() * size;
  if (bytes > kMaxArrayBytes) return Fail(MakeFormatError("input exceeds array size limitation"));
  PutNumber<uint32_t>(static_cast<uint32_t>(bytes));
  Pad(sig::Alignment(code));
  auto put = [&](auto elems) {
    if (!NeedsSwap(order_)) {
      if (!elems.empty()) Put(elems.data(), elems.size_bytes());
      return;
    }
    for (auto e : elems) {
      e = Swap(e);
      Put(&e, sizeof(e));
    }
  };
  // WithWireType picks the C++ type that matches the code, so Packed returns a typed span.
  WithWireType(code, [&](auto wire) { put(items.Packed<decltype(wire)>()); });
  return {};
}

// ---- Decoder ----

void Decoder::Reset(std::span<const uint8_t> data, ByteOrder order, size_t base,
                    std::span<const UnixFd> fds) {
  // Clearing shared_fds_ makes the first packed "ah" decoded from the new data build its own copy
  // of the new descriptors.
  data_ = data;
  order_ = order;
  base_ = base;
  off_ = 0;
  fds_ = fds;
  shared_fds_.reset();
}

// Compares against the bytes left instead of computing off_ + n, which keeps the check free of
// overflow as long as off_ stays within data_.
Status Decoder::Need(size_t n) const {
  if (data_.size() - off_ < n) return Fail(Eof());
  return {};
}

Status Decoder::Align(size_t align) {
  // The padding bytes must be present, but their values are not inspected.
  size_t pad = (align - pos() % align) % align;
  ZORVIK_TRY(Need(pad));
  off_ += pad;
  return {};
}

// Does no bounds check, so every caller calls Need first. memcpy allows unaligned positions.
template <class T>
T Decoder::Take() {
  T v;
  std::memcpy(&v, data_.data() + off_, sizeof(T));
  off_ += sizeof(T);
  return NeedsSwap(order_) ? Swap(v) : v;
}

// The length does not count the terminator, so n + 1 bytes must remain; the byte after the text is
// skipped.
Result<std::string> Decoder::TakeText() {
  ZORVIK_TRY(Align(4));
  ZORVIK_TRY(Need(4));
  uint32_t n = Take<uint32_t>();
  ZORVIK_TRY(Need(size_t{n} + 1));
  std::string s(reinterpret_cast<const char*>(data_.data() + off_), n);
  off_ += size_t{n} + 1;
  return s;
}

// One-byte length with no alignment. ParseSignature can still reject the text.
Result<Signature> Decoder::TakeSignature() {
  ZORVIK_TRY(Need(1));
  uint8_t n = Take<uint8_t>();
  ZORVIK_TRY(Need(size_t{n} + 1));
  std::string_view text(reinterpret_cast<const char*>(data_.data() + off_), n);
  off_ += size_t{n} + 1;
  return ParseSignature(text);
}

Result<Value> Decoder::TakePacked(char code, uint32_t len) {
  const size_t size = sig::FixedSize(std::string_view(&code, 1));
  // Elements follow one another without padding until the declared length is reached; like
  // element-by-element decoding, a last element that the length cuts short is read whole.
  const size_t count = (size_t{len} + size - 1) / size;
  ZORVIK_TRY(Need(count * size));
  const auto bytes = data_.subspan(off_, count * size);
  // The descriptor copy is made once per Reset and shared by every packed "ah" taken from this
  // data.
  if (code == 'h' && !fds_.empty() && !shared_fds_) {
    shared_fds_ = std::make_shared<const std::vector<UnixFd>>(fds_.begin(), fds_.end());
  }
  Array a;
  a.elem = Signature::Trusted(std::string(1, code));
  ZORVIK_TRY(WithWireType(code, [&](auto wire) -> Status {
    auto elems = TakeElements<decltype(wire)>(bytes, NeedsSwap(order_));
    // Booleans above 1 are rejected here as they are for single values.
    if (code == 'b') {
      for (auto b : elems) {
        if (b > 1) return Fail(MakeFormatError("invalid value for boolean"));
      }
    }
    a.items = Items::Pack(code, std::move(elems), code == 'h' ? shared_fds_ : nullptr);
    return {};
  }));
  off_ += count * size;
  return Value(std::move(a));
}

// Counts the complete types first to reserve space, then decodes each one at depth 0 in order.
Result<std::vector<Value>> Decoder::Decode(const Signature& sig) {
  std::vector<Value> out;
  std::string_view s = sig.View();
  size_t count = 0;
  for (size_t p = 0; p < s.size(); p = sig::TypeEnd(s, p)) ++count;
  out.reserve(count);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = sig::TypeEnd(s, pos);
    out.push_back(ZORVIK_TRY(DecodeOne(s.substr(pos, end - pos), 0)));
    pos = end;
  }
  return out;
}

Result<Value> Decoder::DecodeOne(std::string_view type, int depth) {
  char c = type[0];
  // Aligns to the code's alignment before every read, including the start of strings and
  // containers.
  ZORVIK_TRY(Align(sig::Alignment(c)));
  switch (c) {
    case 'y':
      ZORVIK_TRY(Need(1));
      return Value(Take<uint8_t>());
    case 'b': {
      ZORVIK_TRY(Need(4));
      uint32_t b = Take<uint32_t>();
      if (b > 1) return Fail(MakeFormatError("invalid value for boolean"));
      return Value(b == 1);
    }
    case 'n':
      ZORVIK_TRY(Need(2));
      return Value(Take<int16_t>());
    case 'q':
      ZORVIK_TRY(Need(2));
      return Value(Take<uint16_t>());
    case 'i':
      ZORVIK_TRY(Need(4));
      return Value(Take<int32_t>());
    case 'u':
      ZORVIK_TRY(Need(4));
      return Value(Take<uint32_t>());
    case 'x':
      ZORVIK_TRY(Need(8));
      return Value(Take<int64_t>());
    case 't':
      ZORVIK_TRY(Need(8));
      return Value(Take<uint64_t>());
    case 'd':
      ZORVIK_TRY(Need(8));
      return Value(Take<double>());
    case 'h': {
      ZORVIK_TRY(Need(4));
      uint32_t i = Take<uint32_t>();
      // An index within the received descriptors yields the descriptor itself; one outside them
      // stays a UnixFdIndex, which prints as "@h 2".
      if (i < fds_.size()) return Value(fds_[i]);
      return Value(UnixFdIndex{i});
    }
    case 's':
      return Value(ZORVIK_TRY(TakeText()));
    case 'o':
      return Value(ObjectPath(ZORVIK_TRY(TakeText())));
    case 'g':
      return Value(ZORVIK_TRY(TakeSignature()));
    case 'v': {
      if (depth >= kMaxDecodeDepth) return Fail(MakeFormatError("input exceeds container depth limit"));
      Signature s = ZORVIK_TRY(TakeSignature());
      // The variant's signature must be exactly one complete type: "" and "ii" are both rejected.
      if (s.Empty()) return Fail(MakeFormatError("variant signature is empty"));
      if (sig::TypeEnd(s.View(), 0) != s.size()) {
        return Fail(MakeFormatError("variant signature has multiple types"));
      }
      Value content = ZORVIK_TRY(DecodeOne(s.View(), depth + 1));
      return Value(Variant::Trusted(std::move(s), std::move(content)));
    }
    case '(': {
      if (depth >= kMaxDecodeDepth) return Fail(MakeFormatError("input exceeds container depth limit"));
      // A struct comes back as a generic List with no signature of its own. The loop stops before
      // the closing ')'.
      List l;
      size_t pos = 1;
      while (pos + 1 < type.size()) {
        size_t end = sig::TypeEnd(type, pos);
        l.items.push_back(ZORVIK_TRY(DecodeOne(type.substr(pos, end - pos), depth + 1)));
        pos = end;
      }
      return Value(std::move(l));
    }
    case 'a': {
      if (type.size() > 1 && type[1] == '{') {
        // The limit is one lower than for other containers because entries are decoded at depth +
        // 2.
        if (depth >= kMaxDecodeDepth - 1) {
          return Fail(MakeFormatError("input exceeds container depth limit"));
        }
        size_t kend = sig::TypeEnd(type, 2);
        Dict d;
        d.key = Signature::Trusted(std::string(type.substr(2, kend - 2)));
        d.value = Signature::Trusted(std::string(type.substr(kend, type.size() - 1 - kend)));
        ZORVIK_TRY(Need(4));
        uint32_t len = Take<uint32_t>();
        ZORVIK_TRY(Align(8));
        // The whole declared body must be present before any entry is read, and the reservation is
        // capped at 64 entries.
        ZORVIK_TRY(Need(len));
        // Entries start 8 bytes apart at least: room for what the bytes present can hold.
        d.entries.reserve(std::min<size_t>(len / 8, 64));
        size_t end = off_ + len;
        while (off_ < end) {
          ZORVIK_TRY(Align(8));
          // The key code is checked inside the loop, so it is checked only once there are entries.
          if (d.key.size() != 1 || !IsKeyCode(d.key.View()[0])) {
            return Fail(MakeInvalidTypeError(TypeNameOfSignature(type)));
          }
          Value k = ZORVIK_TRY(DecodeOne(d.key.View(), depth + 2));
          Value v = ZORVIK_TRY(DecodeOne(d.value.View(), depth + 2));
          d.entries.emplace_back(std::move(k), std::move(v));
        }
        // Sorts the entries and keeps the last value for a repeated key, so the result matches
        // what the Dict tests expect.
        d.Normalize();
        return Value(std::move(d));
      }
      if (depth >= kMaxDecodeDepth) return Fail(MakeFormatError("input exceeds container depth limit"));
      std::string_view et = type.substr(1);
      ZORVIK_TRY(Need(4));
      uint32_t len = Take<uint32_t>();
      ZORVIK_TRY(Align(sig::Alignment(et[0])));
      ZORVIK_TRY(Need(len));
      // "ay" is copied whole into Bytes, without a per-element loop.
      if (et == "y") {
        Bytes b;
        b.data.assign(data_.begin() + off_, data_.begin() + off_ + len);
        off_ += len;
        return Value(std::move(b));
      }
      // A single fixed-size code other than "y" becomes a packed Array read in bulk by TakePacked.
      if (et.size() == 1 && IsPackedCode(et[0])) return TakePacked(et[0], len);
      Array a;
      a.elem = Signature::Trusted(std::string(et));
      size_t fixed = sig::FixedSize(et);
      if (fixed > 0) a.items.reserve(len / fixed);  // len is known not to pass the bytes left
      size_t end = off_ + len;
      while (off_ < end) a.items.push_back(ZORVIK_TRY(DecodeOne(et, depth + 1)));
      return Value(std::move(a));
    }
    default:
      break;
  }
  // Reached for any code the switch does not handle.
  return Fail(MakeSignatureError(std::string(type), "invalid type character"));
}

}  // namespace ostrand
