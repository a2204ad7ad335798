// The demo host as a process on an Xvfb display of its own, seen from outside as a window manager
// and a user see it: every kind's title, class, size and size hints at two Xft.dpi scales, an open
// kind raised without a second build, WM_DELETE_WINDOW freeing the kind, the message window
// blocking until closed; the empty main window against its goldens; pointer events of every
// source handed in on standard input, the display's own wheel and keys, the clipboard; data fed
// from the feeder thread and a clock step that ends a toast without sleeping; the Input Testing
// window's key state fed from that thread, its fading released key ended by a clock step.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/app/window_runner.h"
#include "src/ui/settings_window.h"
#include "src/ui/theme.h"
#include "src/ui/toast.h"
#include "testing/child_process.h"
#include "testing/gpu/images.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"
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
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&p->pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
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
    const std::regex r(re);
    size_t from = next != nullptr ? *next : 0;
    std::unique_lock l(mu_);
    std::optional<Match> found;
    cv_.wait_for(l, limit, [&] {
      for (; from < lines_.size(); ++from) {
        std::smatch m;
        if (std::regex_match(lines_[from], m, r)) {
          found = Match(m.begin(), m.end());
          return true;
        }
      }
      return ended_;
    });
    if (found && next != nullptr) *next = from + 1;
    return found;
  }
  size_t Count(const std::string& re) {
    const std::regex r(re);
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& s : lines_) n += std::regex_match(s, r) ? 1 : 0;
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
    const std::regex text("text " + k + " \"(.*)\" (\\S+) #[0-9a-f]{8}");
    for (size_t i = start; i + 1 < next; ++i) {
      std::smatch m;
      if (std::regex_match(lines_[i], m, text)) out[m[1]] = m[2];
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
    const std::regex text("text " + k + " \"(.*)\" (\\S+) (#[0-9a-f]{8})");
    for (size_t i = start; i + 1 < next; ++i) {
      std::smatch m;
      if (std::regex_match(lines_[i], m, text)) out.push_back({m[1], m[2], m[3]});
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

void Xrdb(const std::string& display, const std::string& resources) {
  testing::ChildOptions o;
  o.argv = {"xrdb", "-display", display, "-load", "-"};
  o.stdin_data = resources;
  ASSERT_EQ(testing::RunChild(o).exit_code, 0);
}

// "x0,y0-x1,y1" → its centre.
std::pair<int, int> CentreOf(const std::string& box) {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  EXPECT_EQ(std::sscanf(box.c_str(), "%d,%d-%d,%d", &x0, &y0, &x1, &y1), 4) << box;
  return {(x0 + x1) / 2, (y0 + y1) / 2};
}

class UiDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // Room for the largest kind at 2 px/dp.
    xvfb_ = testing::XvfbServer::Start({.width = 1600, .height = 1400}, &err);
    ASSERT_NE(xvfb_, nullptr) << err;
    user_ = X11User::Open(xvfb_->display(), &err);
    ASSERT_NE(user_, nullptr) << err;
  }
  void Launch(std::vector<std::string> args = {}) {
    std::filesystem::create_directories(runtime_.path() / "run");
    std::filesystem::permissions(runtime_.path() / "run", std::filesystem::perms::owner_all);
    demo_ = DemoProcess::Start({{"DISPLAY", xvfb_->display()}, {"XDG_RUNTIME_DIR", (runtime_.path() / "run").string()}},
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
    user_.reset();
    if (xvfb_) xvfb_->Stop();
  }

  testing::TempDir runtime_;
  std::unique_ptr<testing::XvfbServer> xvfb_;
  std::unique_ptr<X11User> user_;
  std::unique_ptr<DemoProcess> demo_;
};

TEST_F(UiDemoTest, EveryKindShowsItsTitleClassSizeAndHintsAtTwoScalesAndIsRaisedNotRebuilt) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    Xrdb(xvfb_->display(), "Xft.dpi: " + std::to_string(96 * scale) + "\n");
    for (WindowSpec spec : kWindowKinds) {
      SCOPED_TRACE(spec.title);
      const int k = static_cast<int>(spec.kind);
      // The measured kinds take their height from the fixture.
      if (spec.size.height == 0) spec.size.height = spec.size.min_height = 333;
      size_t at = demo_->Lines();
      demo_->Send("open " + std::to_string(k) + " {\"height\": 333}");
      ASSERT_TRUE(demo_->Await("built " + std::to_string(k), &at)) << demo_->Output();
      const unsigned long w = user_->WaitForWindow(spec.title);
      ASSERT_NE(w, 0u);
      const int width = static_cast<int>(spec.size.width) * scale;
      const int height = static_cast<int>(spec.size.height) * scale;
      ASSERT_TRUE(WaitFor([&] {
        auto g = user_->GeometryOf(w);
        return g && g->width == width && g->height == height;
      })) << user_->GeometryOf(w)->width << "x" << user_->GeometryOf(w)->height;
      EXPECT_EQ(user_->ClassOf(w), (X11User::Class{"zorvik-server", "zorvik-server"}));
      const X11User::SizeHints want =
          spec.size.fixed ? X11User::SizeHints{width, height, width, height}
                          : X11User::SizeHints{static_cast<int>(spec.size.min_width) * scale,
                                               static_cast<int>(spec.size.min_height) * scale, 0, 0};
      EXPECT_EQ(user_->Hints(w), want);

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
    const std::regex area(R"(area 0 (-?\d+),(-?\d+)-(-?\d+),(-?\d+)(?: handlers=\d+)?)" + extra);
    const std::string all = demo_->Output();
    for (std::sregex_iterator it(all.begin(), all.end(), area), end; it != end; ++it) {
      const std::smatch& m = *it;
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

}  // namespace
}  // namespace zorvik::app
