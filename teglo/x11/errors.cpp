#include "teglo/x11/errors.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

// Xlib's internal header last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace teglo::x11 {

void NoteError(_XDisplay* dpy, const ProtocolError& err);

namespace {

struct Registry {
  std::mutex mu;
  std::vector<ErrorTrap*> traps;
  // Per connection opened here: set by the exit handler when the server is lost. A lost
  // connection that was closed stays here: its memory is never freed, so its address never
  // names another connection.
  std::unordered_map<Display*, std::unique_ptr<std::atomic<bool>>> lost;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // used from Xlib callbacks until the process ends
  return *r;
}

// Ignores every protocol error, handing it to the traps open on that connection.
int OnProtocolError(Display* dpy, XErrorEvent* ev) {
  NoteError(dpy, ProtocolError{ev->serial, ev->error_code, ev->request_code, ev->minor_code});
  return 0;
}

// Xlib calls the process-wide IO-error handler first and then the connection's exit handler;
// both return, so Xlib marks the connection dead instead of ending the process.
int OnIOError(Display*) { return 0; }

// libX11 (1.8.4) unlocks the display before it calls the exit handler and does not lock it again
// when the handler returns; the call that met the error then unlocks it a second time, and every
// later call on the connection runs with the lock out of balance. Taking the display's mutex
// again here, only when it is free, restores the balance; a libX11 that keeps the lock held finds
// it taken and is left alone. The mutex is the first field of the display's lock record.
void OnIOErrorExit(Display* dpy, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  if (dpy->lock != nullptr) pthread_mutex_trylock(*reinterpret_cast<pthread_mutex_t**>(dpy->lock));
}

}  // namespace

void NoteError(_XDisplay* dpy, const ProtocolError& err) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (ErrorTrap* t : r.traps) {
    if (t->dpy_ == dpy && err.serial >= t->first_serial_ && !t->error_) t->error_ = err;
  }
}

namespace {
int (*init_threads)() = &XInitThreads;
}  // namespace

void SetInitThreadsForTesting(int (*f)()) { init_threads = f; }

bool Init() {
  static std::once_flag once;
  static bool threads = false;
  std::call_once(once, [] {
    threads = init_threads() != 0;
    XSetErrorHandler(&OnProtocolError);
    XSetIOErrorHandler(&OnIOError);
  });
  return threads;
}

void DisplayCloser::operator()(_XDisplay* dpy) const {
  if (dpy == nullptr) return;
  if (ConnectionLost(dpy)) {
    // Reading the descriptor's number takes no lock; Xlib never touches the connection again.
    ::close(ConnectionNumber(dpy));
    return;
  }
  XCloseDisplay(dpy);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.lost.erase(dpy);
}

DisplayPtr OpenDisplay(std::string_view name) {
  Init();
  std::string n(name);
  Display* dpy = XOpenDisplay(n.empty() ? nullptr : n.c_str());
  if (dpy == nullptr) return nullptr;
  auto flag = std::make_unique<std::atomic<bool>>(false);
  XSetIOErrorExitHandler(dpy, &OnIOErrorExit, flag.get());
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.lost[dpy] = std::move(flag);
  return DisplayPtr(dpy);
}

bool ConnectionLost(_XDisplay* dpy) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.lost.find(dpy);
  return it != r.lost.end() && it->second->load();
}

std::string Describe(const ProtocolError& err) {
  return "X error " + std::to_string(err.error_code) + " on request " + std::to_string(err.request_code) +
         "." + std::to_string(err.minor_code);
}

ErrorTrap::ErrorTrap(_XDisplay* dpy) : dpy_(dpy), first_serial_(NextRequest(dpy)) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.traps.push_back(this);
}

ErrorTrap::~ErrorTrap() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::erase(r.traps, this);
}

std::optional<ProtocolError> ErrorTrap::Check() {
  XSync(dpy_, False);
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return error_;
}

}  // namespace teglo::x11
