// The installed version of the application that owns a window, as the active-window back-ends
// report it: asked of Flatpak by application id, else of the Debian or RPM package database by
// the executable's path. Every answer, an empty one too, is kept per back-end in a VersionCache,
// so the package tools run at most once per key in a run.
//
//   window::VersionCache cache;
//   std::string v = cache.Resolve(exe_path, [&] { return window::VersionFromPath(exe_path); });
//
// The tools are started directly (no shell, no flatpak-spawn), from PATH, each with a time limit,
// so a hung tool never holds a back-end's lock for long. An id or path that begins with "-" is
// never passed to them (a tool would read it as an option): it gets the empty version.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "src/base/clock.h"

namespace zorvik::window {

// How long one run of a package tool may take; it is killed (with its process group) after.
inline constexpr Duration kVersionToolTimeLimit = std::chrono::seconds(5);

struct VersionTools {
  Duration time_limit = kVersionToolTimeLimit;
};

// `flatpak info --show-version <id>`.
std::string FlatpakVersionById(std::string_view app_id, const VersionTools& tools = {});
// By Flatpak id first; else the id's last dot-separated part (the whole id without a dot) looked
// up on PATH and the executable found asked by path.
std::string VersionByAppId(std::string_view app_id, const VersionTools& tools = {});
// By the executable's path: dpkg-query's package and its version, else rpm's; nothing for a path
// inside a Flatpak sandbox ("/app/...").
std::string VersionFromPath(std::string_view path, const VersionTools& tools = {});

// Answers by key, each found once. Safe for concurrent use.
class VersionCache {
 public:
  // The cached answer for `key`, else lookup()'s, kept. An empty key gives "" without a lookup.
  std::string Resolve(const std::string& key, const std::function<std::string()>& lookup);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> versions_;
};

}  // namespace zorvik::window
