// The About window's content in a frame harness, for the tests: a sixteen-row table, and a rig
// that lays the content out frame after frame, finds texts through their semantic labels and
// clicks with real pointer input.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/ui/about.h"
#include "teglo/io/input/pointer_queue.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::abouttest {

using teglo::image::Point;
using teglo::image::Rectangle;

// A table of sixteen rows in four licences, the MIT rows first and Apache last, as the grouping
// must keep them.
inline std::vector<LicenseEntry> SixteenRows() {
  const char* mit = "MIT";
  const char* bsd3 = "BSD-3-Clause";
  const char* bsd2 = "BSD-2-Clause";
  return {
      {"Toolkit", "UI toolkit and shader programs", mit},
      {"Tabler Icons", "Interface icons, redrawn as vector paths", mit},
      {"QR encoder", "QR code generation", mit},
      {"Secure datagrams", "DTLS implementation", mit},
      {"Datagram logging and transport", "Logging and transport for DTLS", mit},
      {"Service announcer", "Embedded mDNS", mit},
      {"xxHash", "Frame and tile hashing", mit},
      {"Back-off", "Retry backoff for mDNS", mit},
      {"Shaper", "Font shaping and line breaking", bsd3},
      {"Runtime", "Runtime, crypto, image, net, sys, text", bsd3},
      {"Typefaces", "By their designers", bsd3},
      {"DNS messages", "DNS message parsing for mDNS", bsd3},
      {"LZ4", "Screen tile compression", bsd3},
      {"Ostrand/dbus", "D-Bus bindings (Linux)", bsd2},
      {"Property lists", "Property list parsing (macOS)", bsd2},
      {"Tray", "System tray", "Apache-2.0"},
  };
}

// The window at one pixel per dp, tall enough that every entry is in view.
struct AboutRig {
  // logo: the icon's bytes in place of the built-in one.
  explicit AboutRig(std::vector<LicenseEntry> rows, Point size = {420, 2400}, ThemeMode mode = ThemeMode::kLight,
                    std::optional<std::span<const unsigned char>> logo = std::nullopt)
      : rows(std::move(rows)), state(NewState(this->rows, logo)), th(NewThemeMode(mode)), size(size) {}

  static AboutState NewState(const std::vector<LicenseEntry>& rows,
                             std::optional<std::span<const unsigned char>> logo) {
    if (logo) return AboutState(rows, *logo);
    return AboutState(rows);
  }

  void Frame() {
    h.Layout(size, {1, 1}, [&](teglo::layout::Context gtx) {
      state.Update(gtx);
      return AboutStyle{.Theme = &th, .State = &state, .Version = "1.1.0", .Update = update ? &*update : nullptr}
          .Layout(gtx);
    });
  }
  // Where the text was laid out, from the semantic labels of the last frame. Only the top left
  // corner is the text's own: a label's area reaches to the end of the space it was given.
  std::optional<Rectangle> LabelAt(const std::string& text) {
    std::vector<teglo::io::input::SemanticNode> nodes;
    h.router().AppendSemantics(nodes);
    for (const auto& n : nodes) {
      if (n.Desc.Label == text) return n.Desc.Bounds;
    }
    return std::nullopt;
  }
  void Scroll(Point p, float dy) {
    h.MouseMove({static_cast<float>(p.X), static_cast<float>(p.Y)});
    h.Scroll({static_cast<float>(p.X), static_cast<float>(p.Y)}, {0, dy});
    Frame();
  }
  void Click(Point p) {
    const teglo::f32::Point at{static_cast<float>(p.X), static_cast<float>(p.Y)};
    h.MouseMove(at);
    h.MousePress(at);
    h.MouseRelease(at);
    Frame();
  }
  std::vector<bool> Expanded() const {
    std::vector<bool> out;
    for (size_t i = 0; i < rows.size(); ++i) out.push_back(state.IsExpanded(i));
    return out;
  }

  std::vector<LicenseEntry> rows;
  AboutState state;
  Theme th;
  Point size;
  std::optional<AboutUpdate> update;
  teglo::testing::FrameHarness h;
};

// A point on the first line of a text whose label area is r.
inline Point Centre(const Rectangle& r) { return {r.Min.X + 5, r.Min.Y + 7}; }


}  // namespace zorvik::ui::abouttest
