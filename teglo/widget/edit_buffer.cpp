#include "teglo/widget/edit_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "teglo/base/fatal.h"
#include "teglo/base/utf8.h"

namespace teglo::widget {
namespace {

// memcpy and memmove for counts that may be 0, where an empty storage has no address.
void Copy(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n > 0) std::memcpy(dst, src, n);
}
void Move(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n > 0) std::memmove(dst, src, n);
}

}  // namespace

bool EditBuffer::Changed() {
  const bool c = changed_;
  changed_ = false;
  return c;
}

Result<size_t> EditBuffer::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  // Offsets come from callers that may seek anywhere: outside the content nothing is read.
  if (offset < 0) return Fail("negative offset");
  if (buf.empty()) return size_t{0};
  const int64_t size = Size();
  if (offset >= size) return Fail(kEof);
  const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - offset));
  size_t done = 0;
  if (offset < gap_start_) {
    const size_t k = std::min(n, static_cast<size_t>(gap_start_ - offset));
    Copy(buf.data(), text_.data() + offset, k);
    done = k;
    offset += static_cast<int64_t>(k);
  }
  if (done < n) {
    const int64_t at = offset + (gap_end_ - gap_start_);
    Copy(buf.data() + done, text_.data() + at, n - done);
  }
  return n;
}

void EditBuffer::MoveGap(int64_t caret, int64_t space) {
  if (caret < 0 || caret > Size()) Fatal("edit buffer: offset outside the text");
  int64_t gap_len = gap_end_ - gap_start_;
  if (gap_len < space) {
    // A new storage of exactly the content plus the gap: nothing in proportion to the size.
    gap_len = std::max(space, kMinSpace);
    std::vector<uint8_t> next(static_cast<size_t>(Size() + gap_len));
    const int64_t keep = std::min(caret, gap_start_);
    uint8_t* dst = next.data();
    const uint8_t* src = text_.data();
    Copy(dst, src, static_cast<size_t>(keep));
    const int64_t after = static_cast<int64_t>(text_.size()) - gap_end_;
    Copy(dst + next.size() - after, src + gap_end_, static_cast<size_t>(after));
    if (caret > gap_start_) {
      // The bytes that followed the old gap up to caret come before the new one.
      Copy(dst + gap_start_, src + gap_end_, static_cast<size_t>(caret - gap_start_));
    } else if (caret < gap_start_) {
      // The bytes from caret to the old gap come right after the new one.
      Copy(dst + caret + gap_len, src + caret, static_cast<size_t>(gap_start_ - caret));
    }
    text_ = std::move(next);
  } else if (caret > gap_start_) {
    Move(text_.data() + gap_start_, text_.data() + gap_end_, static_cast<size_t>(caret - gap_start_));
  } else if (caret < gap_start_) {
    Move(text_.data() + gap_end_ - (gap_start_ - caret), text_.data() + caret,
                 static_cast<size_t>(gap_start_ - caret));
  }
  gap_start_ = caret;
  gap_end_ = caret + gap_len;
}

void EditBuffer::DeleteRunes(int64_t caret, int64_t count) {
  MoveGap(caret, 0);
  const auto view = [&](int64_t from, int64_t to) {
    return std::string_view(reinterpret_cast<const char*>(text_.data()) + from, static_cast<size_t>(to - from));
  };
  const int64_t before = gap_start_, after = gap_end_;
  for (; count < 0 && gap_start_ > 0; ++count) {
    gap_start_ -= static_cast<int64_t>(utf8::DecodeLastRune(view(std::max<int64_t>(gap_start_ - 4, 0), gap_start_)).size);
  }
  const int64_t end = static_cast<int64_t>(text_.size());
  for (; count > 0 && gap_end_ < end; --count) {
    gap_end_ += static_cast<int64_t>(utf8::DecodeRune(view(gap_end_, std::min(gap_end_ + 4, end))).size);
  }
  if (gap_start_ != before || gap_end_ != after) changed_ = true;
}

void EditBuffer::Prepend(int64_t caret, std::string_view s) {
  std::string repaired;
  if (!utf8::Valid(s)) {
    repaired = utf8::ToValid(s);
    s = repaired;
  }
  MoveGap(caret, static_cast<int64_t>(s.size()));
  Copy(text_.data() + gap_start_, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  gap_start_ += static_cast<int64_t>(s.size());
  if (!s.empty()) changed_ = true;
}

void EditBuffer::ReplaceRunes(int64_t byte_offset, int64_t rune_count, std::string_view s) {
  DeleteRunes(byte_offset, rune_count);
  Prepend(byte_offset, s);
}

}  // namespace teglo::widget
