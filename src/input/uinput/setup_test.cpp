// What New asks of the kernel, device by device, compared with tables written from the device
// descriptions (not captured from the code).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/uinput_events.h"
#include "src/input/uinput/uinput.h"

namespace zorvik::input::uinput::test {
namespace {

using testing::FakeUinput;
using testing::UinputCall;

// One call as a line: "open O_WRONLY|O_NONBLOCK|O_CLOEXEC mode=0", "UI_SET_EVBIT 1",
// "UI_ABS_SETUP code=0 value=0 min=0 max=65535 fuzz=0 flat=0 res=100", "UI_DEV_SETUP bus=3 ...",
// "UI_DEV_CREATE".
std::string Line(const UinputCall& c) {
  if (c.call == "open") return "open " + c.Field("flagnames") + " mode=" + c.Field("mode");
  if (c.call != "ioctl") return c.call;
  std::string name = c.Field("name");
  if (name == "UI_ABS_SETUP") {
    return fmt::format("UI_ABS_SETUP code={} value={} min={} max={} fuzz={} flat={} res={}", c.Field("code"),
                       c.Field("value"), c.Field("min"), c.Field("max"), c.Field("fuzz"), c.Field("flat"),
                       c.Field("res"));
  }
  if (name == "UI_DEV_SETUP") {
    return fmt::format("UI_DEV_SETUP bus={} vendor={} product={} version={} name={} ff={}", c.Field("bus"),
                       c.Field("vendor"), c.Field("product"), c.Field("version"), c.Field("devname"), c.Field("ff"));
  }
  if (c.fields.count("arg")) return name + " " + c.Field("arg");
  return name;
}

std::string Abs(int code, int min, int max, int res) {
  return fmt::format("UI_ABS_SETUP code={} value=0 min={} max={} fuzz=0 flat=0 res={}", code, min, max, res);
}
std::string Dev(int product, const char* name) {
  return fmt::format("UI_DEV_SETUP bus=3 vendor=1 product={} version=1 name={} ff=0", product, name);
}
const std::string kOpen = "open O_WRONLY|O_NONBLOCK|O_CLOEXEC mode=0";

TEST(UinputSetupTest, NewCreatesTheFiveDevicesExactly) {
  FakeUinput shim;
  auto b = New();
  ASSERT_TRUE(b.has_value()) << b.error().Text();

  std::vector<std::vector<std::string>> want(6);
  // Numbers: EV_KEY 1, EV_REL 2, EV_ABS 3; REL_X 0, REL_Y 1, REL_HWHEEL 6, REL_WHEEL 8,
  // REL_WHEEL_HI_RES 11, REL_HWHEEL_HI_RES 12; BTN_LEFT 272, BTN_RIGHT 273, BTN_MIDDLE 274.
  want[kMouse] = {kOpen,
                  "UI_SET_EVBIT 1",
                  "UI_SET_EVBIT 2",
                  "UI_SET_RELBIT 0",
                  "UI_SET_RELBIT 1",
                  "UI_SET_RELBIT 8",
                  "UI_SET_RELBIT 6",
                  "UI_SET_RELBIT 11",
                  "UI_SET_RELBIT 12",
                  "UI_SET_KEYBIT 272",
                  "UI_SET_KEYBIT 273",
                  "UI_SET_KEYBIT 274",
                  Dev(1, "Zorvik Virtual Mouse"),
                  "UI_DEV_CREATE"};
  want[kKeyboard] = {kOpen, "UI_SET_EVBIT 1"};
  for (int code = 1; code <= 255; ++code) want[kKeyboard].push_back("UI_SET_KEYBIT " + std::to_string(code));
  want[kKeyboard].push_back(Dev(2, "Zorvik Virtual Keyboard"));
  want[kKeyboard].push_back("UI_DEV_CREATE");
  // BTN_SOUTH 0x130=304, EAST 305, NORTH 0x133=307, WEST 0x134=308, TL 310, TR 311, TL2 312,
  // TR2 313, SELECT 314, START 315, THUMBL 0x13d=317, THUMBR 318, MODE 0x13c=316; ABS_X 0,
  // ABS_Y 1, ABS_RX 3, ABS_RY 4, ABS_HAT0X 16, ABS_HAT0Y 17.
  want[kGamepad] = {kOpen,
                    "UI_SET_EVBIT 1",
                    "UI_SET_EVBIT 3",
                    "UI_SET_KEYBIT 304",
                    "UI_SET_KEYBIT 305",
                    "UI_SET_KEYBIT 307",
                    "UI_SET_KEYBIT 308",
                    "UI_SET_KEYBIT 310",
                    "UI_SET_KEYBIT 311",
                    "UI_SET_KEYBIT 312",
                    "UI_SET_KEYBIT 313",
                    "UI_SET_KEYBIT 314",
                    "UI_SET_KEYBIT 315",
                    "UI_SET_KEYBIT 317",
                    "UI_SET_KEYBIT 318",
                    "UI_SET_KEYBIT 316"};
  for (int code : {0, 1, 3, 4, 16, 17}) {
    want[kGamepad].push_back("UI_SET_ABSBIT " + std::to_string(code));
    want[kGamepad].push_back(Abs(code, -32768, 32767, 0));
  }
  want[kGamepad].push_back(Dev(3, "Zorvik Virtual Gamepad"));
  want[kGamepad].push_back("UI_DEV_CREATE");
  // INPUT_PROP_DIRECT 1; BTN_TOOL_PEN 0x140=320, TOOL_RUBBER 321, TOUCH 0x14a=330, STYLUS 331,
  // STYLUS2 332; ABS_PRESSURE 0x18=24, DISTANCE 25, TILT_X 26, TILT_Y 27, ABS_Z 2.
  want[kTablet] = {kOpen,
                   "UI_SET_PROPBIT 1",
                   "UI_SET_EVBIT 1",
                   "UI_SET_EVBIT 3",
                   "UI_SET_KEYBIT 320",
                   "UI_SET_KEYBIT 321",
                   "UI_SET_KEYBIT 330",
                   "UI_SET_KEYBIT 331",
                   "UI_SET_KEYBIT 332",
                   "UI_SET_ABSBIT 0",
                   Abs(0, 0, 65535, 100),
                   "UI_SET_ABSBIT 1",
                   Abs(1, 0, 65535, 100),
                   "UI_SET_ABSBIT 24",
                   Abs(24, 0, 65535, 0),
                   "UI_SET_ABSBIT 25",
                   Abs(25, 0, 65535, 0),
                   "UI_SET_ABSBIT 26",
                   Abs(26, -9000, 9000, 5730),
                   "UI_SET_ABSBIT 27",
                   Abs(27, -9000, 9000, 5730),
                   "UI_SET_ABSBIT 2",
                   Abs(2, 0, 35999, 0),
                   Dev(4, "Zorvik Virtual Tablet"),
                   "UI_DEV_CREATE"};
  want[kAbsMouse] = {kOpen,
                     "UI_SET_EVBIT 1",
                     "UI_SET_EVBIT 3",
                     "UI_SET_EVBIT 2",
                     "UI_SET_RELBIT 8",
                     "UI_SET_KEYBIT 272",
                     "UI_SET_KEYBIT 273",
                     "UI_SET_KEYBIT 274",
                     "UI_SET_ABSBIT 0",
                     Abs(0, 0, 65535, 0),
                     "UI_SET_ABSBIT 1",
                     Abs(1, 0, 65535, 0),
                     Dev(5, "Zorvik Virtual AbsMouse"),
                     "UI_DEV_CREATE"};

  auto calls = shim.Calls();
  // Devices are made one after the other, each on its own descriptor, and every call succeeds.
  std::vector<std::vector<std::string>> got(6);
  int prev_dev = 0;
  for (const auto& c : calls) {
    ASSERT_GE(c.dev, prev_dev) << "device " << c.dev << " set up out of order";
    ASSERT_LE(c.dev, 5);
    prev_dev = c.dev;
    EXPECT_GE(c.ret, 0) << Line(c);
    got[c.dev].push_back(Line(c));
  }
  for (int dev = kMouse; dev <= kAbsMouse; ++dev) {
    SCOPED_TRACE(DevName(dev));
    EXPECT_EQ(got[dev], want[dev]);
  }
  // The name field is the fixed 80 bytes, zero-filled after the name.
  for (const auto& c : calls) {
    if (c.Field("name") != "UI_DEV_SETUP") continue;
    std::string hex = c.Field("hex");
    ASSERT_EQ(hex.size(), 2u * 92);
    std::string name = c.Field("devname");
    EXPECT_EQ(hex.substr(16 + 2 * name.size(), 2 * (80 - name.size())), std::string(2 * (80 - name.size()), '0'));
  }
  EXPECT_EQ(shim.OpenDescriptors(), 5);
  ASSERT_TRUE((*b)->Close().has_value());
  EXPECT_EQ(shim.OpenDescriptors(), 0);
}

}  // namespace
}  // namespace zorvik::input::uinput::test
