// Error values and Result<T>: how every fallible operation in Zorvik reports failure.
//
// An Error carries its full text, an optional kind (a sentinel recognised by identity through any
// wrapping), an optional errno, an optional typed payload and the error it wraps. Wrap a cause
// with the step that failed: Wrap("load config", err) reads "load config: <cause text>", and
// err.Is(kind) / err.As<Payload>() still find what the cause carried.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik {

// A sentinel error. Kinds are compared by address, so declare each one once:
//   inline constexpr ErrorKind kTimeout{"i/o timeout"};
struct ErrorKind {
  const char* text;
};

inline constexpr ErrorKind kTimeout{"i/o timeout"};
inline constexpr ErrorKind kEof{"EOF"};
inline constexpr ErrorKind kClosed{"use of closed connection"};
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kAlreadyListening{"already listening"};

namespace internal {
template <class T>
inline const char kTypeTag = 0;
}  // namespace internal

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A sentinel with its own text.
  Error(const ErrorKind& kind) : text_(kind.text), kind_(&kind) {}  // NOLINT: implicit on purpose
  // A sentinel with a text of its own (for example "device not found: <id>").
  Error(const ErrorKind& kind, std::string text) : text_(std::move(text)), kind_(&kind) {}

  // An operating-system failure: "<op>: <strerror>", with the errno kept for Errno().
  static Error FromErrno(int err, std::string_view op);
  // An error carrying a typed payload, found later with As<P>().
  template <class P>
  static Error WithPayload(std::string text, P payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<const P>(std::move(payload));
    e.payload_tag_ = &internal::kTypeTag<P>;
    return e;
  }

  const std::string& Text() const { return text_; }
  const std::string& what() const { return text_; }

  bool Is(const ErrorKind& kind) const;
  // The first errno found along the chain.
  std::optional<int> Errno() const;
  // The first payload of type P along the chain, or nullptr.
  template <class P>
  const P* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_tag_ == &internal::kTypeTag<P>) return static_cast<const P*>(e->payload_.get());
    }
    return nullptr;
  }
  const Error* Cause() const { return cause_.get(); }
  const ErrorKind* Kind() const { return kind_; }

  friend Error Wrap(std::string_view step, Error cause);
  friend Error Wrap(Error step, Error cause);
  friend Error WrapAs(std::string text, Error cause);
  friend Error WrapKind(const ErrorKind& kind, std::string text, Error cause);

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::optional<int> errno_;
  std::shared_ptr<const void> payload_;
  const void* payload_tag_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// "<step>: <cause text>", keeping the cause recognisable.
Error Wrap(std::string_view step, Error cause);
// The same with a step that is an error value of its own: the result keeps the step's kind and
// payload, so the failing step can be told by more than its text.
Error Wrap(Error step, Error cause);
// An error with a text of the caller's own (a format whose %w is not at the end) that still
// wraps cause.
Error WrapAs(std::string text, Error cause);
// Like WrapAs, and the new error is also of the given kind.
Error WrapKind(const ErrorKind& kind, std::string text, Error cause);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> FailErrno(int err, std::string_view op) {
  return std::unexpected<Error>(Error::FromErrno(err, op));
}

// Stops the process with a clear message: for broken invariants and API misuse only, never for
// outside input.
[[noreturn]] void CheckFailed(const char* file, int line, const char* cond, std::string_view msg);

namespace internal {
template <class T>
T TakeValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void TakeValue(std::expected<void, Error>&&) {}
}  // namespace internal

}  // namespace zorvik

#define ZORVIK_CHECK(cond, ...)                                                            \
  do {                                                                                     \
    if (!(cond)) ::zorvik::CheckFailed(__FILE__, __LINE__, #cond, std::string_view{__VA_ARGS__}); \
  } while (0)

// The value of a Result, or an early return of its error from the enclosing function.
#define ZORVIK_TRY(expr)                                                              \
  __extension__({                                                                     \
    auto zorvik_try_r_ = (expr);                                                      \
    if (!zorvik_try_r_) return std::unexpected(std::move(zorvik_try_r_).error());     \
    ::zorvik::internal::TakeValue(std::move(zorvik_try_r_));                          \
  })

// Like ZORVIK_TRY, wrapping the error with the failing step first.
#define ZORVIK_TRY_WRAP(step, expr)                                                          \
  __extension__({                                                                            \
    auto zorvik_try_r_ = (expr);                                                             \
    if (!zorvik_try_r_) return std::unexpected(::zorvik::Wrap((step), std::move(zorvik_try_r_).error())); \
    ::zorvik::internal::TakeValue(std::move(zorvik_try_r_));                                 \
  })

#define ZORVIK_TRY_ASSIGN(var, expr) var = ZORVIK_TRY(expr)
