/*
 * Implements the in-memory stream and a helper that reads any Reader to its end.
 */
#include "teglo/io/stream.h"

#include <algorithm>
#include <cstring>

namespace teglo::io {

Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  // Closed is checked first, so even an empty read of a closed stream fails; an empty read at the
  // end returns 0 rather than kEof.
  if (closed_) return Fail("read of a closed stream");
  if (buf.empty()) return 0;
  if (pos_ == bytes_.size()) return Fail(kEof);
  size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status BytesReader::Close() {
  if (closed_) return Fail("stream closed twice");
  closed_ = true;
  return {};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = r.Read(buf);
    if (!n) {
      if (n.error().Is(kEof)) return out;
      // Bytes gathered before a non-kEof error are dropped.
      return Fail(std::move(n).error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace teglo::io
