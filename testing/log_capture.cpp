/*
 * Captures log records for assertions. The constructor saves the current handler and level,
 * installs a shared Sink and the requested level, and the destructor puts both back. The Sink
 * copies each record to text under its mutex, and every query takes the same mutex to scan or copy
 * the captured list.
 */
#include "testing/log_capture.h"

#include <fmt/format.h>

#include "src/base/text.h"

namespace zorvik::testing {

// Returns the first match when a key appears more than once.
std::optional<std::string> CapturedRecord::Attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

class LogCapture::Sink final : public log::Handler {
 public:
  // Message and attribute values are copied to strings first; only the append is locked, since the
  // conversion touches nothing shared.
  void Handle(const log::Record& r) override {
    CapturedRecord c{r.level, std::string(r.msg), {}};
    for (const auto& a : r.attrs) c.attrs.emplace_back(std::string(a.key), a.value.Text());
    std::lock_guard lock(mu);
    records.push_back(std::move(c));
  }
  mutable std::mutex mu;
  std::vector<CapturedRecord> records;
};

// previous_level_ is read in the initializer, before SetLevel changes the level.
LogCapture::LogCapture(log::Level level) : sink_(std::make_shared<Sink>()), previous_level_(log::GetLevel()) {
  previous_ = log::SetHandler(sink_);
  log::SetLevel(level);
}

LogCapture::~LogCapture() {
  log::SetHandler(previous_);
  log::SetLevel(previous_level_);
}

// Returns a copy, so the caller can use it while other threads keep logging.
std::vector<CapturedRecord> LogCapture::Records() const {
  std::lock_guard lock(sink_->mu);
  return sink_->records;
}

std::optional<CapturedRecord> LogCapture::Find(std::string_view msg) const {
  std::lock_guard lock(sink_->mu);
  for (const auto& r : sink_->records) {
    if (r.msg == msg) return r;
  }
  return std::nullopt;
}

size_t LogCapture::Count(std::string_view msg) const {
  std::lock_guard lock(sink_->mu);
  size_t n = 0;
  for (const auto& r : sink_->records) n += r.msg == msg ? 1 : 0;
  return n;
}

std::string LogCapture::Dump() const {
  std::lock_guard lock(sink_->mu);
  std::string out;
  for (const auto& r : sink_->records) {
    out += fmt::format("level={} msg={}", log::LevelName(r.level), LogText(r.msg));
    for (const auto& [k, v] : r.attrs) out += fmt::format(" {}={}", LogText(k), LogText(v));
    out += "\n";
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->records.clear();
}

}  // namespace zorvik::testing
