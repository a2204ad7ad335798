// The program's edge with the toolkit's errors: a teglo::Error becomes a zorvik::Error with the
// same text. The toolkit error rides along as the payload, so a caller can still ask for the
// toolkit's kinds and errno (err.As<teglo::Error>()->Is(teglo::kDeviceLost)); the end of a
// stream is also zorvik::kEof.
#pragma once

#include <type_traits>
#include <utility>

#include "src/base/error.h"
#include "teglo/base/error.h"

namespace zorvik::ui {

Error FromTeglo(const teglo::Error& err);

// A toolkit result as a program result.
template <class T>
Result<T> FromTeglo(teglo::Result<T> r) {
  if (!r) return Fail(FromTeglo(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace zorvik::ui
