// A person at an X display, for tests of real windows: finds a window by the title it gives
// _NET_WM_NAME, reads what the window manager would read (geometry, size hints, WM_CLASS), moves
// the pointer, clicks, turns the wheel and types through XTest, closes a window as a title bar's
// close button does (WM_DELETE_WINDOW), grabs its pixels and reads the CLIPBOARD.
//
//   auto user = X11User::Open(x->display());
//   unsigned long w = user->WaitForWindow("Zorvik");
//   EXPECT_EQ(user->Hints(w).min_width, 520);
//   user->Click(w, 40, 30);
//   user->Close(w);
//
// One X11User belongs to one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/image/image.h"

struct _XDisplay;

namespace zorvik::testing {

class X11User {
 public:
  struct Geometry {
    int x = 0, y = 0;  // on the root window
    int width = 0, height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  // WM_NORMAL_HINTS; 0 where the window sets none.
  struct SizeHints {
    int min_width = 0, min_height = 0;
    int max_width = 0, max_height = 0;
    friend bool operator==(const SizeHints&, const SizeHints&) = default;
  };
  struct Class {
    std::string instance, name;
    friend bool operator==(const Class&, const Class&) = default;
  };

  // Null (with the reason in error) when the display cannot be opened or has no XTest.
  static std::unique_ptr<X11User> Open(const std::string& display, std::string* error = nullptr);
  ~X11User();
  X11User(const X11User&) = delete;
  X11User& operator=(const X11User&) = delete;

  _XDisplay* display() const { return dpy_; }

  // Every viewable window whose _NET_WM_NAME is exactly title, in stacking order.
  std::vector<unsigned long> FindAll(std::string_view title);
  // The first such window, once there is one; 0 after limit.
  unsigned long WaitForWindow(std::string_view title,
                              std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Whether no window of that title is left, within limit.
  bool WaitForNoWindow(std::string_view title, std::chrono::milliseconds limit = std::chrono::seconds(15));

  std::optional<Geometry> GeometryOf(unsigned long window);
  SizeHints Hints(unsigned long window);
  Class ClassOf(unsigned long window);
  std::string Title(unsigned long window);
  // The window manager's active window (_NET_ACTIVE_WINDOW); 0 when none is set.
  unsigned long ActiveWindow();

  // Pointer and keys through XTest, at window coordinates; each returns once the server has them.
  void Move(unsigned long window, int x, int y);
  void Click(unsigned long window, int x, int y, int button = 1);
  // Positive steps scroll down (button 5), negative up (button 4).
  void Wheel(unsigned long window, int x, int y, int steps);
  // Printable ASCII, with Shift where the keymap wants it.
  void Type(std::string_view text);
  // Types text while the keys named by their keysyms ("Control_L", "Shift_L") are held down.
  void TypeHolding(const std::vector<std::string>& held, std::string_view text);
  // Moves the pointer along path (window coordinates) and back, over and over, a point every 8 ms
  // as a mouse reports, on a thread with a display connection of its own, until the returned
  // thread is stopped or goes. For a test that looks for what motion leaves and what soon fades
  // (a trail): the hand keeps moving while the test looks, so what it looks for is fresh however
  // long a look takes. The thread does nothing when the display cannot be opened.
  std::jthread KeepMoving(unsigned long window, std::vector<teglo::image::Point> path);

  // Maps a plain window of its own over the given area of the screen (another program's window);
  // returns it once viewable.
  unsigned long Cover(int x, int y, int width, int height);
  // The top-level windows from the bottom of the stack to its top.
  std::vector<unsigned long> Stacking();

  // Moves a top-level window (without a window manager: at once) to x, y on the root window,
  // for example off the screen, out of the way of a test's own scene.
  void MoveWindow(unsigned long window, int x, int y);

  // What the title bar's close button sends.
  void Close(unsigned long window);
  // The window's pixels as the server has them.
  teglo::Result<teglo::image::RGBAImage> Grab(unsigned long window);
  // The CLIPBOARD's text, or nullopt when no one owns it (within a few seconds).
  std::optional<std::string> Clipboard();
  // The name of the cursor the pointer shows now, as its theme named it ("xterm"); "" for an
  // unnamed one.
  std::string CursorName();

 private:
  explicit X11User(_XDisplay* dpy) : dpy_(dpy) {}
  void Find(unsigned long w, std::string_view title, std::vector<unsigned long>& out);

  _XDisplay* dpy_;
  std::string display_name_;
};

}  // namespace zorvik::testing
