// The per-user state file: which ports a script of this program opened, and which it found open.
// Later checks fall back on it where the firewall's own state needs administrator rights to read.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "src/base/env.h"
#include "src/base/file.h"
#include "src/base/text.h"
#include "src/firewall/internal.h"
#include "src/logging/log.h"

namespace zorvik::firewall::internal {
namespace {

// The port field of an entry, or nullopt when it has none.
std::optional<std::string_view> EntryPort(std::string_view entry) {
  auto parts = Split(entry, ':');
  if (parts.size() < 2) return std::nullopt;
  return parts[1];
}

}  // namespace

std::filesystem::path StatePath() {
  std::string home = env::Get(env::kHome);
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config" / "zorvik" / "firewall.state";
}

State ParseState(std::string_view text) {
  State state;
  std::vector<std::string>* list = &state.opened;
  for (std::string_view line : Split(text, '\n')) {
    line = TrimSpace(line);
    if (line == kFoundHeader) {
      list = &state.found;
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    list->emplace_back(line);
  }
  return state;
}

std::string FormatState(const State& state) {
  std::string out = std::string(kStateHeader) + "\n";
  for (const auto& e : state.opened) out += e + "\n";
  if (!state.found.empty()) {
    out += std::string(kFoundHeader) + "\n";
    for (const auto& e : state.found) out += e + "\n";
  }
  return out;
}

State ReadState(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto text = file::ReadWholeFile(path);
  if (!text) return {};
  return ParseState(*text);
}

void WriteState(const std::filesystem::path& path, const State& state) {
  if (path.empty()) return;
  if (auto st = file::MakeDirs(path.parent_path(), 0700); !st) {
    log::Debug("firewall: cannot create state dir", {{"error", st.error()}});
    return;
  }
  // A crash or a full disk mid-write must not lose the record of opened ports: the new content
  // replaces the old file only once it is complete. A directory that cannot be synced afterwards
  // only risks it on a power loss.
  if (auto done = file::ReplaceFileDurably(path, FormatState(state), 0600); !done) {
    log::Debug("firewall: cannot write state file", {{"error", done.error()}});
  }
}

std::string StateEntry(Kind kind, int port, std::string_view boot_id) {
  if (RuntimeOnly(kind)) return fmt::format("{}:{}:{}", String(kind), port, boot_id);
  return fmt::format("{}:{}", String(kind), port);
}

bool StateEntryValid(std::string_view entry, std::string_view boot_id) {
  auto parts = Split(entry, ':');
  if (parts[0] == String(Kind::kNftables) || parts[0] == String(Kind::kIptables)) {
    return parts.size() == 3 && !boot_id.empty() && parts[2] == boot_id;
  }
  return parts.size() >= 2;
}

bool StateHasPort(const State& state, int port, std::string_view boot_id) {
  const std::string text = std::to_string(port);
  for (const auto* list : {&state.opened, &state.found}) {
    for (const auto& e : *list) {
      if (EntryPort(e) == text && StateEntryValid(e, boot_id)) return true;
    }
  }
  return false;
}

void RecordPorts(State& state, Kind kind, std::span<const int> requested, std::span<const int> added,
                 std::string_view boot_id) {
  for (int port : requested) {
    const std::string text = std::to_string(port);
    for (auto* list : {&state.opened, &state.found}) {
      std::erase_if(*list, [&](const std::string& e) { return EntryPort(e) == text; });
    }
    bool was_added = std::find(added.begin(), added.end(), port) != added.end();
    (was_added ? state.opened : state.found).push_back(StateEntry(kind, port, boot_id));
  }
}

}  // namespace zorvik::firewall::internal
