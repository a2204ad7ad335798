/*
 * Implements Error: walking the cause chain for kinds and errno, wrapping that joins texts with ":
 * " and keeps the cause in a shared pointer, and the abort behind ZORVIK_CHECK.
 */
#include "src/base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorvik {

Error Error::FromErrno(int err, std::string_view op) {
  // Lower-case first letter, the way system error texts read inside a sentence.
  std::string reason = std::strerror(err);
  // Lowers the first letter only when the second is not upper case, so a text starting with an
  // all-capital word stays as it is.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  Error e(op.empty() ? reason : std::string(op) + ": " + reason);
  e.errno_ = err;
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Kinds match by address, not by text, at any depth of wrapping.
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::optional<int> Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The nearest errno along the chain wins.
    if (e->errno_) return e->errno_;
  }
  return std::nullopt;
}

Error Wrap(std::string_view step, Error cause) {
  std::string text;
  // Reserves step, ": " and the cause text at once.
  text.reserve(step.size() + 2 + cause.text_.size());
  text.append(step).append(": ").append(cause.text_);
  return WrapAs(std::move(text), std::move(cause));
}

Error Wrap(Error step, Error cause) {
  // The step keeps its own kind and payload; only its text grows.
  step.text_.append(": ").append(cause.text_);
  step.cause_ = std::make_shared<const Error>(std::move(cause));
  return step;
}

Error WrapAs(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error WrapKind(const ErrorKind& kind, std::string text, Error cause) {
  Error e = WrapAs(std::move(text), std::move(cause));
  e.kind_ = &kind;
  return e;
}

void CheckFailed(const char* file, int line, const char* cond, std::string_view msg) {
  std::fprintf(stderr, "zorvik: check failed at %s:%d: %s%s%.*s\n", file, line, cond,
               msg.empty() ? "" : ": ", static_cast<int>(msg.size()), msg.data());
  // Flushes so the message is out before abort ends the process.
  std::fflush(stderr);
  std::abort();
}

}  // namespace zorvik
