/*
 * Converts toolkit errors into program errors, keeping the original as payload.
 */
#include "src/ui/teglo_error.h"

namespace zorvik::ui {

Error FromTeglo(const teglo::Error& err) {
  Error out = Error::WithPayload(err.Text(), err);
  if (err.Is(teglo::kEof)) return WrapKind(kEof, err.Text(), std::move(out));
  return out;
}

}  // namespace zorvik::ui
