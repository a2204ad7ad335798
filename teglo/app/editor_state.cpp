/*
 * Replaces a rune range of the editor's text and keeps the selection and the cached snippet in
 * step with it.
 */
#include <algorithm>
#include <string>

#include "teglo/app/driver.h"
#include "teglo/base/utf8.h"

namespace teglo::app {

namespace {

// The byte offset of rune n of s (its end when s is shorter).
size_t RuneOffset(std::string_view s, int64_t n) {
  size_t pos = 0;
  for (int64_t i = 0; i < n && pos < s.size(); ++i) pos += utf8::DecodeRune(s, pos).size;
  return pos;
}

}  // namespace

void EditorState::Replace(io::key::Range r, std::string_view text) {
  const int64_t start = std::min(r.Start, r.End);
  const int64_t end = std::max(r.Start, r.End);
  const int64_t new_end = start + static_cast<int64_t>(utf8::RuneCount(text));
  // Positions past the old end shift by the change in length, and those inside the replaced span
  // but beyond the new end clamp to it: replacing [2,5) with "ab" moves 10 to 9 and 5 to 4.
  auto adjust = [&](int64_t& p) {
    if (p > end) {
      p += new_end - end;
    } else if (p > new_end) {
      p = new_end;
    }
  };
  adjust(Editor.Selection.Range.Start);
  adjust(Editor.Selection.Range.End);

  io::key::Snippet s = Editor.Snippet;
  // A snippet that does not touch the range is swapped for an empty one at start, so the splice
  // below yields just the new text.
  if (end < s.Range.Start || s.Range.End < start) s = io::key::Snippet{{start, start}, {}};
  std::string runes;
  if (start > s.Range.Start) runes.append(s.Text, 0, RuneOffset(s.Text, start - s.Range.Start));
  runes.append(text);
  if (end < s.Range.End) runes.append(s.Text.substr(RuneOffset(s.Text, end - s.Range.Start)));
  s.Range.Start = std::min(start, s.Range.Start);
  s.Range.End = s.Range.Start + static_cast<int64_t>(utf8::RuneCount(runes));
  s.Text = std::move(runes);
  Editor.Snippet = std::move(s);
}

}  // namespace teglo::app
