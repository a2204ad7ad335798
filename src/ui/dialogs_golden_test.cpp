// Goldens of the small dialogs: each laid out at its window's width through the frame harness and
// drawn in the real renderer on llvmpipe (built-in faces only), stacked into one picture per
// palette, compared with the PNGs in testdata/. The name dialogs show a name typed, the Add Device
// one also blank (its greyed button). TEGLO_UPDATE_GOLDEN=1 writes the pictures instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/ui/add_device.h"
#include "src/ui/app_notice.h"
#include "src/ui/device_delete.h"
#include "src/ui/device_rename.h"
#include "src/ui/device_repairqr.h"
#include "src/ui/no_network.h"
#include "src/ui/rename_server.h"
#include "src/ui/screen_warning.h"
#include "src/ui/text_injection_consent.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::dialoggoldentest {
namespace {

using teglo::layout::Context;
using teglo::layout::Dimensions;
namespace widgettest = teglo::widgettest;

// Every cell of the sheet is padded out to this width, which is the widest dialog drawn below. A
// 380-wide cell gets grey kBetween in columns 380 to 459.
constexpr int64_t kSheetWidth = 460;
// This is only the height offered to the layout pass. The picture is cut to the height the dialog
// reports, so this value never sets a cell's height.
constexpr int64_t kLayoutHeight = 2000;
constexpr teglo::image::RGBA kBetween{128, 128, 128, 255};  // around the narrower dialogs

// A rendered dialog together with the size it was laid out at. Sheet copies only the first width
// columns and height rows of image.
struct Drawn {
  teglo::image::RGBAImage image;
  int64_t width, height;
};

// One dialog at width pixels: one frame, its content height, then the picture.
Drawn DrawDialog(int64_t width, const std::function<Dimensions(const Context&)>& layout) {
  // A fresh harness per dialog, so no focus, hover or ops carry over from one dialog to the next.
  teglo::testing::FrameHarness h;
  int64_t height = 0;
  // The lambda runs inside this call and writes height by reference. The renderer below must be
  // opened only after Layout returns.
  h.Layout({width, kLayoutHeight}, {1, 1}, [&](Context gtx) {
    const Dimensions d = layout(gtx);
    height = d.Size.Y;
    return d;
  });
  widgettest::Renderer gpu;
  // A failed Open is recorded but does not stop the test; the drawing still goes into the sheet.
  EXPECT_TRUE(gpu.Open(static_cast<int>(width), static_cast<int>(height)));
  // The drawing is exactly width by height, the content size from the single frame above.
  return {gpu.Draw(h.ops()), width, height};
}

// Stacks the cells top to bottom in the order given, so the golden depends on the push order in
// the test. The sheet's height is the sum of the cell heights, but at least 1, so an empty list or
// all-zero heights still makes a valid image.
teglo::image::RGBAImage Sheet(const std::vector<Drawn>& cells) {
  int64_t total = 0;
  for (const Drawn& d : cells) total += d.height;
  teglo::image::RGBAImage sheet({{0, 0}, {kSheetWidth, std::max<int64_t>(total, 1)}});
  int64_t y0 = 0;
  for (const Drawn& d : cells) {
    // Columns at or past the cell's own width get kBetween. A 420-wide cell copies columns 0 to
    // 419 and fills 420 to 459 with grey.
    for (int64_t y = 0; y < d.height; ++y)
      for (int64_t x = 0; x < kSheetWidth; ++x)
        sheet.Set(x, y0 + y, x < d.width ? d.image.At(x, y) : kBetween);
    y0 += d.height;
  }
  return sheet;
}

// Each palette yields one sheet of eleven cells in fixed order and is compared with its own PNG.
TEST(DialogsGolden, EveryDialogInBothPalettes) {
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    // The same name labels failures and forms the golden's file name, dialogs_<mode>.png.
    const std::string name = std::string("dialogs_") + std::string(String(mode));
    SCOPED_TRACE(name);
    // Every lambda below captures th and its state by reference. DrawDialog calls them before
    // returning, while these locals are still in scope.
    const Theme th = NewThemeMode(mode);
    std::vector<Drawn> cells;
    {
      // An empty name, which shows the confirm button greyed.
      AddDeviceState blank;
      cells.push_back(DrawDialog(380, [&](const Context& g) {
        return AddDeviceStyle{&th, &blank}.Layout(g);
      }));
      AddDeviceState named;
      // The same dialog with a name typed, so the confirm button is live.
      named.NameInput.Editor.SetText("My iPhone");
      cells.push_back(DrawDialog(380, [&](const Context& g) {
        return AddDeviceStyle{&th, &named}.Layout(g);
      }));
    }
    {
      // The rename dialog opens with the given current name already in its field.
      RenameDeviceState s("id", "Ada's iPad");
      cells.push_back(DrawDialog(380, [&](const Context& g) {
        return RenameDeviceStyle{&th, &s}.Layout(g);
      }));
    }
    {
      RenameServerState s("Studio desk");
      cells.push_back(DrawDialog(380, [&](const Context& g) {
        return RenameServerStyle{&th, &s}.Layout(g);
      }));
    }
    {
      DeleteDeviceState s("id", "Ada's iPad");
      cells.push_back(DrawDialog(380, [&](const Context& g) {
        return DeleteDeviceStyle{&th, &s}.Layout(g);
      }));
    }
    {
      RepairQRState s("id", "Ada's iPad");
      cells.push_back(DrawDialog(380, [&](const Context& g) { return RepairQRStyle{&th, &s}.Layout(g); }));
    }
    {
      // Long enough to wrap at 460, so the golden covers a multi-line message.
      ScreenWarningState s(
          "You appear to be sharing multiple screens. Zorvik only supports sharing a single screen due to "
          "Wayland "
          "limitations.");
      cells.push_back(DrawDialog(460, [&](const Context& g) {
        return ScreenWarningStyle{&th, &s}.Layout(g);
      }));
      // The disclaimer shares this block and width with the warning but has no state arguments.
      ScreenDisclaimerState d;
      cells.push_back(DrawDialog(460, [&](const Context& g) {
        return ScreenDisclaimerStyle{&th, &d}.Layout(g);
      }));
    }
    {
      // The consent dialog drawn for this one kind of change, at 420.
      TextInjectionConsentState s(TextInjectionChange::kRegisterInputMethod);
      cells.push_back(DrawDialog(420, [&](const Context& g) {
        return TextInjectionConsentStyle{&th, &s}.Layout(g);
      }));
    }
    {
      NoNetworkState s;
      cells.push_back(DrawDialog(460, [&](const Context& g) { return NoNetworkStyle{&th, &s}.Layout(g); }));
    }
    {
      // The app name goes into the heading and the remedy is a paragraph; drawn at 440.
      AppNoticeState s("Krita", "Open Settings, Configure Krita, Tablet settings and choose the Wintab API.");
      cells.push_back(DrawDialog(440, [&](const Context& g) { return AppNoticeStyle{&th, &s}.Layout(g); }));
    }
    // The golden path is built from the ZORVIK_UI_GOLDEN_DIR macro plus the per-palette name.
    EXPECT_TRUE(
        teglo::gputest::CompareGolden(Sheet(cells), std::string(ZORVIK_UI_GOLDEN_DIR) + "/" + name + ".png"));
  }
}

}  // namespace
}  // namespace zorvik::ui::dialoggoldentest
