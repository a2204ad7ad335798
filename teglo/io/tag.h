// Handler tags: the identity of one event handler, in practice the address of the handler's
// state (a clickable, an editor, a scroll gesture) together with its dynamic type. Two tags are
// equal only for the same kind of object at the same address: a widget and a gesture stored as
// its first member share an address but not a tag. The null tag is never a valid handler.
//
// Tag is header-only and kept apart from teglo/io/event.h on purpose: the operation list
// (teglo_op) carries tags in its references, while the events and input operations of
// teglo/io/event.h are written into operation lists. Include teglo/io/event.h to use tags with
// events; this header is for the operation list itself.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <typeinfo>

namespace teglo::io::event {

class Tag {
 public:
  // The null tag.
  constexpr Tag() = default;

  bool IsNull() const { return ptr_ == nullptr; }
  const void* Address() const { return ptr_; }

  friend bool operator==(const Tag& a, const Tag& b) {
    if (a.ptr_ != b.ptr_) return false;
    if (a.type_ == b.type_) return true;
    return a.type_ != nullptr && b.type_ != nullptr && *a.type_ == *b.type_;
  }

  size_t Hash() const {
    size_t h = std::hash<const void*>()(ptr_);
    return type_ == nullptr ? h : h ^ (type_->hash_code() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }

 private:
  template <class T>
  friend Tag TagOf(T* p);
  Tag(const void* p, const std::type_info* t) : ptr_(p), type_(t) {}

  const void* ptr_ = nullptr;
  const std::type_info* type_ = nullptr;
};

// The tag of the object p points at; the null tag for a null pointer. For a polymorphic type the
// tag names the complete object, so a pointer to a base of it gives the same tag.
template <class T>
Tag TagOf(T* p) {
  if (p == nullptr) return Tag();
  if constexpr (std::is_polymorphic_v<T>) {
    return Tag(dynamic_cast<const void*>(p), &typeid(*p));
  } else {
    return Tag(static_cast<const void*>(p), &typeid(T));
  }
}

}  // namespace teglo::io::event

template <>
struct std::hash<teglo::io::event::Tag> {
  size_t operator()(const teglo::io::event::Tag& t) const { return t.Hash(); }
};
