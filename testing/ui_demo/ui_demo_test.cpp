// The demo host as a process on an Xvfb display of its own, seen from outside as a window manager
// and a user see it: every kind's title, class, size and size hints at two Xft.dpi scales, an open
// kind raised without a second build, WM_DELETE_WINDOW freeing the kind, the message window
// blocking until closed; the empty main window against its goldens; pointer events of every
// source handed in on standard input, the display's own wheel and keys, the clipboard; data fed
// from the feeder thread and a clock step that ends a toast without sleeping; the Input Testing
// window's key state fed from that thread, its fading released key ended by a clock step.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/app/window_runner.h"
#include "src/ui/about.h"
#include "src/ui/add_device.h"
#include "src/ui/app_notice.h"
#include "src/ui/keys_tab.h"
#include "src/ui/settings_window.h"
#include "src/ui/text_injection_consent.h"
#include "src/ui/theme.h"
#include "src/ui/toast.h"
#include "testing/child_process.h"
#include "testing/gpu/images.h"
#include "testing/regex.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

extern char** environ;

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;
using testing::X11User;

// The demo host with its standard input and output on pipes; what it reports is collected line by
// line on a thread that ends when the host closes its output.
class DemoProcess {
 public:
  ~DemoProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      // Still running: the test has failed already; end it so the reader sees the pipe close.
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_ = {};
    if (out_ >= 0) ::close(out_);
  }

  static std::unique_ptr<DemoProcess> Start(const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& args, const std::string& err_path) {
    auto p = std::unique_ptr<DemoProcess>(new DemoProcess);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string s = *e;
      const std::string name = s.substr(0, s.find('='));
      if (name != "WAYLAND_DISPLAY" && !env.contains(name)) envs.push_back(s);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {ZORVIK_UI_DEMO};
    argv.insert(argv.end(), args.begin(), args.end());
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int rc =
        err_fd < 0 ? errno
                   : zorvik::testing::Spawn(
                         {.argv = std::move(argv), .env = std::move(envs), .stdio = {in[0], out[1], err_fd}},
                         &p->pid_);
    if (err_fd >= 0) ::close(err_fd);
    ::close(in[0]);
    ::close(out[1]);
    p->in_ = in[1];
    p->out_ = out[0];
    if (rc != 0) {
      p->pid_ = -1;
      return nullptr;
    }
    p->reader_ = std::jthread([raw = p.get()] { raw->Read(); });
    return p;
  }

  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The groups of the first line from index *next on that matches re (whole line first; *next
  // becomes the index after it); nullopt at the limit or when the host's output ended first.
  using Match = std::vector<std::string>;
  std::optional<Match> Await(const std::string& re, size_t* next = nullptr, std::chrono::milliseconds limit = 20s) {
    const testing::Regex r(re);
    size_t from = next != nullptr ? *next : 0;
    std::unique_lock l(mu_);
    std::optional<Match> found;
    cv_.wait_for(l, limit, [&] {
      for (; from < lines_.size(); ++from) {
        if (auto m = r.Match(lines_[from])) {
          found = std::move(*m);
          return true;
        }
      }
      return ended_;
    });
    if (found && next != nullptr) *next = from + 1;
    return found;
  }
  size_t Count(const std::string& re) {
    const testing::Regex r(re);
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& s : lines_) n += r.Matches(s) ? 1 : 0;
    return n;
  }
  size_t Lines() {
    std::lock_guard l(mu_);
    return lines_.size();
  }
  std::string Output() {
    std::lock_guard l(mu_);
    std::string s;
    for (const auto& l2 : lines_) s += l2 + "\n";
    return s;
  }
  // Every earlier command carried out (data changes included).
  void Sync() {
    const std::string token = std::to_string(++syncs_);
    Send("sync " + token);
    ASSERT_TRUE(Await("sync " + token)) << Output();
  }
  // The texts of a frame that drew data version gen or later: text → "x0,y0-x1,y1".
  std::map<std::string, std::string> Texts(int kind, int gen = 0) {
    const std::string k = std::to_string(kind);
    for (size_t at = 0;;) {
      auto m = Await("frame " + k + " \\d+ \\d+x\\d+ gen=(\\d+)", &at);
      EXPECT_TRUE(m) << Output();
      if (!m) return {};
      if (std::stoi((*m)[1]) >= gen) break;
    }
    const size_t start = Lines();
    size_t next = start;
    Send("dump " + k);
    std::map<std::string, std::string> out;
    auto done = Await("dumped " + k + " \\d+ gen=(\\d+)", &next);
    EXPECT_TRUE(done) << Output();
    if (done) {
      EXPECT_GE(std::stoi((*done)[1]), gen);
    }
    std::lock_guard l(mu_);
    const testing::Regex text("text " + k + " \"(.*)\" (\\S+) #[0-9a-f]{8}");
    for (size_t i = start; i + 1 < next; ++i) {
      if (auto m = text.Match(lines_[i])) out[(*m)[1]] = (*m)[2];
    }
    return out;
  }
  // One shown text: what it says, its box "x0,y0-x1,y1" and its colour "#rrggbbaa".
  struct Shown {
    std::string text, box, color;
  };
  // The texts of the window's last frame in drawing order, duplicates kept.
  std::vector<Shown> TextList(int kind) {
    const std::string k = std::to_string(kind);
    const size_t start = Lines();
    size_t next = start;
    Send("dump " + k);
    EXPECT_TRUE(Await("dumped " + k + " \\d+ gen=\\d+", &next)) << Output();
    std::vector<Shown> out;
    std::lock_guard l(mu_);
    const testing::Regex text("text " + k + " \"(.*)\" (\\S+) (#[0-9a-f]{8})");
    for (size_t i = start; i + 1 < next; ++i) {
      if (auto m = text.Match(lines_[i])) out.push_back({(*m)[1], (*m)[2], (*m)[3]});
    }
    return out;
  }
  // Closes standard input and waits (bounded) for the host to end; its exit status, or -1.
  int Finish() {
    ::close(in_);
    in_ = -1;
    int st = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  DemoProcess() = default;
  void Read() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      std::lock_guard l(mu_);
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        lines_.push_back(buf.substr(0, nl));
      }
      cv_.notify_all();
    }
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int syncs_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::jthread reader_;  // last: joined before the lines go
};

// "x0,y0-x1,y1" → its centre.
std::pair<int, int> CentreOf(const std::string& box) {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  EXPECT_EQ(std::sscanf(box.c_str(), "%d,%d-%d,%d", &x0, &y0, &x1, &y1), 4) << box;
  return {(x0 + x1) / 2, (y0 + y1) / 2};
}

class UiDemoTest : public testing::X11DesktopTest {
 protected:
  // Room for the largest kind at 2 px/dp.
  UiDemoTest() : X11DesktopTest({.width = 1600, .height = 1400}) {}
  void Launch(std::vector<std::string> args = {}) {
    std::filesystem::create_directories(runtime_.path() / "run");
    std::filesystem::permissions(runtime_.path() / "run", std::filesystem::perms::owner_all);
    demo_ = DemoProcess::Start(
        {{"DISPLAY", display_.server->display()}, {"XDG_RUNTIME_DIR", (runtime_.path() / "run").string()}},
        args, (runtime_.path() / "stderr").string());
    ASSERT_NE(demo_, nullptr);
    ASSERT_TRUE(demo_->Await("ready")) << Stderr();
  }
  std::string Stderr() { return testing::ReadFile(runtime_.path() / "stderr"); }
  void TearDown() override {
    if (demo_ != nullptr) {
      EXPECT_EQ(demo_->Finish(), 0) << demo_->Output() << Stderr();
    }
    demo_.reset();
    X11DesktopTest::TearDown();
  }

  testing::TempDir runtime_;
  std::unique_ptr<DemoProcess> demo_;
};

TEST_F(UiDemoTest, EveryKindShowsItsTitleClassSizeAndHintsAtTwoScalesAndIsRaisedNotRebuilt) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    LoadXResources("Xft.dpi: " + std::to_string(96 * scale) + "\n");
    for (WindowSpec spec : kWindowKinds) {
      SCOPED_TRACE(spec.title);
      const int k = static_cast<int>(spec.kind);
      // The measured kinds take their height from the fixture.
      if (spec.size.height == 0) spec.size.height = spec.size.min_height = 333;
      size_t at = demo_->Lines();
      // Plain bodies: a fitted kind's real content would set its own height.
      demo_->Send("open plain:" + std::to_string(k) + " {\"height\": 333}");
      ASSERT_TRUE(demo_->Await("built " + std::to_string(k), &at)) << demo_->Output();
      const unsigned long w = user_->WaitForWindow(spec.title);
      ASSERT_NE(w, 0u);
      ASSERT_NO_FATAL_FAILURE(testing::ExpectShownAsKind(*user_, w, spec, scale));

      // Covered by another program's window, then opened again: raised over it, nothing built.
      const unsigned long cover = user_->Cover(0, 0, 200, 200);
      ASSERT_EQ(user_->Stacking().back(), cover);
      demo_->Send("open " + std::to_string(k));
      EXPECT_TRUE(WaitFor([&] { return user_->Stacking().back() == w; }));
      demo_->Sync();
      EXPECT_EQ(demo_->Count("built " + std::to_string(k)), static_cast<size_t>(scale));
      EXPECT_EQ(user_->FindAll(spec.title), std::vector<unsigned long>{w});

      // The title bar's close frees the kind: the next open builds again (at the other scale).
      user_->Close(w);
      ASSERT_TRUE(demo_->Await("destroyed " + std::to_string(k), &at)) << demo_->Output();
      ASSERT_TRUE(user_->WaitForNoWindow(spec.title));
    }
  }
}

TEST_F(UiDemoTest, TheMessageWindowReturnsOnlyOnceTheUserClosedIt) {
  ASSERT_NO_FATAL_FAILURE(Launch({"--theme=dark"}));
  demo_->Send(R"(dialog {"title": "Input Error", "message": "Failed to initialize input backend", "tone": "danger"})");
  const unsigned long w = user_->WaitForWindow("Input Error");
  ASSERT_NE(w, 0u) << demo_->Output() << Stderr();
  EXPECT_EQ(user_->Hints(w), (X11User::SizeHints{400, 100, 0, 0}));
  const ui::Palette dark = ui::NewThemeMode(ui::ThemeMode::kDark).Palette;
  ASSERT_TRUE(WaitFor([&] {
    auto img = user_->Grab(w);
    if (!img) return false;
    const teglo::image::RGBA p = img->At(10, 10);
    return p.R == dark.Surface.R && p.G == dark.Surface.G && p.B == dark.Surface.B;
  }));
  demo_->Sync();
  EXPECT_EQ(demo_->Count("dialog returned"), 0u);
  user_->Close(w);
  EXPECT_TRUE(demo_->Await("dialog returned")) << demo_->Output();
}

class UiDemoGoldenTest : public UiDemoTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UiDemoGoldenTest, TheEmptyMainWindowIsItsGolden) {
  ASSERT_NO_FATAL_FAILURE(Launch({std::string("--theme=") + GetParam()}));
  demo_->Send(R"(open config {"server_name": "Studio PC", "server_running": true})");
  ASSERT_TRUE(demo_->Await("shown 0")) << demo_->Output() << Stderr();
  const unsigned long w = user_->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u);
  const ui::Palette pal = ui::NewThemeMode(std::string_view(GetParam()) == "dark" ? ui::ThemeMode::kDark
                                                                                  : ui::ThemeMode::kLight)
                              .Palette;
  // Once the X server shows the frame (the window's corner in the palette's background), the
  // whole window is the golden the main window's own test draws off-screen.
  std::optional<teglo::image::RGBAImage> img;
  ASSERT_TRUE(WaitFor([&] {
    auto g = user_->Grab(w);
    if (!g) return false;
    const teglo::image::RGBA p = g->At(g->Bounds().Dx() / 2, g->Bounds().Dy() - 2);
    img = std::move(*g);
    return p.R == pal.Surface.R && p.G == pal.Surface.G && p.B == pal.Surface.B;
  })) << demo_->Output();
  EXPECT_TRUE(teglo::gputest::CompareGolden(
      *img, std::string(ZORVIK_UI_GOLDEN_DIR) + "/main_window_empty_" + GetParam() + ".png"));
}

INSTANTIATE_TEST_SUITE_P(Palettes, UiDemoGoldenTest, ::testing::Values("light", "dark"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(UiDemoTest, PointerEventsOfEverySourceReachTheWindowAndItsClicks) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  demo_->Send(R"(open config {"server_name": "Studio PC", "server_running": true})");
  const auto texts = demo_->Texts(0);
  ASSERT_TRUE(texts.contains("Add Device")) << demo_->Output();
  const auto [x, y] = CentreOf(texts.at("Add Device"));
  // The input areas of the same frame: a button under the label, the text beam over the name.
  size_t at = demo_->Lines();
  demo_->Send("areas 0");
  ASSERT_TRUE(demo_->Await(R"(areas-done 0 \d+ gen=0)", &at)) << demo_->Output();
  auto holds = [&](const std::string& extra, std::pair<int, int> p) {
    const testing::Regex area(R"(area 0 (-?\d+),(-?\d+)-(-?\d+),(-?\d+)(?: handlers=\d+)?)" + extra);
    for (const auto& m : area.FindAll(demo_->Output())) {
      if (std::stoi(m[1]) <= p.first && p.first < std::stoi(m[3]) && std::stoi(m[2]) <= p.second &&
          p.second < std::stoi(m[4])) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(holds(" class=Button", {x, y})) << demo_->Output();
  EXPECT_TRUE(holds(" cursor=Text", CentreOf(texts.at("Studio PC")))) << demo_->Output();
  EXPECT_FALSE(holds(" cursor=Text", {x, y})) << demo_->Output();
  at = demo_->Lines();
  demo_->Send("pointer 0 {\"kind\": \"press\", \"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y) +
              ", \"buttons\": 1}");
  demo_->Send("pointer 0 {\"kind\": \"release\", \"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y) + "}");
  const std::string pos = std::to_string(x) + "," + std::to_string(y);
  EXPECT_TRUE(demo_->Await("input 0 Mouse Press " + pos + " buttons=1", &at)) << demo_->Output();
  EXPECT_TRUE(demo_->Await("input 0 Mouse Release " + pos, &at)) << demo_->Output();
  EXPECT_TRUE(demo_->Await("click 0 add-device", &at)) << demo_->Output();

  // A pen with everything a pen reports, and a finger: each as the window took it.
  demo_->Send(R"(pointer 0 {"source": "pen", "kind": "press", "x": 40, "y": 300, "pressure": 0.5, "tilt": [10, -5], "rotation": 90, "buttons": 1})");
  demo_->Send(R"(pointer 0 {"source": "touch", "kind": "press", "x": 60, "y": 310, "id": 3})");
  EXPECT_TRUE(demo_->Await("input 0 Pen Press 40,300 buttons=1 pressure=0.5 tilt=10,-5 rotation=90", &at))
      << demo_->Output();
  EXPECT_TRUE(demo_->Await("input 0 Touch Press 60,310 id=3", &at)) << demo_->Output();

  // What does not make an event is refused with its reason, and the host goes on.
  for (const char* bad : {R"(pointer 0 {"source": "pen", "kind": "press", "pressure": 1.5})",
                          R"(pointer 0 {"kind": "hover"})", R"(pointer 0 {"kind": )", R"(pointer 9 {"kind": "press"})"}) {
    SCOPED_TRACE(bad);
    demo_->Send(bad);
    EXPECT_TRUE(demo_->Await("error .*", &at)) << demo_->Output();
  }
  demo_->Sync();
}

TEST_F(UiDemoTest, DataFromTheFeederThreadShowsAndAClockStepEndsTheToastWithoutSleeping) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  demo_->Send(R"(open config {"server_name": "Studio PC"})");
  EXPECT_TRUE(demo_->Texts(0).contains("Studio PC")) << demo_->Output();
  // The wall clock starts at 1800000000; seen an hour ago.
  size_t at = demo_->Lines();
  demo_->Send(R"(data 0 {"server_name": "Atelier", "devices": [{"id": "a", "name": "iPad Pro", "connected": true}, {"id": "b", "name": "iPhone", "last_seen": 1799996400}], "toast": "Screen changed"})");
  ASSERT_TRUE(demo_->Await("data 0 gen=1", &at)) << demo_->Output();
  auto texts = demo_->Texts(0, 1);
  EXPECT_TRUE(texts.contains("Atelier")) << demo_->Output();
  EXPECT_FALSE(texts.contains("Studio PC"));
  EXPECT_TRUE(texts.contains("iPad Pro"));
  EXPECT_TRUE(texts.contains("Connected"));
  EXPECT_TRUE(texts.contains("Last seen 1 hour ago")) << demo_->Output();
  ASSERT_TRUE(texts.contains("Screen changed")) << demo_->Output();
  // The toast's own redraw comes when the step reaches its end, on the frame clock: no sleeping.
  const std::string ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ui::ToastDuration).count());
  demo_->Send("step " + ms);
  EXPECT_TRUE(WaitFor([&] { return !demo_->Texts(0, 1).contains("Screen changed"); }, 10s)) << demo_->Output();

  // Data the window cannot take is refused; what it showed stays.
  at = demo_->Lines();
  demo_->Send(R"(data 0 {"devices": [{"id": "c", "input_mode": "juggling"}]})");
  EXPECT_TRUE(demo_->Await("error unknown input_mode juggling", &at)) << demo_->Output();
  demo_->Sync();
  EXPECT_TRUE(demo_->Texts(0, 1).contains("Atelier"));
}

TEST_F(UiDemoTest, KeyEventsFedFromAnotherThreadShowInTheTestingWindowAndFadeOnTheClock) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  demo_->Send(R"(open testing {"tab": "keys"})");
  EXPECT_TRUE(demo_->Texts(15).contains("No keys held")) << demo_->Output();
  // A (evdev 30) pressed: held.
  size_t at = demo_->Lines();
  demo_->Send(R"(data testing {"keys": [[30, true]]})");
  ASSERT_TRUE(demo_->Await("data 15 gen=1", &at)) << demo_->Output();
  auto texts = demo_->Texts(15, 1);
  EXPECT_TRUE(texts.contains("A")) << demo_->Output();
  EXPECT_FALSE(texts.contains("No keys held"));
  // Released at once: it still shows, fading, until the recent window has passed on the clock.
  demo_->Send(R"(data testing {"keys": [[30, false]]})");
  ASSERT_TRUE(demo_->Await("data 15 gen=2", &at)) << demo_->Output();
  EXPECT_FALSE(demo_->Texts(15, 2).contains("No keys held")) << demo_->Output();
  demo_->Send("step 250");
  EXPECT_TRUE(WaitFor([&] { return demo_->Texts(15, 2).contains("No keys held"); }, 10s)) << demo_->Output();

  for (const char* bad : {R"(data testing {"tab": "joystick"})", R"(data testing {"keys": [[70000, true]]})"}) {
    SCOPED_TRACE(bad);
    at = demo_->Lines();
    demo_->Send(bad);
    EXPECT_TRUE(demo_->Await("error .*", &at)) << demo_->Output();
  }
  demo_->Sync();
}

TEST_F(UiDemoTest, ANameTypedIntoTheRenameDialogIsSavedByItsButton) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  demo_->Send(R"(open rename-server {"name": "Studio PC"})");
  const auto texts = demo_->Texts(4);
  ASSERT_TRUE(texts.contains("Save") && texts.contains("Server Name")) << demo_->Output();
  const unsigned long w = user_->WaitForWindow("Rename Server");
  ASSERT_NE(w, 0u);
  // The field: the editor area under the "Server Name" caption.
  size_t at = demo_->Lines();
  demo_->Send("areas 4");
  ASSERT_TRUE(demo_->Await(R"(areas-done 4 \d+ gen=\d+)", &at)) << demo_->Output();
  const std::string all = demo_->Output();
  const auto m = testing::Regex(R"(area 4 (\d+),(\d+)-(\d+),(\d+)[^\n]* class=Editor)").Search(all);
  ASSERT_TRUE(m) << all;
  // At the field's right end, past the name, so the caret lands after it. The field takes the
  // keyboard in the frame that reads the click: keys typed before that frame has run would find
  // no editor to go to, so the typing waits for it.
  user_->Click(w, std::stoi((*m)[3]) - 4, (std::stoi((*m)[2]) + std::stoi((*m)[4])) / 2);
  ASSERT_TRUE(demo_->Await(R"(input 4 Mouse Release .*)", &at)) << demo_->Output();
  ASSERT_TRUE(demo_->Await(R"(frame 4 .*)", &at)) << demo_->Output();
  user_->Type(" 2");
  const auto [x, y] = CentreOf(texts.at("Save"));
  user_->Click(w, x, y);
  EXPECT_TRUE(demo_->Await("click 4 save Studio PC 2", &at)) << demo_->Output();
  EXPECT_EQ(demo_->Count("click 4 .*"), 1u);
}

TEST_F(UiDemoTest, TheDisplaysWheelKeysAndClipboardReachTheWindow) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  demo_->Send(R"(open config {"server_name": "Studio PC"})");
  ASSERT_TRUE(demo_->Await("shown 0")) << demo_->Output();
  const unsigned long w = user_->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u);
  size_t at = demo_->Lines();
  // Down, then up: the driver's scroll events, in the wheel's direction.
  user_->Wheel(w, 260, 300, 1);
  EXPECT_TRUE(demo_->Await(R"(input 0 Mouse Scroll 260,300 scroll=0,[1-9]\d*(\.\d+)?)", &at)) << demo_->Output();
  user_->Wheel(w, 260, 300, -1);
  EXPECT_TRUE(demo_->Await(R"(input 0 Mouse Scroll 260,300 scroll=0,-[1-9]\d*(\.\d+)?)", &at)) << demo_->Output();
  // Typing into the focused window: each key pressed and released, Shift held for the capital.
  user_->Move(w, 260, 300);
  user_->Type("Hi");
  for (const char* want : {"input 0 key Shift press", "input 0 key H press", "input 0 key H release",
                           "input 0 key Shift release", "input 0 key I press", "input 0 key I release"}) {
    EXPECT_TRUE(demo_->Await(want, &at)) << want << "\n" << demo_->Output();
  }
  // The window's copy lands on the display's CLIPBOARD, where another program reads it.
  demo_->Send("copy 0 Zorvik on the clipboard");
  EXPECT_TRUE(WaitFor([&] { return user_->Clipboard() == std::optional<std::string>("Zorvik on the clipboard"); }, 10s));
}

// The Gamepad tab on its own, its state fed from the host's feeder thread as the application's
// model feeds it: the empty message alone; the list under the button in registration order with
// the selected row in its own colour; a row click that selects and closes in the frame that takes
// it; axis rows with names and raw values, and none for a controller without axes.
TEST_F(UiDemoTest, TheGamepadTabListsSelectsAndShowsTheAxes) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const int k = static_cast<int>(ui::WindowKind::kTesting);
  const std::string ks = std::to_string(k);
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& t : demo_->TextList(k)) out.push_back(t.text);
    return out;
  };
  const auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> art = {"LT", "RT", "LB", "RB", "Y", "A", "X", "B"};
  const std::string hint = "Use your device gamepad to test controller input";
  size_t at = 0;
  demo_->Send("open gamepad");
  ASSERT_TRUE(demo_->Await("frame " + ks + " \\d+ \\d+x\\d+ gen=0", &at)) << demo_->Output();
  EXPECT_EQ(texts(), (std::vector<std::string>{"No controllers connected"}));

  demo_->Send(R"(data gamepad {"controllers": [)"
              R"({"id": "a", "name": "Pad One", "axes": ["Left X", "Right Y"], "buttons": ["A"], "values": [32767, -12]}, )"
              R"({"id": "b", "name": "Pad Two", "axes": ["Hat X"]}, )"
              R"({"id": "c", "name": "Bare Pad", "buttons": ["Button 0"]}]})");
  ASSERT_TRUE(demo_->Await("frame " + ks + " \\d+ \\d+x\\d+ gen=1", &at)) << demo_->Output();
  std::vector<DemoProcess::Shown> shown = demo_->TextList(k);
  std::vector<std::string> got;
  for (const auto& t : shown) got.push_back(t.text);
  EXPECT_EQ(got, concat({{"CONTROLLER", "Pad One"}, art, {"AXES", "Left X", "32767", "Right Y", "-12", hint}}));

  const auto click = [&](const std::string& box) {
    const auto [x, y] = CentreOf(box);
    const std::string p = "\"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y);
    demo_->Send("pointer gamepad {\"kind\": \"press\", " + p + ", \"buttons\": 1}");
    demo_->Send("pointer gamepad {\"kind\": \"release\", " + p + "}");
  };
  // The button opens the list: every controller in registration order, the selected one in the
  // primary text colour, the others in the main text colour.
  click(shown[1].box);
  ASSERT_TRUE(demo_->Await("click " + ks + " list open", &at)) << demo_->Output();
  ASSERT_TRUE(demo_->Await("frame " + ks + " .*", &at)) << demo_->Output();
  shown = demo_->TextList(k);
  got.clear();
  for (const auto& t : shown) got.push_back(t.text);
  ASSERT_EQ(got, concat({{"CONTROLLER", "Pad One", "Pad One", "Pad Two", "Bare Pad"},
                         art,
                         {"AXES", "Left X", "32767", "Right Y", "-12", hint}}));
  const ui::Theme th = ui::NewThemeMode(ui::ThemeMode::kLight);
  const auto hex = [](teglo::image::NRGBA c) {
    char buf[10];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.R, c.G, c.B, c.A);
    return std::string(buf);
  };
  EXPECT_EQ(shown[2].color, hex(th.Palette.PrimaryText));
  EXPECT_EQ(shown[3].color, hex(th.Palette.TextPrimary));
  EXPECT_EQ(shown[4].color, hex(th.Palette.TextPrimary));

  // A row click selects and closes in the frame that takes it: that frame shows the new name on
  // the button, no list, and no axis rows for a controller without axes.
  click(shown[4].box);
  ASSERT_TRUE(demo_->Await("click " + ks + " list closed", &at)) << demo_->Output();
  ASSERT_TRUE(demo_->Await("click " + ks + " select c", &at)) << demo_->Output();
  ASSERT_TRUE(demo_->Await("frame " + ks + " .*", &at)) << demo_->Output();
  EXPECT_EQ(texts(), concat({{"CONTROLLER", "Bare Pad"}, art, {"AXES", hint}}));

  // Removing the selected controller selects the first one left.
  demo_->Send(R"(data gamepad {"remove": ["c"]})");
  ASSERT_TRUE(demo_->Await("click " + ks + " select a", &at)) << demo_->Output();
  ASSERT_TRUE(demo_->Await("frame " + ks + " .*", &at)) << demo_->Output();
  EXPECT_EQ(texts()[1], "Pad One");
  demo_->Sync();
}

// The About window in the demo host: its header texts through the frame inspector, the notice and
// its link only with a newer release, a click where the notice stood doing nothing without one,
// an entry unfolding its text on BgLighter and folding again from it, the wheel, and the logo.
TEST_F(UiDemoTest, TheAboutWindowsHeaderNoticeEntriesWheelAndLogo) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  const int k = static_cast<int>(ui::WindowKind::kAbout);
  demo_->Send(R"(open about {"version": "1.1.0-rc1", "update": {"version": "2.0.0", "security": true}})");
  const unsigned long w = user_->WaitForWindow("About Zorvik");
  ASSERT_NE(w, 0u);
  std::map<std::string, std::string> texts = demo_->Texts(k);
  for (const char* want : {"Zorvik Server", "Version 1.1.0", "Version 2.0.0 is a security update. ", "What changed",
                           "Made with care by ", "Vantrel", " Ltd.", "OPEN-SOURCE LICENSES", "MIT", "Teglo"}) {
    EXPECT_TRUE(texts.contains(want)) << want << "\n" << demo_->Output();
  }
  const auto [notes_x, notes_y] = CentreOf(texts["What changed"]);
  const auto [notice_x, notice_y] = CentreOf(texts["Version 2.0.0 is a security update. "]);
  user_->Click(w, notes_x, notes_y);
  ASSERT_TRUE(demo_->Await("click 7 release-notes")) << demo_->Output();
  const auto [maker_x, maker_y] = CentreOf(texts["Vantrel"]);
  user_->Click(w, maker_x, maker_y);
  ASSERT_TRUE(demo_->Await("click 7 company")) << demo_->Output();

  // Without a newer release the line is gone, and a click on where its text stood is nobody's.
  demo_->Send(R"(data about {"version": "1.1.0-rc1"})");
  ASSERT_TRUE(demo_->Await("data 7 gen=1")) << demo_->Output();
  texts = demo_->Texts(k, 1);
  EXPECT_FALSE(texts.contains("What changed"));
  EXPECT_FALSE(texts.contains("Version 2.0.0 is a security update. "));
  // Then the maker's link, now on the notice's old line: its click, reported after the first was
  // handled, is the only one.
  const size_t clicks = demo_->Count("click 7 .*");
  user_->Click(w, notice_x - 60, notice_y);
  const auto [maker2_x, maker2_y] = CentreOf(texts["Vantrel"]);
  user_->Click(w, maker2_x, maker2_y);
  ASSERT_TRUE(WaitFor([&] { return demo_->Count("click 7 company") == 2; })) << demo_->Output();
  EXPECT_EQ(demo_->Count("click 7 .*"), clicks + 1) << demo_->Output();

  // An entry unfolds its text under it on BgLighter, and a click on the text folds it.
  const auto [teglo_x, teglo_y] = CentreOf(texts["Teglo"]);
  // The dump writes a text's line ends and quotes escaped.
  std::string first_piece;
  const std::vector<std::string> pieces = ui::SplitLicenseText(ui::LicenseTextFor("Teglo"));
  for (char c : pieces.front()) {
    first_piece += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  }
  user_->Click(w, teglo_x, teglo_y);
  std::string piece_box;
  ASSERT_TRUE(WaitFor([&] {
    texts = demo_->Texts(k, 1);
    if (!texts.contains(first_piece)) return false;
    piece_box = texts[first_piece];
    return true;
  })) << demo_->Output();
  const ui::Palette light = ui::NewThemeMode(ui::ThemeMode::kLight).Palette;
  const auto [piece_x, piece_y] = CentreOf(piece_box);
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_EQ(std::sscanf(piece_box.c_str(), "%d,%d-%d,%d", &x0, &y0, &x1, &y1), 4);
  ASSERT_TRUE(WaitFor([&] {
    auto img = user_->Grab(w);
    if (!img) return false;
    const teglo::image::RGBA p = img->At(4, y0 + 2);  // left of the text, inside its band
    return p.R == light.BgLighter.R && p.G == light.BgLighter.G && p.B == light.BgLighter.B;
  }));
  user_->Click(w, piece_x, piece_y);
  ASSERT_TRUE(WaitFor([&] { return !demo_->Texts(k, 1).contains(first_piece); })) << demo_->Output();

  // The wheel over the list moves its entries up; the header stays.
  texts = demo_->Texts(k, 1);
  const std::string title = texts["Zorvik Server"];
  const int teglo_top = CentreOf(texts["Teglo"]).second;
  user_->Wheel(w, 210, 380, 3);
  ASSERT_TRUE(WaitFor([&] {
    texts = demo_->Texts(k, 1);
    return texts.contains("Teglo") && CentreOf(texts["Teglo"]).second < teglo_top;
  })) << demo_->Output();
  EXPECT_EQ(texts["Zorvik Server"], title);

  // The logo: the 48 px square above the title is not all Surface.
  auto img = user_->Grab(w);
  ASSERT_TRUE(img);
  int drawn = 0;
  for (int y = 28; y < 28 + 48; ++y) {
    for (int x = 210 - 24; x < 210 + 24; ++x) {
      const teglo::image::RGBA p = img->At(x, y);
      drawn += (p.R != light.Surface.R || p.G != light.Surface.G || p.B != light.Surface.B) ? 1 : 0;
    }
  }
  EXPECT_GT(drawn, 48 * 48 / 4);
}

// ---- The Input Testing window in the demo host.

// How long a window may take to show what a step changed, on a machine busy with other builds.
constexpr std::chrono::seconds kPatience{15};

// One text of a dumped frame, in drawing order.
struct DumpedText {
  std::string text;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string color;  // "#rrggbbaa"
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};

// The texts of the window's last frame, every one in drawing order (a text shown twice is listed
// twice).
std::vector<DumpedText> Dump(DemoProcess& demo, int kind) {
  const std::string k = std::to_string(kind);
  const size_t start = demo.Lines();
  size_t next = start;
  demo.Send("dump " + k);
  std::vector<DumpedText> out;
  if (!demo.Await("dumped " + k + " \\d+ gen=\\d+", &next)) {
    ADD_FAILURE() << demo.Output();
    return out;
  }
  std::vector<std::string> lines;
  {
    const std::string all = demo.Output();
    size_t pos = 0;
    for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(all.substr(pos, nl - pos));
  }
  const testing::Regex text("text " + k + " \"(.*)\" (-?\\d+),(-?\\d+)-(-?\\d+),(-?\\d+) (#[0-9a-f]{8})");
  for (size_t i = start; i + 1 < next && i < lines.size(); ++i) {
    const auto m = text.Match(lines[i]);
    if (!m) continue;
    const auto& g = *m;
    out.push_back({g[1], std::stoi(g[2]), std::stoi(g[3]), std::stoi(g[4]), std::stoi(g[5]), g[6]});
  }
  return out;
}

const DumpedText* FindDumped(const std::vector<DumpedText>& texts, std::string_view s) {
  for (const DumpedText& t : texts) {
    if (t.text == s) return &t;
  }
  return nullptr;
}

std::string Hex(teglo::image::NRGBA c) { return fmt::format("#{:02x}{:02x}{:02x}{:02x}", c.R, c.G, c.B, c.A); }

using Pixel = teglo::image::RGBA;

bool AnyIn(const teglo::image::RGBAImage& img, int x0, int y0, int x1, int y1, const std::function<bool(Pixel)>& pred) {
  for (int y = std::max(y0, 0); y < std::min<int>(y1, static_cast<int>(img.Bounds().Dy())); ++y) {
    for (int x = std::max(x0, 0); x < std::min<int>(x1, static_cast<int>(img.Bounds().Dx())); ++x) {
      if (pred(img.At(x, y))) return true;
    }
  }
  return false;
}

bool Rainbow(Pixel p) { return (p.R > 200 && p.B < 60) || (p.G > 200 && p.R < 60 && p.B < 120); }
bool Bluish(Pixel p) { return p.B > p.R + 30; }
bool NearColor(Pixel p, teglo::image::NRGBA c) {
  return std::abs(p.R - c.R) <= 3 && std::abs(p.G - c.G) <= 3 && std::abs(p.B - c.B) <= 3;
}

class UiDemoTestingTest : public UiDemoTest {
 protected:
  static constexpr int kKind = static_cast<int>(ui::WindowKind::kTesting);

  void Open(const std::string& tab) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    demo_->Send("open testing {\"tab\": \"" + tab + "\"}");
    ASSERT_TRUE(demo_->Await("shown " + std::to_string(kKind))) << demo_->Output() << Stderr();
    w_ = user_->WaitForWindow("Input Testing");
    ASSERT_NE(w_, 0u);
    user_->MoveWindow(w_, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return FindDumped(Dump(*demo_, kKind), "Mouse") != nullptr; }, kPatience)) << demo_->Output();
  }
  std::optional<teglo::image::RGBAImage> Grab() {
    auto img = user_->Grab(w_);
    if (!img) return std::nullopt;
    return std::move(*img);
  }
  // Waits until a grab of the window satisfies pred.
  // Waits until a grab of the window satisfies pred; on failure the last grab is left beside the
  // failed comparisons' pictures.
  ::testing::AssertionResult GrabUntil(const std::function<bool(const teglo::image::RGBAImage&)>& pred) {
    std::optional<teglo::image::RGBAImage> last;
    if (WaitFor([&] {
          last = Grab();
          return last && pred(*last);
        }, kPatience)) {
      return ::testing::AssertionSuccess();
    }
    if (!last) return ::testing::AssertionFailure() << "no grab";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string path = fmt::format("{}/{}.{}.grab{}.png", teglo::gputest::OutputDir(), info->test_suite_name(),
                                         info->name(), ++grabs_);
    (void)teglo::gputest::WritePNG(path, *last);
    return ::testing::AssertionFailure() << "last grab: " << path;
  }
  bool DumpUntil(const std::function<bool(const std::vector<DumpedText>&)>& pred) {
    return WaitFor([&] { return pred(Dump(*demo_, kKind)); }, kPatience);
  }
  void Pointer(const std::string& json) { demo_->Send("pointer testing " + json); }
  void Pen(const char* kind, double x, double y, double pressure, bool down, double tx = 0, double ty = 0) {
    Pointer(fmt::format(R"({{"source": "pen", "kind": "{}", "x": {}, "y": {}, "pressure": {}, "buttons": {}, "tilt": [{}, {}]}})",
                        kind, x, y, pressure, down ? 1 : 0, tx, ty));
  }

  const ui::Palette pal_ = ui::NewThemeMode(ui::ThemeMode::kLight).Palette;
  unsigned long w_ = 0;
  int grabs_ = 0;
};

// The drawn mouse's geometry, from its two labels: the mouse is 1.5 times as tall as wide, the
// scroll dial's centre 1.55 mouse widths right of the mouse's, the body's top 8 dp under the labels.
struct MouseDiagram {
  int cx = 0, sx = 0, top = 0;
  double mw = 0, mh = 0;
  static std::optional<MouseDiagram> From(const std::vector<DumpedText>& texts) {
    const DumpedText* b = FindDumped(texts, "Buttons");
    const DumpedText* s = FindDumped(texts, "Scroll");
    if (b == nullptr || s == nullptr) return std::nullopt;
    MouseDiagram d;
    d.cx = b->cx();
    d.sx = s->cx();
    d.mw = (s->cx() - b->cx()) / 1.55;
    d.mh = 1.5 * d.mw;
    d.top = b->y1 + 8;
    return d;
  }
};

TEST_F(UiDemoTestingTest, MouseTrailButtonsScrollAndTheChartsClear) {
  ASSERT_NO_FATAL_FAILURE(Open("mouse"));
  const std::vector<DumpedText> texts = Dump(*demo_, kKind);
  const std::optional<MouseDiagram> m = MouseDiagram::From(texts);
  ASSERT_TRUE(m) << demo_->Output();
  // Each button's half clear of the wheel between them; the wheel sampled beside the centre line
  // drawn over it.
  const int lx0 = m->cx - static_cast<int>(m->mw / 2) + 5, lx1 = m->cx - 12;
  const int rx0 = m->cx + 12, rx1 = m->cx + static_cast<int>(m->mw / 2) - 5;
  const int by0 = m->top + 10, by1 = m->top + static_cast<int>(0.3 * m->mh);
  const int wheel_y = m->top + static_cast<int>(0.18 * m->mh);
  const int wheel_x = m->cx - 3;
  auto img = Grab();
  ASSERT_TRUE(img);
  EXPECT_FALSE(AnyIn(*img, lx0, by0, lx1, by1, Bluish));
  EXPECT_FALSE(AnyIn(*img, rx0, by0, rx1, by1, Bluish));
  EXPECT_FALSE(AnyIn(*img, 0, m->top, 780, 660, Rainbow));

  // Motion over the canvas leaves a trail; the chart then has its readings.
  for (int i = 0; i <= 12; ++i) user_->Move(w_, 60 + 15 * i, 600 - 4 * i);
  EXPECT_TRUE(GrabUntil([&](const auto& i) { return AnyIn(i, 0, m->top - 40, 780, 660, Rainbow); })) << "no trail";
  EXPECT_TRUE(DumpUntil([](const auto& t) { return FindDumped(t, "0.0") != nullptr; })) << demo_->Output();

  // Buttons 1, 3 and 2, clicked away from the drawing: each lights its part while it lingers.
  struct Case {
    int button;
    bool left, right, wheel;
  };
  for (const Case& c : {Case{1, true, false, false}, Case{3, false, true, false}, Case{2, false, false, true}}) {
    SCOPED_TRACE(c.button);
    user_->Click(w_, 60, 560, c.button);
    std::string seen;
    ASSERT_TRUE(GrabUntil([&](const auto& i) {
      const bool l = AnyIn(i, lx0, by0, lx1, by1, Bluish), r = AnyIn(i, rx0, by0, rx1, by1, Bluish);
      const bool wh = NearColor(i.At(wheel_x, wheel_y), pal_.Primary);
      seen = fmt::format("left {} right {} wheel {}", l, r, wh);
      return l == c.left && r == c.right && wh == c.wheel;
    })) << "the drawn mouse does not show button " << c.button << ": " << seen << " in " << lx0 << ".." << rx1 << " x "
        << by0 << ".." << by1 << " wheel at " << wheel_x << "," << wheel_y;
    // Past the linger, dark again.
    demo_->Send("step 100");
    ASSERT_TRUE(GrabUntil([&](const auto& i) {
      return !AnyIn(i, lx0, by0, lx1, by1, Bluish) && !AnyIn(i, rx0, by0, rx1, by1, Bluish) &&
             !NearColor(i.At(wheel_x, wheel_y), pal_.Primary);
    }));
  }

  // The wheel turned down: an arrow from the dial's centre downwards.
  const int dial_cy = m->top + static_cast<int>(m->mh / 2);
  const int r = static_cast<int>(m->mh / 2);
  img = Grab();
  ASSERT_TRUE(img);
  EXPECT_FALSE(AnyIn(*img, m->sx - 3, dial_cy + r / 3, m->sx + 3, dial_cy + 3 * r / 4, Bluish));
  user_->Wheel(w_, 60, 560, 2);
  EXPECT_TRUE(GrabUntil([&](const auto& i) {
    return AnyIn(i, m->sx - 3, dial_cy + r / 3, m->sx + 3, dial_cy + 3 * r / 4, Bluish) &&
           !AnyIn(i, m->sx - 3, dial_cy - 3 * r / 4, m->sx + 3, dial_cy - r / 3, Bluish);
  })) << "no arrow pointing down";

  // The band: the chart's three readings with Clear beside them; Clear empties only the chart.
  std::vector<DumpedText> band = Dump(*demo_, kKind);
  const DumpedText* min = FindDumped(band, "Min");
  const DumpedText* max = FindDumped(band, "Max");
  const DumpedText* clear = FindDumped(band, "Clear");
  ASSERT_TRUE(min && max && clear && FindDumped(band, "Avg")) << demo_->Output();
  EXPECT_NEAR(clear->cy(), min->cy(), 4);
  EXPECT_GT(clear->x0, max->x1);
  // Clear empties the chart. Once the trail has aged out (a second on), no frame can sample the
  // rate again, so the dashes stay.
  EXPECT_NE(FindDumped(band, "0.0"), nullptr) << demo_->Output();
  demo_->Send("step 1100");
  ASSERT_TRUE(GrabUntil([&](const auto& i) { return !AnyIn(i, 0, m->top - 40, 780, 660, Rainbow); }));
  user_->Click(w_, clear->cx(), clear->cy());
  const auto three_dashes = [](const std::vector<DumpedText>& t) {
    return std::count_if(t.begin(), t.end(), [](const DumpedText& d) { return d.text == "\u2014"; }) == 3;
  };
  EXPECT_TRUE(DumpUntil(three_dashes)) << demo_->Output();
  // And only the chart: a trail drawn before a Clear is still there after it.
  for (int i = 0; i <= 12; ++i) user_->Move(w_, 60 + 15 * i, 600 - 4 * i);
  ASSERT_TRUE(GrabUntil([&](const auto& i) { return AnyIn(i, 0, m->top - 40, 780, 660, Rainbow); }));
  size_t at = demo_->Lines();
  user_->Click(w_, clear->cx(), clear->cy());
  ASSERT_TRUE(demo_->Await("input 15 Mouse Release .*", &at)) << demo_->Output();
  demo_->Sync();
  EXPECT_TRUE(GrabUntil([&](const auto& i) { return AnyIn(i, 0, m->top - 40, 780, 660, Rainbow); }))
      << "the trail went with the chart";
}

TEST_F(UiDemoTestingTest, KeysFromTheDisplayModifiersFirstFadingAndLogged) {
  ASSERT_NO_FATAL_FAILURE(Open("keys"));
  EXPECT_TRUE(DumpUntil([](const auto& t) { return FindDumped(t, "No keys held") != nullptr; }));
  // The pointer over the window gives it the keyboard.
  user_->Move(w_, 400, 400);
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keydown", "shift"}));
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keydown", "a"}));
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keydown", "ctrl"}));
  const ui::KeysTabColors colors = ui::KeysColorsFor(ui::NewThemeMode(ui::ThemeMode::kLight));
  // Pills lie above the log: modifiers first in their colours, then the letter.
  const auto pills = [](const std::vector<DumpedText>& t) {
    std::vector<DumpedText> out;
    for (const DumpedText& d : t) {
      if (d.y1 < 110 && d.text != "Mouse" && d.text != "Keys" && d.text != "Gamepad" && d.text != "Pencil") out.push_back(d);
    }
    return out;
  };
  ASSERT_TRUE(DumpUntil([&](const auto& t) { return pills(t).size() == 3; })) << demo_->Output();
  std::vector<DumpedText> p = pills(Dump(*demo_, kKind));
  ASSERT_EQ(p.size(), 3u);
  std::sort(p.begin(), p.end(), [](const DumpedText& a, const DumpedText& b) { return a.x0 < b.x0; });
  EXPECT_EQ(p[0].text, "L-Shift");
  EXPECT_EQ(p[1].text, "L-Ctrl");
  EXPECT_EQ(p[2].text, "A");
  EXPECT_EQ(p[0].color, Hex(colors.ModText));
  EXPECT_EQ(p[1].color, Hex(colors.ModText));
  EXPECT_EQ(p[2].color, Hex(colors.KeyText));

  // Released within the recent window of their presses: faded, until the clock passes it.
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keyup", "a", "ctrl", "shift"}));
  ASSERT_TRUE(DumpUntil([&](const auto& t) {
    const auto q = pills(t);
    return q.size() == 3 && std::all_of(q.begin(), q.end(), [&](const DumpedText& d) { return d.color == Hex(colors.RecentText); });
  })) << demo_->Output();
  demo_->Send("step 200");
  EXPECT_TRUE(DumpUntil([](const auto& t) { return FindDumped(t, "No keys held") != nullptr; })) << demo_->Output();

  // Six log rows (newest first), their backgrounds alternating from Surface.
  auto img = Grab();
  ASSERT_TRUE(img);
  const std::vector<DumpedText> log = Dump(*demo_, kKind);
  std::vector<int> row_ys;
  for (const DumpedText& d : log) {
    if (d.text == "\u2193" || d.text == "\u2191") row_ys.push_back(d.cy());
  }
  ASSERT_EQ(row_ys.size(), 6u) << demo_->Output();
  for (size_t i = 0; i < row_ys.size(); ++i) {
    EXPECT_TRUE(NearColor(img->At(700, row_ys[i]), i % 2 == 0 ? pal_.Surface : pal_.BgLight)) << i;
  }
}

// The canvas's background at a pixel: Surface, or one of its light grey grid dots.
bool Background(const ui::Palette& pal, Pixel p) {
  return NearColor(p, pal.Surface) || (p.R >= 215 && std::abs(p.R - p.G) <= 4 && p.B >= p.R);
}

// Rows in column x between y0 and y1 that are neither background nor a dot.
int InkAcross(const teglo::image::RGBAImage& img, const ui::Palette& pal, int x, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    const Pixel p = img.At(x, y);
    n += (!NearColor(p, pal.Surface) && !NearColor(p, pal.Separator)) ? 1 : 0;
  }
  return n;
}

TEST_F(UiDemoTestingTest, PencilStrokesShadowLeavingClearAndTheFade) {
  ASSERT_NO_FATAL_FAILURE(Open("pencil"));
  const std::vector<DumpedText> start = Dump(*demo_, kKind);
  const DumpedText* hint = FindDumped(start, "Use your pencil inside the window");
  ASSERT_NE(hint, nullptr) << demo_->Output();
  EXPECT_EQ(std::count_if(start.begin(), start.end(), [](const DumpedText& d) { return d.text.find("updates/s") != std::string::npos; }), 0);

  // Real mouse motion over the canvas changes nothing.
  auto before = Grab();
  ASSERT_TRUE(before);
  size_t at = demo_->Lines();
  for (int i = 0; i <= 10; ++i) user_->Move(w_, 100 + 40 * i, 500);
  ASSERT_TRUE(demo_->Await("input 15 Mouse Move 500,500", &at)) << demo_->Output();
  demo_->Sync();
  auto after = Grab();
  ASSERT_TRUE(after);
  for (int y = 300; y < 640; y += 3) {
    for (int x = 0; x < 780; x += 3) {
      ASSERT_EQ(before->At(x, y), after->At(x, y)) << x << "," << y;
    }
  }

  // A pressure ramp from left to right: the stroke widens along its length.
  constexpr int kY = 420;
  Pen("press", 100, kY, 0.02, true);
  for (int i = 1; i <= 40; ++i) Pen("move", 100 + 10 * i, kY, i / 40.0, true);
  Pen("release", 500, kY, 0, false);
  // A lift and a touch elsewhere: a second stroke, nothing between the two.
  Pen("press", 100, kY + 150, 0.5, true);
  for (int i = 1; i <= 10; ++i) Pen("move", 100 + 20 * i, kY + 150, 0.5, true);
  Pen("release", 300, kY + 150, 0, false);
  ASSERT_TRUE(GrabUntil([&](const auto& i) { return InkAcross(i, pal_, 280, kY + 100, kY + 200) > 0; })) << demo_->Output();
  auto img = Grab();
  ASSERT_TRUE(img);
  const int thin = InkAcross(*img, pal_, 130, kY - 50, kY + 50);
  const int thick = InkAcross(*img, pal_, 470, kY - 50, kY + 50);
  EXPECT_GT(thin, 3);
  EXPECT_GT(thick, thin + 30) << thin << " px wide near the start, " << thick << " near the end";
  // Along the jump from the first stroke's end to the second's start, clear of both strokes' width.
  for (int t = 3; t <= 8; ++t) {
    const int x = 500 - 40 * t, y = kY + 15 * t;
    EXPECT_TRUE(Background(pal_, img->At(x, y))) << "something joins the strokes at " << x << "," << y;
  }

  // A hovering, tilted pen: the dot at the pen and a shadow along the lean darken the canvas there.
  const std::vector<std::pair<int, int>> along = {{600, 360}, {640, 360}, {700, 360}};
  const auto darker = [&](const teglo::image::RGBAImage& i, const teglo::image::RGBAImage& base) {
    return std::all_of(along.begin(), along.end(), [&](auto p) { return i.At(p.first, p.second).R + 6 < base.At(p.first, p.second).R; });
  };
  const auto same = [&](const teglo::image::RGBAImage& i, const teglo::image::RGBAImage& base) {
    return std::all_of(along.begin(), along.end(), [&](auto p) { return i.At(p.first, p.second) == base.At(p.first, p.second); });
  };
  const std::optional<teglo::image::RGBAImage> base = Grab();
  ASSERT_TRUE(base);
  Pen("move", 600, 360, 0, false, 40, 0);
  ASSERT_TRUE(GrabUntil([&](const auto& i) { return darker(i, *base); })) << demo_->Output();
  // Out over the band: the canvas sees the pen leave, and dot and shadow go.
  Pen("move", 600, 120, 0, false, 40, 0);
  ASSERT_TRUE(GrabUntil([&](const auto& i) { return same(i, *base); }));
  std::vector<DumpedText> band = Dump(*demo_, kKind);
  EXPECT_NE(FindDumped(band, "0%"), nullptr) << demo_->Output();
  EXPECT_NE(FindDumped(band, "Leaning"), nullptr) << "the tilt reading stays";

  // Clear empties the chart and keeps the trail.
  EXPECT_NE(FindDumped(band, "Avg"), nullptr);
  const DumpedText* clear = FindDumped(band, "Clear");
  ASSERT_NE(clear, nullptr);
  user_->Click(w_, clear->cx(), clear->cy());
  EXPECT_TRUE(DumpUntil([](const auto& t) {
    return std::count_if(t.begin(), t.end(), [](const DumpedText& d) { return d.text == "\u2014"; }) == 3;
  })) << demo_->Output();
  img = Grab();
  ASSERT_TRUE(img);
  EXPECT_GT(InkAcross(*img, pal_, 470, kY - 50, kY + 50), 30);

  // Nine seconds on the trail fades but stays; past ten it is gone, and the statistics line
  // holds for three seconds after the last frame that had a trail.
  const auto stats = [](const std::vector<DumpedText>& t) {
    return std::any_of(t.begin(), t.end(), [](const DumpedText& d) { return d.text.find("updates/s") != std::string::npos; });
  };
  demo_->Send("step 9000");
  demo_->Sync();
  ASSERT_TRUE(GrabUntil([&](const auto& i) { return InkAcross(i, pal_, 470, kY - 50, kY + 50) > 30; }));
  EXPECT_TRUE(DumpUntil(stats));
  demo_->Send("step 1100");
  ASSERT_TRUE(GrabUntil([&](const auto& i) { return InkAcross(i, pal_, 470, kY - 50, kY + 50) == 0; })) << "the trail outlived its age";
  EXPECT_TRUE(stats(Dump(*demo_, kKind))) << demo_->Output();
  // The frame at ten seconds still began with the trail (it prunes after taking the statistics):
  // the hold ends three seconds after it.
  size_t at_step = demo_->Lines();
  demo_->Send("step 2990");
  ASSERT_TRUE(demo_->Await("frame 15 .*", &at_step)) << demo_->Output();
  EXPECT_TRUE(stats(Dump(*demo_, kKind))) << demo_->Output();
  demo_->Send("step 20");
  EXPECT_TRUE(DumpUntil([&](const auto& t) { return !stats(t); })) << demo_->Output();
}

// The Settings window's fixture: a running desktop without IBus or COSMIC, the dark theme current.
constexpr char kSettingsData[] =
    R"("show_auto_start": true, "show_suppress_vkb": true, "show_type_key_delay": true, "max_connections": 5, )"
    R"("type_key_delay": 2, "update_check": true, "theme_mode": "dark")";

int SettingsHeight(bool ibus) {
  return ui::SettingsWindowMinHeight(
      {.ShowAutoStart = true, .ShowSuppressVKB = true, .ShowTextInjection = ibus, .ShowTypeKeyDelay = true});
}

// "x0,y0-x1,y1" → its four numbers.
std::array<int, 4> BoxOf(const std::string& box) {
  std::array<int, 4> b{};
  EXPECT_EQ(std::sscanf(box.c_str(), "%d,%d-%d,%d", &b[0], &b[1], &b[2], &b[3]), 4) << box;
  return b;
}

TEST_F(UiDemoTest, SettingsTooltipWaitsForTheDelayUnderTheRowAndNeverShowsOverTheThemeList) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  // Taller than measured, so that the theme list has room under its row.
  demo_->Send("open settings {" + std::string(kSettingsData) + ", \"height\": " +
              std::to_string(SettingsHeight(false) + 200) + "}");
  // Input reaches a window once it is on the display.
  ASSERT_TRUE(demo_->Await("shown 11")) << demo_->Output();
  auto texts = demo_->Texts(11);
  ASSERT_TRUE(texts.contains("Suppress On-Screen Keyboard")) << demo_->Output();
  ASSERT_TRUE(texts.contains("Theme"));
  const auto row = BoxOf(texts.at("Suppress On-Screen Keyboard"));
  const int y = (row[1] + row[3]) / 2;
  const std::string tip = "Stop the desktop's on-screen keyboard";
  // The frame that takes the move starts the delay; the clock steps only after it.
  size_t moved = demo_->Lines();
  demo_->Send("pointer 11 {\"kind\": \"move\", \"x\": 150, \"y\": " + std::to_string(y) + "}");
  ASSERT_TRUE(demo_->Await("input 11 Mouse Move .*", &moved)) << demo_->Output();
  ASSERT_TRUE(demo_->Await("frame 11 .*", &moved)) << demo_->Output();
  demo_->Send("step 399");
  demo_->Sync();
  EXPECT_FALSE(demo_->Texts(11).contains(tip)) << demo_->Output();
  demo_->Send("step 1");
  ASSERT_TRUE(WaitFor([&] { return demo_->Texts(11).contains(tip); }, 10s)) << demo_->Output();
  // Under the row (whose label it is below, by the row's lower inset and more), around the pointer.
  const auto bubble = BoxOf(demo_->Texts(11).at(tip));
  EXPECT_GT(bubble[1], row[3] + 14);
  EXPECT_LT(bubble[0], 150);
  EXPECT_GT(bubble[2], 150);

  // The theme list opens from its row and hangs under it; over it no row publishes a tooltip.
  const auto theme = BoxOf(texts.at("Theme"));
  const int ty = (theme[1] + theme[3]) / 2;
  size_t at = demo_->Lines();
  demo_->Send("pointer 11 {\"kind\": \"press\", \"x\": 60, \"y\": " + std::to_string(ty) + ", \"buttons\": 1}");
  demo_->Send("pointer 11 {\"kind\": \"release\", \"x\": 60, \"y\": " + std::to_string(ty) + "}");
  ASSERT_TRUE(WaitFor([&] { return demo_->Texts(11).contains("System Default"); }, 10s)) << demo_->Output();
  texts = demo_->Texts(11);
  EXPECT_FALSE(texts.contains(tip));
  const auto light = BoxOf(texts.at("Light"));
  EXPECT_GT(light[1], theme[3]);
  EXPECT_GT(light[0], 20);
  demo_->Send("pointer 11 {\"kind\": \"move\", \"x\": 150, \"y\": " + std::to_string(y) + "}");
  demo_->Send("step 1000");
  demo_->Sync();
  texts = demo_->Texts(11);
  EXPECT_FALSE(texts.contains(tip)) << demo_->Output();
  EXPECT_TRUE(texts.contains("System Default"));
  // A pick is the frame's one action, with the mode picked.
  const auto [lx, ly] = CentreOf(texts.at("Light"));
  demo_->Send("pointer 11 {\"kind\": \"press\", \"x\": " + std::to_string(lx) + ", \"y\": " + std::to_string(ly) +
              ", \"buttons\": 1}");
  demo_->Send("pointer 11 {\"kind\": \"release\", \"x\": " + std::to_string(lx) + ", \"y\": " + std::to_string(ly) + "}");
  EXPECT_TRUE(demo_->Await("click 11 action 6 0", &at)) << demo_->Output();
}

TEST_F(UiDemoTest, SettingsRowShownAfterOpeningJoinsTheColumn) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  demo_->Send("open settings {" + std::string(kSettingsData) + ", \"height\": " + std::to_string(SettingsHeight(false)) +
              "}");
  ASSERT_TRUE(demo_->Await("shown 11")) << demo_->Output();
  auto texts = demo_->Texts(11);
  ASSERT_TRUE(texts.contains("Max Connections")) << demo_->Output();
  EXPECT_FALSE(texts.contains("Allow Typing Beyond Your Layout"));
  const auto before = BoxOf(texts.at("Max Connections"));
  size_t at = demo_->Lines();
  demo_->Send("data 11 {" + std::string(kSettingsData) + ", \"show_text_injection\": true}");
  ASSERT_TRUE(demo_->Await("data 11 gen=1", &at)) << demo_->Output();
  texts = demo_->Texts(11, 1);
  ASSERT_TRUE(texts.contains("Allow Typing Beyond Your Layout")) << demo_->Output();
  // The new row sits under the keyboard row and pushes the rest down by its own height.
  const auto added = BoxOf(texts.at("Allow Typing Beyond Your Layout"));
  const auto after = BoxOf(texts.at("Max Connections"));
  EXPECT_GT(added[1], BoxOf(texts.at("Suppress On-Screen Keyboard"))[3]);
  EXPECT_EQ(after[1] - before[1], SettingsHeight(true) - SettingsHeight(false));
  // Its click is the frame's action.
  const auto [x, y] = CentreOf(texts.at("Allow Typing Beyond Your Layout"));
  demo_->Send("pointer 11 {\"kind\": \"press\", \"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y) +
              ", \"buttons\": 1}");
  demo_->Send("pointer 11 {\"kind\": \"release\", \"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y) + "}");
  EXPECT_TRUE(demo_->Await("click 11 action 3", &at)) << demo_->Output();
}

// The rows this platform never shows, shown by the fixture: each click is its action, and the
// capture-display picker the program opens on action 5 offers its rows over Cancel.
TEST_F(UiDemoTest, TheCaptureDisplayAndAutomaticInstallRowsReportTheirActionsAndThePickerAnswers) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  // A click in window kind at the centre of a text's box.
  const auto tap = [&](int kind, const std::string& box) {
    const auto [x, y] = CentreOf(box);
    const std::string p = fmt::format(R"("x": {}, "y": {})", x, y);
    demo_->Send(fmt::format(R"(pointer {} {{"kind": "press", {}, "buttons": 1}})", kind, p));
    demo_->Send(fmt::format(R"(pointer {} {{"kind": "release", {}}})", kind, p));
  };
  const ui::SettingsData shown{.ShowAutoStart = true,
                               .ShowSuppressVKB = true,
                               .ShowTypeKeyDelay = true,
                               .ShowUpdateAutoApply = true,
                               .ShowCaptureDisplay = true};
  demo_->Send("open settings {" + std::string(kSettingsData) +
              R"(, "show_update_auto_apply": true, "show_capture_display": true, "height": )" +
              std::to_string(ui::SettingsWindowMinHeight(shown)) + "}");
  ASSERT_TRUE(demo_->Await("shown 11")) << demo_->Output();
  const auto texts = demo_->Texts(11);
  ASSERT_TRUE(texts.contains("Install Updates Automatically")) << demo_->Output();
  ASSERT_TRUE(texts.contains("Capture Display")) << demo_->Output();
  EXPECT_TRUE(texts.contains("Primary")) << "no capture display named";
  size_t at = demo_->Lines();
  tap(11, texts.at("Install Updates Automatically"));
  EXPECT_TRUE(demo_->Await("click 11 action 11", &at)) << demo_->Output();
  tap(11, texts.at("Capture Display"));
  EXPECT_TRUE(demo_->Await("click 11 action 5", &at)) << demo_->Output();

  // The picker as the Settings action opens it: no displays, only Cancel.
  demo_->Send("open capture-display {}");
  ASSERT_TRUE(demo_->Await("shown 13", &at)) << demo_->Output();
  const auto picker = demo_->Texts(13);
  EXPECT_EQ(picker.size(), 1u) << demo_->Output();
  ASSERT_TRUE(picker.contains("Cancel")) << demo_->Output();
  tap(13, picker.at("Cancel"));
  EXPECT_TRUE(demo_->Await("click 13 cancel", &at)) << demo_->Output();
  demo_->Send("close 13");
  ASSERT_TRUE(demo_->Await("destroyed 13", &at)) << demo_->Output();

  // Offered a display, a click on its row is the pick.
  demo_->Send(R"(open capture-display {"displays": [{"value": "DP-2", "label": "Studio Display"}]})");
  ASSERT_TRUE(demo_->Await("shown 13", &at)) << demo_->Output();
  const auto row = demo_->Texts(13);
  ASSERT_TRUE(row.contains("Studio Display")) << demo_->Output();
  tap(13, row.at("Studio Display"));
  EXPECT_TRUE(demo_->Await("click 13 pick DP-2", &at)) << demo_->Output();
}

namespace dialogs {

// The bottom edge of the lowest text of a frame's texts.
int LowestTextBottom(const std::map<std::string, std::string>& texts) {
  int bottom = 0;
  for (const auto& [text, box] : texts) {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (std::sscanf(box.c_str(), "%d,%d-%d,%d", &x0, &y0, &x1, &y1) == 4) bottom = std::max(bottom, y1);
  }
  return bottom;
}

struct DialogCase {
  const char* name;
  const char* data;
  ui::WindowKind kind;
  const char* title;
  int width;
  // 0: fitted to what the frame drew; else the height it opens at.
  std::function<int()> height;
  bool fixed;
  std::vector<std::string> texts;  // as the inspector quotes them
};

const std::vector<DialogCase>& Cases() {
  static const std::vector<DialogCase> cases = {
      {"add-device", "{}", ui::WindowKind::kAddDevice, "Add Device", 380, nullptr, true,
       {ui::kAddDeviceHeading, "A friendly name to identify the device.", "Cancel", "Generate QR"}},
      {"rename-device", R"({"id": "d1", "name": "Kitchen iPad"})", ui::WindowKind::kRenameDevice, "Rename Device", 380,
       nullptr, true, {"Device Name", "Cancel", "Save"}},
      {"delete-device", R"({"id": "d1", "name": "Kitchen iPad"})", ui::WindowKind::kDeleteDevice, "Delete Device", 380,
       nullptr, true, {R"(Delete \"Kitchen iPad\"?)", "Cancel", "Delete"}},
      {"repair-qr", R"({"id": "d1", "name": "Kitchen iPad"})", ui::WindowKind::kRepairQR, "Show QR Code", 380, nullptr,
       true, {R"(Re-pair \"Kitchen iPad\"?)", "Cancel", "Continue"}},
      {"screen-warning", R"({"message": "The selected area is not a whole monitor."})", ui::WindowKind::kScreenWarning,
       "Screen Selection", 460, [] { return 260; }, true,
       {"The selected area is not a whole monitor.", "Choose a Different Screen", "Keep My Choice"}},
      {"screen-disclaimer", "{}", ui::WindowKind::kScreenWarning, "Screen Selection", 460, [] { return 165; }, true,
       {"OK"}},
      {"consent", "{}", ui::WindowKind::kTextInjection, "Zorvik", 420,
       [] {
         return static_cast<int>(ui::TextInjectionConsentHeight(ui::TextInjectionChange::kRegisterInputMethod));
       },
       false, {ui::kConsentHeading, "Not Now", "Allow"}},
      {"no-network", "{}", ui::WindowKind::kNoNetwork, "No Network Address", 460, nullptr, true, {"OK"}},
      {"app-notice", R"({"app": "Krita", "remedy": "Turn on Windows Ink in its tablet settings."})",
       ui::WindowKind::kAppNotice, "Zorvik", 440,
       [] { return static_cast<int>(ui::AppNoticeHeight("Krita", "Turn on Windows Ink in its tablet settings.")); },
       false, {"Krita cannot see your pen", "Don't tell me about Krita again", "Close"}},
  };
  return cases;
}

}  // namespace dialogs

// Every dialog the pairing, rename, delete and notice flows open, with its kind's title, the size
// it opens at (a fitted one as tall as what it drew, its buttons near the bottom), the size hints
// that say fixed or resizable, and its key texts.
TEST_F(UiDemoTest, EveryDialogOpensWithItsTitleSizeAndTexts) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  LoadXResources("Xft.dpi: 96\n");
  for (const dialogs::DialogCase& c : dialogs::Cases()) {
    SCOPED_TRACE(c.name);
    const int k = static_cast<int>(c.kind);
    const std::string ks = std::to_string(k);
    size_t at = demo_->Lines();
    demo_->Send(fmt::format("open {} {}", c.name, c.data));
    ASSERT_TRUE(demo_->Await("built " + ks, &at)) << demo_->Output();
    const unsigned long w = user_->WaitForWindow(c.title);
    ASSERT_NE(w, 0u);
    // A frame of this opening: an earlier dialog of the same kind drew frames too.
    ASSERT_TRUE(demo_->Await("frame " + ks + " .*", &at)) << demo_->Output();
    const auto texts = demo_->Texts(k);
    for (const std::string& t : c.texts) EXPECT_TRUE(texts.contains(t)) << t << "\n" << demo_->Output();

    int height = 0;
    if (c.height) {
      height = c.height();
      ASSERT_GT(height, 0);
    } else {
      // Fitted: the window becomes as tall as the frame drew, which ends a little below the
      // buttons rather than filling the size it opened at.
      ASSERT_TRUE(WaitFor([&] {
        const std::string out = demo_->Output();
        const testing::Regex drawn("drawn " + ks + " (\\d+)");
        int last = 0;
        for (const auto& m : drawn.FindAll(out)) last = std::stoi(m[1]);
        auto g = user_->GeometryOf(w);
        if (last == 0 || !g || g->height != last) return false;
        height = last;
        return true;
      })) << demo_->Output();
      const int bottom = dialogs::LowestTextBottom(demo_->Texts(k));
      EXPECT_GT(height, bottom);
      EXPECT_LT(height - bottom, 60) << "drawn " << height << ", lowest text ends at " << bottom;
    }
    ASSERT_TRUE(WaitFor([&] {
      auto g = user_->GeometryOf(w);
      return g && g->width == c.width && g->height == height;
    })) << user_->GeometryOf(w)->width << "x" << user_->GeometryOf(w)->height << " want " << c.width << "x" << height;
    const X11User::SizeHints want = c.fixed ? X11User::SizeHints{c.width, height, c.width, height}
                                            : X11User::SizeHints{c.width, height, 0, 0};
    EXPECT_EQ(user_->Hints(w), want);

    user_->Close(w);
    ASSERT_TRUE(demo_->Await("destroyed " + ks, &at)) << demo_->Output();
    ASSERT_TRUE(user_->WaitForNoWindow(c.title));
  }
}


// The centre of the window's first input area of the given semantic class.
std::optional<std::pair<int, int>> AreaCentre(DemoProcess& demo, int kind, const std::string& cls) {
  size_t at = demo.Lines();
  demo.Send("areas " + std::to_string(kind));
  if (!demo.Await("areas-done " + std::to_string(kind) + R"( \d+ gen=\d+)", &at)) return std::nullopt;
  const std::string all = demo.Output();
  const auto m =
      testing::Regex("area " + std::to_string(kind) + R"( (\d+),(\d+)-(\d+),(\d+)[^\n]* class=)" + cls)
          .Search(all);
  if (!m) return std::nullopt;
  const auto& g = *m;
  return std::pair{(std::stoi(g[1]) + std::stoi(g[3])) / 2, (std::stoi(g[2]) + std::stoi(g[4])) / 2};
}

TEST_F(UiDemoTest, ANameTypedWithBlanksAroundItAndEnterIsSubmittedTrimmedOnce) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  size_t at = demo_->Lines();
  demo_->Send("open add-device {}");
  const unsigned long w = user_->WaitForWindow("Add Device");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(demo_->Await("frame 2 .*", &at)) << demo_->Output();
  const auto field = AreaCentre(*demo_, 2, "Editor");
  ASSERT_TRUE(field) << demo_->Output();
  // The field takes the keyboard in the frame that reads the click; typing waits for that frame.
  at = demo_->Lines();
  user_->Click(w, field->first, field->second);
  ASSERT_TRUE(demo_->Await(R"(input 2 Mouse Release .*)", &at)) << demo_->Output();
  ASSERT_TRUE(demo_->Await(R"(frame 2 .*)", &at)) << demo_->Output();
  user_->Type("  Kitchen iPad  \n");
  EXPECT_TRUE(demo_->Await("click 2 generate Kitchen iPad", &at)) << demo_->Output();
  demo_->Sync();
  EXPECT_EQ(demo_->Count("click 2 .*"), 1u) << demo_->Output();
}

// Ticking and unticking the box before closing changes nothing: only its value at "Close" counts.
TEST_F(UiDemoTest, TheAppNoticeCheckBoxCountsOnlyAtClosing) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (int ticks : {2, 1}) {
    SCOPED_TRACE(ticks);
    size_t at = demo_->Lines();
    demo_->Send(R"(open app-notice {"app": "Krita", "remedy": "Turn on Windows Ink in its tablet settings."})");
    ASSERT_TRUE(demo_->Await("built 19", &at)) << demo_->Output();
    const unsigned long w = user_->WaitForWindow("Zorvik");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(demo_->Await("frame 19 .*", &at)) << demo_->Output();
    const auto texts = demo_->Texts(19);
    ASSERT_TRUE(texts.contains("Close") && texts.contains("Don't tell me about Krita again")) << demo_->Output();
    const auto [bx, by] = CentreOf(texts.at("Don't tell me about Krita again"));
    for (int i = 0; i < ticks; ++i) {
      user_->Click(w, bx, by);
      ASSERT_TRUE(demo_->Await(R"(input 19 Mouse Release .*)", &at)) << demo_->Output();
      ASSERT_TRUE(demo_->Await(R"(frame 19 .*)", &at)) << demo_->Output();
    }
    demo_->Sync();
    EXPECT_EQ(demo_->Count("click 19 .*"), ticks == 2 ? 0u : 1u) << demo_->Output();
    const auto [cx, cy] = CentreOf(texts.at("Close"));
    user_->Click(w, cx, cy);
    EXPECT_TRUE(demo_->Await(ticks == 2 ? "click 19 close suppressed=false" : "click 19 close suppressed=true", &at))
        << demo_->Output();
    user_->Close(w);
    ASSERT_TRUE(demo_->Await("destroyed 19", &at)) << demo_->Output();
    ASSERT_TRUE(user_->WaitForNoWindow("Zorvik"));
  }
}

// Regenerate for another device while the confirmation is open points it there in the next
// frame; once confirmed it stays with the device it was confirmed for.
TEST_F(UiDemoTest, ARePairTargetChangeShowsInTheNextFrameUntilConfirmed) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  demo_->Send(R"(open repair-qr {"id": "a", "name": "Alpha"})");
  const unsigned long w = user_->WaitForWindow("Show QR Code");
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(demo_->Texts(9).contains(R"(Re-pair \"Alpha\"?)")) << demo_->Output();

  demo_->Send(R"(data repair-qr {"id": "b", "name": "Beta"})");
  auto texts = demo_->Texts(9, 1);
  EXPECT_TRUE(texts.contains(R"(Re-pair \"Beta\"?)")) << demo_->Output();
  EXPECT_FALSE(texts.contains(R"(Re-pair \"Alpha\"?)")) << demo_->Output();

  ASSERT_TRUE(texts.contains("Continue")) << demo_->Output();
  size_t at = demo_->Lines();
  const auto [x, y] = CentreOf(texts.at("Continue"));
  user_->Click(w, x, y);
  ASSERT_TRUE(demo_->Await("click 9 continue b", &at)) << demo_->Output();

  demo_->Send(R"(data repair-qr {"id": "c", "name": "Gamma"})");
  texts = demo_->Texts(9, 2);
  EXPECT_TRUE(texts.contains(R"(Re-pair \"Beta\"?)")) << demo_->Output();
  EXPECT_FALSE(texts.contains(R"(Re-pair \"Gamma\"?)")) << demo_->Output();
  EXPECT_EQ(demo_->Count("click 9 .*"), 1u) << demo_->Output();
}

}  // namespace
}  // namespace zorvik::app
