// UniqueFd: the one owner of a file descriptor, closed when the owner goes; and CHandle, the one
// owner of a C library's handle, freed by the library's own function.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.Valid()) return FailErrno(errno, "open");
//   ::read(fd.Get(), ...);
//   ZORVIK_TRY(fd.Close());                      // where the result of close matters
//
//   CHandle<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(method));
//   SSL_CTX_set_options(ctx.get(), ...);
//
// A descriptor is closed only after every thread reading it has been joined; the owner makes
// that order explicit by where it lives.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "src/base/error.h"

namespace zorvik {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its result ignored) and holds fd instead.
  void Reset(int fd = -1);
  // Closes the descriptor held and reports close's own failure as an errno error named op; holds
  // none after, whatever the result. Nothing held: success.
  Status Close(std::string_view op = "close");

 private:
  int fd_ = -1;
};

// Two ends of a pipe, both O_CLOEXEC.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> MakePipe();

// The deleter of CHandle: calls Free on a non-null pointer.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

// A C library's handle owned like a unique_ptr and freed with that library's function.
template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace zorvik
