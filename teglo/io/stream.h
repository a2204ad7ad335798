// Byte streams: what clipboard contents, dropped data and offered data travel as, and what the
// text shaper reads. A Reader hands out bytes until the end, which it reports as teglo::kEof; a
// ReadCloser must also be closed, exactly once, by whoever holds it last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "teglo/base/error.h"

namespace teglo::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes and returns how many. A non-empty buf gets at least one byte or
  // an error; at the end of the stream the error is kEof. An empty buf returns 0.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream; further reads fail.
  virtual Status Close() = 0;
};

// A stream over bytes it holds itself.
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Close() override;

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A stream with nothing to give: every read fails with the error it was made with.
class FailedReader final : public ReadCloser {
 public:
  explicit FailedReader(std::string error) : error_(std::move(error)) {}

  Result<size_t> Read(std::span<uint8_t>) override { return Fail(error_); }
  Status Close() override { return {}; }

 private:
  std::string error_;
};

// Reads r to its end; kEof ends the text, any other error is returned.
Result<std::string> ReadAll(Reader& r);

}  // namespace teglo::io
