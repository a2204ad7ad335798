/*
 * Tests the free functions over Backend with three hand-made back-ends of growing ability.
 * PlainBackend has none, ReportingBackend adds the gamepad and pen reports, and InstallingBackend
 * adds an installer that counts its calls and returns a result the test sets. Each test builds its
 * back-ends locally, so no state passes between tests.
 */
#include "src/input/backend.h"

#include <gtest/gtest.h>

namespace zorvik::input {
namespace {

// A back-end with no abilities: every operation succeeds and does nothing.
class PlainBackend : public Backend {
 public:
  Result<void> Close() override { return {}; }
  Result<void> DoubleClick(uint8_t) override { return {}; }
  Result<void> GamepadAxis(uint8_t, int16_t) override { return {}; }
  Result<void> GamepadButton(uint8_t, bool) override { return {}; }
  Result<void> HScroll(int16_t, ScrollStyle) override { return {}; }
  Result<void> KeyPress(uint16_t, bool) override { return {}; }
  Result<void> MouseButton(uint8_t, bool) override { return {}; }
  Result<void> MouseMoveAbsolute(uint16_t, uint16_t) override { return {}; }
  Result<void> MoveMouse(int16_t, int16_t) override { return {}; }
  Result<void> PenInput(uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) override { return {}; }
  Result<void> Scroll(int16_t, ScrollStyle) override { return {}; }
  Result<void> TypeText(std::string_view) override { return {}; }
};

// Reports whatever gamepad support a test sets, kNone until changed. For the pen it always reports
// pointer, which differs from the tablet default, so a report can be told apart from the fallback.
class ReportingBackend : public PlainBackend, public GamepadReporter, public PenReporter {
 public:
  input::GamepadSupport support = input::GamepadSupport::kNone;
  input::GamepadSupport GamepadSupport() override { return support; }
  input::PenSupport PenSupport() override { return input::PenSupport::kPointer; }
};

class InstallingBackend : public ReportingBackend, public GamepadInstaller {
 public:
  // Counts calls, so a test can prove the installer was skipped when support is already ready.
  int installs = 0;
  Result<void> result;
  Result<void> InstallGamepad() override {
    ++installs;
    return result;
  }
};

TEST(BackendTest, InstallGamepad) {
  PlainBackend plain;
  // With no reporter, a plain back-end counts as ready, so this succeeds without any installer.
  EXPECT_TRUE(InstallGamepad(&plain).has_value());
  EXPECT_EQ(GamepadSupportOf(&plain), GamepadSupport::kReady);

  // Null is none, not ready, and has no installer to cast to, so this fails with the
  // not-installable kind and that kind's own text.
  auto none = InstallGamepad(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrGamepadNotInstallable));
  EXPECT_EQ(none.error().Text(), "input: gamepad support cannot be installed on this platform");

  ReportingBackend reporter;  // reports "none" and cannot install
  // kNone with no GamepadInstaller fails. Once support is set to kReady, the same back-end
  // succeeds without being asked to install.
  auto r = InstallGamepad(&reporter);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrGamepadNotInstallable));
  reporter.support = GamepadSupport::kReady;
  EXPECT_TRUE(InstallGamepad(&reporter).has_value());

  InstallingBackend installer;
  installer.support = GamepadSupport::kNeedsDriver;
  installer.result = Fail("driver refused");
  // Needs-driver reaches the installer, whose own error comes back unchanged after exactly one
  // call.
  auto ir = InstallGamepad(&installer);
  ASSERT_FALSE(ir.has_value());
  EXPECT_EQ(ir.error().Text(), "driver refused");
  EXPECT_EQ(installer.installs, 1);
  installer.support = GamepadSupport::kReady;  // ready: the installer is not asked
  EXPECT_TRUE(InstallGamepad(&installer).has_value());
  EXPECT_EQ(installer.installs, 1);
}

TEST(BackendTest, SupportDefaults) {
  PlainBackend plain;
  ReportingBackend reporter;
  EXPECT_EQ(GamepadSupportOf(nullptr), GamepadSupport::kNone);
  // PlainBackend has no PenReporter, so the tablet default applies; the reporter's pointer answer
  // wins over it.
  EXPECT_EQ(PenSupportOf(&plain), PenSupport::kTablet);
  EXPECT_EQ(PenSupportOf(&reporter), PenSupport::kPointer);
}

TEST(BackendTest, ValueTypes) {
  EXPECT_EQ(Or(ScrollStyle::kUnset, ScrollStyle::kSmooth), ScrollStyle::kSmooth);
  EXPECT_EQ(Or(ScrollStyle::kDetents, ScrollStyle::kSmooth), ScrollStyle::kDetents);
  // Or passes through any byte other than 0, even one outside the enum.
  EXPECT_EQ(Or(static_cast<ScrollStyle>(9), ScrollStyle::kSmooth), static_cast<ScrollStyle>(9));

  EXPECT_EQ(String(GamepadSupport::kNone), "none");
  EXPECT_EQ(String(GamepadSupport::kReady), "ready");
  EXPECT_EQ(String(GamepadSupport::kNeedsDriver), "needs-driver");
  EXPECT_EQ(String(static_cast<GamepadSupport>(7)), "unknown");
}

TEST(BackendTest, BlockedErrorText) {
  // An empty program gives the short text, without the parenthesised part.
  Error anon = MakeBlockedError("");
  EXPECT_EQ(anon.Text(), "injected input is being discarded by the window with focus");
  Error named = MakeBlockedError("gparted");
  EXPECT_EQ(named.Text(),
            "injected input is being discarded by the window with focus (gparted, which runs with "
            "administrator rights)");
  // Found through wrapping, as the device server looks for it.
  Error wrapped = Wrap("mouse button", named);
  const BlockedError* p = wrapped.As<BlockedError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->program, "gparted");
  // An error built from plain text has no payload, so As yields null.
  EXPECT_EQ(Error("other").As<BlockedError>(), nullptr);
}

}  // namespace
}  // namespace zorvik::input
