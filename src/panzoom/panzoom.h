// Pan/zoom profiles and the gesture driver, as the device server uses them.
//
// A PANZOOM gesture becomes the drag or zoom binding of the application under the fingers: the
// server looks up that application's profile and, when it is supported, makes a driver that
// holds the profile's button and modifiers for the gesture, moves and releases them:
//
//   panzoom::Profile p = panzoom::ProfileFor("org.inkscape.Inkscape", "linux");
//   if (p.Supported()) {
//     auto d = panzoom::NewDriver({.backend = input, .profile = p, .anchor = mapper});
//     d->Handle(begin); d->Handle(change); d->Handle(end);   // end releases what it holds
//   }
//
// ProfileFor fits ProfileLookup and NewDriver fits DriverFactory; the server takes them as such,
// so its tests can put stand-ins in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/input/backend.h"
#include "src/protocol/command.h"

namespace zorvik::panzoom {

inline constexpr uint8_t kPhaseBegin = 0;
inline constexpr uint8_t kPhaseChange = 1;
inline constexpr uint8_t kPhaseEnd = 2;
inline constexpr uint8_t kPhaseCancel = 3;
inline constexpr uint8_t kIntentPan = 0;
inline constexpr uint8_t kIntentZoom = 1;

// A key chord: modifiers held around one key.
struct Chord {
  std::vector<uint16_t> modifiers;
  uint16_t key = 0;
  bool Empty() const { return key == 0 && modifiers.empty(); }
  friend bool operator==(const Chord&, const Chord&) = default;
};

// One application's bindings for panning and zooming.
struct Profile {
  std::string name;
  uint8_t pan_button = 0;  // 0: none
  std::vector<uint16_t> pan_modifiers;
  uint8_t zoom_button = 0;
  std::vector<uint16_t> zoom_modifiers;
  double pixels_per_e_fold = 0;
  bool zoom_in_is_up = false;
  Chord zoom_in_chord;
  Chord zoom_out_chord;
  double zoom_step_factor = 0;
  bool anchors_pointer = false;

  // A profile with nothing to press is no profile at all.
  bool Supported() const {
    return pan_button != 0 || zoom_button != 0 || !zoom_in_chord.Empty() || !zoom_out_chord.Empty();
  }
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The profile of an application id for an operating system; the zero profile when none matches.
using ProfileLookup = std::function<Profile(std::string_view app_id, std::string_view os)>;

// Maps a 0..65535 point over the captured screen onto 0..65535 over the desktop.
using AnchorMapper = std::function<std::pair<uint16_t, uint16_t>(uint16_t x, uint16_t y)>;

// One gesture's player.
class Driver {
 public:
  virtual ~Driver() = default;
  // Acts on one PANZOOM command; phase 3 releases everything the driver holds.
  virtual Status Handle(const protocol::PanZoomCmd& cmd) = 0;
  // Whether the driver holds a button or modifiers.
  virtual bool Active() const = 0;
};

struct DriverSettings {
  input::Backend* backend = nullptr;  // key, button, absolute and relative pointer operations
  Profile profile;
  AnchorMapper anchor;
};

using DriverFactory = std::function<std::unique_ptr<Driver>(DriverSettings settings)>;

// In the built-in profiles, the key code that stands for the platform's primary modifier: left
// Meta on "darwin", left Control on every other system.
inline constexpr uint16_t kPrimaryModifier = 0xF000;

// The built-in profile of the first application whose match text occurs in the lower-cased id,
// with the primary modifier resolved for `os`; the zero profile when none matches (or the id is
// empty).
Profile ProfileFor(std::string_view app_id, std::string_view os);

// A driver that plays one gesture with the profile through the back-end: a relative drag goes
// through input::RawMover when the back-end offers it. A step that fails does not stop the steps
// after it; Handle returns the failures as one error, their texts joined by line breaks, wrapping
// the first.
std::unique_ptr<Driver> NewDriver(DriverSettings settings);

}  // namespace zorvik::panzoom
