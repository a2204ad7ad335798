// How the program runs its windows. Every window is one toolkit window whose event loop runs on a
// thread of its own, at most one window of each kind at a time; the runner opens them, tells them
// to redraw, raises them, and closes and joins them all before the application object goes (or,
// when one does not end in time, tells its owner to keep that object to the end of the process).
//
//   WindowRunner runner;
//   runner.OpenWindow(ui::WindowKind::kAbout, [&] {
//     runner.RunWindow(SpecOf(ui::WindowKind::kAbout), [&](teglo::app::Window& w) {
//       return WindowBody{.frame = [](teglo::layout::Context gtx, ui::Theme& th) { ... }};
//     });
//   });
//
// Each window has a theme of its own, made from the source's current mode when it opens and
// replaced (zoom back to 1, title bar recoloured) at the first frame after the mode changed.
// Redraw and raise requests may come from any thread; one that names a kind with no window, or a
// window that has just gone, does nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "src/ui/theme.h"
#include "src/ui/window_registry.h"
#include "teglo/app/clock.h"
#include "teglo/app/config.h"
#include "teglo/app/window.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace zorvik::app {

// Sizes in dp.
struct WindowSize {
  float width = 0;
  float height = 0;
  float min_width = 0;   // resizable windows only
  float min_height = 0;  // resizable windows only
  bool fixed = false;    // exactly width × height: minimum = maximum = size
};

struct WindowSpec {
  ui::WindowKind kind = ui::WindowKind::kConfig;
  std::string_view title;
  WindowSize size;
  bool scale = false;       // text follows the font scale of the window's theme
  bool fit_height = false;  // after every frame the height becomes the height the frame drew
};

// What a window's builder returns.
struct WindowBody {
  // Once per frame: handles the frame's input, acts on it and lays the window out. The theme is
  // the window's own; the frame may change its zoom.
  std::function<teglo::layout::Dimensions(teglo::layout::Context, ui::Theme&)> frame;
  // Once, right after the first frame was submitted, or when the window goes before that.
  std::function<void()> shown;
  // After the window has gone and its kind is free again (it may open that kind anew).
  std::function<void()> on_destroy;
};

// The kinds this program opens, with their titles and sizes.
inline constexpr std::array<WindowSpec, 15> kWindowKinds{{
    {ui::WindowKind::kConfig, "Zorvik", {520, 600, 520, 400, false}, true, false},
    {ui::WindowKind::kAddDevice, "Add Device", {380, 299, 0, 0, true}, false, true},
    {ui::WindowKind::kRenameDevice, "Rename Device", {380, 186, 0, 0, true}, false, true},
    {ui::WindowKind::kRenameServer, "Rename Server", {380, 210, 0, 0, true}, false, true},
    {ui::WindowKind::kDeleteDevice, "Delete Device", {380, 291, 0, 0, true}, false, true},
    {ui::WindowKind::kQRCode, "Scan from Zorvik App", {340, 500, 340, 500, false}, false, false},
    {ui::WindowKind::kAbout, "About Zorvik", {420, 460, 420, 460, false}, false, false},
    // The warning's size; its disclaimer follows in a second window of this kind, 165 dp tall
    // (RunScreenWarningWindow).
    {ui::WindowKind::kScreenWarning, "Screen Selection", {460, 260, 0, 0, true}, false, false},
    {ui::WindowKind::kRepairQR, "Show QR Code", {380, 291, 0, 0, true}, false, true},
    // Settings and the consent window are as tall as their content measures; the opener puts
    // that height in place of this one.
    {ui::WindowKind::kSettings, "Settings", {420, 0, 420, 0, false}, true, false},
    {ui::WindowKind::kCosmicDisplayPicker, "COSMIC Display Mapping", {380, 380, 380, 380, false}, true, false},
    {ui::WindowKind::kCaptureDisplayPicker, "Capture Display", {380, 380, 380, 380, false}, true, false},
    {ui::WindowKind::kTesting, "Input Testing", {780, 660, 0, 0, true}, true, false},
    {ui::WindowKind::kNoNetwork, "No Network Address", {460, 300, 0, 0, true}, false, true},
    {ui::WindowKind::kTextInjection, "Zorvik", {420, 0, 420, 0, false}, true, false},
}};

// The row of kind in kWindowKinds; nullopt for a kind this program never opens.
std::optional<WindowSpec> SpecOf(ui::WindowKind kind);

// The window options of spec: the title; a fixed window's maximum, minimum and size; a resizable
// window's size and minimum.
std::vector<teglo::app::Option> WindowOptions(const WindowSpec& spec);

// Gives a fitted dialog the height its content drew: content_px ÷ PxPerDp, applied (minimum,
// maximum and size at width × that height, in one call) only when it differs from last_dp, which
// it then becomes. Nothing for an empty content or a metric without pixels.
void FitDialogHeight(teglo::app::Window& w, int64_t content_px, float& last_dp, float width_dp,
                     const teglo::unit::Metric& metric);

// Changes a fixed window's height. Growing raises the maximum first, shrinking lowers the
// minimum first, so the size never falls outside the limits between the options.
void ResizeWindow(teglo::app::Window& w, float width_dp, float new_height_dp, float previous_height_dp);

// Shows message in a window of its own (400 × 200 dp, at least 400 × 100) drawn in theme with the
// text in color, and returns once the user has closed it. Not a registered window. clock, when
// given, runs the window's redraw timer.
void ShowDialog(const ui::Theme& theme, std::string_view title, std::string_view message,
                teglo::image::NRGBA color, teglo::app::Clock* clock = nullptr);

// Where the windows take their theme from: the application's current mode.
struct ThemeSource {
  // A new theme for a window that opens.
  std::function<ui::Theme()> current;
  // Replaces theme when the mode changed; true when it did.
  std::function<bool(ui::Theme&)> refresh;
};

class WindowRunner {
 public:
  struct Options {
    // Empty members: the dark default theme, never replaced.
    ThemeSource themes;
    // Set (tests, the demo host): every window's redraw timer runs on it and frames take their
    // time from it, so a clock step brings a timed redraw without sleeping.
    teglo::app::Clock* frame_clock = nullptr;
    // Set (tests): called on a window's thread once its first frame was submitted, where "window
    // shown" is logged, so that a reader of the screen knows from when on the window has drawn.
    std::function<void(ui::WindowKind)> on_shown = nullptr;
  };
  using Builder = std::function<WindowBody(teglo::app::Window&)>;

  WindowRunner() : WindowRunner(Options{}) {}
  explicit WindowRunner(Options options);
  // Closes every window and joins every loop and task (CloseAndJoin).
  ~WindowRunner();
  WindowRunner(const WindowRunner&) = delete;
  WindowRunner& operator=(const WindowRunner&) = delete;

  // Before any window opens.
  void SetThemeSource(ThemeSource themes);

  // A kind kept for one caller across the windows it shows one after the other (a dialog in
  // phases): while the hold lives no other window of the kind opens, also between the caller's
  // windows, when none is registered. Released when destroyed (or by Release); it must not
  // outlive its runner.
  class KindHold {
   public:
    KindHold(KindHold&& other) noexcept
        : runner_(std::exchange(other.runner_, nullptr)), kind_(other.kind_) {}
    KindHold& operator=(KindHold&& other) noexcept;
    ~KindHold() { Release(); }
    void Release();

   private:
    friend class WindowRunner;
    KindHold(WindowRunner* runner, ui::WindowKind kind) : runner_(runner), kind_(kind) {}
    WindowRunner* runner_ = nullptr;  // null: holds nothing
    ui::WindowKind kind_{};
  };
  // What a held window does with the hold once it is registered.
  enum class AfterRegister {
    kKeepHold,  // another window of the holder follows this one
    // This is the holder's last window: from its registration on it has the kind as any window
    // has it, so a request while it closes opens a new window once it has gone.
    kEndHold,
  };

  // Opens a window for spec and runs its loop on the calling thread until the window is
  // destroyed. Returns at once, opening nothing and not calling build, when the kind is taken
  // (or the runner is closing). When the kind's window is closing (see below), first waits for
  // its loop to end, then opens the new one.
  void RunWindow(const WindowSpec& spec, const Builder& build);
  // Holds kind for the caller; nullopt when a window of the kind is open, another caller holds
  // it, or the runner is closing. A window of the kind that is closing is waited for first.
  std::optional<KindHold> HoldKind(ui::WindowKind kind);
  // RunWindow for the holder of spec's kind: the hold keeps every other opener out meanwhile.
  void RunWindow(const WindowSpec& spec, const Builder& build, KindHold& hold, AfterRegister after);
  // Raises the kind's window when it is open; otherwise runs run (which calls RunWindow) on a new
  // thread the runner owns and joins once run has returned. Returns without waiting.
  void OpenWindow(ui::WindowKind kind, std::function<void()> run);
  // Runs fn on a new thread the runner owns: work a window's click starts that must neither hold
  // up the window's frames nor keep the window, once closed, from ending (a screen picker the
  // user leaves open). Joined once fn has returned, and at CloseAll within its time limit like
  // the loops. False, running nothing, once the runner is closing.
  bool StartTask(std::function<void()> fn);
  // Raises the kind's window; false when none is open. A window that is closing (asked to close,
  // or destroyed and its loop not yet ended) is not open here: raising it would show nothing.
  bool RaiseIfOpen(ui::WindowKind kind);
  // Raises the kind's window and asks it for a new frame; false when none is open (as above).
  bool RefreshIfOpen(ui::WindowKind kind);
  // Asks the kind's window, when open, for a new frame.
  void Invalidate(ui::WindowKind kind);
  void InvalidateTesting() { Invalidate(ui::WindowKind::kTesting); }
  void InvalidateSettings() { Invalidate(ui::WindowKind::kSettings); }
  // Every open window redraws (a theme change).
  void InvalidateAll() { registry_.InvalidateAll(); }
  // Closes every open window and waits, at most wait in all, for every loop OpenWindow started,
  // every task and every window loop on a caller's own thread; later opens and tasks are refused.
  // What has not ended by then (a platform library stuck on a lost display, a machine too busy to
  // draw, a task that blocks) is logged and let go, to end by itself, so that a quit stays
  // bounded; from then on no loop runs its window's own code (builders, frames, shown,
  // on_destroy, the theme source). True when nothing let go may still reach what the owner
  // has (the application): every thread was joined, or what is left is only loops OpenWindow
  // started, each inside its loop (the opener's code after RunWindow must then reach nothing of
  // the application, as none here does) and outside its window's code. False when a task, a
  // window's code that was running, an opener's own code or a loop on a caller's thread (the
  // caller goes on) was let go, now or by an earlier CloseAll: the owner must then keep what
  // they may use until the process ends.
  bool CloseAll(std::chrono::milliseconds wait = std::chrono::seconds(2));
  // Closes every window as CloseAll does, and waits for every loop and task however long they
  // take, also those an earlier CloseAll let go: for an owner that goes on after its windows
  // (the runner's own end, a test that goes on to stop the display), where a quit ends the
  // process around what is left.
  void CloseAndJoin();
  // For an owner that ends the process right after (by _exit), with the runner kept: joins the
  // threads CloseAll let go of that have ended since, and has those still running wait for the
  // end of the process once their run returns, instead of finishing. Either way no thread is left
  // finished and unjoined at the exit (which ThreadSanitizer reports as a leak). The runner must
  // not be closed or destroyed after it.
  void JoinEndedBeforeExit();

  ui::WindowRegistry& Registry() { return registry_; }

  // One T for the whole run, shared by the windows that read it on their own threads and the
  // flows that fill it (the pairing QR content, the re-pair target): made on first use, kept until
  // the runner goes, after its windows. T guards itself.
  template <class T>
  T& RunState() {
    std::lock_guard lock(mu_);
    std::shared_ptr<void>& slot = run_state_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::shared_ptr<teglo::app::Window> NewWindow() const;
  ui::Theme CurrentTheme() const;
  bool RefreshTheme(ui::Theme& theme) const;
  void ReapLocked();
  // Runs fn on a thread of threads_ (a task, or an opener of a window); false when closing_.
  bool SpawnLocked(std::function<void()> fn, bool task);
  // Registers window under kind, after a closing window of that kind has gone; false when a live
  // window or a hold other than hold has the kind, or the runner is closing. With kEndHold, hold
  // ends as the window is registered.
  bool RegisterWhenFree(ui::WindowKind kind, const std::shared_ptr<teglo::app::Window>& window,
                        KindHold* hold, AfterRegister after);
  void Run(const WindowSpec& spec, const Builder& build, KindHold* hold, AfterRegister after);
  // Closing for CloseAll (a wait) and CloseAndJoin (none: until everything has ended); CloseAll's
  // answer.
  bool Close(std::optional<std::chrono::milliseconds> wait);
  // Whether what CloseAll is giving up on may still reach what the owner has (see CloseAll).
  bool MayReachOwnerLocked() const;
  // A stretch of a window's own code on its loop (see CloseAll); false, entering nothing, once
  // CloseAll has given the loops up.
  bool EnterWindowCode();
  void LeaveWindowCode();
  class WindowCode;
  // A window loop starts (+1) or ends (-1) on the runner's own thread of that number, or on a
  // caller's thread (nullopt).
  void CountRun(std::optional<uint64_t> own, int step);
  void ReleaseHold(ui::WindowKind kind);
  // The kind's window when it is open and not closing.
  std::shared_ptr<teglo::app::Window> Live(ui::WindowKind kind) const;

  const Options options_;
  ui::WindowRegistry registry_;
  mutable std::mutex mu_;  // guards everything below
  ThemeSource themes_;
  bool closing_ = false;
  uint64_t next_thread_ = 0;
  struct Spawned {
    std::jthread thread;
    bool task = false;  // StartTask's; else an opener of OpenWindow
    int loops = 0;      // window loops running on it now
  };
  std::map<uint64_t, Spawned> threads_;  // window loops and tasks
  std::vector<uint64_t> finished_;       // threads whose run has returned, joined at the next start
  // Window loops running now on any thread, also those run on a caller's own thread (a dialog
  // another task waits for): CloseAll waits for them too, since their frames read what the
  // application owns.
  int active_runs_ = 0;
  int callers_runs_ = 0;           // those on threads the runner did not start
  int in_window_code_ = 0;         // loops inside their window's own code now
  bool given_up_ = false;          // CloseAll gave up: the loops run no window code any more
  bool let_go_may_reach_ = false;  // CloseAll let go of something that may reach the owner's
  std::condition_variable finished_cv_;
  std::condition_variable kind_freed_;  // a window left the registry, or closing_ was set
  std::set<ui::WindowKind> held_;       // kinds a KindHold keeps
  // The threads CloseAll let go of, owned here until they are joined: by CloseAndJoin, or by
  // JoinEndedBeforeExit for those that have ended when the process is about to end.
  struct LetGo {
    std::mutex mu;
    std::condition_variable process_end;  // never notified: what waits here waits for the exit
    std::map<uint64_t, std::jthread> threads;
    std::vector<uint64_t> done;   // of threads, those whose run has returned
    bool process_ending = false;  // JoinEndedBeforeExit was called: the rest never finish
  };
  LetGo let_go_;
  std::map<std::type_index, std::shared_ptr<void>> run_state_;
};

}  // namespace zorvik::app
