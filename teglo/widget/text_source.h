// The text behind a text view: random access to UTF-8 bytes and replacement of runes. The view
// reads through it for layout, caret moves and copying; an editor's buffer implements it with
// editing, a read-only label with StringSource.
//
//   widget::StringSource src("hello");
//   view.SetSource(&src);
//
// Offsets are bytes here; everything above the source counts runes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "teglo/base/error.h"

namespace teglo::widget {

class TextSource {
 public:
  virtual ~TextSource() = default;
  // Whether the text changed since the last call.
  virtual bool Changed() = 0;
  // Copies the bytes from `offset` on into buf and returns how many; fewer than buf holds is no
  // error. A non-empty buf at or past the end gets kEof; an empty buf returns 0.
  virtual Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
  // Puts s in place of the rune_count runes that start at byte_offset.
  virtual void ReplaceRunes(int64_t byte_offset, int64_t rune_count, std::string_view s) = 0;
  // The length in bytes.
  virtual int64_t Size() = 0;
};

// A source over a string that never changes: replacing does nothing and Changed is always false.
class StringSource final : public TextSource {
 public:
  StringSource() = default;
  explicit StringSource(std::string s) : s_(std::move(s)) {}

  bool Changed() override { return false; }
  // A negative offset is an error ("negative offset").
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  void ReplaceRunes(int64_t, int64_t, std::string_view) override {}
  int64_t Size() override { return static_cast<int64_t>(s_.size()); }

  const std::string& Text() const { return s_; }

 private:
  std::string s_;
};

}  // namespace teglo::widget
