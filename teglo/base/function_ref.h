// A non-owning reference to something callable, valid only while the callable it was made from
// lives: the usual use is a parameter that takes a lambda written in the call. Copying it copies
// two pointers; it never allocates.
//
//   void Each(FunctionRef<void(int)> f) { for (int i = 0; i < 3; ++i) f(i); }
//   Each([&](int i) { sum += i; });
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "teglo/base/fatal.h"

namespace teglo {

template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  // The empty reference; calling it stops with "call of an empty function reference".
  constexpr FunctionRef() = default;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f) noexcept {  // NOLINT(google-explicit-constructor): a reference to f, like a lambda parameter
    using T = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<T>) {
      target_.fn = reinterpret_cast<void (*)()>(&f);
      call_ = [](Target t, A&&... a) -> R { return std::invoke(reinterpret_cast<T*>(t.fn), std::forward<A>(a)...); };
    } else {
      target_.obj = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
      call_ = [](Target t, A&&... a) -> R { return std::invoke(*static_cast<T*>(t.obj), std::forward<A>(a)...); };
    }
  }

  R operator()(A... a) const {
    if (call_ == nullptr) Fatal("call of an empty function reference");
    return call_(target_, std::forward<A>(a)...);
  }

  explicit operator bool() const { return call_ != nullptr; }

 private:
  union Target {
    void* obj;
    void (*fn)();
  };
  Target target_{nullptr};
  // Arguments pass by reference to the target, so a by-value argument is moved into it once.
  R (*call_)(Target, A&&...) = nullptr;
};

}  // namespace teglo
