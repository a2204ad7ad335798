// Helpers of the text-route tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/env.h"

namespace zorvik::input::textroute {

// Sets environment variables for a test and puts the old values back when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        env::Set(it->first, *it->second);
      } else {
        env::Unset(it->first);
      }
    }
  }
  // nullopt unsets.
  void Set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, env::Lookup(name));
    if (value) {
      env::Set(name, *value);
    } else {
      env::Unset(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zorvik::input::textroute
