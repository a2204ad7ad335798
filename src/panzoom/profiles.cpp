// The built-in application profiles: how each drawing, design and note program pans and zooms
// with a mouse and keyboard.
#include <algorithm>
#include <optional>

#include "src/panzoom/panzoom.h"

namespace zorvik::panzoom {
namespace {

constexpr uint16_t kKeyMinus = 12;
constexpr uint16_t kKeyEqual = 13;
constexpr uint16_t kKeyLeftShift = 42;
constexpr uint16_t kKeyLeftAlt = 56;
constexpr uint16_t kKeySpace = 57;
constexpr uint16_t kKeyLeftCtrl = 29;
constexpr uint16_t kKeyLeftMeta = 125;
constexpr uint8_t kButtonLeft = 1;
constexpr uint8_t kButtonMiddle = 4;

// Where an application's profile differs between systems; no built-in entry needs it yet.
struct AppMapping {
  Profile base;
  std::optional<Profile> mac_os;
  std::optional<Profile> windows;

  const Profile& Resolve(std::string_view os) const {
    if (os == "darwin" && mac_os) return *mac_os;
    if (os == "windows" && windows) return *windows;
    return base;
  }
};

struct AppEntry {
  std::vector<std::string> match;
  AppMapping mapping;
};

Profile Named(Profile p, std::string name) {
  p.name = std::move(name);
  return p;
}

// Middle-button pan, drag up with the primary modifier to zoom in.
Profile KritaProfile() {
  Profile p;
  p.name = "Krita";
  p.pan_button = kButtonMiddle;
  p.zoom_button = kButtonMiddle;
  p.zoom_modifiers = {kPrimaryModifier};
  p.pixels_per_e_fold = 144;
  p.zoom_in_is_up = true;
  p.anchors_pointer = true;
  return p;
}

// Middle-button pan and zoom taps of `in` / `out`.
Profile MiddlePanProfile(std::string name, Chord in, Chord out, double step) {
  Profile p;
  p.name = std::move(name);
  p.pan_button = kButtonMiddle;
  p.zoom_in_chord = std::move(in);
  p.zoom_out_chord = std::move(out);
  p.zoom_step_factor = step;
  p.anchors_pointer = true;
  return p;
}

// Space-drag to pan and `mod` with +/- to zoom: the common binding of canvas applications.
Profile SpaceDragProfile(std::string name, uint16_t mod) {
  Profile p;
  p.name = std::move(name);
  p.pan_button = kButtonLeft;
  p.pan_modifiers = {kKeySpace};
  p.zoom_in_chord = {{mod}, kKeyEqual};
  p.zoom_out_chord = {{mod}, kKeyMinus};
  p.zoom_step_factor = 1.5;
  p.anchors_pointer = true;
  return p;
}
Profile SpaceDragCanvasProfile() { return SpaceDragProfile("", kPrimaryModifier); }

// Note programs that scroll their pages themselves: zoom shortcuts only.
Profile CtrlZoomOnlyProfile() {
  Profile p;
  p.zoom_in_chord = {{kPrimaryModifier}, kKeyEqual};
  p.zoom_out_chord = {{kPrimaryModifier}, kKeyMinus};
  p.zoom_step_factor = 1.5;
  return p;
}

AppEntry Entry(std::vector<std::string> match, Profile p) { return {std::move(match), {std::move(p), {}, {}}}; }

// In matching order: the first entry with a match text inside the id wins, so more specific
// texts come first.
const std::vector<AppEntry>& Registry() {
  static const std::vector<AppEntry> registry = [] {
    std::vector<AppEntry> r;
    r.push_back(Entry({"krita"}, KritaProfile()));
    r.push_back(Entry({"inkscape"}, MiddlePanProfile("Inkscape", {{}, kKeyEqual}, {{}, kKeyMinus}, 1.414)));
    r.push_back(Entry({"gimp"}, MiddlePanProfile("GIMP", {{kKeyLeftShift}, kKeyEqual}, {{}, kKeyMinus}, 1.414)));
    r.push_back(Entry({"photoshop"}, Named(SpaceDragCanvasProfile(), "Photoshop")));
    r.push_back(Entry({"illustrator"}, Named(SpaceDragCanvasProfile(), "Illustrator")));
    r.push_back(Entry({"affinity"}, Named(SpaceDragCanvasProfile(), "Affinity")));
    r.push_back(Entry({"clipstudiopaint", "celsys"}, Named(SpaceDragCanvasProfile(), "Clip Studio Paint")));
    r.push_back(Entry({"medibang"}, Named(SpaceDragCanvasProfile(), "MediBang Paint")));
    r.push_back(Entry({"fresco"}, Named(SpaceDragCanvasProfile(), "Adobe Fresco")));
    r.push_back(Entry({"freeform"}, Named(SpaceDragCanvasProfile(), "Apple Freeform")));
    r.push_back(Entry({"miro", "realtimeboard"}, Named(SpaceDragCanvasProfile(), "Miro")));
    r.push_back(Entry({"pixelmator.x"}, Named(SpaceDragCanvasProfile(), "Pixelmator Pro")));
    r.push_back(Entry({"canva"}, Named(SpaceDragCanvasProfile(), "Canva")));
    r.push_back(Entry({"whiteboard"}, SpaceDragProfile("Microsoft Whiteboard", kKeyLeftAlt)));
    r.push_back(Entry({"goodnotes"}, Named(CtrlZoomOnlyProfile(), "Goodnotes")));
    r.push_back(Entry({"xodo"}, Named(CtrlZoomOnlyProfile(), "Xodo")));
    r.push_back(Entry({"artrage"}, Named(CtrlZoomOnlyProfile(), "ArtRage")));
    return r;
  }();
  return registry;
}

void ResolvePrimary(std::vector<uint16_t>& keys, uint16_t primary) {
  std::replace(keys.begin(), keys.end(), kPrimaryModifier, primary);
}

}  // namespace

Profile ProfileFor(std::string_view app_id, std::string_view os) {
  if (app_id.empty()) return {};
  std::string id(app_id);
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  for (const AppEntry& entry : Registry()) {
    bool hit = std::any_of(entry.match.begin(), entry.match.end(),
                           [&](const std::string& m) { return id.find(m) != std::string::npos; });
    if (!hit) continue;
    // A copy: the registry's lists keep the placeholder for the next lookup.
    Profile p = entry.mapping.Resolve(os);
    uint16_t primary = os == "darwin" ? kKeyLeftMeta : kKeyLeftCtrl;
    ResolvePrimary(p.pan_modifiers, primary);
    ResolvePrimary(p.zoom_modifiers, primary);
    ResolvePrimary(p.zoom_in_chord.modifiers, primary);
    ResolvePrimary(p.zoom_out_chord.modifiers, primary);
    return p;
  }
  return {};
}

}  // namespace zorvik::panzoom
