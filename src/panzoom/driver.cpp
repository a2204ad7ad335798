// The gesture driver: replays one device's pan and pinch as the buttons, modifiers, drags and
// zoom shortcuts of the application's profile.
//
// A begin grabs (anchors the pointer, presses the intent's keys, then its button); updates drag
// or zoom; switching between pan and zoom inside a gesture lets go of one grip and takes the
// other; an end or a forced end lets go. Keys are always released in the reverse order of their
// presses, each one even when another release failed, so nothing stays held by a gesture. The
// driver has no lock of its own: the device server calls it under the device's session lock.
#include <algorithm>
#include <cmath>
#include <limits>

#include "src/panzoom/panzoom.h"

namespace zorvik::panzoom {
namespace {

constexpr int kMaxTapsPerUpdate = 32;

// The failures of one command's steps, in the order they happened.
class StepErrors {
 public:
  // Notes a failure; true when the step succeeded.
  bool Add(Status r) {
    if (r) return true;
    errors_.push_back(std::move(r).error());
    return false;
  }
  bool Empty() const { return errors_.empty(); }
  Status Take() {
    if (errors_.empty()) return {};
    if (errors_.size() == 1) return Fail(std::move(errors_[0]));
    std::string text;
    for (const Error& e : errors_) {
      if (!text.empty()) text += '\n';
      text += e.Text();
    }
    // Error keeps one cause: the first failure, so Is/Errno/As still find what it carried.
    return Fail(WrapAs(std::move(text), std::move(errors_[0])));
  }

 private:
  std::vector<Error> errors_;
};

int16_t SaturateInt16(double v) {
  if (!(v > std::numeric_limits<int16_t>::min())) return std::numeric_limits<int16_t>::min();
  if (v >= std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  return static_cast<int16_t>(v);
}

class GestureDriver final : public Driver {
 public:
  explicit GestureDriver(DriverSettings s)
      : backend_(s.backend),
        raw_(dynamic_cast<input::RawMover*>(s.backend)),
        profile_(std::move(s.profile)),
        anchor_(std::move(s.anchor)) {}

  Status Handle(const protocol::PanZoomCmd& cmd) override {
    if (!profile_.Supported()) return {};
    StepErrors errs;
    switch (cmd.phase) {
      case kPhaseBegin:
        if (active_) Release(errs);
        Grab(cmd, errs);
        break;
      case kPhaseChange:
        if (!active_) break;
        if (cmd.intent != intent_) Regrab(cmd, errs);
        Apply(cmd, errs);
        break;
      case kPhaseEnd:
      case kPhaseCancel:
        if (active_) Release(errs);
        break;
      default:
        break;
    }
    return errs.Take();
  }

  bool Active() const override { return active_; }

 private:
  struct Grip {
    uint8_t button;
    const std::vector<uint16_t>& keys;
  };

  Grip GripOf(uint8_t intent) const {
    if (intent == kIntentZoom) return {profile_.zoom_button, profile_.zoom_modifiers};
    return {profile_.pan_button, profile_.pan_modifiers};
  }
  bool ZoomIsDiscrete() const {
    return profile_.zoom_button == 0 && (!profile_.zoom_in_chord.Empty() || !profile_.zoom_out_chord.Empty());
  }
  bool IsDiscreteZoom(uint8_t intent) const { return intent == kIntentZoom && ZoomIsDiscrete(); }

  void Grab(const protocol::PanZoomCmd& cmd, StepErrors& errs) {
    if (IsDiscreteZoom(cmd.intent)) {
      // Zoom steps are whole taps; nothing is held between them.
      active_ = true;
      intent_ = kIntentZoom;
      applied_scale_ = 1;
      zoom_remainder_ = 0;
      return;
    }
    Grip grip = GripOf(cmd.intent);
    if (grip.button == 0) return;
    Press(grip, cmd, errs);
    active_ = true;
    intent_ = cmd.intent;
    applied_scale_ = 1;
    zoom_remainder_ = 0;
  }

  // Switches grips inside a gesture. The applied scale stays, so a zoom goes on from where the
  // gesture already is.
  void Regrab(const protocol::PanZoomCmd& cmd, StepErrors& errs) {
    Grip old = GripOf(intent_);
    if (old.button != 0) {
      errs.Add(backend_->MouseButton(old.button, false));
      ReleaseKeys(old.keys, errs);
    }
    if (IsDiscreteZoom(cmd.intent)) {
      active_ = true;
      intent_ = kIntentZoom;
      zoom_remainder_ = 0;
      return;
    }
    Grip grip = GripOf(cmd.intent);
    if (grip.button == 0) {
      active_ = false;
      return;
    }
    Press(grip, cmd, errs);
    active_ = true;
    intent_ = cmd.intent;
    zoom_remainder_ = 0;
  }

  void Release(StepErrors& errs) {
    Grip grip = GripOf(intent_);
    active_ = false;
    zoom_remainder_ = 0;
    if (grip.button == 0) return;
    errs.Add(backend_->MouseButton(grip.button, false));
    ReleaseKeys(grip.keys, errs);
  }

  void Press(Grip grip, const protocol::PanZoomCmd& cmd, StepErrors& errs) {
    AnchorPointer(cmd, errs);
    for (uint16_t key : grip.keys) errs.Add(backend_->KeyPress(key, true));
    errs.Add(backend_->MouseButton(grip.button, true));
  }

  void ReleaseKeys(const std::vector<uint16_t>& keys, StepErrors& errs) {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) errs.Add(backend_->KeyPress(*it, false));
  }

  void AnchorPointer(const protocol::PanZoomCmd& cmd, StepErrors& errs) {
    if (!profile_.anchors_pointer) return;
    auto [x, y] = anchor_ ? anchor_(cmd.anchor_x, cmd.anchor_y) : std::pair{cmd.anchor_x, cmd.anchor_y};
    errs.Add(backend_->MouseMoveAbsolute(x, y));
  }

  void Apply(const protocol::PanZoomCmd& cmd, StepErrors& errs) {
    if (cmd.intent == kIntentZoom) {
      double s = cmd.scale == 0 ? 1.0 : cmd.scale / 256.0;
      if (ZoomIsDiscrete()) {
        ZoomSteps(s, errs);
      } else {
        DragZoom(s, errs);
      }
      return;
    }
    if (cmd.dx != 0 || cmd.dy != 0) MoveDrag(cmd.dx, cmd.dy, errs);
  }

  void MoveDrag(int16_t dx, int16_t dy, StepErrors& errs) {
    errs.Add(raw_ != nullptr ? raw_->MoveMouseRaw(dx, dy) : backend_->MoveMouse(dx, dy));
  }

  // A vertical drag of PixelsPerEFold pixels per factor e of the pinch; the fraction of a pixel
  // that does not make a whole one is carried to the next update.
  void DragZoom(double s, StepErrors& errs) {
    if (s <= 0 || applied_scale_ <= 0 || s / applied_scale_ <= 0) return;
    double pixels = std::log(s / applied_scale_) * profile_.pixels_per_e_fold;
    if (profile_.zoom_in_is_up) pixels = -pixels;
    pixels += zoom_remainder_;
    double whole = std::trunc(pixels);
    zoom_remainder_ = pixels - whole;
    applied_scale_ = s;
    if (whole != 0) MoveDrag(0, SaturateInt16(whole), errs);
  }

  // Whole zoom-shortcut taps for the scale reached; what one update cannot tap (beyond 32) stays
  // pending for the next.
  void ZoomSteps(double s, StepErrors& errs) {
    double factor = profile_.zoom_step_factor;
    if (s <= 0 || applied_scale_ <= 0 || factor <= 1 || s / applied_scale_ <= 0) return;
    double steps = std::trunc(std::log(s / applied_scale_) / std::log(factor));
    if (steps == 0) return;
    const Chord& chord = steps > 0 ? profile_.zoom_in_chord : profile_.zoom_out_chord;
    if (chord.Empty()) return;
    int n = static_cast<int>(std::min(std::fabs(steps), double{kMaxTapsPerUpdate}));
    applied_scale_ *= std::pow(factor, steps > 0 ? n : -n);
    TapChord(chord, n, errs);
  }

  void TapChord(const Chord& chord, int n, StepErrors& errs) {
    bool ok = true;
    for (uint16_t m : chord.modifiers) ok = errs.Add(backend_->KeyPress(m, true)) && ok;
    for (int i = 0; ok && chord.key != 0 && i < n; ++i) {
      ok = errs.Add(backend_->KeyPress(chord.key, true)) && errs.Add(backend_->KeyPress(chord.key, false));
    }
    ReleaseKeys(chord.modifiers, errs);
  }

  input::Backend* backend_;
  input::RawMover* raw_;
  Profile profile_;
  AnchorMapper anchor_;
  bool active_ = false;
  uint8_t intent_ = 0;
  double applied_scale_ = 1;
  double zoom_remainder_ = 0;
};

}  // namespace

std::unique_ptr<Driver> NewDriver(DriverSettings settings) {
  return std::make_unique<GestureDriver>(std::move(settings));
}

}  // namespace zorvik::panzoom
