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
  // A parameter taken by value whose copy costs more than a few words (a layout context holds
  // shared pointers) reaches the target by address, so that the target's own parameter is the
  // only value made: copied from an lvalue argument of its type, moved from an rvalue. Every
  // other parameter passes as itself.
  template <class P>
  static constexpr bool kByAddress = !std::is_reference_v<P> && !std::is_trivially_copyable_v<P>;
  template <class P>
  using Pass = std::conditional_t<kByAddress<P>, std::add_pointer_t<P>, P>;
  template <class P, class B>
  static constexpr bool kSameType = std::is_same_v<std::remove_cvref_t<B>, std::remove_cvref_t<P>>;
  // Whether argument b (B as a forwarding reference deduces it) goes straight to the target, with
  // nothing made in between: to be copied from (lent) or to be moved from (given). A reference
  // parameter binds to an argument of its own type, a small value takes anything that converts.
  template <class P, class B>
  static constexpr bool kLent =
      kByAddress<P> ? kSameType<P, B> && std::is_lvalue_reference_v<B>
                    : !std::is_reference_v<P> || (kSameType<P, B> && std::is_convertible_v<B &&, P>);
  template <class P, class B>
  static constexpr bool kGiven =
      kByAddress<P> ? kSameType<P, B> && !std::is_reference_v<B> && !std::is_const_v<B> : kLent<P, B>;

 public:
  // The empty reference; calling it stops with "call of an empty function reference".
  constexpr FunctionRef() = default;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f) noexcept {  // NOLINT(google-explicit-constructor): a reference to f, like a lambda parameter
    using T = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<T>) {
      target_.fn = reinterpret_cast<void (*)()>(&f);
      call_ = [](Target t, bool lent, Pass<A>... a) -> R { return Invoke(*reinterpret_cast<T*>(t.fn), lent, a...); };
    } else {
      target_.obj = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
      call_ = [](Target t, bool lent, Pass<A>... a) -> R { return Invoke(*static_cast<T*>(t.obj), lent, a...); };
    }
  }

  template <class... B>
    requires(sizeof...(B) == sizeof...(A) && (std::is_convertible_v<B &&, A> && ...))
  R operator()(B&&... b) const {
    if (call_ == nullptr) Fatal("call of an empty function reference");
    if constexpr ((kLent<A, B> && ...)) {
      return call_(target_, true, Direct<A, B>(b)...);
    } else if constexpr ((kGiven<A, B> && ...)) {
      return call_(target_, false, Direct<A, B>(b)...);
    } else {
      return CallMade(std::forward<B>(b)...);
    }
  }

  explicit operator bool() const { return call_ != nullptr; }

 private:
  union Target {
    void* obj;
    void (*fn)();
  };

  // Argument b as it goes to the target: its address, or itself (b names the caller's argument).
  template <class P, class B>
  static Pass<P> Direct(std::remove_reference_t<B>& b) {
    if constexpr (kByAddress<P>) {
      return const_cast<P*>(std::addressof(b));
    } else {
      return static_cast<P>(std::forward<B>(b));
    }
  }
  // The arguments made into the parameters' own values here (converted or copied as they must
  // be), given to the target to move from.
  R CallMade(A... a) const { return call_(target_, false, Made<A>(a)...); }
  template <class P>
  static Pass<P> Made(P& a) {
    if constexpr (kByAddress<P>) {
      return std::addressof(a);
    } else {
      return std::forward<P>(a);
    }
  }

  // A by-address argument becomes the target's parameter in one step, copied from a lent one and
  // moved from a given one: the prvalue initializes the parameter itself (a target taking a const
  // reference reads that value, as it would any other argument, never the caller's own).
  template <class T>
  static R Invoke(T& f, bool lent, Pass<A>&... a) {
    if constexpr (std::is_member_pointer_v<T>) {
      if (lent) return std::invoke(f, AsCopy<A>(a)...);
      return std::invoke(f, AsGiven<A>(a)...);
    } else {
      if (lent) return f(AsCopy<A>(a)...);
      return f(AsGiven<A>(a)...);
    }
  }
  template <class P>
  static decltype(auto) AsCopy(Pass<P>& a) {
    if constexpr (kByAddress<P>) {
      return P(std::as_const(*a));
    } else {
      return std::forward<P>(a);
    }
  }
  template <class P>
  static decltype(auto) AsGiven(Pass<P>& a) {
    if constexpr (kByAddress<P>) {
      return P(std::move(*a));
    } else {
      return std::forward<P>(a);
    }
  }

  Target target_{nullptr};
  R (*call_)(Target, bool, Pass<A>...) = nullptr;
};

}  // namespace teglo
