/*
 * Keeps the Keys tab's state and draws it. Keys reach HandleKeyEvent as evdev codes, from the
 * device or from Update, which converts the window's focused key events through TegloToLinux.
 * Under a mutex, the state tracks the keys held in press order, the last press time of each key
 * ever pressed, and a newest-first log capped at kLogCap. Layout takes one Snapshot per frame,
 * copied under the lock, and KeysDraw renders that copy: a strip of held and recently released
 * pills, a separator, as many log rows as fit, and a hint. While recent pills show, Layout asks
 * for another frame so they drop out once kRecentWindow passes.
 */
#include "src/ui/keys_tab.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <variant>

#include "src/ui/background.h"
#include "src/ui/chart.h"
#include "src/ui/key_names.h"
#include "src/ui/toast.h"
#include "src/ui/widgets.h"
#include "teglo/io/event.h"
#include "teglo/io/key.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
namespace clip = teglo::op::clip;
namespace paint = teglo::op::paint;
namespace key = teglo::io::key;
using teglo::image::NRGBA;
using teglo::unit::Dp;

namespace {

// The held_seq_ value of a code that is not held.
constexpr uint64_t kNotHeld = UINT64_MAX;
constexpr Dp kPillRadius{6};
constexpr Dp kPillBorder{1};

// Modifiers first, each group keeping its order.
void ModifiersFirst(std::vector<uint16_t>& codes) {
  // Keeps relative order within each group: held A (30), L-Shift (42), B (48) become L-Shift, A,
  // B.
  std::stable_partition(codes.begin(), codes.end(), IsModifierKey);
}

}  // namespace

bool IsModifierKey(uint16_t code) {
  // The codes the label table names L-Ctrl, L-Shift, R-Shift, L-Alt, CapsLock, R-Ctrl, R-Alt,
  // L-Meta and R-Meta.
  static constexpr std::array<uint16_t, 9> kModifiers{29, 42, 54, 56, 58, 97, 100, 125, 126};
  return std::find(kModifiers.begin(), kModifiers.end(), code) != kModifiers.end();
}

std::string KeyLabelOf(uint16_t code) {
  if (std::optional<std::string_view> name = LinuxKeyName(code)) return std::string(*name);
  // A code the table does not name, such as 84, reads "Key 84".
  return fmt::format("Key {}", code);
}

KeysTestState::KeysTestState(const Clock& clock)
    : clock_(clock), held_seq_(65536, kNotHeld), last_press_index_(65536, -1) {}

void KeysTestState::HandleKeyEvent(uint16_t code, bool pressed) {
  // Read before the lock: a clock may take its own lock.
  const WallTime now = pressed ? clock_.WallNow() : WallTime{};
  MutexLock lock(mu_);
  ++total_events_;
  if (pressed) {
    // A repeated press of a held key keeps its first sequence number, so the held order stays the
    // order of the first presses.
    if (!held_set_.test(code)) {
      held_set_.set(code);
      held_seq_[code] = next_seq_;
      held_.emplace(next_seq_++, code);
    }
    // last_press_ holds one entry per code ever pressed, found through last_press_index_. A repeat
    // only refreshes the time, and entries are never removed, so the list grows at most to the
    // number of distinct codes.
    const int32_t at = last_press_index_[code];
    if (at >= 0) {
      last_press_[static_cast<size_t>(at)].pressed_at = now;
    } else {
      last_press_index_[code] = static_cast<int32_t>(last_press_.size());
      last_press_.push_back({code, now});
    }
  } else if (held_set_.test(code)) {
    held_set_.reset(code);
    held_.erase(held_seq_[code]);
    held_seq_[code] = kNotHeld;
  }
  log_.push_front({code, pressed});
  // The newest entry sits at the front; past kLogCap the oldest one is dropped.
  if (log_.size() > kLogCap) log_.pop_back();
}

// The clock is read before SnapshotAt takes the lock, as in HandleKeyEvent.
KeysSnapshot KeysTestState::Snapshot() const { return SnapshotAt(clock_.WallNow()); }

KeysSnapshot KeysTestState::SnapshotAt(WallTime now) const {
  MutexLock lock(mu_);
  KeysSnapshot s;
  s.TotalEvents = total_events_;
  s.Held.reserve(held_.size());
  for (const auto& [seq, code] : held_) s.Held.push_back(code);
  ModifiersFirst(s.Held);
  // A key is recent when it is not held and its last press came strictly after now minus
  // kRecentWindow; one pressed exactly at the cutoff is left out.
  const WallTime cutoff = now - kRecentWindow;
  for (const KeyVisual& v : last_press_) {
    if (!held_set_.test(v.code) && v.pressed_at > cutoff) s.Recent.push_back(v.code);
  }
  // Held pills change only on events, so only recent ones need frames that arrive without input.
  s.NeedsAnim = !s.Recent.empty();
  if (s.Recent.size() > 1) ModifiersFirst(s.Recent);
  s.Log.assign(log_.begin(), log_.end());
  return s;
}

void KeysTestState::Update(const layout::Context& gtx) {
  // Focus is requested on every frame so the window's key events keep reaching this tag.
  gtx.Execute(key::FocusCmd{.Tag = Tag()});
  // Listing every modifier as optional lets a key match whichever of them are held.
  const key::Modifiers all = key::Modifiers::kCtrl | key::Modifiers::kCommand | key::Modifiers::kShift |
                             key::Modifiers::kAlt | key::Modifiers::kSuper;
  while (std::optional<teglo::io::event::Event> ev =
             gtx.Event(key::FocusFilter{.Target = Tag()}, key::Filter{.Focus = Tag(), .Optional = all})) {
    const auto* e = std::get_if<key::Event>(&*ev);
    // The focus filter also yields focus events, which are not key events and are skipped.
    if (e == nullptr) continue;
    std::optional<uint16_t> code = TegloToLinux(e->Name);
    // Names with no code, such as the keypad's Enter, are neither counted nor logged.
    if (!code) continue;
    // Any state other than a press counts as a release.
    HandleKeyEvent(*code, e->State == key::State::kPress);
  }
}

KeysTabColors KeysColorsFor(const Theme& th) {
  const bool dark = th.Mode == ThemeMode::kDark;
  const Palette& p = th.Palette;
  return {
      .KeyBg = {0, 122, 255, 24},
      .KeyBorder = {0, 122, 255, 64},
      .KeyText = dark ? NRGBA{75, 162, 255, 255} : NRGBA{0, 94, 204, 255},
      .ModBg = {255, 159, 10, 24},
      .ModBorder = {255, 159, 10, 64},
      .ModText = dark ? NRGBA{255, 159, 10, 255} : NRGBA{148, 90, 0, 255},
      .RecentBg = {0, 122, 255, 12},
      .RecentBorder = {0, 122, 255, 32},
      .RecentText = p.TextSecondary,
      .LogPress = p.PrimaryText,
      .ArrowPress = dark ? p.Online : NRGBA{32, 124, 56, 255},
      .ArrowRelease = p.DangerText,
  };
}

namespace {

// The theme and colours for one frame; its methods draw from a snapshot and never touch the live
// state.
struct KeysDraw {
  const Theme& th;
  KeysTabColors colors;

  // The pill recorded, not yet drawn: its size and its replay.
  struct Pill {
    layout::Dimensions dims;
    teglo::op::CallOp call;
  };

  Pill RecordPill(const layout::Context& gtx, uint16_t code, bool faded) const {
    // Faded wins over modifier, so a released modifier shows in the recent colours.
    NRGBA bg = colors.KeyBg, border = colors.KeyBorder, text = colors.KeyText;
    if (faded) {
      bg = colors.RecentBg, border = colors.RecentBorder, text = colors.RecentText;
    } else if (IsModifierKey(code)) {
      bg = colors.ModBg, border = colors.ModBorder, text = colors.ModText;
    }
    teglo::op::Ops& ops = *gtx.Ops;
    // Recording the whole pill lets LayoutPills measure it before placing it, and drop it
    // unreplayed if it does not fit.
    teglo::op::MacroOp outer = teglo::op::Record(ops);
    const layout::Dimensions d =
        layout::Inset{.Top = Dp(2), .Bottom = Dp(2)}.Layout(gtx, [&](layout::Context g) {
          // Cleared so the pill takes its label's width instead of stretching to the minimum.
          g.Constraints.Min = {};
          // The label is recorded first so its size is known before the background and border are
          // painted. It is replayed afterwards so the text lands on top.
          teglo::op::MacroOp m = teglo::op::Record(ops);
          const layout::Dimensions ld =
              layout::Inset{.Top = Dp(4), .Bottom = Dp(4), .Left = Dp(10), .Right = Dp(10)}.Layout(
                  g, TabText(th, TextSmall, KeyLabelOf(code), text, teglo::font::Weight::kSemiBold));
          const teglo::op::CallOp label = m.Stop();
          const teglo::image::Rectangle r{{0, 0}, ld.Size};
          const int64_t radius = g.Dp(kPillRadius);
          paint::FillShape(ops, bg, clip::UniformRRect(r, radius).Op(ops));
          paint::FillShape(ops, border,
                           clip::Stroke{.Path = clip::UniformRRect(r, radius).Path(ops),
                                        .Width = static_cast<float>(g.Dp(kPillBorder))}
                               .Op());
          label.Add(ops);
          return ld;
        });
    return {d, outer.Stop()};
  }

  // One row of pills, as many as fit the width whole: a device may hold thousands of keys, and
  // laying out the ones nobody can see would stall the frame.
  layout::Dimensions LayoutPills(const layout::Context& gtx, const KeysSnapshot& snap) const {
    teglo::op::Ops& ops = *gtx.Ops;
    const int64_t gap = gtx.Dp(SpaceXS);
    const int64_t max_w = gtx.Constraints.Max.X;
    std::vector<Pill> pills;
    int64_t x = 0, h = 0;
    const auto add = [&](uint16_t code, bool faded) {
      // The first pill starts at 0 and each later one a gap after the last. With a 4 px gap and
      // pills 40 and 30 wide, the second starts at 44 and x ends at 74.
      const int64_t start = pills.empty() ? 0 : x + gap;
      Pill p = RecordPill(gtx, code, faded);
      // A pill that overflows is recorded but never replayed. Returning false ends both loops, so
      // no later, narrower pill takes its place.
      if (start + p.dims.Size.X > max_w) return false;
      x = start + p.dims.Size.X;
      h = std::max(h, p.dims.Size.Y);
      pills.push_back(std::move(p));
      return true;
    };
    bool room = true;
    // Held pills come first; recent ones fill only the width left after them.
    for (size_t i = 0; room && i < snap.Held.size(); ++i) room = add(snap.Held[i], false);
    for (size_t i = 0; room && i < snap.Recent.size(); ++i) room = add(snap.Recent[i], true);
    int64_t at = 0;
    for (const Pill& p : pills) {
      // Each pill is centred vertically in the row's tallest height.
      teglo::op::TransformStack t = teglo::op::Offset({at, (h - p.dims.Size.Y) / 2}).Push(ops);
      p.call.Add(ops);
      t.Pop();
      at += p.dims.Size.X + gap;
    }
    // The width ends at the last pill's right edge, without a trailing gap.
    return {.Size = {x, h}};
  }

  layout::Dimensions LayoutHeldKeys(const layout::Context& gtx, const KeysSnapshot& snap) const {
    return layout::Inset{.Top = SpaceM, .Bottom = SpaceS, .Left = SpaceM, .Right = SpaceM}.Layout(
        gtx, [&](layout::Context g) {
          layout::Dimensions d;
          // The incoming minimum width is saved before either branch changes the constraints, so
          // the strip can be widened back to it below.
          const int64_t min_w = g.Constraints.Min.X;
          if (snap.Held.empty() && snap.Recent.empty()) {
            g.Constraints.Min.X = g.Constraints.Max.X;
            teglo::material::LabelStyle l = TabText(th, TextCaption, kNoKeysHeld, th.Palette.TextSecondary);
            l.Alignment = teglo::text::Alignment::kMiddle;
            d = l.Layout(g);
          } else {
            g.Constraints.Min = {};
            d = LayoutPills(g, snap);
          }
          // The strip spans the tab however few pills it holds.
          d.Size.X = std::max(d.Size.X, min_w);
          // A floor on the height, applied to the empty message and to the pills alike.
          d.Size.Y = std::max(d.Size.Y, g.Dp(kHeldStripMinHeight));
          return d;
        });
  }

  layout::Dimensions LayoutLogRow(const layout::Context& gtx, const KeyLogEntry& e, size_t index) const {
    const int64_t row_h = gtx.Dp(kKeyLogRowHeight);
    const int64_t w = gtx.Constraints.Max.X;
    // Rows alternate between two backgrounds by their index in the log.
    paint::FillShape(*gtx.Ops, index % 2 == 0 ? th.Palette.Surface : th.Palette.BgLight,
                     clip::Rect{{{0, 0}, {w, row_h}}}.Op());
    const char* arrow = e.Pressed ? "\u2193" : "\u2191";
    const NRGBA arrow_color = e.Pressed ? colors.ArrowPress : colors.ArrowRelease;
    const NRGBA label_color = e.Pressed ? colors.LogPress : th.Palette.TextSecondary;
    // Each cell is forced to the full row height so Flex centres the arrow and label across the
    // whole row.
    const auto cell = [row_h](layout::Dimensions d) {
      d.Size.Y = row_h;
      return d;
    };
    layout::Context g = gtx;
    // Fixed to exactly one row, whatever the caller's constraints.
    g.Constraints = {{w, row_h}, {w, row_h}};
    layout::Inset{.Left = SpaceM, .Right = SpaceM}.Layout(g, [&](layout::Context g2) {
      g2.Constraints.Min = {};
      return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
          g2,
          {layout::Rigid([&](layout::Context g3) {
             return cell(TabText(th, TextSmall, arrow, arrow_color, teglo::font::Weight::kBold).Layout(g3));
           }),
           layout::Rigid(
               [&](layout::Context g3) { return cell(layout::Spacer{.Width = SpaceS}.Layout(g3)); }),
           layout::Rigid([&](layout::Context g3) {
             return cell(
                 TabText(th, TextSmall, KeyLabelOf(e.Keycode), label_color, teglo::font::Weight::kMedium)
                     .Layout(g3));
           })});
    });
    return {.Size = {w, row_h}};
  }

  layout::Dimensions LayoutEventLog(const layout::Context& gtx, const KeysSnapshot& snap) const {
    if (snap.Log.empty()) {
      return layout::Direction(layout::Direction::kCenter).Layout(gtx, [&](layout::Context g) {
        return TabText(th, TextBody, kKeysLogEmpty, th.Palette.TextSecondary).Layout(g);
      });
    }
    const int64_t row_h = gtx.Dp(kKeyLogRowHeight);
    // The number of rows that fit, by integer division: 300 px of height with 44 px rows gives 6.
    // A zero row height yields no rows rather than a division by zero.
    const size_t fit = row_h > 0 ? static_cast<size_t>(gtx.Constraints.Max.Y / row_h) : 0;
    const size_t rows = std::min(snap.Log.size(), fit);
    return layout::Inset{.Top = SpaceXS, .Bottom = SpaceXS}.Layout(gtx, [&](layout::Context g) {
      int64_t y = 0;
      for (size_t i = 0; i < rows; ++i) {
        teglo::op::TransformStack t = teglo::op::Offset({0, y}).Push(*g.Ops);
        y += LayoutLogRow(g, snap.Log[i], i).Size.Y;
        t.Pop();
      }
      // Claims the full width, and at least the minimum height.
      return layout::Dimensions{.Size = {g.Constraints.Max.X, std::max(y, g.Constraints.Min.Y)}};
    });
  }

  layout::Dimensions LayoutHint(const layout::Context& gtx) const {
    return layout::Inset{.Top = SpaceS, .Bottom = SpaceS, .Left = SpaceM, .Right = SpaceM}.Layout(
        gtx, [&](layout::Context g) {
          // The label spans the full width so that its middle alignment centres the text in the
          // strip.
          g.Constraints.Min.X = g.Constraints.Max.X;
          teglo::material::LabelStyle l = TabText(th, TextCaption, kKeysHint, th.Palette.TextSecondary);
          l.Alignment = teglo::text::Alignment::kMiddle;
          return l.Layout(g);
        });
  }
};

}  // namespace

layout::Dimensions KeysTabStyle::Layout(const layout::Context& gtx) const {
  layout::Context g = gtx;
  // The tab always fills the whole area it is given.
  g.Constraints.Min = g.Constraints.Max;
  const teglo::image::Point size = g.Constraints.Max;
  {
    // Registers the state's tag over the tab's area, the tag that Update focuses and reads key
    // events for.
    clip::Stack area = clip::Rect{{{0, 0}, size}}.Push(*g.Ops);
    teglo::io::event::Op(*g.Ops, State->Tag());
    area.Pop();
  }
  // One copy per frame; everything drawn below reads it, not the live state.
  const KeysSnapshot snap = State->Snapshot();
  // Keeps frames coming while recent pills show, so they expire without further input.
  if (snap.NeedsAnim) ScheduleAnimation(g);
  const KeysDraw draw{*Theme, KeysColorsFor(*Theme)};
  LayoutBgFull(g, Theme->Palette.Surface, [&](layout::Context g2) {
    g2.Constraints.Min = g2.Constraints.Max;
    return layout::Flex{.Axis = layout::Axis::kVertical}.Layout(
        g2, {layout::Rigid([&](layout::Context g3) {
               return LayoutBg(g3, Theme->Palette.BgLight, [&](layout::Context g4) {
                 g4.Constraints.Min.X = g4.Constraints.Max.X;
                 return draw.LayoutHeldKeys(g4, snap);
               });
             }),
             layout::Rigid([&](layout::Context g3) { return Separator(g3, Theme->Palette.SeparatorDark); }),
             layout::Flexed(1, [&](layout::Context g3) { return draw.LayoutEventLog(g3, snap); }),
             layout::Rigid([&](layout::Context g3) { return draw.LayoutHint(g3); })});
  });
  // Reports the full area, whatever the content measured.
  return {.Size = size};
}

}  // namespace zorvik::ui
