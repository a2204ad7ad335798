/*
 * Builds errors from errno values, Vulkan result codes and wrapped causes. The queries walk from
 * an error through its causes and return the first kind, errno or result they find.
 */
#include "teglo/base/error.h"

#include <cstring>

namespace teglo {

Error Error::FromErrno(int err, std::string_view op) {
  // Lower-case first letter, the way system error texts read inside a sentence (an acronym stays).
  std::string reason = std::strerror(err);
  // For example, "No such file or directory" becomes "no such file or directory", while a text
  // whose first two letters are capitals keeps its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  Error e(op.empty() ? reason : std::string(op) + ": " + reason);
  e.errno_ = err;
  return e;
}

Error Error::FromVulkanResult(int32_t result, std::string text) {
  Error e(std::move(text));
  e.vulkan_result_ = result;
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::optional<int> Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // A zero errno counts as unset, so the walk goes on to the cause.
    if (e->errno_) return e->errno_;
  }
  return std::nullopt;
}

std::optional<int32_t> Error::VulkanResult() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->vulkan_result_) return e->vulkan_result_;
  }
  return std::nullopt;
}

Error Wrap(std::string_view step, Error cause) {
  std::string text;
  text.reserve(step.size() + 2 + cause.text_.size());
  text.append(step).append(": ").append(cause.text_);
  Error e(std::move(text));
  // The cause is kept whole behind a shared pointer, so Is and Errno still find its kind and errno
  // beneath the added step.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace teglo
