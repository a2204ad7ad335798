/*
 * Turns support values into text, builds the blocked-input error, and answers questions about a
 * Backend by looking for its optional-ability interfaces with dynamic_cast, using fixed defaults
 * when an ability is absent. InstallGamepad asks GamepadSupportOf first, so a back-end that counts
 * as ready never reaches its installer.
 */
#include "src/input/backend.h"

namespace zorvik::input {

std::string_view String(GamepadSupport support) {
  switch (support) {
    case GamepadSupport::kNone:
      return "none";
    case GamepadSupport::kReady:
      return "ready";
    case GamepadSupport::kNeedsDriver:
      return "needs-driver";
  }
  // Reached for bytes outside the three enumerators, such as 7.
  return "unknown";
}

std::string BlockedError::Text() const {
  if (program.empty()) return "injected input is being discarded by the window with focus";
  return "injected input is being discarded by the window with focus (" + program +
         ", which runs with administrator rights)";
}

Error MakeBlockedError(std::string program) {
  BlockedError payload{std::move(program)};
  std::string text = payload.Text();
  return Error::WithPayload(std::move(text), std::move(payload));
}

GamepadSupport GamepadSupportOf(Backend* b) {
  if (b == nullptr) return GamepadSupport::kNone;
  if (auto* r = dynamic_cast<GamepadReporter*>(b)) return r->GamepadSupport();
  return GamepadSupport::kReady;
}

PenSupport PenSupportOf(Backend* b) {
  if (auto* r = dynamic_cast<PenReporter*>(b)) return r->PenSupport();
  return PenSupport::kTablet;
}

Result<void> InstallGamepad(Backend* b) {
  // A null back-end reads as none, and dynamic_cast of null gives null, so it ends in
  // kErrGamepadNotInstallable.
  if (GamepadSupportOf(b) == GamepadSupport::kReady) return {};
  if (auto* installer = dynamic_cast<GamepadInstaller*>(b)) return installer->InstallGamepad();
  return Fail(kErrGamepadNotInstallable);
}

}  // namespace zorvik::input
