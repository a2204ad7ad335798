// Captures log records for a test: installs itself as the process's handler (and the given
// minimum level) for its lifetime, and keeps every record with its attributes as text.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/logging/log.h"

namespace zorvik::testing {

struct CapturedRecord {
  log::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;

  // The attribute's text, or nullopt.
  std::optional<std::string> Attr(std::string_view key) const;
};

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> Records() const;
  // The first record with this message, or nullopt.
  std::optional<CapturedRecord> Find(std::string_view msg) const;
  size_t Count(std::string_view msg) const;
  // Every record as its log-file line without the time field, for readable failure output.
  std::string Dump() const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Handler> previous_;
  log::Level previous_level_;
};

}  // namespace zorvik::testing
