// The game-controller monitor over a directory of FIFOs standing in for /dev/input/js*: the
// harness holds each FIFO's write end and feeds whole 8-byte joystick records; unplugging
// removes the node and closes the write end, which the reader sees as the end of its file.
#include "src/gamepadmon/gamepadmon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "src/base/env.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::gamepadmon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return "[" + out + "]";
}

// Everything the callbacks saw, in order, as text.
class Recorder {
 public:
  Callbacks Make(const std::string& dir) {
    prefix_ = dir + "/";
    return {.on_controller_added =
                [this](const ControllerInfo& i) {
                  Add(fmt::format("added {} {} {} {} {} {}", Short(i.id), i.name, i.axis_count,
                                  i.button_count, Join(i.axis_names), Join(i.button_names)));
                },
            .on_controller_removed = [this](const std::string& id) { Add("removed " + Short(id)); },
            .on_axis = [this](const std::string& id, uint8_t a,
                              int16_t v) { Add(fmt::format("axis {} {} {}", Short(id), a, v)); },
            .on_button = [this](const std::string& id, uint8_t b,
                                bool p) { Add(fmt::format("button {} {} {:d}", Short(id), b, p)); }};
  }
  // Waits until `n` events have been seen; all of them.
  std::vector<std::string> WaitFor(size_t n, milliseconds limit = milliseconds(3000)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const auto& e) { return e.starts_with(prefix); });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::string Short(const std::string& id) {
    return id.starts_with(prefix_) ? id.substr(prefix_.size()) : id;
  }
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::string prefix_;
};

class Pads {
 public:
  ~Pads() {
    for (auto& [name, fd] : writers_) close(fd);
  }
  std::string dir() const { return dir_.path().string(); }
  void Plug(const std::string& name) {
    auto p = dir_ / name;
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // Read-write, so the FIFO has a writer before the monitor opens it.
    int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    writers_[name] = fd;
  }
  // The controller goes away but its node stays, as a device node does until udev removes it.
  void Disconnect(const std::string& name) { CloseWriter(name); }
  void RemoveNode(const std::string& name) { fs::remove(dir_ / name); }
  void Unplug(const std::string& name, bool close_first) {
    if (close_first) CloseWriter(name);
    fs::remove(dir_ / name);
    if (!close_first) CloseWriter(name);
  }
  void Send(const std::string& name, uint8_t type, uint8_t number, int16_t value) {
    unsigned char ev[8] = {0x10,
                           0x27,
                           0,
                           0,
                           static_cast<unsigned char>(value & 0xff),
                           static_cast<unsigned char>((value >> 8) & 0xff),
                           type,
                           number};
    ASSERT_EQ(write(writers_.at(name), ev, sizeof ev), 8);
  }
  // How many descriptors of this process have a node of the directory open, the harness's own
  // write ends excluded. The directory itself does not count: the monitor's scan holds it open
  // for a moment every interval.
  int MonitorDescriptors() const {
    int n = 0;
    const std::string inside = dir() + "/";
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec).string();
      if (!target.starts_with(inside)) continue;
      int fd = std::stoi(e.path().filename().string());
      bool mine = false;
      for (auto& [name, w] : writers_) mine = mine || w == fd;
      if (!mine) ++n;
    }
    return n;
  }

 private:
  void CloseWriter(const std::string& name) {
    close(writers_.at(name));
    writers_.erase(name);
  }
  testing::TempDir dir_;
  std::map<std::string, int> writers_;
};

constexpr Duration kFast = milliseconds(20);

TEST(GamepadNamesTest, AxisAndButtonNames) {
  struct AxisCase {
    std::vector<uint8_t> codes;
    std::vector<std::string> want;
  };
  const AxisCase axes[] = {
      {{0, 1, 2, 5}, {"Left Stick X", "Left Stick Y", "Right Stick X", "Right Stick Y"}},
      {{0, 1, 2, 3, 4, 5}, {"Left Stick X", "Left Stick Y", "LT", "Right Stick X", "Right Stick Y", "RT"}},
      {{0, 1, 2, 4}, {"Left Stick X", "Left Stick Y", "LT", "Right Stick Y"}},
      {{9, 10, 16, 17, 3, 4, 40},
       {"RT", "LT", "D-Pad X", "D-Pad Y", "Right Stick X", "Right Stick Y", "Axis 6"}},
      {{}, {}},
  };
  for (const auto& c : axes) EXPECT_EQ(AxisNamesFromCodes(c.codes), c.want) << Join(c.want);
  std::vector<uint16_t> codes = {304, 305, 307, 308, 310, 311, 312, 313, 314, 315,
                                 316, 306, 317, 318, 544, 545, 546, 547, 309, 0};
  EXPECT_EQ(ButtonNamesFromCodes(codes),
            (std::vector<std::string>{"A",    "B",      "X",      "Y",       "LB",        "RB",       "LT",
                                      "RT",   "Select", "Start",  "Xbox",    "Button 11", "L3",       "R3",
                                      "D-Up", "D-Down", "D-Left", "D-Right", "Button 18", "Button 19"}));
  EXPECT_TRUE(ButtonNamesFromCodes({}).empty());
}

TEST(GamepadMonitorTest, FifosRefuseTheQueriesAndAreAddedWithDefaults) {
  Pads pads;
  pads.Plug("js0");
  pads.Plug("event3");  // not a joystick node
  Recorder rec;
  Monitor mon(pads.dir(), kFast, rec.Make(pads.dir()));
  mon.Start();
  auto ev = rec.WaitFor(1);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0], "added js0 Unknown Controller 0 0 [] []");
  // Events in order, initial-state ones included; other types ignored.
  pads.Send("js0", 0x81, 2, 1);
  pads.Send("js0", 0x82, 0, 0);
  pads.Send("js0", 3, 1, 5);
  pads.Send("js0", 2, 1, -300);
  pads.Send("js0", 1, 2, 0);
  pads.Send("js0", 2, 5, 32767);
  pads.Send("js0", 2, 4, -32768);
  ev = rec.WaitFor(7);
  EXPECT_EQ(ev, (std::vector<std::string>{"added js0 Unknown Controller 0 0 [] []", "button js0 2 1",
                                          "axis js0 0 0", "axis js0 1 -300", "button js0 2 0",
                                          "axis js0 5 32767", "axis js0 4 -32768"}));
  mon.Stop();
}

class FakeQueries : public JoystickQueries {
 public:
  Result<std::array<char, 128>> name = Fail("ENOTTY");
  Result<uint8_t> axes = 0, buttons = 0;
  Result<std::array<uint8_t, 64>> axis_map = Fail("ENOTTY");
  Result<std::array<uint16_t, 512>> button_map = Fail("ENOTTY");
  std::atomic<int> axis_map_calls = 0, button_map_calls = 0;

  Result<std::array<char, 128>> Name(int) override { return name; }
  Result<uint8_t> Axes(int) override { return axes; }
  Result<uint8_t> Buttons(int) override { return buttons; }
  Result<std::array<uint8_t, 64>> AxisMap(int) override { return ++axis_map_calls, axis_map; }
  Result<std::array<uint16_t, 512>> ButtonMap(int) override { return ++button_map_calls, button_map; }
};

TEST(GamepadMonitorTest, NamesAndMapsFromTheQueries) {
  std::array<char, 128> pad{};
  std::memcpy(pad.data(), "Pad\0junk", 8);
  std::array<char, 128> long_name;
  long_name.fill('n');
  std::array<uint8_t, 64> amap{};
  for (uint8_t i = 0; i < 6; ++i) amap[i] = i;
  amap[6] = 40;
  std::array<uint16_t, 512> bmap{};
  bmap[0] = 304, bmap[1] = 305, bmap[2] = 306;

  struct Case {
    const char* name;
    std::function<void(FakeQueries&)> set;
    std::string want;
    int axis_map_calls, button_map_calls;
  };
  const Case cases[] = {
      {"name, counts and maps",
       [&](FakeQueries& q) {
         q.name = pad, q.axes = 7, q.buttons = 3, q.axis_map = amap, q.button_map = bmap;
       },
       "added js0 Pad 7 3 [Left Stick X,Left Stick Y,LT,Right Stick X,Right Stick Y,RT,Axis 6] [A,B,Button "
       "2]",
       1, 1},
      {"a name without a zero byte is used whole", [&](FakeQueries& q) { q.name = long_name; },
       "added js0 " + std::string(128, 'n') + " 0 0 [] []", 0, 0},
      {"map failures keep the counts", [&](FakeQueries& q) { q.axes = 2, q.buttons = 4; },
       "added js0 Unknown Controller 2 4 [] []", 1, 1},
      {"counts beyond the maps are cut to them", [&](FakeQueries& q) { q.axes = 255, q.axis_map = amap; },
       "",  // checked below
       1, 0},
      {"count failures read as zero", [&](FakeQueries& q) { q.axes = Fail("EIO"), q.axis_map = amap; },
       "added js0 Unknown Controller 0 0 [] []", 0, 0},
  };
  for (const auto& c : cases) {
    Pads pads;
    pads.Plug("js0");
    Recorder rec;
    auto q = std::make_shared<FakeQueries>();
    c.set(*q);
    Monitor mon(pads.dir(), kFast, rec.Make(pads.dir()), q);
    mon.Start();
    auto ev = rec.WaitFor(1);
    mon.Stop();
    ASSERT_FALSE(ev.empty()) << c.name;
    if (std::string_view(c.name) == "counts beyond the maps are cut to them") {
      // Axis numbers 7..63 hold code 0 in the map: 64 names in all.
      EXPECT_TRUE(ev[0].starts_with("added js0 Unknown Controller 255 0 [Left Stick X,")) << ev[0];
      EXPECT_EQ(std::count(ev[0].begin(), ev[0].end(), ','), 63) << ev[0];
    } else {
      EXPECT_EQ(ev[0], c.want) << c.name;
    }
    EXPECT_EQ(q->axis_map_calls, c.axis_map_calls) << c.name;
    EXPECT_EQ(q->button_map_calls, c.button_map_calls) << c.name;
  }
}

TEST(GamepadMonitorTest, ANewNodeShowsAtTheNextScan) {
  Pads pads;
  Recorder rec;
  Monitor mon(pads.dir(), milliseconds(100), rec.Make(pads.dir()));
  mon.Start();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_TRUE(rec.Events().empty());
  pads.Plug("jsx");  // no digit after "js"
  pads.Plug("js1");
  pads.Plug("js0");
  auto start = std::chrono::steady_clock::now();
  auto ev = rec.WaitFor(2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  // Name order within one scan.
  EXPECT_EQ(ev, (std::vector<std::string>{"added js0 Unknown Controller 0 0 [] []",
                                          "added js1 Unknown Controller 0 0 [] []"}));
  mon.Stop();
}

TEST(GamepadMonitorTest, UnpluggingGivesExactlyOneRemoval) {
  // A scan every 1 ms races the reader, which sees the end of its FIFO at the same moment.
  for (int round = 0; round < 60; ++round) {
    Pads pads;
    Recorder rec;
    Monitor mon(pads.dir(), milliseconds(1), rec.Make(pads.dir()));
    pads.Plug("js0");
    mon.Start();
    ASSERT_EQ(rec.WaitFor(1).size(), 1u);
    pads.Unplug("js0", round % 2 == 0);
    rec.WaitFor(2);
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(rec.Count("removed js0"), 1u) << "round " << round;
    // Plugged in again, it comes back as a new controller.
    pads.Plug("js0");
    EXPECT_EQ(rec.WaitFor(3).back(), "added js0 Unknown Controller 0 0 [] []") << "round " << round;
    mon.Stop();
    EXPECT_EQ(rec.Count("removed js0"), 1u) << "round " << round;
    EXPECT_EQ(pads.MonitorDescriptors(), 0);
  }
}

TEST(GamepadMonitorTest, ANodeThatEndedIsOpenedAgainOnlyOnceReplaced) {
  Pads pads;
  Recorder rec;
  Monitor mon(pads.dir(), milliseconds(1), rec.Make(pads.dir()));
  pads.Plug("js0");
  mon.Start();
  ASSERT_EQ(rec.WaitFor(1).size(), 1u);
  pads.Disconnect("js0");
  ASSERT_EQ(rec.WaitFor(2).back(), "removed js0");
  // Scans keep finding the dead node; none of them reports it again.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rec.Events().size(), 2u);
  EXPECT_EQ(pads.MonitorDescriptors(), 0);
  // A new controller gets a new node at the same path.
  pads.RemoveNode("js0");
  pads.Plug("js0");
  EXPECT_EQ(rec.WaitFor(3).back(), "added js0 Unknown Controller 0 0 [] []");
  mon.Stop();
}

TEST(GamepadMonitorTest, StopReportsNoRemovalJoinsReadersAndClosesNodes) {
  Pads pads;
  pads.Plug("js0");
  pads.Plug("js1");
  Recorder rec;
  Monitor mon(pads.dir(), kFast, rec.Make(pads.dir()));
  mon.Start();
  ASSERT_EQ(rec.WaitFor(2).size(), 2u);
  pads.Send("js1", 1, 0, 1);
  ASSERT_EQ(rec.WaitFor(3).size(), 3u);
  EXPECT_EQ(pads.MonitorDescriptors(), 2);
  mon.Stop();
  // Every reader has been joined and has closed its node by the time Stop returns.
  EXPECT_EQ(pads.MonitorDescriptors(), 0);
  pads.Send("js0", 1, 0, 1);
  pads.Unplug("js1", true);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rec.Events().size(), 3u);
  EXPECT_EQ(rec.Count("removed"), 0u);
  mon.Stop();   // nothing happens
  mon.Start();  // a stopped monitor stays stopped
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(rec.Events().size(), 3u);
}

// Run as user 65534 by the test below: a node of mode 0 that this user created, so root's
// powers are out of play. Prints the Warn count after each phase and the fix.
int UnreadableChild(const std::string& dir) {
  testing::LogCapture logs;
  const std::string node = dir + "/js0";
  const char* kMsg = "gamepad: no permission to read controller, it will not appear in the testing tab";
  if (mkfifo(node.c_str(), 0) != 0) return 3;
  int added = 0;
  Callbacks cb;
  cb.on_controller_added = [&](const ControllerInfo&) { ++added; };
  Monitor mon(dir, milliseconds(10), cb);
  auto wait_for_count = [&](size_t n) {
    for (int i = 0; i < 300 && logs.Count(kMsg) < n; ++i) std::this_thread::sleep_for(milliseconds(10));
    return logs.Count(kMsg);
  };
  mon.Start();
  size_t first = wait_for_count(1);
  // Many scans later, still the one report.
  std::this_thread::sleep_for(milliseconds(200));
  size_t later = logs.Count(kMsg);
  unlink(node.c_str());
  // Long enough for a scan to see the node gone, even on a loaded machine.
  std::this_thread::sleep_for(milliseconds(300));
  if (mkfifo(node.c_str(), 0) != 0) return 3;
  size_t returned = wait_for_count(2);
  mon.Stop();
  auto rec = logs.Find(kMsg);
  std::printf("RESULT %zu %zu %zu %d|%s|%s\n", first, later, returned, added,
              rec ? rec->Attr("fix").value_or("").c_str() : "",
              rec ? rec->Attr("error").value_or("").c_str() : "");
  return 0;
}

[[maybe_unused]] const bool kChild = [] {
  if (auto dir = env::Lookup("ZORVIK_GAMEPAD_CHILD_DIR")) {
    int rc = UnreadableChild(*dir);
    std::fflush(stdout);
    _exit(rc);
  }
  return false;
}();

TEST(GamepadMonitorTest, UnreadableNodeIsReportedOnceUntilItReturns) {
  testing::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0777));
  std::error_code ec;
  testing::ChildOptions opts;
  opts.argv = testing::AsNobody({fs::read_symlink("/proc/self/exe", ec).string()});
  opts.env = {{"ZORVIK_GAMEPAD_CHILD_DIR", tmp.path().string()}};
  auto r = testing::RunChild(opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto at = r.out.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string line = r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
  EXPECT_EQ(line,
            fmt::format("1 1 2 0|sudo usermod -aG nogroup nobody, then log out and back in|open {}/js0: "
                        "permission denied",
                        tmp.path().string()));
}

}  // namespace
}  // namespace zorvik::gamepadmon
