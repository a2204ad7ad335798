/*
 * Implements the settings check: Inspect picks the first row with a matching id, asks the
 * suppression test, records the process id in a bounded set under the mutex, then asks the row for
 * its settings path. It opens that path with the injected opener, or with a plain binary file
 * stream when none is given, and hands the stream to the row's verdict; only kBlocked turns into a
 * finding. KritaVerdict reads its lines through NextLine, which caps each line's length. Because
 * KritarcPath returns nothing, the shipped table always stops at the path lookup.
 */
#include "src/appcheck/appcheck.h"

#include <fstream>

#include "src/base/text.h"

namespace zorvik::appcheck {
namespace {

// A line may hold exactly this many bytes (1 MiB); one more byte that is not a newline makes the
// read fail.
constexpr size_t kMaxLine = size_t{1} << 20;

// Only A to Z are folded. Other bytes, UTF-8 ones included, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

enum class LineRead { kLine, kEnd, kFailed };

// The next line without its "\n" (a last line without one counts); kFailed for a read error or
// a line over kMaxLine bytes.
LineRead NextLine(std::istream& in, std::string& line) {
  line.clear();
  // Reads from the stream buffer directly, so no fail or eof flags are set, and a badbit set
  // beforehand counts as a failure.
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr || in.bad()) return LineRead::kFailed;
  for (;;) {
    int c;
    try {
      c = buf->sbumpc();
    } catch (...) {
      return LineRead::kFailed;
    }
    // End of input with nothing read gives kEnd, so a final "\n" adds no empty line. "a" with no
    // newline still gives one kLine.
    if (c == std::char_traits<char>::eof()) return line.empty() ? LineRead::kEnd : LineRead::kLine;
    if (c == '\n') return LineRead::kLine;
    // The length is checked before the push, so the limit is reached without ever exceeding it.
    if (line.size() == kMaxLine) return LineRead::kFailed;
    line.push_back(static_cast<char>(c));
  }
}

Result<std::unique_ptr<std::istream>> OpenFile(const std::string& path) {
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) return Fail("open " + path);
  return std::unique_ptr<std::istream>(std::move(in));
}

}  // namespace

std::vector<Check> KnownChecks() {
  return {Check{{"krita", "krita.exe"}, KritarcPath, KritaVerdict, KritaFinding}};
}

std::optional<Finding> Checker::Inspect(std::string_view app_id, int pid) {
  if (app_id.empty()) return std::nullopt;
  const Check* row = nullptr;
  // The first matching row wins, and the outer break ends the search over rows too.
  for (const auto& c : opts_.checks) {
    for (const auto& id : c.app_ids) {
      if (EqualFoldAscii(id, app_id)) {
        row = &c;
        break;
      }
    }
    if (row != nullptr) break;
  }
  if (row == nullptr) return std::nullopt;
  // Asked only once a row has matched, and with the id exactly as reported.
  if (opts_.suppressed && opts_.suppressed(app_id)) return std::nullopt;
  // The pid is recorded before the file is read, so a process whose settings passed or could not
  // be opened is not looked at again. At 256 remembered pids the whole set is emptied, so the
  // 257th distinct pid starts a fresh memory.
  if (pid != 0) {
    std::lock_guard lock(mu_);
    if (seen_.contains(pid)) return std::nullopt;
    if (seen_.size() >= kMaxSeenPids) seen_.clear();
    seen_.insert(pid);
  }
  auto path = row->config_path();
  if (!path) return std::nullopt;
  auto stream = opts_.open ? opts_.open(*path) : OpenFile(*path);
  // A failed open gives nothing. The stream is owned here and is destroyed when Inspect returns.
  if (!stream) return std::nullopt;
  // Both kOk and kUnknown give no finding.
  if (row->verdict(stream->get()) != Verdict::kBlocked) return std::nullopt;
  return row->finding(app_id, Verdict::kBlocked);
}

Verdict KritaVerdict(std::istream* in) {
  if (in == nullptr) return Verdict::kUnknown;
  std::string raw;
  for (;;) {
    LineRead r = NextLine(*in, raw);
    if (r == LineRead::kFailed) return Verdict::kUnknown;
    // An empty stream, or one without the key, gives kBlocked.
    if (r == LineRead::kEnd) return Verdict::kBlocked;  // read to the end: the key is missing
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // Only the keys before the first section header count.
    if (line.starts_with('[')) return Verdict::kBlocked;  // the keys before the first section end here
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFoldAscii(TrimSpace(line.substr(0, eq)), "useWin8PointerInput")) continue;
    // The first matching key decides, even when a later line sets it again.
    return EqualFoldAscii(TrimSpace(line.substr(eq + 1)), "true") ? Verdict::kOk : Verdict::kBlocked;
  }
}

Finding KritaFinding(std::string_view app_id, Verdict verdict) {
  Finding f{std::string(app_id), "Krita", verdict, ""};
  if (verdict == Verdict::kBlocked) {
    f.remedy =
        "Krita is set to use WinTab, which cannot see Zorvik's pen. In Krita, open Settings \u2192 Configure Krita "
        "\u2192 Tablet settings and choose \u201cWindows 8+ Pointer Input (Windows Ink)\u201d, then restart Krita.";
  }
  return f;
}

std::optional<std::string> KritarcPath() { return std::nullopt; }

}  // namespace zorvik::appcheck
