// A shared_ptr that does not own: for handing an object that lives on a test's stack to an API
// that keeps shared holds. The test must outlive every hold, as it always did with plain
// pointers; whoever tests release itself uses real ownership instead.
#pragma once

#include <memory>

namespace zorvik::testing {

template <class T>
std::shared_ptr<T> Borrowed(T& obj) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &obj);
}

}  // namespace zorvik::testing
