/*
 * Implements the process-wide logger: a minimum level kept in an atomic, a handler slot behind a
 * mutex that starts out holding a plain standard-error handler, and the two line formats. Log
 * checks the level first, copies the current handler out under the lock, then calls it outside the
 * lock with a record whose message and attributes borrow the caller's storage. Because the copy is
 * a shared_ptr, a SetHandler running meanwhile cannot destroy the handler still in use. Attribute
 * values become text through Value::Text, and AppendLogText then escapes or quotes them.
 */
#include "src/logging/log.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "src/base/text.h"

namespace zorvik::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as a Level cast from 2, which is
  // then reported as INFO.
  return "INFO";
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const {
      // The spellings other tools reading these logs expect for the special values.
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
      return fmt::format("{}", v);
    }
    std::string operator()(std::string_view v) const { return std::string(v); }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const zorvik::Error* e) const { return e->Text(); }
  };
  // std::visit calls the overload for whichever alternative is held; an Error is reached through
  // the pointer borrowed from the caller, so Text must run within the logging call.
  return std::visit(Visitor{}, v_);
}

namespace {

// Held as int so it fits std::atomic; relaxed ordering is enough because only this one value is
// read, with no other data published alongside it.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

// Each attribute becomes " key=value", with both sides passed through AppendLogText, so {"eq",
// "a=b"} comes out as ` eq="a=b"` and a key with a space is quoted too.
void AppendAttrs(std::string& line, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    line.push_back(' ');
    AppendLogText(line, a.key);
    line.push_back('=');
    AppendLogText(line, a.value.Text());
  }
}

// Before logging is set up: Info and above, plainly, to standard error.
class PlainStderrHandler final : public Handler {
 public:
  void Handle(const Record& r) override {
    // This handler applies its own Info floor, so even after SetLevel(kDebug) it drops Debug
    // records.
    if (static_cast<int>(r.level) < static_cast<int>(Level::kInfo)) return;
    std::string line = FormatPlainRecord(r);
    // The line is formatted before the lock; the lock only keeps whole lines from different
    // threads from interleaving in the write.
    std::lock_guard lock(mu_);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }

 private:
  std::mutex mu_;
};

std::mutex g_handler_mu;
std::shared_ptr<Handler>& HandlerSlot() {
  // Allocated with new and never destroyed, so the slot stays valid while static destructors run
  // at exit.
  static auto* slot = new std::shared_ptr<Handler>(std::make_shared<PlainStderrHandler>());
  return *slot;
}

}  // namespace

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

std::shared_ptr<Handler> SetHandler(std::shared_ptr<Handler> handler) {
  // A null handler becomes a fresh plain handler, not the instance installed at start.
  if (!handler) handler = std::make_shared<PlainStderrHandler>();
  std::lock_guard lock(g_handler_mu);
  // The old handler is moved out under the lock and returned, so a caller can put it back later.
  auto prev = std::move(HandlerSlot());
  HandlerSlot() = std::move(handler);
  return prev;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  std::shared_ptr<Handler> h;
  {
    std::lock_guard lock(g_handler_mu);
    // Only the pointer copy happens under the lock; Handle runs after the lock is released.
    h = HandlerSlot();
  }
  Record r{std::chrono::system_clock::now(), level, msg, attrs};
  h->Handle(r);
}

std::string FormatRecord(const Record& r) {
  std::string line;
  // The size is only a hint: 64 bytes for the fixed fields plus 32 per attribute, so a 13-byte
  // message with 2 attributes reserves 141 bytes and longer lines still grow.
  line.reserve(64 + r.msg.size() + 32 * r.attrs.size());
  line += "time=";
  line += FormatLocalMillis(r.time);
  line += " level=";
  line += LevelName(r.level);
  line += " msg=";
  AppendLogText(line, r.msg);
  AppendAttrs(line, r.attrs);
  line.push_back('\n');
  return line;
}

std::string FormatPlainRecord(const Record& r) {
  // to_time_t drops the sub-second part; tm_year counts from 1900 and tm_mon from 0, which is why
  // 1900 and 1 are added below.
  time_t t = std::chrono::system_clock::to_time_t(r.time);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {} {}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 LevelName(r.level), r.msg);
  AppendAttrs(line, r.attrs);
  line.push_back('\n');
  return line;
}

}  // namespace zorvik::log
