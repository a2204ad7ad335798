// The mask reader: the reader through which a masked text (a password field) is shaped. It yields
// one copy of the mask character for every character of its source and keeps line feeds, so the
// masked text has exactly the source's characters and lines, and carets and offsets stay those of
// the real text.
//
//   MaskReader m;
//   m.Reset(&source_reader, U'•');
//   shaper.Layout(params, &m);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "teglo/io/stream.h"
#include "teglo/widget/rune_buffer.h"

namespace teglo::widget {

class MaskReader final : public io::Reader {
 public:
  // Reads r from now on, replacing every character but a line feed by mask.
  void Reset(io::Reader* r, char32_t mask);
  // Fills buf with masked text; a mask character cut by buf's end continues in the next read. The
  // source's error (kEof at its end) comes back once nothing was written.
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  // The next character of the source as its replacement in pending_.
  Status NextReplacement();

  io::Reader* src_ = nullptr;
  internal::RuneBuffer runes_;
  std::array<uint8_t, 4> mask_{};
  size_t mask_len_ = 0;
  std::array<uint8_t, 4> pending_{};
  size_t pending_pos_ = 0, pending_len_ = 0;
};

}  // namespace teglo::widget
