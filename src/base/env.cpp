/*
 * Wraps getenv, setenv, unsetenv and environ behind one function-local mutex. Each value is copied
 * into a std::string while the lock is held, so a later Set cannot change what a caller already
 * holds.
 */
#include "src/base/env.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace zorvik::env {
namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  // A string_view need not end in NUL; the copy gives the C calls one.
  std::string key(name);
  std::lock_guard lock(Mu());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(""); }

void Set(std::string_view name, std::string_view value) {
  std::string key(name), val(value);
  std::lock_guard lock(Mu());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void Unset(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(Mu());
  ::unsetenv(key.c_str());
}

std::vector<std::string> Snapshot() {
  std::lock_guard lock(Mu());
  std::vector<std::string> out;
  // Each entry is copied under the lock.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zorvik::env
