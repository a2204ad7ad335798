// Error values of the Teglo toolkit: how a fallible toolkit operation reports failure.
//
// Teglo is a library of its own and does not use the program's error type; the program turns a
// teglo::Error into its own at its edge (src/ui/teglo_error.h). The shape is the same: the full
// text, an optional kind (a sentinel recognised through any wrapping), an optional errno and the
// error it wraps. Wrap("open device", err) reads "open device: <cause text>" and still answers
// Is(kind) for the cause's kind.
//
// Misuse of the toolkit by the program's own code is no error value: it stops the process
// through teglo::Fatal (teglo/base/fatal.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace teglo {

// A sentinel error. Kinds are compared by address, so declare each one once:
//   inline constexpr ErrorKind kDeviceLost{"GPU device lost"};
struct ErrorKind {
  const char* text;
};

// The end of a byte stream.
inline constexpr ErrorKind kEof{"EOF"};
// The GPU device is gone; the window releases its renderer and opens a new one.
inline constexpr ErrorKind kDeviceLost{"GPU device lost"};
// A mapped buffer's contents were lost while being read back.
inline constexpr ErrorKind kContentLost{"buffer content lost"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A sentinel with its own text.
  Error(const ErrorKind& kind) : text_(kind.text), kind_(&kind) {}  // NOLINT: implicit on purpose
  // A sentinel with a text of its own.
  Error(const ErrorKind& kind, std::string text) : text_(std::move(text)), kind_(&kind) {}

  // An operating-system failure: "<op>: <strerror>", with the errno kept for Errno().
  static Error FromErrno(int err, std::string_view op);
  // A Vulkan call's result code (a VkResult) with its text; made only by the Vulkan layer
  // (teglo/vk), whose callers act on particular codes through any wrapping.
  static Error FromVulkanResult(int32_t result, std::string text);

  const std::string& Text() const { return text_; }
  // True when this error or one it wraps is of the kind.
  bool Is(const ErrorKind& kind) const;
  // The first errno found along the chain.
  std::optional<int> Errno() const;
  // The first Vulkan result code found along the chain.
  std::optional<int32_t> VulkanResult() const;
  const Error* Cause() const { return cause_.get(); }
  const ErrorKind* Kind() const { return kind_; }

  friend Error Wrap(std::string_view step, Error cause);

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::optional<int> errno_;
  std::optional<int32_t> vulkan_result_;
  std::shared_ptr<const Error> cause_;
};

// "<step>: <cause text>", keeping the cause recognisable.
Error Wrap(std::string_view step, Error cause);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

namespace internal {
template <class T>
T TakeValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void TakeValue(std::expected<void, Error>&&) {}
}  // namespace internal

}  // namespace teglo

// The value of a teglo::Result, or an early return of its error from the enclosing function.
#define TEGLO_TRY(expr)                                                         \
  __extension__({                                                               \
    auto teglo_try_r_ = (expr);                                                 \
    if (!teglo_try_r_) return std::unexpected(std::move(teglo_try_r_).error()); \
    ::teglo::internal::TakeValue(std::move(teglo_try_r_));                      \
  })

#define TEGLO_TRY_ASSIGN(var, expr) var = TEGLO_TRY(expr)
