/*
 * Receives the fake uinput shim's forwarded writes on a Unix datagram socket and replays the
 * pointer part of each input report on an X server through XTest. Start opens the display and
 * binds the socket, then launches Run on a thread. Run gathers each device's events and, at
 * SYN_REPORT, plays them and waits with XSync. It then appends a Report, which other threads read
 * under mu_.
 */
#include "testing/uinput_x_bridge.h"

#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "testing/fake_uinput/forward.h"

namespace zorvik::testing {
namespace {

// Casts back the display, which is held as void* so that the header need not include Xlib.
Display* D(void* p) { return static_cast<Display*>(p); }

// Gives nanoseconds on CLOCK_MONOTONIC, the clock of written_ns, so played_ns - written_ns is the
// bridge's own delay.
int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// What one device has said since its last SYN_REPORT, and the absolute position it holds.
struct DeviceState {
  std::optional<int> abs_x, abs_y;  // last values, kept across reports like the kernel's
  bool abs_changed = false;
  int rel_x = 0, rel_y = 0, wheel = 0, hwheel = 0;
  std::vector<std::pair<unsigned, bool>> buttons;
};

// Maps an evdev key code to an X button; 0 marks codes the bridge does not play, such as keyboard
// keys.
unsigned XButton(uint16_t code) {
  switch (code) {
    case BTN_LEFT:
    case BTN_TOUCH:
      return 1;
    case BTN_MIDDLE:
    case BTN_STYLUS:
      return 2;
    case BTN_RIGHT:
    case BTN_STYLUS2:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

// A one-pixel screen or an empty range maps everything to pixel 0. Otherwise the value is clamped,
// then scaled with truncating integer division: 32768 in [0, 65535] over 1920 pixels gives 32768 *
// 1919 / 65535 = 959.
int UinputXBridge::ToScreen(int64_t v, int64_t min, int64_t max, int size) {
  if (size <= 1 || max <= min) return 0;
  v = std::clamp(v, min, max);
  return static_cast<int>((v - min) * (size - 1) / (max - min));
}

std::unique_ptr<UinputXBridge> UinputXBridge::Start(const std::string& display, std::string* error) {
  // Each early return hands back nullptr, and the half-built bridge's destructor closes whatever
  // display or socket was already opened.
  auto fail = [&](const std::string& why) -> std::unique_ptr<UinputXBridge> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  std::unique_ptr<UinputXBridge> b(new UinputXBridge());
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return fail("uinput bridge: cannot open display " + display);
  b->dpy_ = dpy;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) return fail("uinput bridge: no XTest on " + display);
  // The bridge's requests must not wait behind another client's grab.
  XTestGrabControl(dpy, True);
  b->width_ = DisplayWidth(dpy, DefaultScreen(dpy));
  b->height_ = DisplayHeight(dpy, DefaultScreen(dpy));

  b->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (b->fd_ < 0) return fail(std::string("uinput bridge: socket: ") + std::strerror(errno));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = b->socket_path();
  if (path.size() >= sizeof(a.sun_path)) return fail("uinput bridge: socket path too long: " + path);
  std::strcpy(a.sun_path, path.c_str());
  if (::bind(b->fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return fail("uinput bridge: bind " + path + ": " + std::strerror(errno));
  }
  UinputXBridge* self = b.get();
  // The thread starts last, once the display and socket are ready; the raw pointer holds because
  // the destructor joins the thread before closing either.
  b->thread_ = std::jthread([self](std::stop_token st) { self->Run(st); });
  return b;
}

UinputXBridge::~UinputXBridge() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (dpy_ != nullptr) XCloseDisplay(D(dpy_));
}

std::vector<UinputXBridge::Report> UinputXBridge::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

bool UinputXBridge::WaitForReports(size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reports_.size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void UinputXBridge::Run(std::stop_token st) {
  Display* dpy = D(dpy_);
  // Holds state per header device number across datagrams, so a report split over several writes
  // is gathered until its SYN_REPORT.
  std::map<int, DeviceState> devices;
  std::vector<unsigned char> buf(sizeof(ForwardHeader) + kForwardMaxEvents * sizeof(input_event));
  while (!st.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The time-out only bounds how long a stop waits; a datagram wakes the poll at once.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(ForwardHeader))) continue;
    ForwardHeader h;
    std::memcpy(&h, buf.data(), sizeof(h));
    // Drops the whole datagram if the magic is wrong, the count is too large, or the length is not
    // exactly the header plus count events.
    if (h.magic != kForwardMagic || h.count > kForwardMaxEvents ||
        static_cast<size_t>(n) != sizeof(h) + h.count * sizeof(input_event)) {
      continue;
    }
    // An absolute pointer needs absolute X and Y plus a touch, pen or left button, so a gamepad's
    // ABS_X and ABS_Y are never played.
    const bool abs_pointer =
        (h.caps & kForwardHasAbsXY) != 0 &&
        (h.caps & (kForwardHasBtnTouch | kForwardHasToolPen | kForwardHasBtnLeft)) != 0;
    const bool rel_pointer = (h.caps & kForwardHasRelXY) != 0;
    if (!abs_pointer && !rel_pointer) continue;
    DeviceState& s = devices[h.device];
    for (uint32_t i = 0; i < h.count; ++i) {
      input_event e;
      std::memcpy(&e, buf.data() + sizeof(h) + i * sizeof(e), sizeof(e));
      if (e.type == EV_ABS && abs_pointer && (e.code == ABS_X || e.code == ABS_Y)) {
        (e.code == ABS_X ? s.abs_x : s.abs_y) = e.value;
        s.abs_changed = true;
      } else if (e.type == EV_REL) {
        if (e.code == REL_X) s.rel_x += e.value;
        if (e.code == REL_Y) s.rel_y += e.value;
        if (e.code == REL_WHEEL) s.wheel += e.value;
        if (e.code == REL_HWHEEL) s.hwheel += e.value;
      } else if (e.type == EV_KEY) {
        // Value 2 is evdev auto-repeat, which adds no press or release.
        if (unsigned b = XButton(e.code); b != 0 && e.value != 2) s.buttons.emplace_back(b, e.value != 0);
      } else if (e.type == EV_SYN && e.code == SYN_REPORT) {
        Report r;
        r.device = h.device;
        r.written_ns = h.written_ns;
        // Motion first, then the buttons: a tip that touches down presses where the pen now is.
        if (s.abs_changed && s.abs_x && s.abs_y) {
          r.absolute = true;
          r.x = ToScreen(*s.abs_x, h.abs_x_min, h.abs_x_max, width_);
          r.y = ToScreen(*s.abs_y, h.abs_y_min, h.abs_y_max, height_);
          XTestFakeMotionEvent(dpy, -1, r.x, r.y, CurrentTime);
        }
        if (s.rel_x != 0 || s.rel_y != 0) {
          r.dx = s.rel_x;
          r.dy = s.rel_y;
          XTestFakeRelativeMotionEvent(dpy, r.dx, r.dy, CurrentTime);
        }
        for (auto [button, down] : s.buttons) XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
        r.buttons = std::move(s.buttons);
        // Each detent is one press and release: a wheel sum of -2 gives button 5 down, up, down,
        // up.
        auto clicks = [&](int detents, unsigned positive, unsigned negative) {
          for (int k = 0; k < std::abs(detents); ++k) {
            const unsigned b = detents > 0 ? positive : negative;
            XTestFakeButtonEvent(dpy, b, True, CurrentTime);
            XTestFakeButtonEvent(dpy, b, False, CurrentTime);
            r.buttons.emplace_back(b, true);
            r.buttons.emplace_back(b, false);
          }
        };
        clicks(s.wheel, 4, 5);
        clicks(s.hwheel, 7, 6);
        // Played means handled: a client that asks the X server afterwards sees the new state.
        XSync(dpy, False);
        r.played_ns = MonotonicNs();
        // Resets the accumulators for the next report, but abs_x and abs_y stay as the last known
        // position.
        s.abs_changed = false;
        s.rel_x = s.rel_y = s.wheel = s.hwheel = 0;
        s.buttons.clear();
        std::lock_guard lock(mu_);
        reports_.push_back(std::move(r));
      }
    }
  }
}

}  // namespace zorvik::testing
