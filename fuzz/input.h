// Reading a fuzz input as a small script: bytes, counts and slices taken from the front, with
// zeros once it runs out, so every input is a valid script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvik::fuzzcheck {

class Input {
 public:
  explicit Input(std::span<const uint8_t> data) : data_(data) {}
  bool Done() const { return pos_ == data_.size(); }
  uint8_t Byte() { return Done() ? 0 : data_[pos_++]; }
  // Up to n bytes (fewer at the end).
  std::span<const uint8_t> Take(size_t n) {
    const size_t k = std::min(n, data_.size() - pos_);
    auto out = data_.subspan(pos_, k);
    pos_ += k;
    return out;
  }
  std::span<const uint8_t> Rest() { return Take(data_.size() - pos_); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace zorvik::fuzzcheck
