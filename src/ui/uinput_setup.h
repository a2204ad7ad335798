// The /dev/uinput set-up wizard: the small window start-up shows when the input back-end may not
// open /dev/uinput. It explains the problem in plain words and offers one fix per page; it never
// runs a privileged step itself. The window's controller keeps a UinputSetupState for the life of
// the window and, every frame, calls Update, reads the Request* flags (each read clears its flag),
// runs the asked-for step elsewhere and answers with SetPhase, SetError or SetManual; the page is
// drawn by a UinputSetupStyle built for that frame.
//
//   ui::UinputSetupState st(ui::UinputSetupPhase::kDeviceGroup, "root", /*needs_module_load=*/false);
//   // each frame:
//   st.Update(gtx);
//   if (st.RequestFixUdev()) { st.SetBusy(true); StartStep(st.TargetGroup()); }
//   ui::UinputSetupStyle{.Theme = &th, .State = &st}.Layout(gtx);
//   const int h = st.FitHeight(current_height, gtx.Metric);
//
// The state has no lock: only the window's event-loop thread touches it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/ui/theme.h"
#include "src/ui/widgets.h"
#include "teglo/layout/context.h"
#include "teglo/layout/list.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

// The page the wizard shows. Backed by an int: a value outside the named ones draws nothing and
// only its help button is handled.
enum class UinputSetupPhase : int {
  kDeviceGroup = 0,    // no rule gives the node to a group yet: choose one and install the rule
  kGroupMember = 1,    // the node has a group the user is not in: join it
  kAclConflict = 2,    // an access-control entry overrides the group: fix the ACL
  kLogout = 3,         // the user just joined (or has not logged in since): restart
  kManual = 4,         // no password dialog here: a command to run in a terminal
  kError = 5,          // a step failed: its error text
  kKernelRestart = 6,  // a kernel update removed the running kernel's modules: restart first
  kAllow = 7,          // a rule for the user at this computer's seat, no group
};

// Whether p is one of the named phases.
bool IsKnownPhase(UinputSetupPhase p);

// The tallest the window grows to show a body that does not fit, in dp.
inline constexpr int kUinputSetupMaxHeight = 650;
// The window's width in dp; the pages wrap their texts for it.
inline constexpr int kUinputSetupWidth = 460;

class UinputSetupState {
 public:
  // The state of a window opening on `phase` (which is also where "Try Again" returns until a
  // request is taken), for the fixes of `group`.
  UinputSetupState(UinputSetupPhase phase, std::string group, bool needs_module_load);
  UinputSetupState(const UinputSetupState&) = delete;
  UinputSetupState& operator=(const UinputSetupState&) = delete;

  // The clickables of every page, kept across frames.
  teglo::widget::Clickable AllowClick;     // "Allow"
  teglo::widget::Clickable UseInputClick;  // "Use input group"
  teglo::widget::Clickable CustomClick;    // "Choose a different group"
  teglo::widget::Clickable ApplyClick;     // "Apply" under the group-name field
  teglo::widget::Clickable BackClick;      // "Back" under the group-name field
  TextInput CustomInput;                   // the group name; one line, Enter submits
  teglo::widget::Clickable AddMeClick;     // "Add me to <group>"
  teglo::widget::Clickable FixACLClick;    // "Fix permissions"
  teglo::widget::Clickable OKClick;        // "OK"
  teglo::widget::Clickable CopyClick;      // "Copy command"
  teglo::widget::Clickable RetryClick;     // "Try Again"
  teglo::widget::Clickable QuitClick;      // "Quit"
  teglo::widget::Clickable HelpClick;      // the help button and its "hide" form
  // The page's scrolling body; how far it scrolled tells how much of the body did not fit.
  teglo::layout::List List;

  UinputSetupPhase Phase() const { return phase_; }
  const std::string& TargetGroup() const { return target_group_; }
  bool NeedsModuleLoad() const { return needs_module_load_; }

  // Each returns its request flag; a raised one is cleared and the current phase becomes the one
  // "Try Again" returns to.
  bool RequestAllow() { return Take(request_allow_); }
  bool RequestFixUdev() { return Take(request_fix_udev_); }
  bool RequestFixGroup() { return Take(request_fix_group_); }
  bool RequestFixACL() { return Take(request_fix_acl_); }
  // Set once for good: "OK" (restart pages) and "Quit" (manual and error pages).
  bool Dismissed() const { return dismissed_; }
  bool Quit() const { return quit_; }

  // The controller's answers. Each ends the busy spell.
  void SetPhase(UinputSetupPhase p);
  void SetError(std::string message);
  // The manual page with the reason the password dialog cannot be used and the command; the
  // page tells the user to restart unless the fix was the seat rule (its page is the current one).
  void SetManual(std::string reason, std::string command);
  void SetBusy(bool v) { busy_ = v; }
  bool Busy() const { return busy_; }
  const std::string& ManualCommand() const { return manual_command_; }

  // What the pages draw.
  bool ShowEli5() const { return show_eli5_; }
  bool ShowCustomInput() const { return show_custom_input_; }
  const std::string& ErrorMessage() const { return error_message_; }
  const std::string& ManualReason() const { return manual_reason_; }
  bool ManualRestart() const { return manual_restart_; }
  bool Copied() const { return copied_; }
  UinputSetupPhase ActionPhase() const { return action_phase_; }

  // The window's height in dp for the current page and explanation.
  int WindowHeight() const;
  // Pixels of the body that did not fit in the last layout.
  int64_t BodyOverflow() const;
  // The height in dp that shows the whole body, from the current height cur: grown by the
  // overflow, never beyond kUinputSetupMaxHeight.
  int FitHeight(int cur, const teglo::unit::Metric& metric) const;

  // The frame's clicks, before the page is drawn.
  void Update(const teglo::layout::Context& gtx);
  // "Try Again": back to the page the failed request came from, error text gone.
  void Retry();

 private:
  bool Take(bool& flag);
  void ApplyCustomGroup();

  UinputSetupPhase phase_;
  bool show_eli5_ = false;
  bool show_custom_input_ = false;
  std::string target_group_;
  bool needs_module_load_;
  std::string error_message_;
  std::string manual_command_;
  std::string manual_reason_;
  bool manual_restart_ = false;
  bool copied_ = false;
  UinputSetupPhase action_phase_;
  bool busy_ = false;
  bool request_allow_ = false;
  bool request_fix_udev_ = false;
  bool request_fix_group_ = false;
  bool request_fix_acl_ = false;
  bool dismissed_ = false;
  bool quit_ = false;
};

// The extra height in dp the error page needs for msg: 20 dp per counted line beyond two (a line
// of 52 bytes or more counts once per started 52 bytes), at most 260.
int ErrorMessageExtraHeight(std::string_view msg);

// The plain-language explanations whose wording depends on whether the kernel module must be
// loaded as part of the fix.
std::string UinputAllowEli5(bool needs_module_load);
std::string UinputDeviceGroupEli5(bool needs_module_load);

// What a page says: the heading, the body text, the explanation (drawn only while shown) and
// the labels of the action row, left to right (the waiting line while busy). Empty for a phase
// outside the named ones.
struct UinputSetupTexts {
  std::string heading;
  std::string body;
  std::string eli5;
  std::vector<std::string> actions;
};
UinputSetupTexts UinputSetupTextsOf(const UinputSetupState& st);

// Draws the wizard's page for the state's phase over the whole window. Keeps nothing between
// frames: the state holds the scroll position, the clickables and the field.
struct UinputSetupStyle {
  const ui::Theme* Theme = nullptr;
  UinputSetupState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
