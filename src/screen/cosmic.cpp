/*
 * Edits a single entry of a RON map by scanning its bytes rather than parsing it, then writes the
 * compositor's device file. FindEntry walks the map tracking bracket depth while skipping strings
 * and comments, and RonValueEnd finds where a value stops. MergeEntry, AppendEntry and RemoveEntry
 * then splice byte ranges, so the surrounding text is copied unchanged. WriteCosmicTabletMap reads
 * the file under HOME, chooses merge or removal, and replaces the file through WriteShared.
 */
#include "src/screen/cosmic.h"

#include <errno.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "src/base/env.h"
#include "src/base/file.h"
#include "src/base/text.h"
#include "src/input/backend.h"
#include "src/logging/log.h"

namespace zorvik::screen {

namespace fs = std::filesystem;

namespace cosmic {
namespace {

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsOpener(char c) { return c == '(' || c == '[' || c == '{'; }
bool IsCloser(char c) { return c == ')' || c == ']' || c == '}'; }

constexpr const char* kNotAMap = "the file does not hold a RON map";
constexpr const char* kMapDoesNotEnd = "the map does not end";

// The position of the quote that closes the string opened at `open`.
Result<size_t> StringEnd(std::string_view text, size_t open) {
  // A backslash skips the byte after it, so an escaped quote inside the string does not close it.
  for (size_t k = open + 1; k < text.size(); ++k) {
    if (text[k] == '\\') {
      ++k;
    } else if (text[k] == '"') {
      return k;
    }
  }
  return Fail(fmt::format("a string at byte {} does not end", open));
}

// Behind the last non-blank character before pos.
size_t BackOverBlanks(std::string_view text, size_t pos) {
  while (pos > 0 && IsBlank(text[pos - 1])) --pos;
  return pos;
}

}  // namespace

std::string RonQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string TabletEntry(std::string_view output) {
  return RonQuote(input::kVirtualTabletName) + ":(state:Enabled,map_to_output:Some(" + RonQuote(output) + "))";
}

size_t SkipRonSpace(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    if (IsBlank(text[pos])) {
      ++pos;
    } else if (text.substr(pos, 2) == "//") {
      size_t nl = text.find('\n', pos + 2);
      // A line comment with no newline runs to the end of the text, and an unclosed block comment
      // does the same below.
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
    } else if (text.substr(pos, 2) == "/*") {
      // Block comments do not nest.
      size_t close = text.find("*/", pos + 2);
      pos = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      break;
    }
  }
  return pos;
}

Result<size_t> RonValueEnd(std::string_view text, size_t pos) {
  // depth counts only brackets opened inside the value, so a closer met at depth 0 belongs to the
  // enclosing map.
  int depth = 0;
  for (;;) {
    pos = SkipRonSpace(text, pos);
    if (pos >= text.size()) return Fail(kMapDoesNotEnd);
    char c = text[pos];
    if (c == '"') {
      // The string is skipped whole, so a bracket or comma inside quotes is not counted.
      pos = ZORVIK_TRY(StringEnd(text, pos)) + 1;
      continue;
    }
    if (IsOpener(c)) {
      ++depth;
    } else if (IsCloser(c) && depth > 0) {
      --depth;
    } else if (IsCloser(c) || (c == ',' && depth == 0)) {
      // The enclosing map's end or the next entry: a comment before it stays in the value.
      return BackOverBlanks(text, pos);
    }
    ++pos;
  }
}

Result<std::optional<Entry>> FindEntry(std::string_view text, std::string_view name) {
  size_t pos = SkipRonSpace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return Fail(kNotAMap);
  int depth = 0;
  for (;;) {
    pos = SkipRonSpace(text, pos);
    if (pos >= text.size()) break;
    char c = text[pos];
    if (c == '"') {
      size_t close = ZORVIK_TRY(StringEnd(text, pos));
      // Keys are compared as written, escapes and all.
      if (depth == 1 && text.substr(pos + 1, close - pos - 1) == name) {
        size_t colon = SkipRonSpace(text, close + 1);
        if (colon < text.size() && text[colon] == ':') {
          size_t end = ZORVIK_TRY(RonValueEnd(text, colon + 1));
          // Example: in {"x" "x": 1} the first "x" lacks a colon and is skipped, so the result is
          // {5, 11}.
          return Entry{pos, end};
        }
      }
      pos = close + 1;
      continue;
    }
    if (IsOpener(c)) ++depth;
    if (IsCloser(c)) --depth;
    ++pos;
  }
  // Reaching the end with brackets still open fails. A well-formed map without the key yields
  // nullopt.
  if (depth != 0) return Fail(kMapDoesNotEnd);
  return std::nullopt;
}

Result<std::string> AppendEntry(std::string_view text, std::string_view entry) {
  // The last closing brace in the text is taken as the map's end. q is just behind the last
  // non-blank byte before that brace, and q 0 means nothing precedes it.
  size_t brace = text.rfind('}');
  if (brace == std::string_view::npos) return Fail("the map has no closing brace");
  size_t q = BackOverBlanks(text, brace);
  if (q == 0) return Fail("the map has no opening brace");
  char last = text[q - 1];
  std::string lead_in;
  // In a multi-line map the new entry starts on a new line with the indentation of the line the
  // last entry ends on.
  if (size_t nl = text.rfind('\n', q - 1); nl != std::string_view::npos) {
    std::string_view line = text.substr(nl + 1, q - nl - 1);
    lead_in = "\n" + std::string(line.substr(0, line.find_first_not_of(" \t")));
  }
  std::string out(text.substr(0, q));
  // A comma is added unless the map is empty or already ends with one, so "{\"a\":1,}" becomes
  // "{\"a\":1,E}".
  if (last != '{' && last != ',') out += ',';
  out += lead_in;
  out += entry;
  out += text.substr(q);
  return out;
}

Result<std::string> MergeEntry(std::string_view text, std::string_view name, std::string_view entry) {
  std::optional<Entry> found = ZORVIK_TRY(FindEntry(text, name));
  if (!found) return AppendEntry(text, entry);
  std::string out(text.substr(0, found->start));
  out += entry;
  out += text.substr(found->end);
  return out;
}

Result<std::pair<std::string, bool>> RemoveEntry(std::string_view text, std::string_view name) {
  std::optional<Entry> found = ZORVIK_TRY(FindEntry(text, name));
  if (!found) return std::pair{std::string(text), false};
  size_t start = found->start;
  size_t end = found->end;
  // Take one separating comma: the one behind, else the one in front.
  if (size_t next = SkipRonSpace(text, end); next < text.size() && text[next] == ',') {
    end = next + 1;
  } else if (size_t before = BackOverBlanks(text, start); before > 0 && text[before - 1] == ',') {
    start = before - 1;
  }
  // And the entry's indentation and line break.
  while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) --start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  // Removing one line break means an entry on its own line leaves no blank line behind.
  if (end < text.size() && text[end] == '\n') ++end;
  std::string out(text.substr(0, start));
  out += text.substr(end);
  return std::pair{std::move(out), true};
}

}  // namespace cosmic

namespace {

// The compositor's file is shared with it: replaced durably, keeping its mode and a link.
Status WriteShared(const fs::path& path, std::string_view text) {
  auto done = file::ReplaceFileDurably(path, text, 0644, {.keep_mode = true, .through_links = true});
  if (!done) return Fail(Wrap("cosmic config write", done.error()));
  // A failed directory flush is only logged, and the call still reports success.
  if (done->dir_sync_error) {
    log::Warn("screen: COSMIC tablet mapping written, its directory not flushed",
              {{"error", *done->dir_sync_error}});
  }
  return {};
}

Status RemoveTabletEntry(const fs::path& path) {
  auto text = file::ReadWholeFile(path);
  // A missing file has no entry to remove, so it counts as success and nothing is created.
  if (!text && text.error().Errno() == ENOENT) return {};
  if (!text) return Fail(Wrap("cosmic config read", text.error()));
  auto removed = cosmic::RemoveEntry(*text, input::kVirtualTabletName);
  if (!removed) return Fail(Wrap("cosmic config remove", removed.error()));
  // When no entry is found, nothing is written, and the file keeps its inode.
  if (!removed->second) return {};
  ZORVIK_TRY(WriteShared(path, removed->first));
  log::Info("screen: removed COSMIC tablet mapping");
  return {};
}

}  // namespace

Status WriteCosmicTabletMap(const std::string& output) {
  std::string home = env::Get(env::kHome);
  if (home.empty()) return Fail(Wrap("cosmic config", Error("$HOME is not defined")));
  const fs::path path = fs::path(home) / kCosmicInputDevicesPath;
  if (output.empty()) return RemoveTabletEntry(path);

  auto old = file::ReadWholeFile(path);
  if (!old && old.error().Errno() != ENOENT) return Fail(Wrap("cosmic config read", old.error()));
  const std::string entry = cosmic::TabletEntry(output);
  std::string text;
  // A missing file, or one holding only white space, gets a fresh single-entry map, because
  // FindEntry would refuse such text.
  if (!old || TrimSpace(*old).empty()) {
    text = "{" + entry + "}";
  } else {
    auto merged = cosmic::MergeEntry(*old, input::kVirtualTabletName, entry);
    if (!merged) return Fail(Wrap("cosmic config merge", merged.error()));
    text = std::move(*merged);
  }
  if (auto st = file::MakeDirs(path.parent_path(), 0755); !st) return Fail(Wrap("cosmic config dir", st.error()));
  // Written even when nothing changed.
  ZORVIK_TRY(WriteShared(path, text));
  log::Info("screen: wrote COSMIC tablet mapping", {{"output", output}});
  return {};
}

std::vector<std::string> ConnectedOutputs(const fs::path& drm_root) {
  std::error_code ec;
  std::vector<std::string> names;
  // Iteration stops at the first error, and any error yields an empty list rather than a partial
  // one.
  for (fs::directory_iterator it(drm_root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    size_t dash = name.find('-');
    if (!name.starts_with("card") || dash == std::string::npos) continue;
    auto status = file::ReadWholeFile(drm_root / name / "status");
    // The connector is everything after the first dash, so card1-HDMI-A-1 yields HDMI-A-1. The
    // status is trimmed, so "  connected \n" counts but "connected-ish" does not.
    if (status && TrimSpace(*status) == "connected") out.push_back(name.substr(dash + 1));
  }
  return out;
}

}  // namespace zorvik::screen
