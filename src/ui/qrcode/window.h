// The content of the window that shows a pairing QR code for the Zorvik app to scan: the device's
// name, an instruction, the code scaled to fit, a warning that it holds the device's private key,
// and a Done button. The state lives as long as the window; the style is built every frame from
// whatever the application holds at that moment, so a second pairing while the window is open
// shows its own code in the next frame:
//
//   qrcode::QRCodeState state;                          // when the window opens
//   ...each frame:
//   state.Update(gtx);
//   if (state.Done()) window.Perform(io::system::Action::kClose);
//   qrcode::QRCodeStyle{&theme, &state, holder.Current()}.Layout(gtx);
//
// Used on the window's own thread only. The image is shared with whoever made it and never changed
// here; the window's own converted copy of it is wiped when the image is replaced and when the
// state goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {
struct Theme;
}  // namespace zorvik::ui

namespace zorvik::ui::qrcode {

// The note under the code. The code carries the device's private signing key in the clear: whoever
// photographs it can pair as that device.
inline constexpr std::string_view kQRCodeNote =
    "The QR code contains the private pairing key for this device. Do not share it.";
inline constexpr std::string_view kQRCodeInstruction = "Scan this QR code with the Zorvik app";

class QRCodeState {
 public:
  QRCodeState() = default;
  ~QRCodeState();
  QRCodeState(const QRCodeState&) = delete;
  QRCodeState& operator=(const QRCodeState&) = delete;

  // Takes at most one click of the Done button this frame; the first one marks the window done.
  void Update(const teglo::layout::Context& gtx);
  // True from the first Done click on; it never goes back.
  bool Done() const { return done_; }

  teglo::widget::Clickable DoneClick;

 private:
  friend struct QRCodeStyle;
  friend struct QRCodeStateTesting;

  // The paint material of img, converted once per image and kept while img is the one shown.
  const teglo::op::paint::ImageOp& ImageOpFor(const std::shared_ptr<const teglo::image::Image>& img);
  void ForgetImage();

  bool done_ = false;
  std::shared_ptr<const teglo::image::Image> shown_;
  std::shared_ptr<teglo::image::RGBAImage> copy_;
  teglo::op::paint::ImageOp op_;
};

struct QRCodeData {
  std::string DeviceName;
  std::shared_ptr<const teglo::image::Image> QRImage;  // null: the space stays empty
};

struct QRCodeStyle {
  const ui::Theme* Theme = nullptr;
  QRCodeState* State = nullptr;
  QRCodeData Data;

  // The whole content over the Surface colour, as wide as the context allows.
  teglo::layout::Dimensions Layout(teglo::layout::Context gtx) const;
};

// Draws img scaled into a square: the side is the maximum height when that is above 0 and below
// the maximum width, otherwise the maximum width, and 200 dp when that comes out at 0 or less. The
// square is taken whether or not there is an image.
teglo::layout::Dimensions LayoutQRImage(const teglo::layout::Context& gtx,
                                        const teglo::op::paint::ImageOp* img);

}  // namespace zorvik::ui::qrcode
