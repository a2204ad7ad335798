// The toast: a short message the main window shows at its bottom edge for ToastDuration, green
// for a success and red for an error ("Device disconnected", "Screen selection failed"). Any
// thread may raise it; the window draws it in every frame while it lasts and asks for one more
// frame at the moment it expires. Beside it, the one request that keeps the Input Testing
// window's animated views moving.
//
//   toast.Show("Screen changed", /*is_error=*/false);  // any thread; then invalidate the window
//   ui::ToastStyle{&theme, &toast, gtx.Now}.Layout(gtx);  // the main window, every frame
//
//   ui::ScheduleAnimation(gtx);                          // a frame 16 ms after this one
//
// Times are on the steady clock of the frames (layout::Context::Now): Show reads it from the
// Clock the state was made with, so a step of the wall clock never keeps a toast on screen.
#pragma once

#include <chrono>
#include <string>

#include "src/base/clock.h"
#include "src/base/mutex.h"
#include "src/ui/palette.h"
#include "src/ui/theme.h"
#include "teglo/layout/context.h"

namespace zorvik::ui {

inline constexpr std::chrono::seconds ToastDuration{3};
inline constexpr std::chrono::milliseconds TestingFrameInterval{16};

// A toast as it stood at one moment; drawing works on this copy and never holds the lock.
struct Toast {
  std::string message;  // empty: no toast
  bool is_error = false;
  SteadyTime shown_at{};

  SteadyTime Expiry() const { return shown_at + ToastDuration; }
  // Shown from shown_at until, not including, the expiry.
  bool Visible(SteadyTime now) const { return !message.empty() && now < Expiry(); }
};

class ToastState {
 public:
  // Times the toasts on clock (the real clock unless a test drives one).
  explicit ToastState(Clock& clock = RealClock()) : clock_(clock) {}
  ToastState(const ToastState&) = delete;
  ToastState& operator=(const ToastState&) = delete;

  // Replaces the current toast and restarts its time. An empty message hides it. Any thread.
  void Show(std::string message, bool is_error);
  // A copy of the current toast.
  Toast Snapshot() const;

 private:
  Clock& clock_;
  mutable Mutex mu_;
  Toast toast_ ZORVIK_GUARDED_BY(mu_);
};

// The toast's background: Danger for an error, SuccessFill otherwise.
teglo::image::NRGBA ToastFill(const Palette& palette, bool is_error);

// The toast at the bottom left of the area it is given (the main window lays it out at its bottom
// edge over the full width): a rounded bubble in ToastFill as wide as its white text plus 28 dp,
// 20 dp from the left and 8 dp above the bottom. While the toast is visible at Now it also asks
// for a frame at the toast's expiry, so the window redraws when the toast has to go even if
// nothing else happens.
struct ToastStyle {
  const ui::Theme* Theme = nullptr;
  const ToastState* State = nullptr;
  SteadyTime Now{};

  // Zero when the toast is not visible at Now.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// Asks for a frame TestingFrameInterval after the context's frame time; a context that takes no
// input (an off-screen measurement) asks for nothing.
void ScheduleAnimation(const teglo::layout::Context& gtx);

}  // namespace zorvik::ui
