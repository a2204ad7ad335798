// GNOME Shell: org.gnome.Shell.Introspect.GetWindows for a reading (the window whose "has-focus"
// is true), its WindowsChanged signal for when to read again.
//
// The connection is private and the back-end's own; Close closes it, which ends a GetWindows in
// flight and the signal queue a watch waits on. Only the Shell's own signals wake a watch: the
// queue is registered for signals from the current owner of org.gnome.Shell.
#include "src/window/gnome_backend.h"

#include <atomic>
#include <memory>
#include <stop_token>
#include <vector>

#include "ostrand/conn.h"
#include "src/base/mutex.h"
#include "src/logging/log.h"

namespace zorvik::window {
namespace {

constexpr std::string_view kShell = "org.gnome.Shell";
constexpr std::string_view kPath = "/org/gnome/Shell/Introspect";
constexpr std::string_view kInterface = "org.gnome.Shell.Introspect";
constexpr std::string_view kGetWindows = "org.gnome.Shell.Introspect.GetWindows";
constexpr std::string_view kWindowsChanged = "WindowsChanged";
constexpr size_t kSignalRoom = 8;

std::shared_ptr<ostrand::Call> GetWindows(ostrand::Conn& conn, const Context& ctx) {
  return conn.Object(std::string(kShell), ostrand::ObjectPath(std::string(kPath))).CallWithContext(ctx, kGetWindows, 0);
}

// The text a property holds, or "" when it is missing or no text.
std::string TextOf(const ostrand::Value* v) {
  const std::string* s = v != nullptr ? v->If<std::string>() : nullptr;
  return s != nullptr ? *s : std::string();
}

class GnomeBackend final : public Backend {
 public:
  GnomeBackend(GnomeOptions o, std::shared_ptr<ostrand::Conn> conn)
      : opts_(std::move(o)),
        clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
        conn_(std::move(conn)),
        life_(Context::WithCancel(Context::Background())) {}
  ~GnomeBackend() override { Close(); }

  // Does not wait for a reading in progress: closing the connection ends its call at once.
  Status Close() override {
    if (closed_.exchange(true)) return {};
    life_.Cancel();
    conn_->Close();
    return {};
  }

  Result<Info> ActiveWindow() override {
    MutexLock lock(mu_);
    if (closed_.load()) return Fail("window/gnome: backend closed");
    return ReadFocused(life_);
  }

  Status Watch(const Context& ctx, WatchCallback fn) override {
    if (closed_.load()) return {};
    // Ends with the caller's context or with Close.
    Context watch = Context::WithCancel(ctx);
    std::stop_callback on_close(life_.Token(), [&watch] { watch.Cancel(); });
    auto ended = [&]() -> Status {
      if (closed_.load()) return {};
      return Fail(ctx.Err().value_or(Error(kCanceled)));
    };
    Info last;
    // Reads and delivers a changed window; false once the watch is to end.
    auto refresh = [&]() -> bool {
      Info info;
      {
        MutexLock lock(mu_);
        if (closed_.load()) return false;
        info = ReadFocused(watch);
      }
      // A reading cut short by Close or by the context's end is no reading.
      if (watch.Done()) return false;
      if (info != last) {
        last = info;
        fn(last);
      }
      return true;
    };

    auto queue = std::make_shared<ostrand::SignalQueue>(kSignalRoom);
    auto subscribed = Subscribe(queue);
    if (!subscribed) {
      log::Debug("window/gnome: signal subscription failed, polling", {{"error", subscribed.error()}});
      while (clock_.SleepUntil(clock_.Now() + opts_.poll_interval, watch.Token())) {
        if (!refresh()) break;
      }
      return ended();
    }
    Status result = [&]() -> Status {
      if (!refresh()) return ended();
      for (;;) {
        auto signal = queue->Pop(watch.Token());
        if (!signal && !watch.Done() && !closed_.load()) {
          // The connection ended under us (the bus went away): reading again would only fail.
          return Fail("window/gnome: session bus connection lost");
        }
        if (!signal || !refresh()) return ended();
      }
    }();
    Unsubscribe(queue);
    return result;
  }

 private:
  std::vector<ostrand::MatchOption> Rule() const {
    return {{"path", std::string(kPath)}, {"interface", std::string(kInterface)}, {"member", std::string(kWindowsChanged)}};
  }

  Status Subscribe(const std::shared_ptr<ostrand::SignalQueue>& queue) {
    auto ctx = Context::WithTimeout(life_, opts_.call_limit);
    ZORVIK_TRY(conn_->AddMatchSignalContext(ctx, Rule()));
    ostrand::SignalFilter filter{std::string(kShell), ostrand::ObjectPath(std::string(kPath)),
                                 std::string(kInterface), std::string(kWindowsChanged)};
    if (auto r = conn_->SignalFrom(queue, std::move(filter)); !r) {
      [[maybe_unused]] auto removed = conn_->RemoveMatchSignalContext(ctx, Rule());
      return r;
    }
    return {};
  }

  void Unsubscribe(const std::shared_ptr<ostrand::SignalQueue>& queue) {
    if (!closed_.load()) {
      auto ctx = Context::WithTimeout(life_, opts_.call_limit);
      [[maybe_unused]] auto removed = conn_->RemoveMatchSignalContext(ctx, Rule());
    }
    conn_->RemoveSignal(queue);
  }

  // Never fails: a failed or malformed answer is the empty window.
  Info ReadFocused(const Context& parent) ZORVIK_REQUIRES(mu_) {
    auto ctx = Context::WithTimeout(parent, opts_.call_limit);
    auto call = GetWindows(*conn_, ctx);
    if (call->err || call->body.empty()) return {};
    // a{ta{sv}}: window id to its properties.
    const auto* windows = call->body[0].If<ostrand::Dict>();
    if (windows == nullptr || windows->key.String() != "t" || windows->value.String() != "a{sv}") return {};
    for (const auto& [id, value] : windows->entries) {
      const auto* props = ostrand::Unwrap(value).If<ostrand::Dict>();
      if (props == nullptr) continue;
      auto prop = [&](const char* name) -> const ostrand::Value* {
        const ostrand::Value* v = props->Find(ostrand::Value(name));
        return v != nullptr ? &ostrand::Unwrap(*v) : nullptr;
      };
      const ostrand::Value* focus = prop("has-focus");
      const bool* has_focus = focus != nullptr ? focus->If<bool>() : nullptr;
      if (has_focus == nullptr || !*has_focus) continue;
      Info info;
      info.title = TextOf(prop("title"));
      info.app_id = TextOf(prop("app-id"));
      info.version = versions_.Resolve(info.app_id, [&] { return VersionByAppId(info.app_id, opts_.tools); });
      return info;
    }
    return {};
  }

  const GnomeOptions opts_;
  Clock& clock_;
  const std::shared_ptr<ostrand::Conn> conn_;
  // Ends at Close: wakes a watch and ends a reading in flight.
  const Context life_;
  VersionCache versions_;
  // Serialises readings.
  Mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

BackendResult OpenGnome(const GnomeOptions& options) {
  auto conn = ostrand::ConnectSessionBus();
  if (!conn) return Fail(Wrap("window/gnome: session bus", conn.error()));
  auto probe = GetWindows(**conn, Context::WithTimeout(Context::Background(), options.call_limit));
  if (probe->err) {
    (*conn)->Close();
    return Fail(Wrap("window/gnome: Shell.Introspect not available", *probe->err));
  }
  return std::unique_ptr<Backend>(std::make_unique<GnomeBackend>(options, std::move(*conn)));
}

}  // namespace zorvik::window
