// The KDE active-window back-end: a private bus connection, the callback service
// com.zorvik.Window at /Window, the KWin scripts that call it, and the fallbacks (kdotool, then
// KWin's activeCaption).
//
// Locks: `mu_` (a timed mutex, so FocusAt can give up on it) guards the scripting state and the
// fallback flags; KWin calls made under it are bounded by `kwin_call_limit` and end at once when
// Close begins. The callbacks never take it: the active-window report is a value replaced whole
// under a small mutex of its own, the focus report goes through a one-slot mailbox under another.
// One process-wide mutex admits one FocusAt at a time.
#include "src/window/kde_backend.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/conn.h"
#include "ostrand/introspect/introspect.h"
#include "src/base/env.h"
#include "src/base/file.h"
#include "src/base/mutex.h"
#include "src/base/text.h"
#include "src/base/unique_fd.h"
#include "src/elevate/process.h"
#include "src/logging/log.h"
#include "src/window/kwin_scripts.h"
#include "src/window/version.h"

namespace zorvik::window {
namespace {

constexpr std::string_view kBusName = "com.zorvik.Window";
constexpr std::string_view kObjectPath = "/Window";
constexpr std::string_view kKWin = "org.kde.KWin";
constexpr std::string_view kKWin6Scripting = "org.kde.kwin.Scripting";
constexpr std::string_view kKWin5Scripting = "org.kde.KWin.Scripting";
constexpr std::string_view kActiveScriptFile = "zorvik-kwin-activewindow.js";
constexpr std::string_view kActiveScriptName = "zorvik-activewindow";
constexpr std::string_view kFocusScriptFile = "zorvik-kwin-focusat.js";
constexpr std::string_view kFocusScriptName = "zorvik-focusat";
constexpr std::string_view kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// A mutex whose lock can be given up after a while, with the lock rules of src/base/mutex.h. Made
// of a mutex and a condition variable rather than std::timed_mutex, whose timed lock the thread
// sanitizer cannot follow (it then reports every unlock as wrong).
class ZORVIK_CAPABILITY("mutex") TimedMutex {
 public:
  void Lock() ZORVIK_ACQUIRE() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  bool TryLockFor(Duration d) ZORVIK_TRY_ACQUIRE(true) {
    std::unique_lock lock(mu_);
    if (!free_.wait_for(lock, d, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Unlock() ZORVIK_RELEASE() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

class ZORVIK_SCOPED_CAPABILITY TimedLock {
 public:
  explicit TimedLock(TimedMutex& mu) ZORVIK_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~TimedLock() ZORVIK_RELEASE() { mu_.Unlock(); }
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

 private:
  TimedMutex& mu_;
};

// Admits one FocusAt at a time in the whole program: the focus script has one file and one name.
std::mutex& FocusScriptMutex() {
  static std::mutex mu;
  return mu;
}

// The scripting interface name with "Scripting" replaced once by "Script": the interface of the
// loaded script's own object.
std::string ScriptIfaceOf(std::string_view scripting) {
  std::string out(scripting);
  if (size_t at = out.find("Scripting"); at != std::string::npos) out.replace(at, 9, "Script");
  return out;
}

std::filesystem::path ScriptDir(const KdeOptions& o) {
  return o.script_dir.empty() ? KwinScriptDirectory() : o.script_dir;
}

// Replaces the file at `path` with `text`, created anew, owner-only, never through a link: a file
// (or link) someone else placed there is removed first, and a race to put one back fails.
Status WriteKWinScript(const std::filesystem::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FailErrno(errno, "remove " + path.string());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return FailErrno(errno, "open " + path.string());
  ZORVIK_TRY(file::WriteAll(fd.Get(), text, path));
  return fd.Close("close " + path.string());
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

// The call's error, or its one reply value when that is of type T.
template <class T>
Result<T> ReplyOf(const ostrand::Call& call, std::string_view what) {
  if (call.err) return Fail(*call.err);
  if (call.body.size() != 1 || !call.body[0].Is<T>()) {
    return Fail(
        fmt::format("{}: unexpected reply {}", what,
                    call.body.empty() ? std::string("(nothing)") : ostrand::TypeNameOf(call.body[0])));
  }
  return *call.body[0].If<T>();
}

// What the callbacks share with the back-end. The connection holds the handler, the handler
// holds this, and this only refers back to the connection weakly.
struct CallbackState {
  struct WindowReport {
    std::string caption;
    std::string resource_class;
  };
  // The one-slot hand-off to a waiting FocusAt: the first report fills it and wakes the waiter.
  struct FocusMailbox {
    std::optional<Info> slot;  // under focus_mu
    std::stop_source arrived;
  };

  // The script's last report. Replaced under a mutex of its own, so a callback never waits for
  // the back-end's mu_ (held across KWin calls).
  void SetReport(std::shared_ptr<const WindowReport> r) {
    std::lock_guard lock(report_mu);
    script_info = std::move(r);
  }
  std::shared_ptr<const WindowReport> Report() {
    std::lock_guard lock(report_mu);
    return script_info;
  }
  std::mutex report_mu;
  std::shared_ptr<const WindowReport> script_info;  // under report_mu

  std::mutex focus_mu;
  std::shared_ptr<FocusMailbox> focus_waiter;  // under focus_mu

  // The unique name of KWin's connection: the one caller the callbacks accept.
  std::mutex owner_mu;
  std::string kwin_owner;  // under owner_mu

  std::weak_ptr<ostrand::Conn> conn;
  Clock* clock = nullptr;
  Duration call_limit{};

  // KWin's unique name as the bus says now; empty when KWin is not on the bus. Asked within the
  // call limit, and within `within` (a FocusAt's deadline).
  std::string AskOwner(const Context& within = Context::Background()) {
    auto c = conn.lock();
    if (!c) return {};
    Context ctx = Context::WithTimeout(within, call_limit, *clock);
    auto call = c->BusObject().CallWithContext(ctx, "org.freedesktop.DBus.GetNameOwner", 0,
                                               {ostrand::Value(std::string(kKWin))});
    auto owner = ReplyOf<std::string>(*call, "GetNameOwner");
    std::string name = owner ? *owner : std::string();
    std::lock_guard lock(owner_mu);
    kwin_owner = name;
    return name;
  }

  // Whether `sender` is KWin's connection; the bus is asked again once when it does not match,
  // as KWin may have restarted under a new unique name.
  bool FromKWin(const std::string& sender) {
    {
      std::lock_guard lock(owner_mu);
      if (!kwin_owner.empty() && kwin_owner == sender) return true;
    }
    std::string now = AskOwner();
    return !now.empty() && now == sender;
  }
};

zorvik::Error Refused(std::string_view method, const std::string& sender) {
  log::Debug("window/kde: callback refused: the caller is not KWin",
             {{"method", method}, {"sender", sender}});
  return ostrand::NewError(std::string(kAccessDenied),
                           {ostrand::Value(fmt::format("{} is accepted from KWin only", method))});
}

// The exported callback object /Window.
class CallbackHandler {
 public:
  explicit CallbackHandler(std::shared_ptr<CallbackState> s) : s_(std::move(s)) {}

  ostrand::Reply<> ActiveWindowChanged(ostrand::Sender sender, std::string caption,
                                       std::string resource_class) {
    if (!s_->FromKWin(sender)) return std::unexpected(Refused("ActiveWindowChanged", sender));
    log::Debug("window/kde: script callback received",
               {{"caption", caption}, {"resourceClass", resource_class}});
    s_->SetReport(std::make_shared<const CallbackState::WindowReport>(
        CallbackState::WindowReport{std::move(caption), std::move(resource_class)}));
    return ostrand::ReplyOf();
  }

  ostrand::Reply<> FocusResult(ostrand::Sender sender, std::string caption, std::string resource_class) {
    if (!s_->FromKWin(sender)) return std::unexpected(Refused("FocusResult", sender));
    std::lock_guard lock(s_->focus_mu);
    if (auto& box = s_->focus_waiter; box && !box->slot) {
      box->slot = Info{.title = std::move(caption), .app_id = std::move(resource_class), .version = {}};
      box->arrived.request_stop();
    }
    return ostrand::ReplyOf();
  }

  static ostrand::Methods<CallbackHandler> ExportedMethods() {
    return {{"ActiveWindowChanged", &CallbackHandler::ActiveWindowChanged},
            {"FocusResult", &CallbackHandler::FocusResult}};
  }

 private:
  std::shared_ptr<CallbackState> s_;
};

ostrand::introspect::Introspectable CallbackDocument() {
  using ostrand::introspect::Arg;
  const std::vector<Arg> args = {{"caption", "s", "in"}, {"resourceClass", "s", "in"}};
  ostrand::introspect::Node node{.interfaces = {{.name = std::string(kBusName),
                                                 .methods = {{.name = "ActiveWindowChanged", .args = args},
                                                             {.name = "FocusResult", .args = args}}}}};
  return ostrand::introspect::NewIntrospectable(node);
}

class KdeBackend final : public Backend, public Focuser {
 public:
  KdeBackend(const KdeOptions& o, std::shared_ptr<ostrand::Conn> conn)
      : opts_(o),
        clock_(o.clock != nullptr ? *o.clock : RealClock()),
        conn_(std::move(conn)),
        life_(Context::WithCancel(Context::Background())),
        callbacks_(std::make_shared<CallbackState>()) {
    callbacks_->conn = conn_;
    callbacks_->clock = &clock_;
    callbacks_->call_limit = opts_.kwin_call_limit;
    handler_ = std::make_shared<CallbackHandler>(callbacks_);
    document_ = std::make_shared<ostrand::introspect::Introspectable>(CallbackDocument());
  }
  ~KdeBackend() override { Close(); }

  Status Close() override {
    // A KWin call or kdotool run in progress under mu_ ends now instead of at its limit.
    life_.Cancel();
    TimedLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    closed_flag_ = true;
    TeardownScriptingLocked();
    conn_->Close();
    return {};
  }

  Result<Info> ActiveWindow() override {
    TimedLock lock(mu_);
    if (closed_) return Fail("window/kde: backend closed");
    return ReadActiveWindowLocked();
  }

  Status Watch(const Context& ctx, WatchCallback fn) override {
    {
      TimedLock lock(mu_);
      ++watchers_;
      EnsureScriptingLocked(CallContext());
    }
    // Scripting stays while any watch runs: a new watch may begin before the one it replaces
    // has ended.
    struct Leave {
      KdeBackend* b;
      ~Leave() {
        TimedLock lock(b->mu_);
        if (--b->watchers_ == 0) b->TeardownScriptingLocked();
      }
    } leave{this};
    // The pause between readings ends with the context or when Close begins.
    std::stop_source wake;
    std::stop_callback on_end(ctx.Token(), [&wake] { wake.request_stop(); });
    std::stop_callback on_close(life_.Token(), [&wake] { wake.request_stop(); });
    Info last;
    while (true) {
      Info info;
      {
        TimedLock lock(mu_);
        if (closed_) return {};
        info = ReadActiveWindowLocked();
      }
      if (info != last) {
        last = info;
        fn(info);
      }
      if (!clock_.SleepUntil(clock_.Now() + opts_.poll_interval, wake.get_token())) {
        if (life_.Done()) return {};  // closed
        return Fail(*ctx.Err());
      }
    }
  }

  Result<Info> FocusAt(int x, int y) override {
    std::lock_guard focus_lock(FocusScriptMutex());
    if (closed_flag_) return Fail("no D-Bus connection");
    const SteadyTime deadline = clock_.Now() + opts_.focus_limit;
    const Context ctx = Context::WithDeadline(life_, deadline, clock_);

    std::string name;
    std::string iface;
    if (mu_.TryLockFor(deadline - clock_.Now())) {
      EnsureScriptingLocked(ctx);
      name = dbus_name_;
      iface = scripting_iface_;
      mu_.Unlock();
    } else {
      log::Debug(
          "window/kde: scripting setup failed, will use fallbacks",
          {{"error", Error(kDeadlineExceeded, "waiting for the back-end: context deadline exceeded")}});
    }

    auto box = std::make_shared<CallbackState::FocusMailbox>();
    {
      std::lock_guard lock(callbacks_->focus_mu);
      callbacks_->focus_waiter = box;
    }
    struct ClearWaiter {
      CallbackState& s;
      ~ClearWaiter() {
        std::lock_guard lock(s.focus_mu);
        s.focus_waiter = nullptr;
      }
    } clear{*callbacks_};

    const std::string file = (ScriptDir(opts_) / kFocusScriptFile).string();
    if (auto w = WriteKWinScript(file, FocusScript(x, y, name, kObjectPath, name)); !w) {
      return Fail(Wrap("write focus script", w.error()));
    }

    std::vector<std::string> ifaces;
    if (!iface.empty()) {
      ifaces = {iface};
    } else {
      ifaces = {std::string(kKWin6Scripting), std::string(kKWin5Scripting)};
    }
    std::optional<Error> last;
    for (const std::string& scripting : ifaces) {
      KWinCall(ctx, "/Scripting", scripting + ".unloadScript", {std::string(kFocusScriptName)});
      auto id = LoadScript(ctx, scripting, file, kFocusScriptName);
      if (!id) {
        last = id.error();
        continue;
      }
      const std::string script_path = fmt::format("/Scripting/Script{}", *id);
      const std::string script_iface = ScriptIfaceOf(scripting);
      if (auto run = KWinCall(ctx, script_path, script_iface + ".run", {}); run->err) {
        last = *run->err;
        continue;
      }
      KWinCall(ctx, script_path, script_iface + ".stop", {});
      clock_.SleepUntil(clock_.Now() + opts_.focus_report_wait, box->arrived.get_token());
      std::optional<Info> got;
      {
        std::lock_guard lock(callbacks_->focus_mu);
        got = box->slot;
      }
      if (got) {
        log::Debug("window/kde: focused", {{"x", x}, {"y", y}, {"app", got->app_id}});
        return *got;
      }
      log::Debug("window/kde: focus script did not report back", {{"x", x}, {"y", y}});
      return Info{};
    }
    return Fail(Wrap("kwin focus script", last.value_or(Error("no scripting interface"))));
  }

 private:
  // The context of one KWin call made for a watch or a reading: the call limit, ended by Close.
  Context CallContext() const { return Context::WithTimeout(life_, opts_.kwin_call_limit, clock_); }

  std::shared_ptr<ostrand::Call> KWinCall(const Context& ctx, std::string_view path, std::string_view method,
                                          std::vector<ostrand::Value> args) {
    // Every call has the call limit, also inside a longer deadline.
    Context limited = Context::WithTimeout(ctx, opts_.kwin_call_limit, clock_);
    return conn_->Object(std::string(kKWin), ostrand::ObjectPath(std::string(path)))
        .CallWithContext(limited, method, 0, std::move(args));
  }

  // loadScript under one scripting interface: the script's id.
  Result<int32_t> LoadScript(const Context& ctx, std::string_view scripting, const std::string& file,
                             std::string_view name) {
    auto call =
        KWinCall(ctx, "/Scripting", std::string(scripting) + ".loadScript", {file, std::string(name)});
    return ReplyOf<int32_t>(*call, "loadScript");
  }

  void EnsureScriptingLocked(const Context& ctx) ZORVIK_REQUIRES(mu_) {
    if (closed_ || has_scripting_) return;
    if (auto st = SetupScriptingLocked(ctx); !st) {
      log::Debug("window/kde: scripting setup failed, will use fallbacks", {{"error", st.error()}});
      return;
    }
    has_scripting_ = true;
  }

  Status SetupScriptingLocked(const Context& ctx) ZORVIK_REQUIRES(mu_) {
    log::Debug("window/kde: requesting D-Bus name", {{"name", kBusName}});
    auto reply = conn_->RequestNameContext(Context::WithTimeout(ctx, opts_.kwin_call_limit, clock_), kBusName,
                                           ostrand::kNameFlagDoNotQueue);
    if (!reply) return Fail(Wrap("request name", reply.error()));
    // Already owning it is owning it: a set-up that failed after this step left the name with
    // this connection, and the retry must not fail here for the rest of the run.
    if (*reply != ostrand::kRequestNameReplyPrimaryOwner &&
        *reply != ostrand::kRequestNameReplyAlreadyOwner) {
      return Fail(fmt::format("could not acquire {} (reply={})", kBusName, *reply));
    }
    log::Debug("window/kde: acquired D-Bus name");
    dbus_name_ = kBusName;
    // The callbacks accept KWin's connection only.
    callbacks_->AskOwner(ctx);

    if (auto st = conn_->Export(handler_, ostrand::ObjectPath(std::string(kObjectPath)), kBusName); !st) {
      return Fail(Wrap("export handler", st.error()));
    }
    if (auto st = conn_->Export(document_, ostrand::ObjectPath(std::string(kObjectPath)),
                                "org.freedesktop.DBus.Introspectable");
        !st) {
      return Fail(Wrap("export introspection", st.error()));
    }
    log::Debug("window/kde: exported callback handler with introspection", {{"path", kObjectPath}});

    const std::string file = (ScriptDir(opts_) / kActiveScriptFile).string();
    if (auto st = WriteKWinScript(file, ActiveWindowScript(kBusName, kObjectPath, kBusName)); !st) {
      return Fail(Wrap("write script", st.error()));
    }
    script_file_ = file;
    log::Debug("window/kde: wrote KWin script", {{"path", file}});

    std::string used;
    Result<int32_t> id = Fail("no scripting interface");
    for (std::string_view scripting : {kKWin6Scripting, kKWin5Scripting}) {
      KWinCall(ctx, "/Scripting", std::string(scripting) + ".unloadScript", {std::string(kActiveScriptName)});
      id = LoadScript(ctx, scripting, file, kActiveScriptName);
      if (id) {
        used = scripting;
        break;
      }
      if (scripting == kKWin6Scripting) {
        log::Debug("window/kde: KWin 6 loadScript failed, trying KWin 5", {{"error", id.error()}});
      }
    }
    if (!id) {
      RemoveFile(script_file_);
      script_file_.clear();
      return Fail(Wrap("loadScript", id.error()));
    }
    script_id_ = *id;
    log::Debug("window/kde: loaded KWin script", {{"scriptID", script_id_}, {"iface", used}});
    scripting_iface_ = used;

    auto run =
        KWinCall(ctx, fmt::format("/Scripting/Script{}", script_id_), ScriptIfaceOf(used) + ".run", {});
    if (run->err) {
      UnloadScriptLocked(ctx);
      return Fail(Wrap("run script", *run->err));
    }
    log::Debug("window/kde: started KWin script");
    log::Info("window/kde: KWin scripting callback active", {{"scriptID", script_id_}});
    return {};
  }

  // Within the set-up's context after a failed run; on a tear-down, which also runs while
  // closing, only within the call limit (Close has already ended the back-end's life).
  void UnloadScriptLocked(const Context& ctx) ZORVIK_REQUIRES(mu_) {
    if (script_id_ >= 0) {
      log::Debug("window/kde: unloading KWin script", {{"scriptID", script_id_}});
      KWinCall(ctx, "/Scripting", scripting_iface_ + ".unloadScript", {std::string(kActiveScriptName)});
      script_id_ = -1;
    }
    if (!script_file_.empty()) {
      RemoveFile(script_file_);
      script_file_.clear();
    }
  }

  void TeardownScriptingLocked() ZORVIK_REQUIRES(mu_) {
    if (!has_scripting_) return;
    UnloadScriptLocked(Context::Background());
    if (!dbus_name_.empty()) {
      const Context limited = Context::WithTimeout(Context::Background(), opts_.kwin_call_limit, clock_);
      if (auto r = conn_->ReleaseNameContext(limited, dbus_name_); !r) {
        log::Debug("window/kde: releasing the D-Bus name failed", {{"error", r.error()}});
      }
      dbus_name_.clear();
    }
    callbacks_->SetReport(nullptr);
    has_scripting_ = false;
    log::Debug("window/kde: scripting torn down");
  }

  Info ReadActiveWindowLocked() ZORVIK_REQUIRES(mu_) {
    if (auto report = callbacks_->Report();
        report && (!report->caption.empty() || !report->resource_class.empty())) {
      log::Debug("window/kde: using scripting callback",
                 {{"caption", report->caption}, {"class", report->resource_class}});
      return Info{.title = report->caption,
                  .app_id = report->resource_class,
                  .version = VersionOf(report->resource_class)};
    }
    if (has_scripting_) {
      log::Debug("window/kde: scripting active but no data yet");
      return {};
    }
    if (!kdotool_checked_) {
      has_kdotool_ = elevate::LookPath("kdotool").has_value();
      kdotool_checked_ = true;
      log::Debug("window/kde: kdotool available", {{"found", has_kdotool_}});
    }
    if (has_kdotool_) {
      log::Debug("window/kde: falling back to kdotool");
      auto app = Kdotool("getwindowclassname");
      if (!app) return {};
      auto title = Kdotool("getwindowname");
      if (!title) return Info{.title = {}, .app_id = *app, .version = {}};
      return Info{.title = *title, .app_id = *app, .version = VersionOf(*app)};
    }
    if (caption_failed_) return {};
    log::Debug("window/kde: falling back to D-Bus activeCaption");
    auto caption = ActiveCaption();
    if (!caption) {
      log::Debug("window/kde: D-Bus activeCaption failed, disabling", {{"error", caption.error()}});
      caption_failed_ = true;
      return {};
    }
    log::Debug("window/kde: D-Bus activeCaption result", {{"caption", *caption}});
    return Info{.title = *caption, .app_id = {}, .version = {}};
  }

  std::string VersionOf(const std::string& app_id) {
    return versions_.Resolve(app_id, [&] { return VersionByAppId(app_id); });
  }

  // `kdotool getactivewindow <query>`: its trimmed output, or nullopt when it failed.
  std::optional<std::string> Kdotool(std::string_view query) {
    elevate::ProcessOptions p;
    p.argv = {"kdotool", "getactivewindow", std::string(query)};
    p.output = elevate::OutputMode::kStdout;
    p.time_limit = opts_.kdotool_limit;
    p.clock = &clock_;
    p.context = life_;
    auto r = elevate::RunProcess(p);
    if (!r || !r->Success()) return std::nullopt;
    return std::string(TrimSpace(r->output));
  }

  Result<std::string> ActiveCaption() {
    auto call = conn_->Object(std::string(kKWin), ostrand::ObjectPath("/KWin"))
                    .CallWithContext(CallContext(), "org.freedesktop.DBus.Properties.Get", 0,
                                     {std::string(kKWin), std::string("activeCaption")});
    auto v = ZORVIK_TRY(ReplyOf<ostrand::Variant>(*call, "activeCaption"));
    const auto* text = v.Content().If<std::string>();
    if (text == nullptr) return Fail(fmt::format("activeCaption: unexpected value {}", v.String()));
    return *text;
  }

  const KdeOptions opts_;
  Clock& clock_;
  const std::shared_ptr<ostrand::Conn> conn_;
  const Context life_;  // ended by Close
  const std::shared_ptr<CallbackState> callbacks_;
  std::shared_ptr<CallbackHandler> handler_;
  std::shared_ptr<ostrand::introspect::Introspectable> document_;
  VersionCache versions_;
  std::atomic<bool> closed_flag_ = false;  // closed_, for FocusAt, which does not wait for mu_

  TimedMutex mu_;
  bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
  int watchers_ ZORVIK_GUARDED_BY(mu_) = 0;
  bool kdotool_checked_ ZORVIK_GUARDED_BY(mu_) = false;
  bool has_kdotool_ ZORVIK_GUARDED_BY(mu_) = false;
  bool caption_failed_ ZORVIK_GUARDED_BY(mu_) = false;
  bool has_scripting_ ZORVIK_GUARDED_BY(mu_) = false;
  int32_t script_id_ ZORVIK_GUARDED_BY(mu_) = -1;
  std::string script_file_ ZORVIK_GUARDED_BY(mu_);
  std::string scripting_iface_ ZORVIK_GUARDED_BY(mu_);
  std::string dbus_name_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace

std::string KwinScriptDirectory() {
  if (std::string d = env::Get(env::kXdgRuntimeDir); !d.empty()) return d;
  if (std::string d = env::Get(env::kTmpDir); !d.empty()) return d;
  return "/tmp";
}

BackendResult OpenKde(const KdeOptions& options) {
  auto conn =
      options.bus_address.empty() ? ostrand::ConnectSessionBus() : ostrand::Connect(options.bus_address);
  if (!conn) return Fail(Wrap("window/kde: session bus", conn.error()));
  log::Debug("window/kde: connected to session bus");
  Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  // Bounded too: a stalled KWin must not hold the program's start.
  Context ctx = Context::WithTimeout(Context::Background(), options.kwin_call_limit, clock);
  auto probe = (*conn)
                   ->Object(std::string(kKWin), ostrand::ObjectPath("/KWin"))
                   .CallWithContext(ctx, "org.kde.KWin.supportInformation", 0);
  if (probe->err) {
    (*conn)->Close();
    return Fail(Wrap("window/kde: KWin not available", *probe->err));
  }
  log::Debug("window/kde: KWin is reachable");
  return std::make_unique<KdeBackend>(options, std::move(*conn));
}

}  // namespace zorvik::window
