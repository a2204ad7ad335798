// A byte stream over fixed bytes that hands them out in pieces of a chosen size, as a socket
// may; writes are accepted and dropped. For the checks of decoders that read from a stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/net/stream.h"

namespace zorvik::fuzzcheck {

class PiecewiseStream final : public net::Stream {
 public:
  PiecewiseStream(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return Fail(Error(kEof));
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  net::WriteResult Write(net::ConstBytes data) override { return {data.size(), std::nullopt}; }
  size_t Consumed() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace zorvik::fuzzcheck
