// The process-wide structured logger. Every component reports through it:
//
//   log::Info("config loaded", {{"server_id", id}});
//   log::Warn("framed write failed", {{"device", id}, {"error", err}});
//
// A record has a time, a level, a message and key=value attributes in call order. Until logging
// is set up (filelog::Init) records of level Info and above go to standard error in a plain form;
// afterwards the installed handler decides where they go.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);

// An attribute value. Texts and errors are borrowed for the duration of the logging call only.
class Value {
 public:
  Value(bool v) : v_(v) {}  // NOLINT: implicit on purpose, like the rest
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                     // NOLINT
  Value(const char* v) : v_(std::string_view(v)) {}  // NOLINT
  Value(std::string_view v) : v_(v) {}           // NOLINT
  Value(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(const zorvik::Error& e) : v_(&e) {}  // NOLINT

  // The value's plain text (an error as its text, a duration with unit letters).
  std::string Text() const;

 private:
  std::variant<bool, int64_t, uint64_t, double, std::string_view, Duration, const zorvik::Error*> v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

struct Record {
  WallTime time;
  Level level;
  std::string_view msg;
  std::span<const Attr> attrs;
};

// Where records go. Handle is called from any thread; a handler serialises whole records itself.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const Record& record) = 0;
};

// The minimum level every handler shares; the level check happens before anything is formatted.
void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(GetLevel()); }

// Installs a handler for the whole process; returns the previous one. nullptr restores the
// initial plain standard-error logger.
std::shared_ptr<Handler> SetHandler(std::shared_ptr<Handler> handler);

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
// The same with attributes gathered at run time.
void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

// The record line of the log files: time=<RFC 3339 ms> level=<LEVEL> msg=<msg> k=v ...\n
std::string FormatRecord(const Record& record);
// The initial logger's line: 2006/01/02 15:04:05 LEVEL msg k=v ...\n
std::string FormatPlainRecord(const Record& record);

}  // namespace zorvik::log
