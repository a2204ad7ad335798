// The one way the program reads and changes its environment after start-up. setenv racing getenv
// is undefined behaviour, so every access goes through one lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::env {

std::optional<std::string> Lookup(std::string_view name);
// The value, or "" when unset.
std::string Get(std::string_view name);
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);
// The whole environment as "NAME=value" entries, for handing to a child process.
std::vector<std::string> Snapshot();

}  // namespace zorvik::env
