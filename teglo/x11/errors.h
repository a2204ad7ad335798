// The toolkit's low-level X11 layer: one place that prepares Xlib for the whole process and
// keeps X errors from ending it. Every Xlib user of the program (the toolkit's X11 windows, the
// X11 screen capture, the X11 window tracking) opens its connections here:
//
//   teglo::x11::DisplayPtr dpy = teglo::x11::OpenDisplay(":0");   // Init() done first
//   teglo::x11::ErrorTrap trap(dpy.get());
//   XShmAttach(dpy.get(), &info);
//   if (auto err = trap.Check()) { ... }   // XSync, then the first error of those requests
//
// Xlib keeps one protocol-error handler per process. The one installed here ignores every error,
// so a failing request never ends the process and is noticed through its own result, or through
// an ErrorTrap that was open when the request was sent. A lost server (the X server ended or the
// socket broke) fails that connection's later calls instead of ending the process.
//
// A lost connection is finished with. Xlib leaves it held by the thread whose call met the loss:
// another thread that enters it through Xlib (a request, even the frees XCloseDisplay sends) may
// wait for that thread forever. So every holder of a connection checks ConnectionLost, under the
// lock that keeps its own threads apart, before each Xlib call, and stops using it once lost; and
// DisplayCloser never enters a lost connection: it closes the socket and keeps Xlib's record of
// the connection, unreleased, until the process ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct _XDisplay;  // Xlib's Display

namespace teglo::x11 {

// Prepares Xlib once per process: XInitThreads (before any other Xlib call), the protocol-error
// handler and the IO-error handler. OpenDisplay calls it; call it yourself before any other
// Xlib call made without OpenDisplay. Returns whether XInitThreads succeeded (every call gives
// the first call's answer); without it a connection must stay on one thread.
bool Init();

// Tests only: the function Init calls in place of XInitThreads; set it before the process's
// first Init.
void SetInitThreadsForTesting(int (*init_threads)());

// Closes a connection through Xlib, or, once lost, only its socket (returning at once from any
// thread).
struct DisplayCloser {
  void operator()(_XDisplay* dpy) const;
};
using DisplayPtr = std::unique_ptr<_XDisplay, DisplayCloser>;

// Opens a connection to the named display ("" is Xlib's default, read from the environment by
// Xlib itself, so callers pass the name they read), with the per-connection exit handler that
// keeps a lost server from ending the process. nullptr when it cannot be opened.
DisplayPtr OpenDisplay(std::string_view name);

// Whether the connection's server was lost: nothing may enter the connection through Xlib any
// more (see above).
bool ConnectionLost(_XDisplay* dpy);

// One X protocol error: the serial of the failing request, the error code and the request's
// major and minor opcodes.
struct ProtocolError {
  unsigned long serial = 0;
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
};
// "X error <code> on request <major>.<minor>"
std::string Describe(const ProtocolError& err);

// Collects the first protocol error of the requests a thread sends on one connection while the
// trap is open. The connection must not be used by another thread meanwhile (the caller's lock
// sees to that), so the trap's serial range holds only this thread's requests.
class ErrorTrap {
 public:
  explicit ErrorTrap(_XDisplay* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far (XSync) and returns the first
  // error among those sent since the trap opened; nullopt when there was none. A lost server
  // reports no protocol error: ask ConnectionLost.
  std::optional<ProtocolError> Check();

 private:
  friend void NoteError(_XDisplay* dpy, const ProtocolError& err);  // the process handler
  _XDisplay* dpy_;
  unsigned long first_serial_;
  std::optional<ProtocolError> error_;
};

}  // namespace teglo::x11
