// Marshalling of values to and from the D-Bus wire format in either byte order.
//
// The Encoder writes values into a ByteSink, driven by their signatures, with the alignment
// counted from the start of the message part; descriptors of UnixFd values are collected and
// written as indexes. The Decoder reads values of a signature from bytes in memory; every
// length is checked against the bytes that remain before anything is reserved, so a hostile
// length costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/signature.h"
#include "ostrand/value.h"
#include "src/base/error.h"

namespace ostrand {

enum class ByteOrder : char { kLittle = 'l', kBig = 'B' };

// The most bytes the elements of one array may take.
inline constexpr size_t kMaxArrayBytes = 67108864;
// Container depth limits of the encoder (above 64 fails) and decoder (64 or more fails).
inline constexpr int kMaxEncodeDepth = 64;
inline constexpr int kMaxDecodeDepth = 64;

// Where encoded bytes go. Lengths of arrays are written after their elements, into the place
// kept for them.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Append(const void* p, size_t n) = 0;
  virtual void AppendZeros(size_t n) = 0;
  virtual void Overwrite(size_t at, const void* p, size_t n) = 0;
  virtual size_t Size() const = 0;
};

// Collects the bytes in a string.
class BufferSink final : public ByteSink {
 public:
  BufferSink() = default;
  explicit BufferSink(std::string* out) : out_(out) {}
  void Append(const void* p, size_t n) override { out_->append(static_cast<const char*>(p), n); }
  void AppendZeros(size_t n) override { out_->append(n, '\0'); }
  void Overwrite(size_t at, const void* p, size_t n) override {
    out_->replace(at, n, static_cast<const char*>(p), n);
  }
  size_t Size() const override { return out_->size(); }
  std::string& bytes() { return *out_; }

 private:
  std::string own_;
  std::string* out_ = &own_;
};

// Counts the bytes and keeps none.
class CountingSink final : public ByteSink {
 public:
  void Append(const void*, size_t n) override { size_ += n; }
  void AppendZeros(size_t n) override { size_ += n; }
  void Overwrite(size_t, const void*, size_t) override {}
  size_t Size() const override { return size_; }

 private:
  size_t size_ = 0;
};

// A stream of bytes: Read returns how many it gave (0 only at the end of the stream).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual zorvik::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Bytes in memory as a stream.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
  explicit SpanSource(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  zorvik::Result<size_t> Read(std::span<uint8_t> buf) override;
  size_t Consumed() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Where a whole message is written, in one call.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual zorvik::Status Write(std::string_view bytes) = 0;
};

class Encoder {
 public:
  // offset: the position of the first byte written within its message part (the alignment base).
  // fds: where descriptors of UnixFd values are collected (may be null when none are expected;
  // a UnixFd then fails).
  Encoder(ByteSink& out, ByteOrder order, size_t offset, std::vector<int>* fds);

  // Each value by its own signature.
  zorvik::Status Encode(std::span<const Value> values);
  // Values that must match the complete types of sig one for one.
  zorvik::Status EncodeAs(const Signature& sig, std::span<const Value> values);
  // One value of a single complete type.
  zorvik::Status EncodeOne(std::string_view type, const Value& v, int depth);

  size_t pos() const { return pos_; }
  // Writes zero bytes up to the next multiple of align.
  void Pad(size_t align);
  // An array written element by element by the caller: BeginArray writes the length's place and
  // the padding to the elements' alignment; EndArray fills the length in.
  struct ArrayMark {
    size_t length_at;
    size_t start;
  };
  ArrayMark BeginArray(size_t elem_align);
  void EndArray(const ArrayMark& mark);

 private:
  void Put(const void* p, size_t n);
  template <class T>
  void PutNumber(T v);
  zorvik::Status PutText(const std::string& s, bool path);
  // A packed list of any code but "h", its length and elements at once.
  zorvik::Status PutPacked(const Items& items);

  ByteSink& out_;
  ByteOrder order_;
  size_t pos_;
  std::vector<int>* fds_;
};

class Decoder {
 public:
  Decoder() = default;
  // data: the bytes; base: the position of data[0] within its message part (the alignment base).
  Decoder(std::span<const uint8_t> data, ByteOrder order, size_t base, std::span<const UnixFd> fds) {
    Reset(data, order, base, fds);
  }
  void Reset(std::span<const uint8_t> data, ByteOrder order, size_t base, std::span<const UnixFd> fds);

  // One value per complete type of the signature.
  zorvik::Result<std::vector<Value>> Decode(const Signature& sig);
  zorvik::Result<Value> DecodeOne(std::string_view type, int depth);

  // Bytes consumed from data.
  size_t offset() const { return off_; }
  void set_offset(size_t off) { off_ = off; }
  size_t pos() const { return base_ + off_; }
  size_t remaining() const { return data_.size() - off_; }
  zorvik::Status Align(size_t align);

 private:
  zorvik::Status Need(size_t n) const;
  template <class T>
  T Take();
  zorvik::Result<std::string> TakeText();
  zorvik::Result<Signature> TakeSignature();
  // A list of a fixed-size basic type of len bytes, packed.
  zorvik::Result<Value> TakePacked(char code, uint32_t len);

  std::span<const uint8_t> data_;
  ByteOrder order_ = ByteOrder::kLittle;
  size_t base_ = 0;
  size_t off_ = 0;
  std::span<const UnixFd> fds_;
  // The descriptors as packed "ah" lists keep them: copied once per message, when first needed.
  std::shared_ptr<const std::vector<UnixFd>> shared_fds_;
};

}  // namespace ostrand
