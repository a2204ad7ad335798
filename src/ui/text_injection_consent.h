// The consent dialog for typing characters the keyboard layout cannot produce: may the server
// register itself as an input method? "Allow" and "Not Now" each answer; the texts are the same
// whatever change the consent is asked for, which the state only keeps.
//
//   ui::TextInjectionConsentState st(change);
//   st.Update(gtx);
//   if (st.Answered() && !acted) { acted = true; store(st.Allowed()); close(); }
//   ui::TextInjectionConsentStyle{&th, &st}.Layout(gtx);
//
// The window is sized before it opens: 420 dp wide and TextInjectionConsentHeight tall.
#pragma once

#include <cstdint>

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

// What consenting would allow; the values are those of the text routes' own change, so the
// window converts between the two with a cast.
enum class TextInjectionChange : int { kNothing = 0, kRegisterInputMethod = 1 };

inline constexpr char kConsentHeading[] = "Type characters your keyboard cannot?";
inline constexpr char kConsentBody1[] =
    "Zorvik would register itself as an input method \u2014 the same mechanism used to type Japanese or "
    "Chinese "
    "\u2014 and switch to it for the instant it types. Your own input method is put back immediately, and "
    "Zorvik "
    "removes itself when the server quits.";
inline constexpr char kConsentBody2[] =
    "This is only needed for characters your keyboard layout cannot produce, such as emoji or Japanese. "
    "Everything "
    "your keyboard can already type, accents included, works either way.";

class TextInjectionConsentState {
 public:
  teglo::widget::Clickable AllowClick;
  teglo::widget::Clickable DeclineClick;

  explicit TextInjectionConsentState(TextInjectionChange change) : change_(change) {}
  TextInjectionConsentState(const TextInjectionConsentState&) = delete;
  TextInjectionConsentState& operator=(const TextInjectionConsentState&) = delete;

  void Update(const teglo::layout::Context& gtx);
  bool Allowed() const { return allowed_; }
  bool Answered() const { return allowed_ || declined_; }
  TextInjectionChange Change() const { return change_; }

 private:
  TextInjectionChange change_;
  bool allowed_ = false;
  bool declined_ = false;
};

struct TextInjectionConsentStyle {
  const ui::Theme* Theme = nullptr;
  TextInjectionConsentState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// The consent window's height in dp for change: the dialog laid out off-screen, 420 dp wide, with
// a fresh dark theme at one pixel per dp and per sp. Not capped: a taller content gives a taller
// answer. Safe from any thread.
int64_t TextInjectionConsentHeight(TextInjectionChange change);

}  // namespace zorvik::ui
