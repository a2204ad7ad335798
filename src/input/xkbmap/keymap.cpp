// Resolving characters to chords and cutting a text into runs.
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <array>
#include <utility>

#include "src/base/utf8.h"
#include "src/input/xkbmap/xkbmap.h"

namespace zorvik::input::xkbmap {
namespace {

// Spacing accents and the combining mark a dead key gives for each: with the dead key followed by
// the space bar a layout can type an accent it has no plain key for.
constexpr std::array<std::pair<char32_t, char32_t>, 13> kSpacingMarks{{
    {0x0060, 0x0300},  // grave accent
    {0x00B4, 0x0301},  // acute accent
    {0x005E, 0x0302},  // circumflex accent
    {0x007E, 0x0303},  // tilde
    {0x00AF, 0x0304},  // macron
    {0x02D8, 0x0306},  // breve
    {0x02D9, 0x0307},  // dot above
    {0x00A8, 0x0308},  // diaeresis
    {0x02DA, 0x030A},  // ring above
    {0x02DD, 0x030B},  // double acute accent
    {0x02C7, 0x030C},  // caron
    {0x00B8, 0x0327},  // cedilla
    {0x02DB, 0x0328},  // ogonek
}};

// The canonical decomposition (NFD) of one character as code points; empty when ICU fails.
std::vector<char32_t> Decompose(char32_t r) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status) || r > 0x10FFFF) return {};
  UChar src[2];
  int32_t len = 0;
  UBool err = false;
  U16_APPEND(src, len, 2, static_cast<UChar32>(r), err);
  if (err) return {};
  std::array<UChar, 32> dst{};
  int32_t n = unorm2_normalize(nfd, src, len, dst.data(), static_cast<int32_t>(dst.size()), &status);
  if (U_FAILURE(status)) return {};
  std::vector<char32_t> out;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(dst.data(), i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::optional<std::vector<Chord>> Keymap::Chords(char32_t r) const {
  if (r == U'\n') r = U'\r';
  if (auto it = direct_.find(r); it != direct_.end()) return std::vector<Chord>{it->second};

  std::vector<char32_t> parts = Decompose(r);
  if (parts.size() == 2) {
    auto mark = dead_.find(parts[1]);
    auto base = direct_.find(parts[0]);
    if (mark != dead_.end() && base != direct_.end()) return std::vector<Chord>{mark->second, base->second};
  }

  for (const auto& [accent, combining] : kSpacingMarks) {
    if (accent != r) continue;
    auto mark = dead_.find(combining);
    auto space = direct_.find(U' ');
    if (mark != dead_.end() && space != direct_.end()) return std::vector<Chord>{mark->second, space->second};
    break;
  }
  return std::nullopt;
}

std::vector<Run> Keymap::Split(std::string_view text) const {
  std::vector<Run> runs;
  size_t pos = 0;
  while (pos < text.size()) {
    utf8::Decoded d = utf8::DecodeRune(text, pos);
    std::optional<std::vector<Chord>> chords = Chords(d.rune);
    bool reachable = chords.has_value();
    if (runs.empty() || runs.back().Reachable() != reachable) runs.emplace_back();
    Run& run = runs.back();
    run.text.append(text.substr(pos, d.size));
    if (reachable) run.chords.insert(run.chords.end(), chords->begin(), chords->end());
    pos += d.size;
  }
  return runs;
}

}  // namespace zorvik::input::xkbmap
