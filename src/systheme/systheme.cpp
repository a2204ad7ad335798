#include "src/systheme/systheme.h"

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrand/conn.h"
#include "src/base/text.h"
#include "src/logging/log.h"

namespace zorvik::systheme {
namespace {

constexpr std::string_view kPortalName = "org.freedesktop.portal.Desktop";
constexpr std::string_view kPortalPath = "/org/freedesktop/portal/desktop";
constexpr std::string_view kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr std::string_view kNamespace = "org.freedesktop.appearance";
constexpr std::string_view kKey = "color-scheme";
constexpr std::string_view kSettingChanged = "org.freedesktop.portal.Settings.SettingChanged";
// Room for a few signals while the listener is busy; the connection holds back the rest.
constexpr size_t kSignalQueueSize = 4;

// The portal's number in any of the integer types it may use: 1 prefers dark, 2 light, anything
// else (0 among them: no preference) is unknown, and so is a value of another type.
Scheme MapValue(const ostrand::Value& v) {
  auto map = [](auto n) {
    if (n == 1) return Scheme::kDark;
    if (n == 2) return Scheme::kLight;
    return Scheme::kUnknown;
  };
  if (const auto* p = v.If<uint8_t>()) return map(*p);
  if (const auto* p = v.If<int32_t>()) return map(*p);
  if (const auto* p = v.If<uint32_t>()) return map(*p);
  if (const auto* p = v.If<int64_t>()) return map(*p);
  if (const auto* p = v.If<uint64_t>()) return map(*p);
  return Scheme::kUnknown;
}

Scheme MapVariant(const ostrand::Variant& v) { return v.Empty() ? Scheme::kUnknown : MapValue(v.Content()); }

// The current setting: ReadOne, or Read of older portals, whose variant may hold a second one.
Result<Scheme> ReadPortal(ostrand::Conn& conn, const Context& ctx) {
  auto portal = conn.Object(std::string(kPortalName), ostrand::ObjectPath(std::string(kPortalPath)));
  const std::vector<ostrand::Value> args = {ostrand::Value(std::string(kNamespace)),
                                            ostrand::Value(std::string(kKey))};
  ostrand::Variant value;
  auto one = portal.CallWithContext(ctx, std::string(kSettingsInterface) + ".ReadOne", 0, args)->Store(value);
  if (one) return MapVariant(value);
  auto read = portal.CallWithContext(ctx, std::string(kSettingsInterface) + ".Read", 0, args)->Store(value);
  if (!read) return Fail(Wrap("read color-scheme", one.error()));
  if (!value.Empty()) {
    if (const auto* inner = value.Content().If<ostrand::Variant>()) return MapVariant(*inner);
  }
  return MapVariant(value);
}

// GNOME's own setting, once; unknown when gsettings is missing, fails or answers something else.
Scheme ReadGSettings() {
  elevate::ProcessOptions run;
  run.argv = {"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"};
  run.time_limit = kGSettingsLimit;
  auto res = elevate::RunProcess(run);
  if (!res || !res->Success()) return Scheme::kUnknown;
  std::string_view text = TrimSpace(res->output);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  if (text == "prefer-dark") return Scheme::kDark;
  if (text == "prefer-light" || text == "default") return Scheme::kLight;
  return Scheme::kUnknown;
}

// The scheme a SettingChanged signal carries, or nothing for any other signal (the queue also
// sees what other users of the shared connection asked for) or a malformed one.
std::optional<Scheme> FromSignal(const ostrand::Signal& sig) {
  if (sig.name != kSettingChanged || sig.body.size() < 3) return std::nullopt;
  const auto* ns = sig.body[0].If<std::string>();
  const auto* key = sig.body[1].If<std::string>();
  const auto* value = sig.body[2].If<ostrand::Variant>();
  if (ns == nullptr || *ns != kNamespace || key == nullptr || *key != kKey || value == nullptr) return std::nullopt;
  return MapVariant(*value);
}

class NoopDetector final : public Detector {
 public:
  systheme::Scheme Scheme() override { return Scheme::kUnknown; }
  void Watch(WatchFn) override {}
  Status Close() override { return {}; }
};

class LinuxDetector final : public Detector {
 public:
  LinuxDetector(std::shared_ptr<ostrand::Conn> conn, systheme::Scheme scheme)
      : conn_(std::move(conn)), scheme_(scheme) {}
  ~LinuxDetector() override { (void)Close(); }

  systheme::Scheme Scheme() override {
    std::lock_guard lock(mu_);
    return scheme_;
  }
  void Watch(WatchFn fn) override {
    std::lock_guard lock(mu_);
    watcher_ = std::move(fn);
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      watcher_ = nullptr;
    }
    ZORVIK_CHECK(!listener_.joinable() || listener_.get_id() != std::this_thread::get_id(),
                 "the colour-scheme detector closed from its own callback");
    listener_.request_stop();
    if (signals_) {
      conn_->RemoveSignal(signals_);
      // Another detector's identical rule stays: the bus counts each AddMatch.
      if (conn_->Connected()) (void)conn_->RemoveMatchSignal(rule_);
    }
    if (listener_.joinable()) listener_.join();
    return {};
  }

  // Routes the portal's change signal to this connection and registers the queue for it.
  Status Subscribe(const Context& ctx) {
    rule_ = {{"path", std::string(kPortalPath)},
             {"interface", std::string(kSettingsInterface)},
             {"member", "SettingChanged"},
             ostrand::WithMatchArg(0, std::string(kNamespace))};
    if (auto st = conn_->AddMatchSignalContext(ctx, rule_); !st) {
      return Fail(Wrap("add match", st.error()));
    }
    auto queue = std::make_shared<ostrand::SignalQueue>(kSignalQueueSize);
    // Only the portal's own signals: another connection may send one of the same name.
    auto st = conn_->SignalFrom(queue, {.sender = std::string(kPortalName),
                                        .path = ostrand::ObjectPath(std::string(kPortalPath)),
                                        .interface = std::string(kSettingsInterface),
                                        .member = "SettingChanged"});
    if (!st) {
      (void)conn_->RemoveMatchSignal(rule_);
      return Fail(Wrap("subscribe", st.error()));
    }
    signals_ = std::move(queue);
    return {};
  }

  void StartListener() {
    listener_ = std::jthread([this](std::stop_token st) { Listen(st); });
  }

 private:
  void Listen(std::stop_token st) {
    for (;;) {
      auto sig = signals_->Pop(st);
      if (!sig) return;  // Close, or the connection went away
      if (auto scheme = FromSignal(**sig)) Set(*scheme);
    }
  }

  void Set(systheme::Scheme scheme) {
    WatchFn fn;
    {
      std::lock_guard lock(mu_);
      if (closed_ || scheme == scheme_) return;
      scheme_ = scheme;
      fn = watcher_;
    }
    log::Debug("system colour scheme changed", {{"scheme", String(scheme)}});
    if (fn) fn(scheme);
  }

  std::shared_ptr<ostrand::Conn> conn_;
  std::vector<ostrand::MatchOption> rule_;
  std::shared_ptr<ostrand::SignalQueue> signals_;  // set before the listener starts
  std::mutex mu_;
  systheme::Scheme scheme_;
  WatchFn watcher_;
  bool closed_ = false;
  std::jthread listener_;
};

Result<std::unique_ptr<Detector>> NewDetector(const Options& opts) {
  auto conn = opts.session_bus ? opts.session_bus() : ostrand::SessionBus();
  if (!conn) return Fail(Wrap("session bus", conn.error()));
  // One deadline over both of the portal's reads: a silent portal costs it once.
  auto portal = ReadPortal(**conn, Context::WithTimeout(Context::Background(), kReadDeadline));
  if (!portal) {
    log::Debug("colour scheme: portal unavailable, trying gsettings", {{"error", portal.error()}});
    Scheme scheme = ReadGSettings();
    if (scheme == Scheme::kUnknown) return Fail(Wrap("no colour scheme source", portal.error()));
    // A fixed answer: nothing tells this source's changes.
    return std::make_unique<LinuxDetector>(*conn, scheme);
  }
  auto detector = std::make_unique<LinuxDetector>(*conn, *portal);
  if (auto st = detector->Subscribe(Context::WithTimeout(Context::Background(), kReadDeadline)); !st) {
    log::Debug("colour scheme: change signals unavailable", {{"error", st.error()}});
    return detector;
  }
  detector->StartListener();
  return detector;
}

}  // namespace

std::string_view String(Scheme s) {
  switch (s) {
    case Scheme::kLight:
      return "light";
    case Scheme::kDark:
      return "dark";
    case Scheme::kUnknown:
      break;
  }
  return "unknown";
}

std::unique_ptr<Detector> New(const Options& opts) {
  auto detector = NewDetector(opts);
  if (detector) return std::move(*detector);
  log::Debug("system colour scheme unavailable", {{"error", detector.error()}});
  return std::make_unique<NoopDetector>();
}

}  // namespace zorvik::systheme
