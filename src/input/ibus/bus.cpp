// The engine on the IBus bus: the connection, the daemon's calls with their deadlines, and the
// objects the daemon calls (the factory, the instances and their properties).
#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <utility>

#include "ostrand/conn.h"
#include "ostrand/transport.h"
#include "src/assets/assets.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/text.h"
#include "src/input/ibus/ibus.h"
#include "src/logging/log.h"

namespace zorvik::input::ibus {
namespace {

// Well-known bus name, object path and interface names of the IBus and D-Bus protocols, used for
// the calls, replies and signals below.
constexpr char kDaemonName[] = "org.freedesktop.IBus";
constexpr char kDaemonPath[] = "/org/freedesktop/IBus";
constexpr char kFactoryInterface[] = "org.freedesktop.IBus.Factory";
constexpr char kEngineInterface[] = "org.freedesktop.IBus.Engine";
constexpr char kServiceInterface[] = "org.freedesktop.IBus.Service";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The stream of a connection being set up, with a way for a watchdog to cut it off: Shutdown
// wakes a read blocked in the handshake without releasing the descriptor under it. Once the
// connection is set up, or its transport closed, the watchdog can no longer reach it.
struct Watch {
  // Guards live and expired, which both the watchdog's timer callback and the dialing thread
  // touch.
  std::mutex mu;
  // The transport the watchdog may shut down; null once it is closed or destroyed, or once Dial
  // has disarmed the watchdog.
  ostrand::Transport* live = nullptr;
  // Set when the watchdog fires, so Dial can tell a timeout from an ordinary handshake failure.
  bool expired = false;
};

// Forwards every transport call to the wrapped one unchanged. It only registers itself in the
// Watch on construction and removes itself on Close or destruction.
class WatchedTransport final : public ostrand::Transport {
 public:
  WatchedTransport(std::unique_ptr<ostrand::Transport> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {
    std::lock_guard lock(watch_->mu);
    // Registering under the lock means a watchdog that fires at once sees either no transport or
    // this fully built one.
    watch_->live = this;
  }
  ~WatchedTransport() override { Detach(); }
  Status Close() override {
    Detach();
    return inner_->Close();
  }
  void Shutdown() override { inner_->Shutdown(); }
  void EnableUnixFds() override { inner_->EnableUnixFds(); }
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  Result<ostrand::RawFrame> ReadFrame() override { return inner_->ReadFrame(); }
  Status SendFrame(std::string_view bytes, const std::vector<int>& fds) override {
    return inner_->SendFrame(bytes, fds);
  }
  Status SendNullByte() override { return inner_->SendNullByte(); }
  bool SupportsUnixFds() const override { return inner_->SupportsUnixFds(); }
  bool UnixFdsEnabled() const override { return inner_->UnixFdsEnabled(); }
  Status Write(std::string_view data) override { return inner_->Write(data); }

 private:
  void Detach() {
    std::lock_guard lock(watch_->mu);
    // Clears only its own entry, so it never unregisters a different transport that is using the
    // same Watch.
    if (watch_->live == this) watch_->live = nullptr;
  }
  std::unique_ptr<ostrand::Transport> inner_;
  std::shared_ptr<Watch> watch_;
};

// Opens, authenticates and says hello; a failure closes the half-made connection. A daemon that
// accepts the connection and then stays silent is cut off after `limit`, so the handshake cannot
// hold the caller for longer than a call would.
Result<std::shared_ptr<ostrand::Conn>> Dial(const std::string& address,
                                            std::vector<ostrand::ConnOption> options,
                                            std::chrono::milliseconds limit) {
  auto watch = std::make_shared<Watch>();
  std::unique_ptr<ostrand::Transport> transport = ZORVIK_TRY(ostrand::GetTransport(address));
  std::shared_ptr<ostrand::Conn> conn = ZORVIK_TRY(ostrand::Conn::FromTransport(
      std::make_unique<WatchedTransport>(std::move(transport), watch), std::move(options)));
  // The callback shuts the transport down rather than closing it, so a handshake read blocked on
  // it wakes with an error while the descriptor stays valid.
  Timer watchdog = RealClock().AfterFunc(limit, [watch] {
    std::lock_guard lock(watch->mu);
    watch->expired = true;
    if (watch->live != nullptr) watch->live->Shutdown();
  });
  // Disarms the watchdog; true when it had already cut the stream.
  auto disarm = [&] {
    // After live is cleared under the lock, a callback that takes the lock later finds nothing to
    // shut down. The returned flag reports whether the cut already happened.
    watchdog.Stop();
    std::lock_guard lock(watch->mu);
    watch->live = nullptr;
    return watch->expired;
  };
  // After a timeout, the transport's own error is only an effect of Shutdown, so the reported
  // error becomes a timeout naming the limit.
  auto cause = [&](bool expired, Error err) {
    return expired ? Error(kTimeout, "no answer within " + FormatDuration(limit)) : std::move(err);
  };
  if (Status st = conn->Auth(); !st) {
    bool expired = disarm();
    (void)conn->Close();
    return Fail(Wrap("authentication refused", cause(expired, std::move(st).error())));
  }
  Status hello = conn->Hello();
  bool expired = disarm();
  // A hello that succeeded just as the watchdog fired still counts as failed, because the stream
  // under the connection has been shut down.
  if (!hello || expired) {
    (void)conn->Close();
    // Error("") is reached only when hello succeeded and expired is true, and cause then replaces
    // it with the timeout error.
    return Fail(Wrap("handshake refused", cause(expired, hello ? Error("") : std::move(hello).error())));
  }
  return conn;
}

// A call to the daemon that gives up at the deadline.
std::shared_ptr<ostrand::Call> CallDaemon(ostrand::Conn& conn, std::chrono::milliseconds limit,
                                          std::string_view method, std::vector<ostrand::Value> args = {}) {
  // A fresh context per call, so each daemon call gets the full limit instead of sharing one
  // deadline.
  Context ctx = Context::WithTimeout(Context::Background(), limit);
  auto call = conn.Object(kDaemonName, ostrand::ObjectPath(kDaemonPath))
                  .CallWithContext(ctx, method, 0, std::move(args));
  ctx.Cancel();
  return call;
}

Status SetGlobalEngineOn(ostrand::Conn& conn, std::chrono::milliseconds limit, std::string_view name) {
  // The engine name goes as the single string argument; only success or the error of the reply is
  // kept.
  return CallDaemon(conn, limit, "org.freedesktop.IBus.SetGlobalEngine", {ostrand::Value(std::string(name))})
      ->Store();
}

Result<std::string> GlobalEngineOn(ostrand::Conn& conn, std::chrono::milliseconds limit) {
  ostrand::Variant desc;
  // GetGlobalEngine answers with a variant holding an IBusEngineDesc record.
  ZORVIK_TRY(CallDaemon(conn, limit, "org.freedesktop.IBus.GetGlobalEngine")->Store(desc));
  const ostrand::List* fields = desc.Content().If<ostrand::List>();
  // Accepted only as a list whose first item is the class name "IBusEngineDesc" and whose third
  // item is a non-empty name. For ("IBusEngineDesc", {}, "zorvik", ...) the result is "zorvik".
  // Any other shape is an error that prints the whole variant.
  if (fields != nullptr && fields->items.size() >= 3) {
    const std::string* cls = fields->items[0].If<std::string>();
    const std::string* name = fields->items[2].If<std::string>();
    if (cls != nullptr && *cls == "IBusEngineDesc" && name != nullptr && !name->empty()) return *name;
  }
  return Fail("ibus described the active engine in a shape this build cannot read: " + desc.String());
}

// The Daemon that Engine uses over a live connection. address_ is kept so Reinstate can dial again
// after this connection has been closed.
class BusDaemon final : public Daemon {
 public:
  BusDaemon(std::shared_ptr<ostrand::Conn> conn, std::string address, EngineOptions options)
      : conn_(std::move(conn)), address_(std::move(address)), options_(options) {}

  Status Close() override { return conn_->Close(); }

  // Emits the CommitText signal from the instance's own object path. The text record is wrapped in
  // a variant as the only body value.
  Status Commit(std::string_view instance, const ostrand::Value& text) override {
    ostrand::Message msg =
        ostrand::Message::Signal(ostrand::ObjectPath(std::string(instance)), kEngineInterface, "CommitText");
    ostrand::Variant v = ZORVIK_TRY(ostrand::MakeVariantOf(text));
    ZORVIK_TRY(msg.SetBody({ostrand::Value(std::move(v))}));
    bool closed = false;
    // A send can succeed yet find the connection already closed; the callback flags that case,
    // which is turned into ErrClosed.
    ZORVIK_TRY(conn_->SendMessageAndIfClosed(msg, [&] { closed = true; }));
    if (closed) return Fail(ostrand::ErrClosed);
    return {};
  }

  Result<std::string> GlobalEngine() override { return GlobalEngineOn(*conn_, options_.call_limit); }

  Status RegisterComponent(const ostrand::Value& component) override {
    ostrand::Variant v = ZORVIK_TRY(ostrand::MakeVariantOf(component));
    return CallDaemon(*conn_, options_.call_limit, "org.freedesktop.IBus.RegisterComponent",
                      {ostrand::Value(std::move(v))})
        ->Store();
  }

  // Dials a fresh connection, because Engine::Close calls this after this daemon's own connection
  // is closed. Each attempt sets the engine and reads it back, and succeeds only when the name
  // read back matches. Otherwise it sleeps reinstate_settle before the next attempt and in the end
  // returns the last attempt's error.
  Status Reinstate(std::string_view name) override {
    Result<std::shared_ptr<ostrand::Conn>> conn = Dial(address_, {}, options_.call_limit);
    if (!conn) {
      Error cause = std::move(conn).error();
      std::string msg = fmt::format("cannot reconnect to ibus at {}: {}", address_, cause.Text());
      return Fail(WrapAs(std::move(msg), std::move(cause)));
    }
    // Closes the fresh connection on every return path, success or failure.
    struct Closer {
      ostrand::Conn& c;
      ~Closer() { (void)c.Close(); }
    } closer{**conn};
    Status last;
    for (int attempt = 0; attempt < options_.reinstate_attempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(options_.reinstate_settle);
      last = SetGlobalEngineOn(**conn, options_.call_limit, name);
      // A refused set goes straight to the next attempt without reading back.
      if (!last) continue;
      Result<std::string> now = GlobalEngineOn(**conn, options_.call_limit);
      if (!now) {
        last = Fail(std::move(now).error());
      } else if (*now != name) {
        last = Fail(fmt::format("ibus kept {} rather than {}", Quote(*now), Quote(name)));
      } else {
        return {};
      }
    }
    return last;
  }

  Status SetGlobalEngine(std::string_view name) override {
    return SetGlobalEngineOn(*conn_, options_.call_limit, name);
  }

 private:
  std::shared_ptr<ostrand::Conn> conn_;
  std::string address_;
  EngineOptions options_;
};

// The objects the daemon calls: the factory, and per instance the engine interface (under both
// of its names) and the engine's own properties interface. Calls arrive one at a time on the
// connection's dispatch thread.
class Service final : public ostrand::MethodCallHandler {
 public:
  // Until this runs, engine_ is empty and every call except Ping is answered UnknownObject.
  // Because the engine is held weakly, the handler never keeps it alive; once it is gone, calls
  // get UnknownObject again.
  void Attach(std::weak_ptr<Engine> engine) {
    std::lock_guard lock(mu_);
    engine_ = std::move(engine);
  }

  // Reads the routing headers and answers Ping, then dispatches on the object path. The factory
  // path takes CreateEngine, known instance paths take the Properties interface or the engine
  // members, and anything else gets a D-Bus error.
  void HandleCall(ostrand::Conn& conn, const ostrand::Message& call) override {
    auto header = [&](ostrand::HeaderField f) {
      const std::string* s = call.headers.String(f);
      return s ? *s : std::string();
    };
    std::string sender = header(ostrand::HeaderField::kSender);
    std::string iface = header(ostrand::HeaderField::kInterface);
    std::string member = header(ostrand::HeaderField::kMember);
    const ostrand::ObjectPath* path_field = call.headers.Path();
    std::string path = path_field ? path_field->String() : std::string();
    const ostrand::Signature* sig_field = call.headers.Sig();
    std::string sig = sig_field ? std::string(sig_field->View()) : std::string();
    // When the caller set NO_REPLY_EXPECTED, neither reply nor error sends anything, but the
    // call's effects still happen.
    bool wants_reply = (call.flags & ostrand::kFlagNoReplyExpected) == 0;

    auto reply = [&](std::vector<ostrand::Value> values) {
      if (wants_reply) conn.SendReply(sender, call.Serial(), std::move(values));
    };
    auto error = [&](std::string name, std::string text) {
      if (wants_reply)
        conn.SendError(ostrand::NewError(std::move(name), {ostrand::Value(std::move(text))}), sender,
                       call.Serial());
    };

    // Ping is answered on any path, even before an engine is attached.
    if (iface == "org.freedesktop.DBus.Peer" && member == "Ping") return reply({});

    std::shared_ptr<Engine> engine;
    {
      std::lock_guard lock(mu_);
      engine = engine_.lock();
    }
    if (!engine) return error("org.freedesktop.DBus.Error.UnknownObject", "no object at " + path);

    if (path == kFactoryPath) {
      // A call with no interface header also matches, since only the member name is then given.
      if ((iface.empty() || iface == kFactoryInterface) && member == "CreateEngine") {
        // Checking the signature first guarantees body[0] is a string before it is read.
        if (sig != "s")
          return error("org.freedesktop.DBus.Error.InvalidArgs", "CreateEngine takes an engine name");
        Result<std::string> made = engine->CreateInstance(call.body[0].Get<std::string>());
        if (!made) return error("org.freedesktop.DBus.Error.Failed", made.error().Text());
        // The reply is the new instance's object path, for example ending in /Engine/1 for the
        // first one.
        return reply({ostrand::Value(ostrand::ObjectPath(*made))});
      }
      return Unknown(iface, member, kFactoryInterface, error);
    }
    // The path must be one that CreateInstance made and that neither DropInstance nor Close has
    // removed since.
    if (!engine->HasInstance(path))
      return error("org.freedesktop.DBus.Error.UnknownObject", "no object at " + path);

    if (iface == kPropertiesInterface) return Properties(call, member, sig, reply, error);
    // Engine members are accepted under either the engine or the service interface name, or with
    // no interface header at all.
    if (!iface.empty() && iface != kEngineInterface && iface != kServiceInterface) {
      return error("org.freedesktop.DBus.Error.UnknownInterface",
                   fmt::format("Object does not implement the interface '{}'", iface));
    }
    const char* want = InstanceSignature(member);
    if (want == nullptr) return Unknown(iface, member, kEngineInterface, error);
    // The exact signature match guarantees the body shape read below, such as two strings for
    // FocusInId.
    if (sig != want) {
      return error("org.freedesktop.DBus.Error.InvalidArgs",
                   fmt::format("{} takes arguments of type \"{}\", not \"{}\"", member, want, sig));
    }
    // Replying false tells the daemon the key was not handled, so every key passes on to the
    // application.
    if (member == "ProcessKeyEvent") return reply({ostrand::Value(false)});  // no key is consumed
    if (member == "FocusIn") {
      engine->SetFocus(path, "");
    } else if (member == "FocusInId") {
      // The second string is handed to SetFocus, which only logs it.
      engine->SetFocus(path, call.body[1].Get<std::string>());
    } else if (member == "FocusOut" || member == "FocusOutId") {
      engine->ClearFocus(path);
    } else if (member == "Destroy") {
      engine->DropInstance(path);
    }
    // Every other known member (Enable, Reset, SetCursorLocation and the rest) gets an empty reply
    // and has no effect.
    reply({});
  }

 private:
  // The argument types of each member of the instance interface; nullptr for other names.
  static const char* InstanceSignature(std::string_view member) {
    // A function-local static built on first use; lookup is by exact member name.
    static const std::map<std::string_view, const char*> kMembers = {
        {"ProcessKeyEvent", "uuu"},
        {"FocusIn", ""},
        {"FocusInId", "ss"},
        {"FocusOut", ""},
        {"FocusOutId", "s"},
        {"Destroy", ""},
        {"Enable", ""},
        {"Disable", ""},
        {"Reset", ""},
        {"SetCapabilities", "u"},
        {"SetCursorLocation", "iiii"},
        {"PropertyActivate", "su"},
        {"PropertyShow", "s"},
        {"PropertyHide", "s"},
        {"CandidateClicked", "uuu"},
        {"PageUp", ""},
        {"PageDown", ""},
        {"CursorUp", ""},
        {"CursorDown", ""},
        {"PanelExtensionReceived", "v"},
        {"ProcessHandWritingEvent", "ad"},
        {"CancelHandWriting", "u"},
        {"SetSurroundingText", "vuu"},
    };
    auto it = kMembers.find(member);
    return it == kMembers.end() ? nullptr : it->second;
  }

  // If the interface header names some other interface the result is UnknownInterface; otherwise
  // the member is unknown on this object.
  template <class ErrorFn>
  static void Unknown(const std::string& iface, const std::string& member, const char* own, ErrorFn& error) {
    if (!iface.empty() && iface != own) {
      return error("org.freedesktop.DBus.Error.UnknownInterface",
                   fmt::format("Object does not implement the interface '{}'", iface));
    }
    error("org.freedesktop.DBus.Error.UnknownMethod", fmt::format("Unknown / invalid method '{}'", member));
  }

  // The engine exposes no properties. Get always fails with UnknownProperty, GetAll returns an
  // empty dictionary, and Set is logged and acknowledged without effect.
  template <class ReplyFn, class ErrorFn>
  static void Properties(const ostrand::Message& call, const std::string& member, const std::string& sig,
                         ReplyFn& reply, ErrorFn& error) {
    if (member == "Get" && sig == "ss") {
      return error(
          "org.freedesktop.DBus.Error.UnknownProperty",
          "no property " + call.body[1].Get<std::string>() + " on " + call.body[0].Get<std::string>());
    }
    if (member == "GetAll" && sig == "s")
      return reply({ostrand::ToValue(std::map<std::string, ostrand::Any>{})});
    if (member == "Set" && sig == "ssv") {
      log::Debug(
          "ibus: ignoring an engine property the daemon set",
          {{"interface", call.body[0].Get<std::string>()}, {"property", call.body[1].Get<std::string>()}});
      return reply({});
    }
    // Property methods called with the wrong signature get InvalidArgs rather than UnknownMethod.
    if (member == "Get" || member == "GetAll" || member == "Set") {
      return error("org.freedesktop.DBus.Error.InvalidArgs", fmt::format("wrong arguments for {}", member));
    }
    error("org.freedesktop.DBus.Error.UnknownMethod", fmt::format("Unknown / invalid method '{}'", member));
  }

  // Guards only engine_, since Attach runs on the opening thread while calls run on the dispatch
  // thread.
  std::mutex mu_;
  std::weak_ptr<Engine> engine_;
};

}  // namespace

// Order matters here. The handler exists before Dial, so it is in place as soon as the connection
// dispatches. The engine is attached once built. The component is registered last, and only after
// that can the daemon call CreateEngine.
Result<std::shared_ptr<Engine>> Engine::Open(EngineOptions options) {
  Result<std::string> address = Address();
  if (!address) return Fail(Wrap("cannot find the ibus bus", std::move(address).error()));

  auto service = std::make_shared<Service>();
  Result<std::shared_ptr<ostrand::Conn>> conn =
      Dial(*address, {ostrand::WithSerialDispatch(), ostrand::WithHandler(service)}, options.call_limit);
  if (!conn) return Fail(Wrap("cannot connect to ibus at " + *address, std::move(conn).error()));

  auto engine = std::make_shared<Engine>(std::make_unique<BusDaemon>(*conn, *address, options), options);
  // From here on the factory answers the daemon.
  service->Attach(engine);

  ostrand::Value component = NewComponent(kComponentName, kEngineName, "Zorvik", assets::Version());
  // Goes through the BusDaemon built just above, so it uses the same connection.
  if (Status registered = engine->daemon_->RegisterComponent(component); !registered) {
    (void)(*conn)->Close();
    return Fail(Wrap("cannot register the Zorvik ibus component", std::move(registered).error()));
  }
  log::Info("ibus: registered the Zorvik input-method engine",
            {{"engine", kEngineName}, {"address", *address}});
  return engine;
}

}  // namespace zorvik::input::ibus
