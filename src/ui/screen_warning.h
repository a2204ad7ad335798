// The two windows about a questioned screen choice. The warning tells that the shared area is not
// one whole monitor and offers "Choose a Different Screen" (TryAgain) or "Keep My Choice"
// (KeepChosen); once the choice is kept, the disclaimer says what to do if the pen lands in the
// wrong place, with a single "OK" (Accepted). Flags only go from false to true.
//
//   ui::ScreenWarningState st(message);
//   st.Update(gtx);
//   if (st.TryAgain()) { retry = true; close(); } else if (st.KeepChosen()) close();
//   ui::ScreenWarningStyle{&th, &st}.Layout(gtx);
#pragma once

#include <string>

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

inline constexpr char kScreenDisclaimerBody[] =
    "If pencil input is inaccurate, open the server window and select \"Change Screen\" to choose a "
    "different "
    "screen.";

class ScreenWarningState {
 public:
  teglo::widget::Clickable TryAgainClick;
  teglo::widget::Clickable KeepClick;

  explicit ScreenWarningState(std::string message) : message_(std::move(message)) {}
  ScreenWarningState(const ScreenWarningState&) = delete;
  ScreenWarningState& operator=(const ScreenWarningState&) = delete;

  void Update(const teglo::layout::Context& gtx);
  bool TryAgain() const { return try_again_; }
  bool KeepChosen() const { return keep_chosen_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
  bool try_again_ = false;
  bool keep_chosen_ = false;
};

struct ScreenWarningStyle {
  const ui::Theme* Theme = nullptr;
  ScreenWarningState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

class ScreenDisclaimerState {
 public:
  teglo::widget::Clickable OKClick;

  ScreenDisclaimerState() = default;
  ScreenDisclaimerState(const ScreenDisclaimerState&) = delete;
  ScreenDisclaimerState& operator=(const ScreenDisclaimerState&) = delete;

  void Update(const teglo::layout::Context& gtx);
  bool Accepted() const { return accepted_; }

 private:
  bool accepted_ = false;
};

struct ScreenDisclaimerStyle {
  const ui::Theme* Theme = nullptr;
  ScreenDisclaimerState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
