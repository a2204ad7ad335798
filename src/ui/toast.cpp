#include "src/ui/toast.h"

#include <utility>

#include "teglo/op/op.h"

namespace zorvik::ui {

void ToastState::Show(std::string message, bool is_error) {
  MutexLock lock(mu_);
  // Read under the lock: of two racing toasts the one that stays is the one timed later.
  toast_ = Toast{.message = std::move(message), .is_error = is_error, .shown_at = clock_.Now()};
}

Toast ToastState::Snapshot() const {
  MutexLock lock(mu_);
  return toast_;
}

void ScheduleAnimation(const teglo::layout::Context& gtx) {
  if (!gtx.Enabled()) return;
  gtx.Execute(teglo::op::InvalidateCmd{.At = gtx.Now + TestingFrameInterval});
}

}  // namespace zorvik::ui
