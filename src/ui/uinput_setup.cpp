/*
 * Drives and draws the window that walks the user through getting access to /dev/uinput.
 * UinputSetupState holds the phase, the target group, one-shot request flags and the view toggles:
 * Update turns clicks and editor submits into those flags, Take consumes a flag, and SetPhase,
 * SetError and SetManual move the page on and clear busy_. UinputSetupTextsOf derives the heading,
 * body, explanation and button labels from the state. The private Page class lays those texts out
 * with the matching click handles, and UinputSetupStyle::Layout stacks a scrolling body over a
 * fixed action row. WindowHeight and FitHeight size the window for each phase and grow it by the
 * body's overflow.
 */
#include "src/ui/uinput_setup.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "fmt/format.h"
#include "src/base/text.h"
#include "src/ui/background.h"
#include "src/ui/menu_icons.h"
#include "src/ui/palette.h"
#include "teglo/io/clipboard.h"
#include "teglo/io/stream.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/op.h"
#include "teglo/widget/border.h"
#include "teglo/widget/editor.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using layout::Context;
using layout::Dimensions;
using teglo::unit::Dp;

// Accepts the numeric range 0 to 7. Update, UinputSetupTextsOf and Layout stop early for any phase
// outside it.
bool IsKnownPhase(UinputSetupPhase p) {
  const int v = static_cast<int>(p);
  return v >= 0 && v <= 7;
}

// action_phase_ starts at the initial phase, so Retry before any Take returns to where the window
// opened.
UinputSetupState::UinputSetupState(UinputSetupPhase phase, std::string group, bool needs_module_load)
    : phase_(phase),
      target_group_(std::move(group)),
      needs_module_load_(needs_module_load),
      action_phase_(phase) {
  // A single-line editor with Submit set turns Enter into a SubmitEvent, which Update handles like
  // Apply.
  List.Axis = layout::Axis::kVertical;
  CustomInput.Editor.SingleLine = true;
  CustomInput.Editor.Submit = true;
}

// Returns true once per raised flag and clears it. It also records the phase the request came
// from: AddMe taken in kGroupMember, then SetError, then Retry returns to kGroupMember.
bool UinputSetupState::Take(bool& flag) {
  if (!flag) return false;
  flag = false;
  action_phase_ = phase_;
  return true;
}

// Any result of a step ends the busy state.
void UinputSetupState::SetPhase(UinputSetupPhase p) {
  phase_ = p;
  busy_ = false;
}

// action_phase_ is left as it was, so Retry can go back to the page whose step failed.
void UinputSetupState::SetError(std::string message) {
  phase_ = UinputSetupPhase::kError;
  error_message_ = std::move(message);
  busy_ = false;
}

void UinputSetupState::SetManual(std::string reason, std::string command) {
  // The seat rule needs no new login; every other fix changes group membership.
  manual_restart_ = phase_ != UinputSetupPhase::kAllow;
  // phase_ must still hold the previous page when manual_restart_ is computed above, so this
  // overwrite comes after it.
  phase_ = UinputSetupPhase::kManual;
  manual_reason_ = std::move(reason);
  manual_command_ = std::move(command);
  // A new command starts out as not yet copied, so the button reads "Copy command" again.
  copied_ = false;
  busy_ = false;
}

// Goes back to the phase of the last Take and drops the old message; busy_ is not touched.
void UinputSetupState::Retry() {
  phase_ = action_phase_;
  error_message_.clear();
}

// Heights per phase, taller while the explanation is shown.
int UinputSetupState::WindowHeight() const {
  const bool e = show_eli5_;
  switch (phase_) {
    case UinputSetupPhase::kDeviceGroup:
      return e ? 420 : 310;
    case UinputSetupPhase::kGroupMember:
      return e ? 380 : 280;
    case UinputSetupPhase::kAclConflict:
      return e ? 400 : 280;
    case UinputSetupPhase::kLogout:
      return e ? 420 : 280;
    case UinputSetupPhase::kManual:
      return e ? 650 : 500;
    case UinputSetupPhase::kError:
      // The error page ignores show_eli5_, because Body never shows an explanation there.
      return 235 + ErrorMessageExtraHeight(error_message_);
    case UinputSetupPhase::kKernelRestart:
      return e ? 370 : 280;
    case UinputSetupPhase::kAllow:
      return e ? 400 : 275;
  }
  // Reached only for a phase outside the switch.
  return 310;
}

int64_t UinputSetupState::BodyOverflow() const {
  // The list's Offset minus OffsetLast, floored at zero; FitHeight treats it as pixels of body
  // that did not fit.
  const int64_t o = List.Position.Offset - List.Position.OffsetLast;
  return o > 0 ? o : 0;
}

int UinputSetupState::FitHeight(int cur, const teglo::unit::Metric& metric) const {
  const int64_t o = BodyOverflow();
  // Unchanged when nothing overflows, when the scale is zero, negative or NaN (the negated > also
  // catches NaN), or when the cap is already reached.
  if (o == 0 || !(metric.PxPerDp > 0) || cur >= kUinputSetupMaxHeight) return cur;
  // Pixels to dp, rounded up: 45 px at PxPerDp 2 is ceil(22.5) = 23 dp, so 300 becomes 323, but
  // never more than kUinputSetupMaxHeight.
  const double dp = std::ceil(static_cast<double>(o) / static_cast<double>(metric.PxPerDp));
  return static_cast<int>(std::min<double>(cur + dp, kUinputSetupMaxHeight));
}

// Surrounding spaces are trimmed. A blank name changes neither the group nor the request.
void UinputSetupState::ApplyCustomGroup() {
  const std::string text = CustomInput.Editor.Text();
  const std::string_view name = TrimSpace(text);
  if (name.empty()) return;
  target_group_ = std::string(name);
  request_fix_udev_ = true;
}

void UinputSetupState::Update(const Context& gtx) {
  // Handled before the busy check, so the explanation can be toggled while a step runs.
  if (HelpClick.Clicked(gtx)) show_eli5_ = !show_eli5_;
  // While a step runs the page offers nothing but the explanation.
  if (busy_ || !IsKnownPhase(phase_)) return;
  switch (phase_) {
    case UinputSetupPhase::kDeviceGroup:
      if (UseInputClick.Clicked(gtx)) {
        // The button fixes the group to "input", whatever was typed in the field.
        target_group_ = "input";
        request_fix_udev_ = true;
      }
      if (CustomClick.Clicked(gtx)) show_custom_input_ = !show_custom_input_;
      // Back only hides the field; a name already applied stays.
      if (BackClick.Clicked(gtx)) show_custom_input_ = false;
      if (ApplyClick.Clicked(gtx)) ApplyCustomGroup();
      // Drains every editor event of this frame; only submits matter.
      while (auto e = CustomInput.Editor.Update(gtx)) {
        if (std::holds_alternative<teglo::widget::SubmitEvent>(*e)) ApplyCustomGroup();
      }
      break;
    case UinputSetupPhase::kGroupMember:
      if (AddMeClick.Clicked(gtx)) request_fix_group_ = true;
      break;
    case UinputSetupPhase::kAclConflict:
      if (FixACLClick.Clicked(gtx)) request_fix_acl_ = true;
      break;
    case UinputSetupPhase::kLogout:
    // Both pages only end the window through dismissed_.
    case UinputSetupPhase::kKernelRestart:
      if (OKClick.Clicked(gtx)) dismissed_ = true;
      break;
    case UinputSetupPhase::kManual:
      if (CopyClick.Clicked(gtx)) {
        // The toolkit drops a write from a context without input; saying "Copied" then would
        // send the user to a root terminal with whatever the clipboard held before.
        if (gtx.Enabled()) {
          gtx.Execute(teglo::io::clipboard::WriteCmd{
              "application/text", std::make_shared<teglo::io::BytesReader>(manual_command_)});
          copied_ = true;
        }
      }
      if (QuitClick.Clicked(gtx)) quit_ = true;
      break;
    case UinputSetupPhase::kError:
      // Retry changes the phase directly; no request flag is raised.
      if (RetryClick.Clicked(gtx)) Retry();
      if (QuitClick.Clicked(gtx)) quit_ = true;
      break;
    case UinputSetupPhase::kAllow:
      if (AllowClick.Clicked(gtx)) request_allow_ = true;
      break;
  }
}

// Each newline-separated segment counts as 1 + length / 52 lines, by bytes. The extra is 20 ×
// lines − 40, clamped to 0..260: two short lines give 0, five give 60, and from 15 lines on it
// stays at 260. An empty message is one line and gives 0.
int ErrorMessageExtraHeight(std::string_view msg) {
  int64_t lines = 0;
  size_t start = 0;
  for (;;) {
    const size_t nl = msg.find('\n', start);
    const size_t len = (nl == std::string_view::npos ? msg.size() : nl) - start;
    lines += 1 + static_cast<int64_t>(len / 52);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return static_cast<int>(std::clamp<int64_t>(20 * lines - 40, 0, 260));
}

std::string UinputAllowEli5(bool needs_module_load) {
  std::string s =
      "This makes one change: it creates /etc/udev/rules.d/70-zorvik-uinput.rules. With it, the user who "
      "sits at "
      "this computer can use /dev/uinput. A user who logs in over the network cannot.";
  // The module sentence appears only when the module still has to be loaded.
  if (needs_module_load) s += " It also loads the uinput kernel module now.";
  return s;
}

std::string UinputDeviceGroupEli5(bool needs_module_load) {
  std::string s = "This will make the following changes:\n\n";
  // The module lines go before and after the rule line only when the module must be loaded.
  if (needs_module_load) s += "• Load the uinput kernel module\n";
  s += "• Create /etc/udev/rules.d/99-zorvik.rules\n";
  if (needs_module_load) s += "• Create /etc/modules-load.d/zorvik.conf\n";
  s += "• Add your user to the chosen device group";
  return s;
}

namespace {

// Sizes in dp for the icon, the gaps under the icon and heading, the side margins, the gap between
// paired buttons and the command box padding.
constexpr Dp kIconSize{48};
constexpr Dp kIconGap{12};
constexpr Dp kHeadingGap{6};
constexpr Dp kSideInset{24};
constexpr Dp kButtonGap{10};
constexpr Dp kCommandPad{10};

// The only action while a step is busy, used both in the texts and in Page::Waiting.
constexpr std::string_view kWaiting = "Waiting for your admin password…";

// Declared here so UinputSetupTextsOf can call it before its definition further down.
UinputSetupTexts PageTextOf(const UinputSetupState& st);

UinputSetupTexts MakeTexts(std::string heading, std::string body, std::string eli5) {
  UinputSetupTexts t;
  t.heading = std::move(heading);
  t.body = std::move(body);
  t.eli5 = std::move(eli5);
  return t;
}
// Chosen by ManualRestart: this one for fixes that change group membership, the next for the seat
// rule.
constexpr std::string_view kManualExplainRestart =
    "Granting access to an input device needs administrator rights, which Zorvik normally requests through a "
    "password dialog. That route is not available here, so the change has to be made from a terminal "
    "instead. The "
    "command sets who may use /dev/uinput; it changes nothing else. You will need to restart afterwards so "
    "your new "
    "group membership takes effect.";
constexpr std::string_view kManualExplainSeat =
    "Granting access to an input device needs administrator rights, which Zorvik normally requests through a "
    "password dialog. That route is not available here, so the change has to be made from a terminal "
    "instead. The "
    "command lets the user at this computer use /dev/uinput; it changes nothing else.";

}  // namespace

UinputSetupTexts UinputSetupTextsOf(const UinputSetupState& st) {
  const std::string& group = st.TargetGroup();
  UinputSetupTexts t = PageTextOf(st);
  // An out-of-range phase gets the empty texts from PageTextOf and no actions.
  if (!IsKnownPhase(st.Phase())) return t;
  if (st.Busy()) {
    // While busy, the single waiting label replaces every button.
    t.actions = {std::string(kWaiting)};
    return t;
  }
  switch (st.Phase()) {
    case UinputSetupPhase::kDeviceGroup:
      // The action order matches the indices that Page::Actions and CustomInput read: a[0] on the
      // left, a[1] on the right.
      t.actions = st.ShowCustomInput()
                      ? std::vector<std::string>{"Apply", "Back"}
                      : std::vector<std::string>{"Use input group", "Choose a different group"};
      break;
    case UinputSetupPhase::kGroupMember:
      t.actions = {"Add me to " + group};
      break;
    case UinputSetupPhase::kAclConflict:
      t.actions = {"Fix permissions"};
      break;
    case UinputSetupPhase::kLogout:
    case UinputSetupPhase::kKernelRestart:
      t.actions = {"OK"};
      break;
    case UinputSetupPhase::kManual:
      // The label turns to "Copied" only after Update has issued the clipboard write.
      t.actions = {st.Copied() ? "Copied" : "Copy command", "Quit"};
      break;
    case UinputSetupPhase::kError:
      t.actions = {"Try Again", "Quit"};
      break;
    case UinputSetupPhase::kAllow:
      t.actions = {"Allow"};
      break;
  }
  return t;
}

namespace {

UinputSetupTexts PageTextOf(const UinputSetupState& st) {
  const std::string& group = st.TargetGroup();
  switch (st.Phase()) {
    case UinputSetupPhase::kDeviceGroup:
      return MakeTexts(
          "Permission Required",
          "Zorvik needs access to /dev/uinput to create virtual input devices. Clicking below will ask "
          "for your admin password to set up device permissions.",
          UinputDeviceGroupEli5(st.NeedsModuleLoad()));
    case UinputSetupPhase::kGroupMember:
      return MakeTexts(
          "Group Membership",
          fmt::format("Your user account is not in the {} group. Clicking below will ask for your admin "
                      "password to add you to this group.",
                      group),
          "Your user account exists on the system, but it's not yet a member of the group that owns the "
          "input device. Adding you to the group is like getting a key to a locked room.");
    case UinputSetupPhase::kAclConflict:
      return MakeTexts(
          "Permission Override Detected",
          "Another program has set access controls on /dev/uinput that override the group permissions. "
          "Clicking below will ask for your admin password to fix this.",
          "Some packages (like brltty for Braille displays) use Linux ACLs to grant themselves access to "
          "/dev/uinput. As a side effect, this can block group-based access. The fix adds an explicit ACL "
          "entry for your group and updates the udev rule to prevent recurrence.");
    case UinputSetupPhase::kLogout:
      return MakeTexts(
          "Almost Done",
          fmt::format("You've been added to the {} group. Please restart your computer for the changes "
                      "to take effect, then re-launch Zorvik.",
                      group),
          "Linux only loads group membership at login. Since we just added you to a new group, you need to "
          "restart so the system picks up the change. After that, Zorvik will work normally.");
    case UinputSetupPhase::kManual:
      return MakeTexts(
          "Run This Once",
          st.ManualReason() +
              (st.ManualRestart()
                   ? "\n\nOpen a terminal, run the command below, then restart your computer and re-launch "
                     "Zorvik."
                   : "\n\nOpen a terminal, run the command below, then start Zorvik again."),
          std::string(st.ManualRestart() ? kManualExplainRestart : kManualExplainSeat));
    case UinputSetupPhase::kError:
      // No explanation text; Body also hides it on the error page.
      return MakeTexts("Setup Failed", st.ErrorMessage(), "");
    case UinputSetupPhase::kKernelRestart:
      return MakeTexts(
          "Restart Needed",
          "A system update installed a new Linux kernel. Zorvik can set up its input device only after the "
          "computer starts with that kernel. Restart your computer, then start Zorvik again.",
          "Zorvik needs the uinput kernel module. The update removed the modules of the kernel that runs "
          "now, and the new kernel runs only after a restart. Nothing was changed on your computer.");
    case UinputSetupPhase::kAllow:
      return MakeTexts(
          "Permission Required",
          "Zorvik needs access to /dev/uinput to create a virtual mouse, keyboard and pen. Click Allow and "
          "enter your password.",
          UinputAllowEli5(st.NeedsModuleLoad()));
  }
  // Out-of-range phases get empty texts.
  return {};
}

// A label whose lines are centred across the whole width it is given.
Dimensions CentredText(Context gtx, const Theme& th, teglo::unit::Sp size, std::string text,
                       teglo::image::NRGBA color) {
  teglo::material::LabelStyle l = teglo::material::Label(th.Material, size, std::move(text));
  l.Color = color;
  l.Alignment = teglo::text::Alignment::kMiddle;
  // Stretching the label to the full width makes kMiddle centre each line across the whole width,
  // not within the text's own width.
  gtx.Constraints.Min.X = gtx.Constraints.Max.X;
  return l.Layout(gtx);
}

Dimensions FullWidth(Context gtx, const teglo::material::ButtonStyle& b) {
  // The button is forced to the full available width.
  gtx.Constraints.Min.X = gtx.Constraints.Max.X;
  return b.Layout(gtx);
}

// Two buttons of exactly (W - gap) / 2 pixels each, the gap between them. A label too long for
// its half wraps; both buttons then take the taller one's height so the row stays even.
Dimensions SideBySide(Context gtx, const teglo::material::ButtonStyle& left,
                      const teglo::material::ButtonStyle& right) {
  const int64_t gap = gtx.Dp(kButtonGap);
  // Example: Max.X 400 px and a 10 dp gap at 2 px per dp (20 px) give 190 px per button. A
  // negative width is clamped to 0.
  const int64_t w = std::max<int64_t>(0, (gtx.Constraints.Max.X - gap) / 2);
  int64_t h = 0;
  {
    // Measured in a recording that is never replayed.
    teglo::op::MacroOp measure = teglo::op::Record(*gtx.Ops);
    Context g = gtx;
    g.Constraints = {{w, 0}, {w, gtx.Constraints.Max.Y}};
    // Both buttons are laid out at width w only to learn their heights; the taller one sets h.
    h = std::max(left.Layout(g).Size.Y, right.Layout(g).Size.Y);
    measure.Stop();
  }
  // Each button is pinned to width w and at least h tall, capped at the available height, so the
  // shorter one grows to match. The closure holds a reference to the button, which lives until
  // this function's Flex layout returns.
  const auto sized = [w, h](const teglo::material::ButtonStyle& b) {
    return [&b, w, h](Context g) {
      g.Constraints.Min.X = g.Constraints.Max.X = w;
      g.Constraints.Min.Y = std::min(h, g.Constraints.Max.Y);
      return b.Layout(g);
    };
  };
  const auto l = sized(left);
  const auto r = sized(right);
  return layout::Flex{.Axis = layout::Axis::kHorizontal}.Layout(
      gtx, {layout::Rigid(l), layout::Rigid([gap](Context) {
              return Dimensions{.Size = {gap, 0}};
            }),
            layout::Rigid(r)});
}

class Page {
 public:
  // The texts are computed once, when the Page is built, from the state at that moment.
  Page(const Theme& th, UinputSetupState& st) : th_(th), st_(st), text_(UinputSetupTextsOf(st)) {}

  Dimensions Body(const Context& gtx) {
    const Palette& pal = th_.Palette;
    // The error page uses the danger colour, shows no help button and no explanation.
    const bool error = st_.Phase() == UinputSetupPhase::kError;
    const auto icon = [&](Context g) {
      return layout::Inset{.Bottom = kIconGap}.Layout(g, [&](Context g2) { return Icon(g2); });
    };
    const auto heading = [&](Context g) {
      return layout::Inset{.Bottom = kHeadingGap}.Layout(g, [&](Context g2) {
        g2.Constraints.Min.X = 0;  // the column centres the row at its natural width
        return HeadingRow(g2, !error);
      });
    };
    const auto body = [&](Context g) {
      return layout::Inset{.Bottom = SpaceS}.Layout(g, [&](Context g2) {
        return CentredText(g2, th_, TextCaption, text_.body, error ? pal.DangerText : pal.TextSecondary);
      });
    };
    const auto command = [&](Context g) {
      // The command box exists only on the manual page.
      if (st_.Phase() != UinputSetupPhase::kManual) return Dimensions{};
      return layout::Inset{.Bottom = SpaceS}.Layout(g, [&](Context g2) { return CommandBox(g2); });
    };
    const auto eli5 = [&](Context g) {
      // The explanation shows only when it is toggled on and the page is not the error page.
      if (error || !st_.ShowEli5()) return Dimensions{};
      return layout::Inset{.Bottom = SpaceS}.Layout(
          g, [&](Context g2) { return CentredText(g2, th_, TextCaption, text_.eli5, pal.TextSecondary); });
    };
    // Middle alignment centres each child across the column.
    return layout::Flex{.Axis = layout::Axis::kVertical, .Alignment = layout::Alignment::kMiddle}.Layout(
        gtx, {layout::Rigid(icon), layout::Rigid(heading), layout::Rigid(body), layout::Rigid(command),
              layout::Rigid(eli5)});
  }

  Dimensions Actions(const Context& gtx) {
    // While busy, only the waiting label is shown, whatever the phase.
    if (st_.Busy()) return Waiting(gtx);
    const std::vector<std::string>& a = text_.actions;
    switch (st_.Phase()) {
      case UinputSetupPhase::kDeviceGroup:
        // a[0] and a[1] rely on UinputSetupTextsOf giving two labels for this phase; the custom
        // field uses its own pair.
        return st_.ShowCustomInput() ? CustomInput(gtx)
                                     : SideBySide(gtx, PrimaryButton(th_, st_.UseInputClick, a[0]),
                                                  SecondaryButton(th_, st_.CustomClick, a[1]));
      case UinputSetupPhase::kGroupMember:
        return FullWidth(gtx, PrimaryButton(th_, st_.AddMeClick, a[0]));
      case UinputSetupPhase::kAclConflict:
        return FullWidth(gtx, PrimaryButton(th_, st_.FixACLClick, a[0]));
      case UinputSetupPhase::kLogout:
      case UinputSetupPhase::kKernelRestart:
        return FullWidth(gtx, PrimaryButton(th_, st_.OKClick, a[0]));
      case UinputSetupPhase::kManual:
        return SideBySide(gtx, PrimaryButton(th_, st_.CopyClick, a[0]),
                          GhostButton(th_, st_.QuitClick, a[1]));
      case UinputSetupPhase::kError:
        return SideBySide(gtx, PrimaryButton(th_, st_.RetryClick, a[0]),
                          GhostButton(th_, st_.QuitClick, a[1]));
      case UinputSetupPhase::kAllow:
        return FullWidth(gtx, PrimaryButton(th_, st_.AllowClick, a[0]));
    }
    return {};
  }

 private:
  Dimensions Icon(const Context& gtx) {
    // A check mark after being added to the group, an error icon for errors, and a warning for
    // every other page.
    switch (st_.Phase()) {
      case UinputSetupPhase::kLogout:
        return DialogOKIcon(gtx, kIconSize, th_.Palette.Online);
      case UinputSetupPhase::kError:
        return DialogErrorIcon(gtx, kIconSize, th_.Palette.Danger);
      default:
        return DialogWarningIcon(gtx, kIconSize, ColorDotMinimize);
    }
  }

  Dimensions HeadingRow(const Context& gtx, bool with_help) {
    teglo::material::LabelStyle h = teglo::material::Label(th_.Material, TextLarge, text_.heading);
    h.Color = th_.Palette.TextPrimary;
    h.Font.Weight = teglo::font::Weight::kBold;
    h.Alignment = teglo::text::Alignment::kMiddle;
    // Without help, the heading is a lone centred label.
    if (!with_help) return h.Layout(gtx);
    const auto help = [&](Context g) {
      return layout::Inset{.Left = SpaceS}.Layout(g, [&](Context g2) {
        // Both forms use HelpClick, so Update's toggle works whichever is shown.
        if (st_.ShowEli5()) return GhostButton(th_, st_.HelpClick, "hide").Layout(g2);
        return HelpCircle(th_, st_.HelpClick).Layout(g2);
      });
    };
    return layout::Flex{.Axis = layout::Axis::kHorizontal, .Alignment = layout::Alignment::kMiddle}.Layout(
        gtx, {layout::Rigid(h), layout::Rigid(help)});
  }

  Dimensions CommandBox(Context gtx) {
    // The box spans the full width; the command inside is monospaced and left-aligned.
    gtx.Constraints.Min.X = gtx.Constraints.Max.X;
    return teglo::widget::Border{
        .Color = th_.Palette.SeparatorDark, .CornerRadius = InputRadius, .Width = InputBorder}
        .Layout(gtx, [&](Context g) {
          return layout::Inset::Uniform(kCommandPad).Layout(g, [&](Context g2) {
            teglo::material::LabelStyle l =
                teglo::material::Label(th_.Material, TextTiny, st_.ManualCommand());
            l.Color = th_.Palette.TextPrimary;
            l.Font.Typeface = "DejaVu Sans Mono";
            l.Alignment = teglo::text::Alignment::kStart;
            g2.Constraints.Min.X = g2.Constraints.Max.X;
            return l.Layout(g2);
          });
        });
  }

  Dimensions CustomInput(const Context& gtx) {
    // The name field above an Apply/Back pair; Enter in the field does what Apply does.
    const auto field = [&](Context g) {
      return layout::Inset{.Bottom = SpaceS}.Layout(g, [&](Context g2) {
        g2.Constraints.Min.X = g2.Constraints.Max.X;
        return TextInputStyle{.Theme = &th_, .Input = &st_.CustomInput, .Hint = "Group name (e.g. plugdev)"}
            .Layout(g2);
      });
    };
    const auto buttons = [&](Context g) {
      return SideBySide(g, PrimaryButton(th_, st_.ApplyClick, text_.actions[0]),
                        SecondaryButton(th_, st_.BackClick, text_.actions[1]));
    };
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        gtx, {layout::Rigid(field), layout::Rigid(buttons)});
  }

  Dimensions Waiting(Context gtx) {
    // Full width, so the centred label sits in the middle of the action row.
    gtx.Constraints.Min.X = gtx.Constraints.Max.X;
    return layout::Inset::Uniform(Dp(10)).Layout(gtx, [&](Context g) {
      return CentredText(g, th_, TextCaption, std::string(kWaiting), th_.Palette.TextSecondary);
    });
  }

  const Theme& th_;
  UinputSetupState& st_;
  UinputSetupTexts text_;
};

}  // namespace

Dimensions UinputSetupStyle::Layout(const Context& ctx) const {
  Context gtx = ctx;
  // The page always takes the full width it is given.
  gtx.Constraints.Min.X = gtx.Constraints.Max.X;
  UinputSetupState& st = *State;
  return LayoutBgFull(gtx, Theme->Palette.Surface, [&](Context g) {
    // An unknown phase draws only the background at the minimum size.
    if (!IsKnownPhase(st.Phase())) return Dimensions{.Size = g.Constraints.Min};
    Page page(*Theme, st);
    const auto body = [&](Context g2) {
      // The body takes all the room the action row leaves, so that row stays at the bottom.
      g2.Constraints.Min.Y = g2.Constraints.Max.Y;
      // A one-element list makes the body scroll; its position is what BodyOverflow reads.
      return st.List.Layout(g2, 1, [&](Context g3, int64_t) {
        return layout::Inset{.Top = SpaceXL, .Left = kSideInset, .Right = kSideInset}.Layout(
            g3, [&](Context g4) {
              g4.Constraints.Min.X = g4.Constraints.Max.X;
              return page.Body(g4);
            });
      });
    };
    const auto actions = [&](Context g2) {
      return layout::Inset{.Top = SpaceL, .Bottom = SpaceXL, .Left = kSideInset, .Right = kSideInset}.Layout(
          g2, [&](Context g3) {
            g3.Constraints.Min.X = g3.Constraints.Max.X;
            return page.Actions(g3);
          });
    };
    // The body is flexed to take the remaining height and the action row is rigid beneath it.
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        g, {layout::Flexed(1, body), layout::Rigid(actions)});
  });
}

}  // namespace zorvik::ui
