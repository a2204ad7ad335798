/*
 * Watches a directory for joystick nodes and turns each one into a controller report followed by a
 * stream of axis and button events. The scan thread lists matching nodes at start and then every
 * interval, signals the readers of nodes that vanished, and opens new ones. OpenDevice queries the
 * kernel through JoystickQueries, reports the controller, then starts one reader thread for that
 * node. Each reader polls its node and its own eventfd and decodes 8-byte js_event records into
 * callbacks. When its node ends, the reader drops itself from devices_ and notes the node's
 * identity in ended_, so the scan does not reopen the same node. All maps and flags live under
 * mu_, and finished readers are joined by the next scan or by Stop.
 */
#include "src/gamepadmon/gamepadmon.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <grp.h>
#include <linux/joystick.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "src/base/unique_fd.h"
#include "src/logging/log.h"

namespace zorvik::gamepadmon {

namespace {

// Values of the js_event type byte. kEventInit is ORed into the type of the synthetic events the
// kernel sends on open to report the initial state.
constexpr uint8_t kEventButton = 1;
constexpr uint8_t kEventAxis = 2;
constexpr uint8_t kEventInit = 0x80;
constexpr std::string_view kUnknownName = "Unknown Controller";
// Matches "js" followed by a digit and anything after it, so js0 and js12 match while js and jsa
// do not.
constexpr std::string_view kPattern = "js[0-9]*";

using AxisMapBuf = std::array<uint8_t, 64>;
using ButtonMapBuf = std::array<uint16_t, 512>;

class Ioctls : public JoystickQueries {
 public:
  Result<std::array<char, 128>> Name(int fd) override {
    // Zeroed so bytes the kernel leaves unwritten read as NUL. OpenDevice still bounds the length
    // with strnlen, since a name filling all 128 bytes has no terminator.
    std::array<char, 128> buf{};
    if (ioctl(fd, JSIOCGNAME(128), buf.data()) < 0) return FailErrno(errno, "JSIOCGNAME");
    return buf;
  }
  Result<uint8_t> Axes(int fd) override {
    uint8_t n = 0;
    if (ioctl(fd, JSIOCGAXES, &n) < 0) return FailErrno(errno, "JSIOCGAXES");
    return n;
  }
  Result<uint8_t> Buttons(int fd) override {
    uint8_t n = 0;
    if (ioctl(fd, JSIOCGBUTTONS, &n) < 0) return FailErrno(errno, "JSIOCGBUTTONS");
    return n;
  }
  Result<std::array<uint8_t, 64>> AxisMap(int fd) override {
    std::array<uint8_t, 64> map{};
    static_assert(sizeof(map) == 64);
    if (ioctl(fd, _IOR('j', 0x32, AxisMapBuf), map.data()) < 0) return FailErrno(errno, "JSIOCGAXMAP");
    return map;
  }
  Result<std::array<uint16_t, 512>> ButtonMap(int fd) override {
    std::array<uint16_t, 512> map{};
    if (ioctl(fd, _IOR('j', 0x34, ButtonMapBuf), map.data()) < 0) {
      return FailErrno(errno, "JSIOCGBTNMAP");
    }
    return map;
  }
};

// The request numbers as the kernel defines them; the maps' sizes above follow the kernel's
// ABS_CNT and the joystick driver's 512-entry key map, not this build's headers.
static_assert(JSIOCGNAME(128) == 0x80806A13);
static_assert(JSIOCGAXES == 0x80016A11);
static_assert(JSIOCGBUTTONS == 0x80016A12);
static_assert(_IOR('j', 0x32, AxisMapBuf) == 0x80406A32);
static_assert(_IOR('j', 0x34, ButtonMapBuf) == 0x84006A34);

// Formats names for the log as "[a b c]"; an empty list gives "[]".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

}  // namespace

std::shared_ptr<JoystickQueries> KernelQueries() { return std::make_shared<Ioctls>(); }

// Whether code 3 or code 4 appears decides how codes 2 and 5 are read. With codes {0,1,2,5} the
// names are Left Stick X, Left Stick Y, Right Stick X and Right Stick Y. With {0,1,2,3,4,5}, code
// 2 becomes LT and code 5 becomes RT.
std::vector<std::string> AxisNamesFromCodes(const std::vector<uint8_t>& codes) {
  const bool has_right_stick = std::find(codes.begin(), codes.end(), 3) != codes.end() ||
                               std::find(codes.begin(), codes.end(), 4) != codes.end();
  std::vector<std::string> names;
  for (size_t i = 0; i < codes.size(); ++i) {
    switch (codes[i]) {
      case 0:
        names.emplace_back("Left Stick X");
        break;
      case 1:
        names.emplace_back("Left Stick Y");
        break;
      case 2:
        names.emplace_back(has_right_stick ? "LT" : "Right Stick X");
        break;
      case 3:
        names.emplace_back("Right Stick X");
        break;
      case 4:
        names.emplace_back("Right Stick Y");
        break;
      case 5:
        names.emplace_back(has_right_stick ? "RT" : "Right Stick Y");
        break;
      case 9:
        names.emplace_back("RT");
        break;
      case 10:
        names.emplace_back("LT");
        break;
      case 16:
        names.emplace_back("D-Pad X");
        break;
      case 17:
        names.emplace_back("D-Pad Y");
        break;
      default:
        // An unknown code is named by its position, not its code. For example, codes {0,1,40} give
        // "Axis 2" for the third entry.
        names.push_back(fmt::format("Axis {}", i));
        break;
    }
  }
  return names;
}

std::vector<std::string> ButtonNamesFromCodes(const std::vector<uint16_t>& codes) {
  // Codes missing from the table are named by position. For example, codes {304, 999} give "A" and
  // "Button 1".
  static const std::map<uint16_t, std::string_view> kNames = {
      {304, "A"},  {305, "B"},    {307, "X"},      {308, "Y"},      {310, "LB"},     {311, "RB"},
      {312, "LT"}, {313, "RT"},   {314, "Select"}, {315, "Start"},  {316, "Xbox"},   {317, "L3"},
      {318, "R3"}, {544, "D-Up"}, {545, "D-Down"}, {546, "D-Left"}, {547, "D-Right"}};
  std::vector<std::string> names;
  for (size_t i = 0; i < codes.size(); ++i) {
    auto it = kNames.find(codes[i]);
    names.push_back(it != kNames.end() ? std::string(it->second) : fmt::format("Button {}", i));
  }
  return names;
}

std::string PermissionFix(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  // One buffer serves both lookups. The group name is therefore copied into a std::string before
  // getpwuid_r can overwrite the buffer.
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* g = nullptr;
  if (getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &g) != 0 || g == nullptr) return {};
  std::string group = g->gr_name;
  struct passwd pw {};
  struct passwd* u = nullptr;
  // The user is the real uid of this process. A failed or empty lookup at any step yields empty
  // text.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &u) != 0 || u == nullptr) return {};
  return fmt::format("sudo usermod -aG {} {}, then log out and back in", group, u->pw_name);
}

// One open controller. Its reader alone closes `fd`; the scan and Stop only signal `stop_fd`.
struct Monitor::Device {
  std::string path;
  std::string name;
  // The node is closed only by the reader's ReleaseDevice, or by OpenDevice when Stop has already
  // run.
  UniqueFd fd;
  // An eventfd. Any write makes it readable, which ends the reader's poll.
  UniqueFd stop_fd;
  NodeId identity;  // of the opened node
  // Set last by ReleaseDevice, so ReapReaders joins only a thread that is already leaving.
  std::atomic<bool> finished{false};

  static NodeId IdentityOf(const struct stat& st) {
    // Change time in nanoseconds. For example, 12 s and 5 ns give 12000000005; together with
    // device and inode this distinguishes a node recreated at the same path.
    return {st.st_dev, st.st_ino, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  }

  void Signal() const {
    uint64_t one = 1;
    // The return is ignored: the descriptor is non-blocking, and extra signals only add to the
    // counter.
    [[maybe_unused]] auto n = write(stop_fd.Get(), &one, sizeof one);
  }
};

Monitor::Monitor(std::string dir, Duration scan_interval, Callbacks callbacks,
                 std::shared_ptr<JoystickQueries> queries)
    : dir_(std::move(dir)),
      interval_(scan_interval),
      cb_(std::move(callbacks)),
      queries_(queries ? std::move(queries) : KernelQueries()) {}

Monitor::~Monitor() { Stop(); }

void Monitor::Start() {
  std::lock_guard lock(mu_);
  // A stopped Monitor cannot be started again, and a second Start is ignored.
  if (started_ || stopped_) return;
  started_ = true;
  scanner_ = std::jthread([this](std::stop_token st) { ScanLoop(st); });
}

void Monitor::Stop() {
  // The scanner and readers are moved out under mu_ and joined outside it, since Scan and the
  // readers take mu_ themselves.
  std::jthread scanner;
  std::vector<std::pair<std::shared_ptr<Device>, std::jthread>> readers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    scanner = std::move(scanner_);
  }
  // A scan in progress finishes first; a device it opens after this point is closed at once.
  if (scanner.joinable()) {
    scanner.request_stop();
    wake_.notify_all();
    scanner.join();
  }
  {
    std::lock_guard lock(mu_);
    // devices_ is emptied right after signalling. A reader's ReleaseDevice then finds no entry and
    // reports no removal.
    for (auto& [path, dev] : devices_) dev->Signal();
    devices_.clear();
    open_failed_.clear();
    ended_.clear();
    // All readers are taken, including finished ones the scan had not yet reaped.
    readers = std::move(readers_);
  }
  // Readers may still take mu_ on their way out, so they are joined outside it.
  for (auto& [dev, thread] : readers) thread.join();
}

void Monitor::ScanLoop(std::stop_token st) {
  // The first scan runs at once, so present controllers appear without waiting an interval.
  Scan();
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    // The predicate never holds, so the wait ends only when the interval passes or a stop is
    // requested. The check on the next line then decides whether to continue.
    if (wake_.wait_for(lock, st, interval_, [] { return false; })) break;
    if (st.stop_requested()) break;
    // mu_ is released around Scan because Scan locks it in short sections itself.
    lock.unlock();
    Scan();
    lock.lock();
  }
}

void Monitor::Scan() {
  std::vector<std::string> matches;
  // A directory that cannot be opened yields no matches, so every known controller is treated as
  // removed.
  if (DIR* d = opendir(dir_.c_str())) {
    while (auto* e = readdir(d)) {
      int rc = fnmatch(kPattern.data(), e->d_name, 0);
      if (rc == 0) {
        matches.push_back(dir_ + "/" + e->d_name);
      } else if (rc != FNM_NOMATCH) {
        log::Warn("gamepad: cannot scan for controllers", {{"dir", dir_},
                                                           {"pattern", dir_ + "/" + std::string(kPattern)},
                                                           {"error", "syntax error in pattern"}});
        closedir(d);
        return;
      }
    }
    closedir(d);
  }
  // Sorting lets present() binary-search, and makes new nodes open in name order.
  std::sort(matches.begin(), matches.end());
  auto present = [&](const std::string& p) { return std::binary_search(matches.begin(), matches.end(), p); };

  std::vector<std::shared_ptr<Device>> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (present(it->first)) {
        ++it;
        continue;
      }
      it->second->Signal();
      removed.push_back(std::move(it->second));
      it = devices_.erase(it);
    }
    // Failed and ended paths that left the directory are forgotten. A node that reappears there is
    // opened again and may warn again.
    std::erase_if(open_failed_, [&](const std::string& p) { return !present(p); });
    std::erase_if(ended_, [&](const auto& e) { return !present(e.first); });
  }
  // Joins readers that finished since the last scan, including those just signalled if they have
  // already exited.
  ReapReaders();
  for (const auto& dev : removed) {
    log::Debug("gamepad removed", {{"path", dev->path}, {"name", dev->name}});
    // Removal callbacks run outside mu_, on the scan thread.
    if (cb_.on_controller_removed) cb_.on_controller_removed(dev->path);
  }
  for (const auto& path : matches) {
    bool known;
    std::optional<NodeId> ended;
    {
      std::lock_guard lock(mu_);
      known = devices_.contains(path);
      if (auto it = ended_.find(path); it != ended_.end()) ended = it->second;
    }
    if (known) continue;
    if (ended) {
      struct stat st {};
      // The same identity means the same ended node lingering, so it is skipped. A failed stat or
      // a different identity clears the entry and the node is opened as a new controller.
      if (stat(path.c_str(), &st) == 0 && Device::IdentityOf(st) == *ended) continue;
      std::lock_guard lock(mu_);
      ended_.erase(path);
    }
    OpenDevice(path);
  }
}

void Monitor::ReapReaders() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = readers_.begin(); it != readers_.end();) {
      if (it->first->finished) {
        done.push_back(std::move(it->second));
        it = readers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their threads have returned from everything but their last instructions.
  for (auto& t : done) t.join();
}

void Monitor::OpenDevice(const std::string& path) {
  // Non-blocking, so the reader's read cannot hang after a poll wakeup that carries no record.
  UniqueFd owned(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int fd = owned.Get();
  if (!owned.Valid()) {
    ReportOpenFailure(path, errno);
    return;
  }
  ControllerInfo info;
  info.id = path;
  info.name = kUnknownName;
  if (auto name = queries_->Name(fd)) {
    info.name.assign(name->data(), strnlen(name->data(), name->size()));
  }
  if (auto n = queries_->Axes(fd)) info.axis_count = *n;
  if (auto n = queries_->Buttons(fd)) info.button_count = *n;
  // Maps are requested only when the kernel reported at least one axis or button.
  if (info.axis_count > 0) {
    if (auto map = queries_->AxisMap(fd)) {
      // At most 64 codes are kept. For example, 8 axes take the first 8 map entries.
      size_t n = std::min<size_t>(info.axis_count, map->size());
      info.axis_names = AxisNamesFromCodes(std::vector<uint8_t>(map->begin(), map->begin() + n));
    } else {
      log::Debug("gamepad: axis map unavailable", {{"error", map.error()}});
    }
  }
  if (info.button_count > 0) {
    if (auto map = queries_->ButtonMap(fd)) {
      size_t n = std::min<size_t>(info.button_count, map->size());
      info.button_names = ButtonNamesFromCodes(std::vector<uint16_t>(map->begin(), map->begin() + n));
    } else {
      log::Debug("gamepad: button map unavailable", {{"error", map.error()}});
    }
  }

  auto dev = std::make_shared<Device>();
  dev->path = path;
  dev->name = info.name;
  // If fstat fails, the identity stays all default and ended_ will hold that value.
  if (struct stat st {}; fstat(fd, &st) == 0) dev->identity = Device::IdentityOf(st);
  dev->fd = std::move(owned);
  dev->stop_fd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The device is not registered, so the next scan tries this node again.
  if (!dev->stop_fd.Valid()) {
    // Without a way to stop its reader the controller cannot be watched.
    log::Warn("gamepad: cannot open controller",
              {{"path", path}, {"error", Error::FromErrno(errno, "eventfd")}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Stop already ran, so the node is closed without any report.
    if (stopped_) {
      dev->fd.Reset();
      return;
    }
    devices_[path] = dev;
    // A later open failure at this path will be warned about again.
    open_failed_.erase(path);
  }
  log::Debug("gamepad added", {{"path", path},
                               {"name", info.name},
                               {"axes", info.axis_count},
                               {"buttons", info.button_count},
                               {"axis_names", JoinNames(info.axis_names)},
                               {"button_names", JoinNames(info.button_names)}});
  // The callback runs without mu_, so Stop may run meanwhile.
  if (cb_.on_controller_added) cb_.on_controller_added(info);
  std::lock_guard lock(mu_);
  // Stop may have run while the callback did; its reader would then never be joined.
  if (stopped_) {
    dev->fd.Reset();
    return;
  }
  // The reader holds its own shared_ptr, so the Device outlives its removal from devices_.
  readers_.emplace_back(dev, std::jthread([this, dev] { ReadDevice(dev); }));
}

void Monitor::ReadDevice(const std::shared_ptr<Device>& dev) {
  struct pollfd fds[2] = {{dev->fd.Get(), POLLIN, 0}, {dev->stop_fd.Get(), POLLIN, 0}};
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    // No timeout: only node data, an error or the stop eventfd wakes the reader.
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop signal is checked before data, so events still pending after a stop are dropped.
    if (fds[1].revents != 0) break;  // the scan or Stop let it go
    if (fds[0].revents == 0) continue;
    unsigned char ev[8];
    ssize_t got = read(dev->fd.Get(), ev, sizeof ev);
    // EAGAIN can occur because the node is non-blocking.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // End of file, a partial record or any other read error ends the reader.
    if (got != static_cast<ssize_t>(sizeof ev)) break;
    // Little-endian signed value at bytes 4 and 5. For example, 0x00 and 0x80 give -32768, and
    // 0xFF and 0x7F give 32767.
    const int16_t value = static_cast<int16_t>(ev[4] | (ev[5] << 8));
    // Clearing the init bit delivers initial-state events exactly like live ones.
    const uint8_t type = ev[6] & ~kEventInit;
    const uint8_t number = ev[7];
    if (type == kEventButton) {
      // Any nonzero button value counts as pressed.
      if (cb_.on_button) cb_.on_button(dev->path, number, value != 0);
    } else if (type == kEventAxis) {
      if (cb_.on_axis) cb_.on_axis(dev->path, number, value);
    }
  }
  ReleaseDevice(dev);
}

void Monitor::ReleaseDevice(const std::shared_ptr<Device>& dev) {
  dev->fd.Reset();  // its reader alone closes it, on the way out
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(dev->path);
    // Only when the map still holds this very Device. If the scan or Stop already removed it, no
    // second removal is reported and ended_ is left alone.
    if (it != devices_.end() && it->second == dev) {
      devices_.erase(it);
      // Records the identity so the next scan skips this node while it lingers in the directory.
      ended_[dev->path] = dev->identity;
      mine = true;
    }
  }
  if (mine) {
    log::Debug("gamepad removed", {{"path", dev->path}, {"name", dev->name}});
    if (cb_.on_controller_removed) cb_.on_controller_removed(dev->path);
  }
  // Set after the callback, as the reader's last step.
  dev->finished = true;
}

void Monitor::ReportOpenFailure(const std::string& path, int err) {
  {
    std::lock_guard lock(mu_);
    // Logs once per path until the path leaves the directory or opens successfully.
    if (!open_failed_.insert(path).second) return;
  }
  Error e = Error::FromErrno(err, "open " + path);
  if (err == ENOENT) {
    log::Debug("gamepad: node vanished before it could be opened", {{"path", path}});
  } else if (err != EACCES && err != EPERM) {
    log::Warn("gamepad: cannot open controller", {{"path", path}, {"error", e}});
  } else if (auto fix = PermissionFix(path); !fix.empty()) {
    log::Warn("gamepad: no permission to read controller, it will not appear in the testing tab",
              {{"path", path}, {"error", e}, {"fix", fix}});
  } else {
    log::Warn("gamepad: no permission to read controller, it will not appear in the testing tab",
              {{"path", path}, {"error", e}});
  }
}

}  // namespace zorvik::gamepadmon
