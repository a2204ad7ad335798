#include "src/input/uinput/setup.h"

#include <fmt/format.h>
#include <linux/uinput.h>

#include <span>

#include "src/input/backend.h"

namespace zorvik::input::uinput {
namespace {

struct Axis {
  uint16_t code;
  int32_t min;
  int32_t max;
  int32_t resolution;
};

// The tablet's axes, in the order they are set up.
constexpr Axis kTabletAxes[] = {
    {ABS_X, 0, 65535, 100},         {ABS_Y, 0, 65535, 100},          {ABS_PRESSURE, 0, 65535, 0},
    {ABS_DISTANCE, 0, 65535, 0},    {ABS_TILT_X, -9000, 9000, 5730}, {ABS_TILT_Y, -9000, 9000, 5730},
    {ABS_Z, 0, 35999, 0},
};
constexpr Axis kGamepadAxes[] = {
    {ABS_X, -32768, 32767, 0},     {ABS_Y, -32768, 32767, 0},     {ABS_RX, -32768, 32767, 0},
    {ABS_RY, -32768, 32767, 0},    {ABS_HAT0X, -32768, 32767, 0}, {ABS_HAT0Y, -32768, 32767, 0},
};
constexpr Axis kAbsMouseAxes[] = {{ABS_X, 0, 65535, 0}, {ABS_Y, 0, 65535, 0}};

constexpr uint16_t kMouseRel[] = {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES};
constexpr uint16_t kPointerButtons[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
constexpr uint16_t kGamepadButtons[] = {BTN_SOUTH, BTN_EAST,  BTN_NORTH,  BTN_WEST,   BTN_TL,   BTN_TR,  BTN_TL2,
                                        BTN_TR2,   BTN_SELECT, BTN_START, BTN_THUMBL, BTN_THUMBR, BTN_MODE};
constexpr uint16_t kTabletButtons[] = {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2};

Result<void> EventBit(Device& d, int type, const char* name) {
  ZORVIK_TRY_WRAP(name, d.Ioctl(UI_SET_EVBIT, type));
  return {};
}

Result<void> Buttons(Device& d, std::span<const uint16_t> codes) {
  for (uint16_t code : codes) ZORVIK_TRY_WRAP(fmt::format("BTN 0x{:03x}", code), d.Ioctl(UI_SET_KEYBIT, code));
  return {};
}

Result<void> Axes(Device& d, std::span<const Axis> axes) {
  for (const Axis& a : axes) {
    ZORVIK_TRY_WRAP(fmt::format("ABS 0x{:02x}", a.code), d.Ioctl(UI_SET_ABSBIT, a.code));
    uinput_abs_setup setup{};
    setup.code = a.code;
    setup.absinfo.value = 0;
    setup.absinfo.minimum = a.min;
    setup.absinfo.maximum = a.max;
    setup.absinfo.fuzz = 0;
    setup.absinfo.flat = 0;
    setup.absinfo.resolution = a.resolution;
    ZORVIK_TRY_WRAP(fmt::format("ABS_SETUP 0x{:02x}", a.code), d.IoctlPtr(UI_ABS_SETUP, &setup));
  }
  return {};
}

DeviceId Id(uint16_t product) { return DeviceId{kBusUsb, kVendor, product, kVersion}; }

}  // namespace

Result<void> SetupMouse(Device& d) {
  ZORVIK_TRY(EventBit(d, EV_KEY, "EV_KEY"));
  ZORVIK_TRY(EventBit(d, EV_REL, "EV_REL"));
  for (uint16_t code : kMouseRel) ZORVIK_TRY_WRAP(fmt::format("REL 0x{:02x}", code), d.Ioctl(UI_SET_RELBIT, code));
  ZORVIK_TRY(Buttons(d, kPointerButtons));
  return d.Create(Id(1), "Zorvik Virtual Mouse");
}

Result<void> SetupKeyboard(Device& d) {
  ZORVIK_TRY(EventBit(d, EV_KEY, "EV_KEY"));
  for (int code = 1; code <= 255; ++code) {
    ZORVIK_TRY_WRAP(fmt::format("keycode {}", code), d.Ioctl(UI_SET_KEYBIT, code));
  }
  return d.Create(Id(2), "Zorvik Virtual Keyboard");
}

Result<void> SetupGamepad(Device& d) {
  ZORVIK_TRY(EventBit(d, EV_KEY, "EV_KEY"));
  ZORVIK_TRY(EventBit(d, EV_ABS, "EV_ABS"));
  ZORVIK_TRY(Buttons(d, kGamepadButtons));
  ZORVIK_TRY(Axes(d, kGamepadAxes));
  return d.Create(Id(3), "Zorvik Virtual Gamepad");
}

Result<void> SetupTablet(Device& d) {
  ZORVIK_TRY_WRAP("INPUT_PROP_DIRECT", d.Ioctl(UI_SET_PROPBIT, INPUT_PROP_DIRECT));
  ZORVIK_TRY(EventBit(d, EV_KEY, "EV_KEY"));
  ZORVIK_TRY(EventBit(d, EV_ABS, "EV_ABS"));
  ZORVIK_TRY(Buttons(d, kTabletButtons));
  ZORVIK_TRY(Axes(d, kTabletAxes));
  return d.Create(Id(4), kVirtualTabletName);
}

Result<void> SetupAbsMouse(Device& d) {
  ZORVIK_TRY(EventBit(d, EV_KEY, "EV_KEY"));
  ZORVIK_TRY(EventBit(d, EV_ABS, "EV_ABS"));
  ZORVIK_TRY(EventBit(d, EV_REL, "EV_REL"));
  ZORVIK_TRY_WRAP("REL_WHEEL", d.Ioctl(UI_SET_RELBIT, REL_WHEEL));
  ZORVIK_TRY(Buttons(d, kPointerButtons));
  ZORVIK_TRY(Axes(d, kAbsMouseAxes));
  return d.Create(Id(5), "Zorvik Virtual AbsMouse");
}

}  // namespace zorvik::input::uinput
