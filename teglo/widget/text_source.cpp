/*
 * Reads from a fixed string. A negative offset is an error; an empty buffer returns 0 before the
 * end is checked; an offset at or past the end gets kEof; otherwise it copies as many bytes as
 * fit.
 */
#include "teglo/widget/text_source.h"

#include <algorithm>
#include <cstring>

namespace teglo::widget {

Result<size_t> StringSource::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return Fail("negative offset");
  if (buf.empty()) return 0;
  if (offset >= static_cast<int64_t>(s_.size())) return Fail(kEof);
  size_t n = std::min(buf.size(), s_.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), s_.data() + offset, n);
  return n;
}

}  // namespace teglo::widget
