// Environment variables set for a test's scope, the old values (or their absence) put back when
// it ends.
//
//   testing::ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", bus.UnixAddress()}, {"PATH", bin}});
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/env.h"

namespace zorvik::testing {

class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) {
      old_.emplace_back(name, env::Lookup(name));
      env::Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : old_) value ? env::Set(name, *value) : env::Unset(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

}  // namespace zorvik::testing
