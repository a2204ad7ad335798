/*
 * Turns each rune of a source reader into the mask character's UTF-8 bytes, keeping line feeds as
 * they are, and streams the result through Read. Reset stores the source and encodes the mask
 * once. NextReplacement decodes one source rune through the rune buffer into pending_. Read drains
 * pending_ into the caller's buffer and refills it as it empties, so a mask split by the buffer's
 * end resumes at the next Read.
 */
#include "teglo/widget/mask_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "teglo/base/utf8.h"

namespace teglo::widget {

void MaskReader::Reset(io::Reader* r, char32_t mask) {
  src_ = r;
  runes_.Reset();
  std::string enc;
  utf8::AppendRune(enc, mask);
  // Clamped to the four-byte array, so memcpy never writes past mask_.
  mask_len_ = std::min(enc.size(), mask_.size());
  std::memcpy(mask_.data(), enc.data(), mask_len_);
  pending_pos_ = pending_len_ = 0;
}

Status MaskReader::NextReplacement() {
  std::optional<char32_t> r = runes_.Next([&](std::span<uint8_t> b) -> Result<size_t> {
    // A reader with no source behaves as an empty stream.
    if (src_ == nullptr) return Fail(kEof);
    return src_->Read(b);
  });
  if (!r) return Fail(runes_.Err());
  pending_pos_ = 0;
  if (*r == U'\n') {
    pending_[0] = '\n';
    pending_len_ = 1;
  } else {
    pending_ = mask_;
    pending_len_ = mask_len_;
  }
  return {};
}

Result<size_t> MaskReader::Read(std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    if (pending_pos_ == pending_len_) {
      if (auto s = NextReplacement(); !s) {
        // Bytes already copied are returned first; the error comes back on the next call, when
        // nothing has been written.
        if (n > 0) return n;
        return Fail(std::move(s).error());
      }
    }
    size_t k = std::min(pending_len_ - pending_pos_, buf.size() - n);
    std::memcpy(buf.data() + n, pending_.data() + pending_pos_, k);
    pending_pos_ += k;
    n += k;
  }
  return n;
}

}  // namespace teglo::widget
