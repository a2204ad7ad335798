// The buffered rune reading of the grapheme reader and the mask reader: 4096 bytes of a stream,
// handed out a rune at a time with the toolkit's UTF-8 decoder (each invalid byte one U+FFFD).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "teglo/base/error.h"
#include "teglo/base/utf8.h"

namespace teglo::widget::internal {

class RuneBuffer {
 public:
  void Reset() {
    pos_ = len_ = 0;
    done_ = false;
    err_ = Error(kEof);
  }

  // The next rune, refilling through read (Result<size_t>(std::span<uint8_t>)) while fewer than
  // four bytes are buffered, so a rune cut by the buffer's end decodes whole. Nothing once the
  // stream has ended (Err() tells how: kEof at its end).
  template <class Read>
  std::optional<char32_t> Next(Read&& read) {
    while (len_ - pos_ < 4 && !done_) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      Result<size_t> n = read(std::span(buf_).subspan(len_));
      if (!n) {
        done_ = true;
        err_ = std::move(n).error();
      } else if (*n == 0) {
        done_ = true;
      } else {
        len_ += *n;
      }
    }
    if (pos_ == len_) return std::nullopt;
    const utf8::Decoded d =
        utf8::DecodeRune(std::string_view(reinterpret_cast<const char*>(buf_.data()) + pos_, len_ - pos_));
    pos_ += d.size;
    return d.rune;
  }

  const Error& Err() const { return err_; }

 private:
  std::array<uint8_t, 4096> buf_{};
  size_t pos_ = 0, len_ = 0;
  bool done_ = false;
  Error err_{kEof};
};

}  // namespace teglo::widget::internal
