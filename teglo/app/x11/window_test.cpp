// The X11 window driver on Xvfb, driven from outside by xdotool, xclip, xprop, xwininfo, xrdb, xset
// and setxkbmap as a user's desktop would, and observed through a toolkit window's handlers.
#include "teglo/app/x11/x11.h"
#include "teglo/app/x11/x11_test_display.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "teglo/app/driver_contract.h"
#include "teglo/app/egl/egl.h"
#include "teglo/gpu/backends/backends.h"
#include "testing/teglo_window_pump.h"
#include "testing/teglo_x11_grab.h"
#include "testing/watchdog.h"
#include "teglo/app/window.h"
#include "teglo/base/error.h"
#include "teglo/io/clipboard.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/stream.h"
#include "teglo/io/transfer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "testing/child_process.h"
#include "testing/gpu/headless_egl.h"
#include "testing/gpu/keep_loaded.h"
#include "testing/scoped_env.h"
#include "testing/wl_test_compositor/fixture.h"

#include <X11/Xlib.h>
#undef None
#undef Status
#undef Bool

namespace teglo::app::x11 {
namespace {

namespace key = io::key;
namespace pointer = io::pointer;
using zorvik::testing::ChildOptions;
using zorvik::testing::RunChild;
using zorvik::testing::ScopedEnv;
using zorvik::testing::XvfbServer;
using Strings = std::vector<std::string>;

std::string Tool(const std::vector<std::string>& argv, const std::string& in = "") {
  ChildOptions o;
  o.argv = argv;
  o.stdin_data = in;
  o.timeout = std::chrono::seconds(20);
  auto r = RunChild(o);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

TEST(X11ScaleTest, XftDpiValues) {
  struct Case {
    const char* value;
    float scale;
  };
  const Case cases[] = {{"96", 1},   {"144", 1.5f}, {"192", 2},     {nullptr, 1},  {"", 1},    {"abc", 1},
                        {"144x", 1}, {"0", 1},      {"-96", 1},     {"nan", 1},    {"inf", 1}, {"-inf", 1},
                        {"1e39", 1}, {"120.0", 1.25f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(ScaleOfDpi(c.value), c.scale) << (c.value ? c.value : "(none)");
}

TEST(X11CursorTest, Names) {
  EXPECT_EQ(CursorName(pointer::Cursor::kDefault), "left_ptr");
  EXPECT_EQ(CursorName(pointer::Cursor::kNone), std::nullopt);
  EXPECT_EQ(CursorName(pointer::Cursor::kText), "xterm");
  EXPECT_EQ(CursorName(pointer::Cursor::kGrabbing), "move");
  EXPECT_EQ(CursorName(pointer::Cursor::kNorthWestSouthEastResize), "bd_double_arrow");
}

// A window whose one handler covers it all, takes the focus and records what reaches it.
class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where a test plays the clipboard's owner, the window waits for it as long as it takes: a
    // loaded machine must not end a paste the test is about to answer.
    io::clipboard::SetPasteWait(std::chrono::minutes(10));
    std::string err;
    display_ = X11TestDisplay::Start(&err);
    ASSERT_TRUE(display_.server) << err;
    xvfb_ = display_.server.get();
  }
  void TearDown() override {
    display_.Stop();
    io::clipboard::SetPasteWait(io::clipboard::kPasteWait);
    io::clipboard::SetMaxPasteSize(io::clipboard::kMaxPasteSize);
  }

  void Open(std::vector<Option> opts) {
    if (!gpu_) opts.push_back(CustomRenderer(true));
    w_.Option(std::move(opts));
  }

  // Runs the window's loop until done() holds, the window is gone or 10 s have passed; another
  // thread wakes the loop now and then so the deadline is seen.
  // Without ticks, only what the platform sends wakes the loop (the test must send something).
  bool Pump(const std::function<bool()>& done, bool ticks = true) {
    return teglo::testing::PumpWindow(w_, done, [this] { return Step(); },
                                      {.tick = std::chrono::milliseconds(ticks ? 50 : 0)});
  }
  // One event of the window; false once the window is gone.
  bool Step() {
    Event e = w_.Event();
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      ++frames_;
      last_frame_ = f->Size;
      Draw(*f);
    } else if (auto* c = std::get_if<ConfigEvent>(&e)) {
      config_ = c->Config;
      ++configs_;
    } else if (auto* v = std::get_if<X11ViewEvent>(&e)) {
      if (v->Valid()) xw_ = v->Window;
    } else if (auto* d = std::get_if<DestroyEvent>(&e)) {
      destroyed_ = true;
      destroy_err_ = d->Err ? d->Err->Text() : "";
      return false;
    }
    return true;
  }
  void Draw(const FrameEvent& f) {
    layout::Context gtx = NewContext(ops_, f);
    io::input::Source src = gtx.Source;
    op::clip::Stack s = op::clip::Rect{{{0, 0}, {10000, 10000}}}.Push(ops_);
    io::event::Op(ops_, tag_);
    if (paint_) op::paint::FillShape(ops_, *paint_, op::clip::Rect{{{0, 0}, {10000, 10000}}}.Op());
    s.Pop();
    const pointer::Kind all = pointer::Kind::kPress | pointer::Kind::kRelease | pointer::Kind::kMove |
                              pointer::Kind::kDrag | pointer::Kind::kScroll;
    while (auto e = src.Event(key::FocusFilter{tag_}, key::Filter{.Focus = tag_, .Optional = ~key::Modifiers{}},
                              pointer::Filter{tag_, all, {-1000, 1000}, {-1000, 1000}},
                              io::transfer::TargetFilter{tag_, "application/text"})) {
      if (auto* k = std::get_if<key::Event>(&*e)) {
        keys_.push_back((k->State == key::State::kPress ? "press " : "release ") + k->Name +
                        (k->Modifiers != key::Modifiers{} ? " " + key::String(k->Modifiers) : ""));
      } else if (auto* ed = std::get_if<key::EditEvent>(&*e)) {
        text_ += ed->Text;
      } else if (auto* p = std::get_if<pointer::Event>(&*e)) {
        pointer_.push_back(*p);
      } else if (auto* d = std::get_if<io::transfer::DataEvent>(&*e)) {
        std::shared_ptr<io::ReadCloser> r = d->Open();
        Result<std::string> got = io::ReadAll(*r);
        (void)r->Close();
        if (got) {
          data_.push_back(*got);
        } else {
          // Only a paste that found nothing fails to read.
          EXPECT_EQ(got.error().Text(), io::clipboard::kNothingToPaste);
          ++nothing_;
        }
      }
    }
    if (!focused_) {
      src.Execute(key::FocusCmd{tag_});
      focused_ = true;
    }
    for (auto& c : commands_) c(src);
    commands_.clear();
    f.Frame(ops_);
  }
  // Opens the window and runs it until its first frame.
  void OpenAndShow(std::vector<Option> opts) {
    Open(std::move(opts));
    ASSERT_TRUE(Pump([&] { return frames_ > 0 && xw_ != 0; }));
    // A second frame so the handler holds the focus.
    const int n = frames_;
    w_.Invalidate();
    ASSERT_TRUE(Pump([&] { return frames_ > n; }));
  }
  // Runs a command of a tool while the window's loop goes on (the tool may wait for the window).
  std::string RunWhilePumping(const std::vector<std::string>& argv, const std::string& in = "") {
    std::atomic<bool> done{false};
    std::string out;
    std::jthread t([&] {
      out = Tool(argv, in);
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); })) << argv[0];
    t.join();
    return out;
  }
  // The window's one handler pastes.
  void Paste() {
    commands_.push_back([this](io::input::Source src) { src.Execute(io::clipboard::ReadCmd{tag_}); });
    w_.Invalidate();
  }
  // Another client resizes the window; returns once the window has handled that and made two frames
  // since, so whatever the server sent it before the resize has been handled and handed on.
  void AwaitResizeBy(Display* other) {
    XResizeWindow(other, xw_, 321, 123);
    XFlush(other);
    ASSERT_TRUE(Pump([&] { return config_.Size == image::Point{321, 123}; }));
    const int n = frames_;
    ASSERT_TRUE(Pump([&] { return frames_ > n + 1; }));
  }
  std::string Prop(const std::string& name) {
    return Tool({"xprop", "-display", xvfb_->display(), "-id", std::to_string(xw_), name});
  }
  // For a test whose EGL display on the X server loads Mesa's driver: the driver stays loaded for
  // the run, else the display's eglTerminate unloads it while its globals still hold allocations,
  // which LeakSanitizer would report lost from a module it can no longer name.
  static void KeepEglDriverLoaded() {
    auto kept = gputest::KeepEglDriverLoaded();
    ASSERT_TRUE(kept) << kept.error().Text();
  }

  X11TestDisplay display_;
  XvfbServer* xvfb_ = nullptr;
  Window w_;
  op::Ops ops_;
  int tag_value_ = 0;
  io::event::Tag tag_ = io::event::TagOf(&tag_value_);
  bool focused_ = false;
  bool gpu_ = false;  // the window draws with its renderer on an EGL context
  std::optional<image::NRGBA> paint_;
  int frames_ = 0;
  int configs_ = 0;
  image::Point last_frame_{};
  Config config_{};
  unsigned long xw_ = 0;
  bool destroyed_ = false;
  std::string destroy_err_;
  Strings keys_;
  std::string text_;
  std::vector<pointer::Event> pointer_;
  Strings data_;        // the texts pasted
  size_t nothing_ = 0;  // pastes answered with nothing to paste
  std::vector<std::function<void(io::input::Source)>> commands_;
};

TEST_F(X11WindowTest, PropertiesAndTheXftDpiScale) {
  struct Case {
    const char* resources;  // loaded with xrdb before the window opens; nullptr: none
    int width, height;
  };
  const Case cases[] = {{nullptr, 200, 100}, {"Xft.dpi: 144\n", 300, 150}, {"Xft.dpi: abc\n", 200, 100},
                        {"Xft.dpi: -96\n", 200, 100}, {"Xft.dpi: 192\n", 400, 200}};
  SetID("zorvik-test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources ? c.resources : "(none)");
    if (c.resources) {
      Tool({"xrdb", "-display", xvfb_->display(), "-load", "-"}, c.resources);
    } else {
      Tool({"xrdb", "-display", xvfb_->display(), "-remove"});
    }
    frames_ = 0;
    xw_ = 0;
    destroyed_ = false;
    OpenAndShow({Title("Zorvik Ü"), Size(unit::Dp(200), unit::Dp(100))});
    EXPECT_EQ(Prop("WM_CLASS"), "WM_CLASS(STRING) = \"zorvik-test\", \"zorvik-test\"\n");
    EXPECT_EQ(Prop("WM_PROTOCOLS"), "WM_PROTOCOLS(ATOM): protocols  WM_DELETE_WINDOW\n");
    EXPECT_EQ(Prop("_NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = \"Zorvik Ü\"\n");
    EXPECT_NE(Prop("WM_NAME").find("WM_NAME("), std::string::npos);
    const std::string info = Tool({"xwininfo", "-display", xvfb_->display(), "-id", std::to_string(xw_)});
    EXPECT_NE(info.find("Width: " + std::to_string(c.width) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: " + std::to_string(c.height) + "\n"), std::string::npos) << info;
    EXPECT_EQ(last_frame_, (image::Point{c.width, c.height}));
    w_.Perform(io::system::Action::kClose);
    ASSERT_TRUE(Pump([&] { return destroyed_; }));
    EXPECT_EQ(destroy_err_, "");
  }
  SetID("");
}

TEST_F(X11WindowTest, KeysTextDeadKeysAndALayoutChange) {
  OpenAndShow({Size(unit::Dp(100), unit::Dp(100))});
  const std::string d = xvfb_->display();
  // Each key is pressed once. The server repeats a key held past its repeat delay, and on a loaded
  // machine xdotool can be held up that long between a press and its release: no repeat here.
  Tool({"xset", "-display", d, "r", "off"});
  // Without a window manager the keyboard follows the pointer.
  Tool({"xdotool", "mousemove", "10", "10"});
  Tool({"setxkbmap", "-display", d, "us"});
  Tool({"xdotool", "key", "a", "shift+b", "ctrl+c"});
  ASSERT_TRUE(Pump([&] { return keys_.size() >= 10; }));
  // xdotool lets the modifier go before the key.
  EXPECT_EQ(keys_, (Strings{"press A", "release A", "press Shift", "press B Shift", "release Shift Shift",
                            "release B", "press Ctrl", "press C Ctrl", "release Ctrl Ctrl", "release C"}));
  EXPECT_EQ(text_, "aB");
  // A new layout at run time: later keys follow it.
  keys_.clear();
  text_.clear();
  Tool({"setxkbmap", "-display", d, "us", "-variant", "intl"});
  Tool({"xdotool", "key", "dead_acute", "e"});
  ASSERT_TRUE(Pump([&] { return text_ == "é"; })) << text_;
  // German: the key xdotool presses for z is where y is on a US keyboard.
  text_.clear();
  keys_.clear();
  Tool({"setxkbmap", "-display", d, "de"});
  Tool({"xdotool", "key", "z"});
  ASSERT_TRUE(Pump([&] { return !text_.empty(); }));
  EXPECT_EQ(text_, "z");
  EXPECT_EQ(keys_.front(), "press Z");
}

TEST_F(X11WindowTest, ClicksWheelNotchesAndSideButtons) {
  OpenAndShow({Size(unit::Dp(100), unit::Dp(100))});
  Tool({"xdotool", "mousemove", "10", "20"});
  ASSERT_TRUE(Pump([&] { return !pointer_.empty(); }));
  pointer_.clear();
  Tool({"xdotool", "click", "1", "click", "3", "click", "4", "keydown", "shift", "click", "4", "keydown", "ctrl",
       "click", "5", "keyup", "ctrl", "keyup", "shift", "click", "6", "click", "7", "click", "8"});
  // 1 and 3: press and release each; 4, 4, 5, 6, 7: a scroll on press and on release each.
  ASSERT_TRUE(Pump([&] { return pointer_.size() >= 14; }));
  Strings got;
  for (const pointer::Event& e : pointer_) {
    got.push_back(pointer::String(e.Kind) + " " + pointer::String(e.Buttons) + " " +
                  std::to_string(static_cast<int>(e.Scroll.X)) + "," + std::to_string(static_cast<int>(e.Scroll.Y)) +
                  " " + key::String(e.Modifiers));
    EXPECT_EQ(e.Position, (f32::Point{10, 20}));
    EXPECT_EQ(e.Source, pointer::Source::kMouse);
  }
  EXPECT_EQ(got, (Strings{
                     "Press ButtonPrimary 0,0 ",
                     "Release  0,0 ",
                     "Press ButtonSecondary 0,0 ",
                     "Release  0,0 ",
                     "Scroll  0,-10 ",
                     "Scroll  0,-10 ",
                     "Scroll  -10,0 Shift",
                     "Scroll  -10,0 Shift",
                     "Scroll  0,10 Ctrl-Shift",
                     "Scroll  0,10 Ctrl-Shift",
                     "Scroll  -20,0 ",
                     "Scroll  -20,0 ",
                     "Scroll  20,0 ",
                     "Scroll  20,0 ",
                 }));
  // Button 8 gives nothing; a move does.
  pointer_.clear();
  Tool({"xdotool", "mousemove", "30", "40"});
  ASSERT_TRUE(Pump([&] { return !pointer_.empty(); }));
  EXPECT_EQ(pointer_.front().Kind, pointer::Kind::kMove);
  EXPECT_EQ(pointer_.front().Position, (f32::Point{30, 40}));
}

TEST_F(X11WindowTest, AWmDeleteWindowFromAnotherClientClosesTheWindow) {
  OpenAndShow({});
  Display* other = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(other, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xw_;
  ev.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(other, "WM_DELETE_WINDOW", False));
  XSendEvent(other, xw_, False, 0, &ev);
  XFlush(other);
  EXPECT_TRUE(Pump([&] { return destroyed_; }));
  EXPECT_EQ(destroy_err_, "");
  XCloseDisplay(other);
}

TEST_F(X11WindowTest, Clipboard) {
  OpenAndShow({});
  const std::string d = xvfb_->display();
  commands_.push_back([](io::input::Source src) {
    src.Execute(io::clipboard::WriteCmd{"application/text", std::make_shared<io::BytesReader>("grüße")});
  });
  w_.Invalidate();
  const int n = frames_;
  ASSERT_TRUE(Pump([&] { return frames_ > n + 1; }));
  EXPECT_EQ(RunWhilePumping({"xclip", "-display", d, "-o", "-selection", "clipboard", "-t", "TARGETS"}),
            "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\nGTK_TEXT_BUFFER_CONTENTS\n");
  EXPECT_EQ(RunWhilePumping({"xclip", "-display", d, "-o", "-selection", "primary", "-t", "TARGETS"}),
            "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\nGTK_TEXT_BUFFER_CONTENTS\n");
  EXPECT_EQ(RunWhilePumping({"xclip", "-display", d, "-o", "-selection", "clipboard"}), "grüße");
  EXPECT_EQ(RunWhilePumping({"xclip", "-display", d, "-o", "-selection", "primary", "-t", "text/plain;charset=utf-8"}),
            "grüße");

  // Requests that get no answer or cannot be answered leave the window working: one without a
  // property, and one from a requestor that is already gone.
  Display* other = XOpenDisplay(d.c_str());
  ASSERT_NE(other, nullptr);
  const Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(other, "UTF8_STRING", False);
  for (unsigned long requestor : {DefaultRootWindow(other), 0x7ffffful}) {
    XEvent ev{};
    ev.xselectionrequest.type = SelectionRequest;
    ev.xselectionrequest.owner = xw_;
    ev.xselectionrequest.requestor = requestor;
    ev.xselectionrequest.selection = clipboard;
    ev.xselectionrequest.target = utf8;
    ev.xselectionrequest.property = requestor == 0x7ffffful ? utf8 : 0;
    XSendEvent(other, xw_, False, 0, &ev);
  }
  XFlush(other);

  // Text offered by xclip arrives as data. xclip serves from the background until one answer is
  // taken; it owns the selection once its background part has started.
  Tool({"sh", "-c", "printf 'from xclip' | xclip -display " + d + " -i -selection clipboard -loops 1 >/dev/null 2>&1"});
  EXPECT_TRUE(Pump([&] {
    const ::Window owner = XGetSelectionOwner(other, clipboard);
    return owner != 0 && owner != xw_;
  }));
  XCloseDisplay(other);
  commands_.push_back([this](io::input::Source src) { src.Execute(io::clipboard::ReadCmd{tag_}); });
  w_.Invalidate();
  EXPECT_TRUE(Pump([&] { return !data_.empty(); }));
  EXPECT_EQ(data_, Strings{"from xclip"});
  EXPECT_FALSE(destroyed_);
}

// A connection of the test's own, with a window of its own and the clipboard's atoms.
class SelectionClient {
 public:
  explicit SelectionClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    string_ = XInternAtom(d_, "STRING", False);
    incr_ = XInternAtom(d_, "INCR", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
  }
  ~SelectionClient() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  SelectionClient(const SelectionClient&) = delete;
  SelectionClient& operator=(const SelectionClient&) = delete;

  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }
  ::Window window() const { return w_; }

 protected:
  Display* d_;
  ::Window w_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, string_ = 0, incr_ = 0, targets_ = 0;
};

// The owner of CLIPBOARD on a connection of the test's own, answering the window's conversions as
// a case wants: with UTF8_STRING text, with text of another type, with a refusal, not yet
// (kSilent holds the requests; ReplyHeld answers them later, or never), or with UTF8_STRING text
// in pieces (kIncr: an INCR property announcing `announced` bytes, or the text's size; then a
// piece of `piece` bytes each time the requestor deletes the property, then an empty piece). A
// transfer stops after `stall_after` pieces until Resume sends its next piece.
class SelectionOwner : public SelectionClient {
 public:
  enum class Answer { kUtf8, kString, kRefuse, kSilent, kIncr };

  using SelectionClient::SelectionClient;

  bool Own() {
    XSetSelectionOwner(d_, clipboard_, w_, 0);
    return XGetSelectionOwner(d_, clipboard_) == w_;
  }
  // Answers the requests that came, as answer says; called while the window's loop runs.
  void Serve() {
    while (XPending(d_) > 0) {
      XEvent ev{};
      XNextEvent(d_, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (Transfer& t : transfers_) {
          if (t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom || t.done) continue;
          if (t.pieces == stall_after) {
            t.stalled = true;
          } else {
            SendPiece(t);
          }
        }
        continue;
      }
      if (ev.type != SelectionRequest) continue;
      ++requests;
      if (answer == Answer::kSilent) {
        held_.push_back(ev.xselectionrequest);
        continue;
      }
      Reply(ev.xselectionrequest);
    }
    XFlush(d_);
  }
  // Answers the oldest n of the requests held so far (all by default), as answer now says.
  void ReplyHeld(size_t n = SIZE_MAX) {
    n = std::min(n, held_.size());
    for (size_t i = 0; i < n; ++i) Reply(held_[i]);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    XFlush(d_);
  }

  // Whether a transfer has stopped after stall_after pieces.
  bool stalled() const {
    return std::any_of(transfers_.begin(), transfers_.end(), [](const Transfer& t) { return t.stalled; });
  }
  // Sends the next piece of each stalled transfer, however late, and lets it go on.
  void Resume() {
    for (Transfer& t : transfers_) {
      if (!t.stalled) continue;
      t.stalled = false;
      SendPiece(t);
    }
    stall_after = SIZE_MAX;
    XFlush(d_);
  }

  Answer answer = Answer::kUtf8;
  std::string text;
  int requests = 0;  // the window's conversions seen
  size_t piece = 65537;
  std::optional<long> announced;
  size_t stall_after = SIZE_MAX;
  size_t pieces = 0;  // the pieces sent, of every transfer

 private:
  struct Transfer {
    ::Window requestor = 0;
    Atom property = 0;
    std::string text;
    size_t sent = 0, pieces = 0;
    bool stalled = false, done = false;
  };

  void SendPiece(Transfer& t) {
    const size_t n = std::min(piece, t.text.size() - t.sent);
    XChangeProperty(d_, t.requestor, t.property, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.text.data() + t.sent), static_cast<int>(n));
    t.sent += n;
    ++t.pieces;
    ++pieces;
    t.done = n == 0;
  }

  void Reply(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = answer == Answer::kRefuse ? 0 : req.property;
    if (answer == Answer::kIncr) {
      // The requestor's deletions pace the pieces.
      XSelectInput(d_, req.requestor, PropertyChangeMask);
      long size = announced.value_or(static_cast<long>(text.size()));
      XChangeProperty(d_, req.requestor, req.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers_.push_back(Transfer{.requestor = req.requestor, .property = req.property, .text = text});
    } else if (answer != Answer::kRefuse) {
      XChangeProperty(d_, req.requestor, req.property, answer == Answer::kUtf8 ? utf8_ : string_, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    }
    XSendEvent(d_, req.requestor, False, 0, &reply);
  }

  std::vector<XSelectionRequestEvent> held_;
  std::vector<Transfer> transfers_;
};

// One handler pastes over and over. Every paste is answered: with the text, or with nothing when
// there is no owner, the owner refuses, answers in another encoding or not at all (after the
// wait); so the handler's next paste reaches the server again. One conversion at a time.
TEST_F(X11WindowTest, EveryPasteIsAnsweredSoTheSameHandlerPastesAgain) {
  OpenAndShow({});
  SelectionOwner owner(xvfb_->display());
  ASSERT_TRUE(owner.ok());
  const auto paste = [&](io::event::Tag tag) {
    commands_.push_back([tag](io::input::Source src) { src.Execute(io::clipboard::ReadCmd{tag}); });
    w_.Invalidate();
  };
  const auto answers = [&] { return data_.size() + nothing_; };
  // Nobody owns the clipboard.
  paste(tag_);
  ASSERT_TRUE(Pump([&] { return nothing_ == 1; }));
  ASSERT_TRUE(owner.Own());
  struct Case {
    SelectionOwner::Answer answer;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {SelectionOwner::Answer::kUtf8, "grüße", "grüße"},
      {SelectionOwner::Answer::kRefuse, "", std::nullopt},
      {SelectionOwner::Answer::kString, "latin", std::nullopt},
      {SelectionOwner::Answer::kUtf8, "", ""},
      {SelectionOwner::Answer::kUtf8, "back again", "back again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    owner.answer = c.answer;
    owner.text = c.text;
    const size_t before = answers(), texts = data_.size();
    const int requests = owner.requests;
    paste(tag_);
    ASSERT_TRUE(Pump([&] {
      owner.Serve();
      return answers() > before;
    }));
    EXPECT_EQ(owner.requests, requests + 1);
    if (c.want) {
      ASSERT_EQ(data_.size(), texts + 1);
      EXPECT_EQ(data_.back(), *c.want);
    } else {
      EXPECT_EQ(data_.size(), texts);
    }
  }
  // An owner slow to answer: a second paste while the first waits, from another handler, asks
  // the owner nothing more; the one answer serves both.
  owner.answer = SelectionOwner::Answer::kSilent;
  const int requests = owner.requests;
  paste(tag_);
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return owner.requests == requests + 1;
  }));
  int other = 0;
  paste(io::event::TagOf(&other));
  const int n = frames_;
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return commands_.empty() && frames_ > n + 1;
  }));
  EXPECT_EQ(owner.requests, requests + 1);
  owner.answer = SelectionOwner::Answer::kUtf8;
  owner.text = "late";
  owner.ReplyHeld();
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return !data_.empty() && data_.back() == "late";
  }));
  // An owner that never answers: the window ends the wait on its own, with nothing to paste,
  // with nothing else waking its loop.
  io::clipboard::SetPasteWait(std::chrono::seconds(1));
  owner.answer = SelectionOwner::Answer::kSilent;
  const size_t nothing = nothing_;
  const auto asked = std::chrono::steady_clock::now();
  paste(tag_);
  {
    zorvik::testing::Watchdog dog(std::chrono::seconds(30), [this] { w_.Invalidate(); });
    ASSERT_TRUE(Pump(
        [&] {
          owner.Serve();
          return nothing_ > nothing;
        },
        false));
    EXPECT_FALSE(dog.fired());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(nothing_, nothing + 1);
  EXPECT_EQ(owner.requests, requests + 2);
  // The owner answers again: the same handler's next paste is its answer.
  owner.answer = SelectionOwner::Answer::kUtf8;
  owner.text = "after the wait";
  paste(tag_);
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return data_.size() > 0 && data_.back() == "after the wait";
  }));
  EXPECT_EQ(owner.requests, requests + 3);
  EXPECT_FALSE(destroyed_);
}

// An owner that answers a paste only after the window gave up on it: that late answer is not
// taken for the paste asked since, which gets its own answer and only that.
TEST_F(X11WindowTest, ALateAnswerToAPasteGivenUpOnIsNotTakenForTheNextPaste) {
  OpenAndShow({});
  SelectionOwner owner(xvfb_->display());
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(owner.Own());
  owner.answer = SelectionOwner::Answer::kSilent;
  io::clipboard::SetPasteWait(std::chrono::seconds(1));
  Paste();
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return nothing_ == 1;
  }));
  // The next paste waits as long as it takes; the owner holds it as well.
  io::clipboard::SetPasteWait(std::chrono::minutes(10));
  Paste();
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return owner.requests == 2;
  }));
  // The owner answers the abandoned conversion, then resizes the window: the window has handled
  // whatever that late answer sent it once the resize reaches it, and has had a frame since to hand
  // it on. Only then is the waiting paste answered.
  owner.answer = SelectionOwner::Answer::kUtf8;
  owner.text = "stale";
  owner.ReplyHeld(1);
  AwaitResizeBy(owner.display());
  owner.text = "fresh";
  owner.ReplyHeld();
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return !data_.empty() || nothing_ > 1;
  }));
  // Anything more the window would hand on has arrived after a few more frames.
  const int n = frames_;
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return frames_ > n + 2;
  }));
  EXPECT_EQ(data_, Strings{"fresh"});
  EXPECT_EQ(nothing_, 1u);
  // And the same handler pastes again as usual.
  owner.text = "again";
  Paste();
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return data_.size() == 2;
  }));
  EXPECT_EQ(data_.back(), "again");
  EXPECT_EQ(owner.requests, 3);
  EXPECT_FALSE(destroyed_);
}

// Text of exactly n bytes whose lines are numbered (a piece lost, doubled or out of order shows),
// with characters of two, three and four bytes for pieces of odd sizes to cut through.
std::string LongText(size_t n) {
  std::string s;
  for (size_t i = 0;; ++i) {
    std::string line = std::to_string(i) + " grüße, €uro, 𝄞\n";
    if (s.size() + line.size() > n) break;
    s += line;
  }
  s.append(n - s.size(), 'x');
  return s;
}

// Where two long texts first differ, for a failure message that does not print megabytes.
std::string FirstDifference(const std::string& got, const std::string& want) {
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(at.first - got.begin());
}

// Pastes of text its owner sends in pieces arrive whole and in order: large text in pieces that
// cut through characters, a piece per byte, a size announced too small, no text at all, and xclip
// offering a large file (it sends what its server takes in one request at most).
TEST_F(X11WindowTest, TextSentInPiecesIsPastedWholeAndInOrder) {
  OpenAndShow({});
  SelectionOwner owner(xvfb_->display());
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(owner.Own());
  struct Case {
    const char* name;
    std::string text;
    size_t piece;
    std::optional<long> announced;
  };
  const Case cases[] = {
      {"3 MB in odd-sized pieces", LongText(3'000'017), 65537, std::nullopt},
      {"a piece per byte", "grüße €𝄞!", 1, std::nullopt},
      {"a size announced too small", LongText(300'001), 70001, 1},
      {"no text", "", 65537, std::nullopt},
  };
  owner.answer = SelectionOwner::Answer::kIncr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner.text = c.text;
    owner.piece = c.piece;
    owner.announced = c.announced;
    const size_t texts = data_.size(), pieces = owner.pieces;
    Paste();
    ASSERT_TRUE(Pump([&] {
      owner.Serve();
      return data_.size() > texts || nothing_ > 0;
    }));
    ASSERT_EQ(nothing_, 0u);
    EXPECT_TRUE(data_.back() == c.text) << FirstDifference(data_.back(), c.text);
    // Every piece was sent, the empty one last.
    EXPECT_EQ(owner.pieces - pieces, (c.text.size() + c.piece - 1) / c.piece + 1);
  }

  // xclip reads the text to its end, then serves it from the background.
  const std::string big = LongText(5'000'011);
  const std::string d = xvfb_->display();
  Tool({"sh", "-c", "xclip -display " + d + " -i -selection clipboard -loops 1 >/dev/null 2>&1"}, big);
  Display* other = XOpenDisplay(d.c_str());
  ASSERT_NE(other, nullptr);
  const Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
  ASSERT_TRUE(Pump([&] {
    const ::Window o = XGetSelectionOwner(other, clipboard);
    return o != 0 && o != xw_ && o != owner.window();
  }));
  XCloseDisplay(other);
  const size_t texts = data_.size();
  Paste();
  ASSERT_TRUE(Pump([&] { return data_.size() > texts || nothing_ > 0; }));
  ASSERT_EQ(nothing_, 0u);
  EXPECT_TRUE(data_.back() == big) << FirstDifference(data_.back(), big);
  EXPECT_FALSE(destroyed_);
}

// A paste holds at most io::clipboard::MaxPasteSize() bytes: more is answered with nothing, in one
// property or in pieces, announced or not; an announced size past the bound asks for no piece, and
// a transfer crossing it asks for none after the crossing one.
TEST_F(X11WindowTest, APasteLargerThanTheBoundIsAnsweredWithNothing) {
  OpenAndShow({});
  SelectionOwner owner(xvfb_->display());
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(owner.Own());
  struct Case {
    const char* name;
    size_t bound;
    SelectionOwner::Answer answer;
    size_t size;
    std::optional<long> announced;
    bool pasted;
    size_t pieces;  // sent by the owner, in pieces
  };
  constexpr size_t kMiB = size_t{1} << 20;
  const Case cases[] = {
      {"announced past the usual bound", io::clipboard::kMaxPasteSize, SelectionOwner::Answer::kIncr, 10,
       static_cast<long>(io::clipboard::kMaxPasteSize + 1), false, 0},
      {"one property at the bound", kMiB, SelectionOwner::Answer::kUtf8, kMiB, std::nullopt, true, 0},
      {"one property a byte past it", kMiB, SelectionOwner::Answer::kUtf8, kMiB + 1, std::nullopt, false, 0},
      {"pieces up to the bound", kMiB, SelectionOwner::Answer::kIncr, kMiB, std::nullopt, true, 17},
      {"pieces announced past it", kMiB, SelectionOwner::Answer::kIncr, kMiB + 1, std::nullopt, false, 0},
      {"pieces announced small, a byte past it", kMiB, SelectionOwner::Answer::kIncr, kMiB + 1, 1, false, 17},
  };
  owner.piece = 65536;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::clipboard::SetMaxPasteSize(c.bound);
    owner.answer = c.answer;
    owner.text = LongText(c.size);
    owner.announced = c.announced;
    const size_t texts = data_.size(), nothing = nothing_, pieces = owner.pieces;
    Paste();
    ASSERT_TRUE(Pump([&] {
      owner.Serve();
      return data_.size() > texts || nothing_ > nothing;
    }));
    if (c.pasted) {
      ASSERT_EQ(data_.size(), texts + 1);
      EXPECT_TRUE(data_.back() == owner.text) << FirstDifference(data_.back(), owner.text);
    } else {
      EXPECT_EQ(nothing_, nothing + 1);
      EXPECT_EQ(data_.size(), texts);
    }
    // Whatever the window asked of the owner has reached it.
    XSync(owner.display(), False);
    owner.Serve();
    EXPECT_EQ(owner.pieces - pieces, c.pieces);
  }
  EXPECT_FALSE(destroyed_);
}

// An owner that stops in the middle of sending its text: the paste is answered with nothing once
// its wait has passed, on the window's own timer. The pieces the owner sends later go nowhere: the
// next paste gets its own text, whole, and only that.
TEST_F(X11WindowTest, AnOwnerThatStopsMidTransferIsAnsweredWithNothingAfterTheWait) {
  OpenAndShow({});
  SelectionOwner owner(xvfb_->display());
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(owner.Own());
  owner.answer = SelectionOwner::Answer::kIncr;
  owner.text = LongText(1'000'003);
  owner.piece = 65536;
  owner.stall_after = 3;
  const auto asked = std::chrono::steady_clock::now();
  Paste();
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return owner.stalled();
  }));
  // The stall reached, the wait is cut to a second: one wake-up lets the window see the shorter
  // wait, and nothing else wakes it again.
  io::clipboard::SetPasteWait(std::chrono::seconds(1));
  w_.Invalidate();
  {
    zorvik::testing::Watchdog dog(std::chrono::seconds(30), [this] { w_.Invalidate(); });
    ASSERT_TRUE(Pump(
        [&] {
          owner.Serve();
          return nothing_ > 0 || !data_.empty();
        },
        false));
    EXPECT_FALSE(dog.fired());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(nothing_, 1u);
  EXPECT_TRUE(data_.empty());
  EXPECT_EQ(owner.pieces, 3u);

  // The next paste waits as long as it takes; the owner holds it while it sends the stopped
  // transfer's next piece, late.
  io::clipboard::SetPasteWait(std::chrono::minutes(10));
  owner.answer = SelectionOwner::Answer::kSilent;
  Paste();
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return owner.requests == 2;
  }));
  owner.Resume();
  EXPECT_EQ(owner.pieces, 4u);
  // The window has handled whatever that late piece made the server send it once the owner's
  // resize reaches it, and has had a frame since to hand it on. Only then is the paste answered.
  AwaitResizeBy(owner.display());
  EXPECT_TRUE(data_.empty());
  owner.answer = SelectionOwner::Answer::kIncr;
  const std::string fresh = "fresh " + LongText(300'007);
  owner.text = fresh;
  owner.ReplyHeld();
  ASSERT_TRUE(Pump([&] {
    owner.Serve();
    return !data_.empty() || nothing_ > 1;
  }));
  ASSERT_EQ(data_.size(), 1u);
  EXPECT_TRUE(data_.front() == fresh) << FirstDifference(data_.front(), fresh);
  EXPECT_EQ(nothing_, 1u);
  EXPECT_FALSE(destroyed_);
}

// A program pasting the CLIPBOARD on a connection of the test's own, reading an answer in pieces
// as a requestor should (deleting the announcement, then taking each piece), or stopping after
// `stop_after` pieces: the next piece is then left in place until TakeHeld takes it.
class SelectionRequestor : public SelectionClient {
 public:
  explicit SelectionRequestor(const std::string& display) : SelectionClient(display) {
    if (d_ == nullptr) return;
    XSelectInput(d_, w_, PropertyChangeMask);
    prop_ = XInternAtom(d_, "ZORVIK_TEST_PASTE", False);
    marker_ = XInternAtom(d_, "ZORVIK_TEST_TARGETS", False);
  }

  // Asks for the clipboard's text.
  void Convert() {
    text.clear();
    incr = done = held = false;
    pieces = 0;
    announced = -1;
    XConvertSelection(d_, clipboard_, utf8_, prop_, w_, CurrentTime);
    XFlush(d_);
  }
  // Asks for the clipboard's targets into a property of their own; Step sets marked once the
  // answer came. Whatever the owner sent before answering has come by then.
  void Mark() {
    marked = false;
    XConvertSelection(d_, clipboard_, targets_, marker_, w_, CurrentTime);
    XFlush(d_);
  }
  // Handles what came.
  void Step() {
    while (XPending(d_) > 0) {
      XEvent ev{};
      XNextEvent(d_, &ev);
      if (ev.type == SelectionNotify && ev.xselection.target == targets_) {
        marked = true;
      } else if (ev.type == SelectionNotify) {
        if (ev.xselection.property == 0) {
          done = true;
          continue;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, w_, prop_, 0, 1 << 24, False, AnyPropertyType, &type, &format, &items, &after, &data);
        if (type == incr_) {
          incr = true;
          if (format == 32 && items == 1) announced = *reinterpret_cast<long*>(data);
        } else {
          text.assign(reinterpret_cast<const char*>(data), items);
          done = true;
        }
        if (data != nullptr) XFree(data);
        XDeleteProperty(d_, w_, prop_);
      } else if (ev.type == PropertyNotify && ev.xproperty.atom == prop_ && ev.xproperty.state == PropertyNewValue &&
                 incr && !done) {
        if (pieces == stop_after) {
          held = true;
        } else {
          TakePiece();
        }
      }
    }
    XFlush(d_);
  }
  void TakeHeld() {
    held = false;
    TakePiece();
    XFlush(d_);
  }
  bool PropertyThere() {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w_, prop_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr) XFree(data);
    return type != 0;
  }

  std::string text;
  bool incr = false, done = false, held = false, marked = false;
  long announced = -1;
  size_t pieces = 0;  // pieces taken, the empty one not counted
  size_t stop_after = SIZE_MAX;

 private:
  void TakePiece() {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w_, prop_, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
    if (type == utf8_ && format == 8 && items > 0) {
      text.append(reinterpret_cast<const char*>(data), items);
      ++pieces;
    } else if (type != 0 && items == 0) {
      done = true;
    }
    if (data != nullptr) XFree(data);
  }

  Atom prop_ = 0, marker_ = 0;
};

// Copied text larger than one piece goes to other programs in pieces: whole and in order to xclip,
// to the window's own paste and to a requestor of the test's own. A requestor that stops taking
// pieces is given up on after the wait: the piece it takes late is followed by no other, and the
// window serves it again when it asks again.
TEST_F(X11WindowTest, ACopyLargerThanOnePieceIsServedInPieces) {
  OpenAndShow({});
  const std::string text = LongText(3'000'019);
  commands_.push_back([&text](io::input::Source src) {
    src.Execute(io::clipboard::WriteCmd{"application/text", std::make_shared<io::BytesReader>(text)});
  });
  w_.Invalidate();
  int n = frames_;
  ASSERT_TRUE(Pump([&] { return frames_ > n + 1; }));
  const std::string d = xvfb_->display();
  const std::string got = RunWhilePumping({"xclip", "-display", d, "-o", "-selection", "clipboard"});
  EXPECT_TRUE(got == text) << FirstDifference(got, text);
  commands_.push_back([this](io::input::Source src) { src.Execute(io::clipboard::ReadCmd{tag_}); });
  w_.Invalidate();
  ASSERT_TRUE(Pump([&] { return !data_.empty() || nothing_ > 0; }));
  ASSERT_EQ(data_.size(), 1u);
  EXPECT_TRUE(data_.front() == text) << FirstDifference(data_.front(), text);

  SelectionRequestor r(d);
  ASSERT_TRUE(r.ok());
  r.Convert();
  ASSERT_TRUE(Pump([&] {
    r.Step();
    return r.done;
  }));
  EXPECT_TRUE(r.incr);
  EXPECT_EQ(r.announced, static_cast<long>(text.size()));
  EXPECT_TRUE(r.text == text) << FirstDifference(r.text, text);
  const size_t piece = 256 * 1024;
  EXPECT_EQ(r.pieces, (text.size() + piece - 1) / piece);

  // Stopping after two pieces; the third waits untaken past the (now shortened) wait.
  r.stop_after = 2;
  r.Convert();
  ASSERT_TRUE(Pump([&] {
    r.Step();
    return r.held;
  }));
  io::clipboard::SetPasteWait(std::chrono::seconds(1));
  const auto held = std::chrono::steady_clock::now();
  ASSERT_TRUE(Pump([&] { return std::chrono::steady_clock::now() - held > std::chrono::milliseconds(1500); }));
  EXPECT_EQ(r.pieces, 2u);
  EXPECT_TRUE(r.text == text.substr(0, 2 * piece)) << FirstDifference(r.text, text.substr(0, 2 * piece));
  r.TakeHeld();
  // The window answers the marker's request after handling that deletion: a fourth piece would
  // reach the requestor before the marker's answer.
  r.Mark();
  ASSERT_TRUE(Pump([&] {
    r.Step();
    return r.marked;
  }));
  EXPECT_EQ(r.pieces, 3u);
  EXPECT_FALSE(r.done);
  EXPECT_FALSE(r.PropertyThere());

  // Asked again, it is served whole.
  io::clipboard::SetPasteWait(std::chrono::minutes(10));
  r.stop_after = SIZE_MAX;
  r.Convert();
  ASSERT_TRUE(Pump([&] {
    r.Step();
    return r.done;
  }));
  EXPECT_TRUE(r.text == text) << FirstDifference(r.text, text);

  // A request naming the toolkit's window itself as where the text goes (any program may name
  // any window): the pieces go there, and once the send is over the window still gets its own
  // events, as the resize shows.
  Display* o = r.display();
  const Atom into = XInternAtom(o, "ZORVIK_TEST_INTO_WINDOW", False);
  const Atom incr = XInternAtom(o, "INCR", False), utf8 = XInternAtom(o, "UTF8_STRING", False);
  XConvertSelection(o, XInternAtom(o, "CLIPBOARD", False), utf8, into, xw_, CurrentTime);
  XFlush(o);
  std::string into_window;
  bool announced = false, ended = false;
  ASSERT_TRUE(Pump([&] {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    XGetWindowProperty(o, xw_, into, 0, 1 << 24, False, AnyPropertyType, &type, &format, &items, &after, &value);
    if (type == incr || (type == utf8 && announced)) {
      if (type == incr) announced = true;
      if (type == utf8 && items == 0) ended = true;
      if (type == utf8) into_window.append(reinterpret_cast<const char*>(value), items);
      XDeleteProperty(o, xw_, into);
      XFlush(o);
    }
    if (value != nullptr) XFree(value);
    return ended;
  }));
  EXPECT_TRUE(into_window == text) << FirstDifference(into_window, text);
  AwaitResizeBy(o);
  EXPECT_FALSE(destroyed_);
}

TEST_F(X11WindowTest, ALostServerEndsTheWindowWithAnError) {
  OpenAndShow({});
  xvfb_->Stop();
  ASSERT_TRUE(Pump([&] { return destroyed_; }));
  EXPECT_EQ(destroy_err_.rfind("x11: ", 0), 0u) << destroy_err_;
}

TEST_F(X11WindowTest, NoServerIsAnError) {
  ScopedEnv none(std::map<std::string, std::string>{{"DISPLAY", ":9999"}});
  Open({});
  ASSERT_TRUE(Pump([&] { return destroyed_; }));
  EXPECT_EQ(destroy_err_, "x11: cannot connect to the X server");
}

TEST_F(X11WindowTest, EglOnXvfbHasAnSrgbWindowSurface) {
  ASSERT_NO_FATAL_FAILURE(KeepEglDriverLoaded());
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  const ::Window xw = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 16, 16, 0, 0, 0);
  auto ctx = egl::Context::New(egl::Platform::kX11, dpy);
  ASSERT_TRUE(ctx) << ctx.error().Text();
  const std::vector<std::string> loaded = gputest::LoadedModules();
  EXPECT_TRUE((*ctx)->SRGB());
  EXPECT_EQ((*ctx)->ClientVersion(), 3);
  ASSERT_TRUE((*ctx)->CreateSurface(xw));
  EXPECT_TRUE((*ctx)->SRGB());
  (*ctx)->Release();
  // The terminated display took none of what it loaded along (testing/gpu/keep_loaded.h).
  EXPECT_EQ(gputest::UnloadedSince(loaded), std::vector<std::string>{});
  XDestroyWindow(dpy, xw);
  XCloseDisplay(dpy);
}

TEST_F(X11WindowTest, FramesDrawnWithEglShowInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(KeepEglDriverLoaded());
  gpu::driver::RegisterBackends();
  SetContextConstructor(&NewEGLContext);
  gpu_ = true;
  // Half of green's light: 188 in sRGB.
  paint_ = image::NRGBA{0, 188, 0, 255};
  OpenAndShow({Size(unit::Dp(64), unit::Dp(48))});
  EXPECT_FALSE(destroyed_) << destroy_err_;
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  std::optional<image::RGBAImage> img;
  auto green = [&] {
    auto got = teglo::testing::GrabWindow(dpy, xw_);
    if (!got) return false;
    img = std::move(*got);
    return img->At(10, 10) == image::RGBA{0, 188, 0, 255} && img->At(63, 47) == image::RGBA{0, 188, 0, 255};
  };
  EXPECT_TRUE(Pump([&] {
    w_.Invalidate();
    return green();
  }));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Bounds(), image::Rect(0, 0, 64, 48));
  EXPECT_EQ(img->At(10, 10), (image::RGBA{0, 188, 0, 255}));
  XCloseDisplay(dpy);
  w_.Perform(io::system::Action::kClose);
  ASSERT_TRUE(Pump([&] { return destroyed_; }));
  EXPECT_EQ(destroy_err_, "");
  SetContextConstructor({});
}

TEST_F(X11WindowTest, WithoutAContextConstructorAGpuWindowCloses) {
  SetContextConstructor({});
  gpu_ = true;
  Open({});
  ASSERT_TRUE(Pump([&] { return destroyed_; }));
  EXPECT_EQ(destroy_err_, "x11: no available GPU backends");
}

TEST_F(X11WindowTest, WindowModesUnderAWindowManager) {
  std::string err;
  auto wm = zorvik::testing::OpenboxWM::Start(xvfb_->display(), &err);
  ASSERT_TRUE(wm) << err;
  OpenAndShow({Size(unit::Dp(200), unit::Dp(100))});
  auto state = [&] { return Prop("_NET_WM_STATE"); };
  auto wait_state = [&](const std::function<bool(const std::string&)>& ok) {
    std::string got;
    EXPECT_TRUE(Pump([&] { return ok(got = state()); })) << got;
  };
  auto has = [](std::string_view what) {
    return [what](const std::string& st) { return st.find(what) != std::string::npos; };
  };
  auto lacks = [](std::string_view what) {
    return [what](const std::string& st) { return st.find(what) == std::string::npos; };
  };
  w_.Option({Mode(WindowMode::kMaximized)});
  wait_state([&](const std::string& st) {
    return has("_NET_WM_STATE_MAXIMIZED_HORZ")(st) && has("_NET_WM_STATE_MAXIMIZED_VERT")(st);
  });
  EXPECT_EQ(config_.Mode, WindowMode::kMaximized);
  w_.Option({Mode(WindowMode::kWindowed)});
  wait_state(lacks("_NET_WM_STATE_MAXIMIZED"));
  EXPECT_EQ(config_.Mode, WindowMode::kWindowed);
  w_.Option({Mode(WindowMode::kFullscreen)});
  wait_state(has("_NET_WM_STATE_FULLSCREEN"));
  // Minimised from fullscreen: nothing happens.
  w_.Option({Mode(WindowMode::kMinimized)});
  ASSERT_TRUE(Pump([&] { return config_.Mode == WindowMode::kFullscreen; }));
  EXPECT_NE(state().find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
  // Windowed from fullscreen: the state goes. (The size that follows is the window manager's
  // choice too: openbox restores its own saved geometry, racing the driver's resize.)
  w_.Option({Mode(WindowMode::kWindowed)});
  wait_state(lacks("_NET_WM_STATE_FULLSCREEN"));
  // Minimised, then maximised: raised first, then maximised.
  w_.Option({Mode(WindowMode::kMinimized)});
  wait_state(has("_NET_WM_STATE_HIDDEN"));
  w_.Option({Mode(WindowMode::kMaximized)});
  wait_state([&](const std::string& st) { return lacks("_NET_WM_STATE_HIDDEN")(st) && has("MAXIMIZED_VERT")(st); });
  w_.Option({Mode(WindowMode::kWindowed)});
  wait_state(lacks("_NET_WM_STATE_MAXIMIZED"));
  // The application asks for its size again whenever the window manager's restore replaced it.
  EXPECT_TRUE(Pump([&] {
    if (config_.Size == image::Point{200, 100}) return true;
    w_.Option({Size(unit::Dp(200), unit::Dp(100))});
    return false;
  })) << config_.Size.X;
  // Centred on the 640×480 screen.
  w_.Perform(io::system::Action::kCenter);
  std::string info;
  EXPECT_TRUE(Pump([&] {
    info = Tool({"xwininfo", "-display", xvfb_->display(), "-id", std::to_string(xw_)});
    // openbox puts either the window or its 1-pixel frame at the requested place (its gravity
    // handling differs between a first placement and a move): both are centred.
    auto field = [&](const std::string& name) {
      const size_t at = info.find(name);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
    };
    auto at = [&](const char* axis, int want) {
      const int abs = field(std::string("Absolute upper-left ") + axis + ":");
      const int rel = field(std::string("Relative upper-left ") + axis + ":");
      return abs == want || abs - rel == want;
    };
    return at("X", 220) && at("Y", 190);
  })) << info;
  w_.Perform(io::system::Action::kClose);
  ASSERT_TRUE(Pump([&] { return destroyed_; }));
  EXPECT_EQ(destroy_err_, "");
  wm->Stop();
}

struct X11Traits {
  static X11TestDisplay& Session() {
    static X11TestDisplay d;
    return d;
  }
  static void SetUp() {
    std::string err;
    Session() = X11TestDisplay::Start(&err);
    ASSERT_TRUE(Session().server) << err;
  }
  static void TearDown() {
    Session().Stop();
    Session() = {};
  }
  static std::vector<Option> Options() { return {CustomRenderer(true)}; }
};

}  // namespace
}  // namespace teglo::app::x11

namespace teglo::app::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(X11, DriverContract, ::testing::Types<x11::X11Traits>);
}  // namespace teglo::app::contract
