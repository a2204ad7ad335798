#include "src/window/version.h"

#include <string>
#include <vector>

#include "src/base/text.h"
#include "src/elevate/process.h"

namespace zorvik::window {
namespace {

// The trimmed standard output of a tool that ran and exited 0; "" otherwise (missing, failed,
// killed at the time limit).
std::string ToolOutput(std::vector<std::string> argv, const VersionTools& tools) {
  elevate::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.output = elevate::OutputMode::kStdout;
  opts.time_limit = tools.time_limit;
  auto r = elevate::RunProcess(opts);
  if (!r || !r->Success()) return {};
  return std::string(TrimSpace(r->output));
}

// A value a tool would take for an option.
bool LooksLikeOption(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

std::string DpkgVersion(std::string_view path, const VersionTools& tools) {
  std::string owner = ToolOutput({"dpkg-query", "-S", std::string(path)}, tools);
  std::string package(TrimSpace(std::string_view(owner).substr(0, owner.find(':'))));
  if (package.empty() || LooksLikeOption(package)) return {};
  return ToolOutput({"dpkg-query", "-W", "-f", "${Version}", package}, tools);
}

std::string RpmVersion(std::string_view path, const VersionTools& tools) {
  std::string v = ToolOutput({"rpm", "-qf", std::string(path), "--qf", "%{VERSION}"}, tools);
  if (v.find("not owned") != std::string::npos) return {};
  return v;
}

}  // namespace

std::string FlatpakVersionById(std::string_view app_id, const VersionTools& tools) {
  if (app_id.empty() || LooksLikeOption(app_id)) return {};
  return ToolOutput({"flatpak", "info", "--show-version", std::string(app_id)}, tools);
}

std::string VersionByAppId(std::string_view app_id, const VersionTools& tools) {
  if (app_id.empty() || LooksLikeOption(app_id)) return {};
  if (std::string v = FlatpakVersionById(app_id, tools); !v.empty()) return v;
  // org.gnome.Nautilus is the program Nautilus; gimp is gimp.
  std::string_view name = app_id;
  if (size_t dot = app_id.rfind('.'); dot != std::string_view::npos) name = app_id.substr(dot + 1);
  // A name with a '/' would be taken as a path rather than searched for.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  auto path = elevate::LookPath(name);
  if (!path) return {};
  return VersionFromPath(*path, tools);
}

std::string VersionFromPath(std::string_view path, const VersionTools& tools) {
  if (path.empty() || LooksLikeOption(path) || path.starts_with("/app/")) return {};
  if (std::string v = DpkgVersion(path, tools); !v.empty()) return v;
  return RpmVersion(path, tools);
}

std::string VersionCache::Resolve(const std::string& key, const std::function<std::string()>& lookup) {
  if (key.empty()) return {};
  // Held across the lookup, so a key is looked up once even when two readers meet.
  std::lock_guard lock(mu_);
  if (auto it = versions_.find(key); it != versions_.end()) return it->second;
  return versions_.emplace(key, lookup()).first->second;
}

}  // namespace zorvik::window
