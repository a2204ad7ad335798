// The application setting check: some drawing programs can be set to read the pen through an
// interface that never sees the server's virtual tablet. For the focused application the checker
// finds the row of the applications it knows, reads that application's settings file and, when
// the pen will not reach it, returns a finding with a remedy text for the user.
//
// The table has one row, for Krita, whose settings file this platform has no known place for, so
// Inspect never returns a finding here; the verdict and finding rules hold for any place a lookup
// would return. A process id is looked at once (the last 256 are remembered).
//
//   appcheck::Checker checker({.suppressed = [&](std::string_view id) { return cfg.AppNoticeSuppressed(id); }});
//   if (auto f = checker.Inspect(info.app_id, info.pid)) log::Warn(...);
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/base/error.h"

namespace zorvik::appcheck {

enum class Verdict : int {
  kUnknown = 0,
  kOk = 1,
  kBlocked = 2,
};

struct Finding {
  std::string app_id;  // the id Inspect was given
  std::string app;     // the application's display name
  Verdict verdict = Verdict::kUnknown;
  std::string remedy;  // what the user should change; shown unchanged
  friend bool operator==(const Finding&, const Finding&) = default;
};

// One known application: its ids, where its settings file is (nothing when unknown here), the
// verdict of a settings stream (null: no stream) and the finding for an id and a verdict.
struct Check {
  std::vector<std::string> app_ids;
  std::function<std::optional<std::string>()> config_path;
  std::function<Verdict(std::istream*)> verdict;
  std::function<Finding(std::string_view app_id, Verdict)> finding;
};

// The known applications, in the order they are looked up.
std::vector<Check> KnownChecks();

inline constexpr size_t kMaxSeenPids = 256;

// Opens a settings file for reading; the stream closes when it goes.
using Opener = std::function<Result<std::unique_ptr<std::istream>>(const std::string& path)>;

struct CheckerOptions {
  // Whether notices for an application id were dismissed; empty: none were.
  std::function<bool(std::string_view app_id)> suppressed = {};
  // Empty: the plain read-only file open.
  Opener open = {};
  std::vector<Check> checks = KnownChecks();
};

class Checker {
 public:
  Checker() : Checker(CheckerOptions{}) {}
  explicit Checker(CheckerOptions opts) : opts_(std::move(opts)) {}

  // A finding when the focused application (id matched without regard to ASCII case) is known,
  // not suppressed, its process not looked at before (pid 0 is never remembered) and its settings
  // block the pen; otherwise nothing. Safe from any thread; only the process memory is locked.
  std::optional<Finding> Inspect(std::string_view app_id, int pid);

 private:
  CheckerOptions opts_;
  std::mutex mu_;
  std::unordered_set<int> seen_;  // guarded by mu_
};

// Krita's kritarc: useWin8PointerInput=true before the first section header lets the pen through;
// any other value, or no such key, blocks it; a stream that cannot be read (or has a line over
// 1 MiB) before the key is found gives unknown, and so does no stream.
Verdict KritaVerdict(std::istream* in);
Finding KritaFinding(std::string_view app_id, Verdict verdict);
// Where kritarc is on this platform: no known place.
std::optional<std::string> KritarcPath();

}  // namespace zorvik::appcheck
