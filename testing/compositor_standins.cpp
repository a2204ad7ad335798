#include "testing/compositor_standins.h"

#include <tuple>
#include <utility>

#include "ostrand/conn.h"

namespace zorvik::testing {
namespace {

using ostrand::ObjectPath;
using ostrand::Reply;
using ostrand::Value;
using ostrand::Variant;

// The interface the property objects are exported under, so clients reach "enabled" and
// "outputName" through standard Properties Get and Set calls.
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Builds an error reply with the given D-Bus error name and `text` as its only argument. Handlers
// of any Reply type can return it.
std::unexpected<Error> DBusFailure(const char* name, const char* text) {
  return std::unexpected(ostrand::NewError(name, {Value(text)}));
}

std::shared_ptr<ostrand::Conn> Own(const DbusDaemon& bus, const char* name) {
  auto conn = ostrand::Connect(bus.UnixAddress());
  if (!conn) return nullptr;
  auto owned = (*conn)->RequestName(name, ostrand::kNameFlagDoNotQueue);
  if (!owned || *owned != ostrand::kRequestNameReplyPrimaryOwner) {
    (void)(*conn)->Close();
    return nullptr;
  }
  return *conn;
}

// Mutter's reply, typed, so that it goes out with the real signature.
using Props = std::map<std::string, Variant>;
using MonitorId = std::tuple<std::string, std::string, std::string, std::string>;
using ModeT = std::tuple<std::string, int32_t, int32_t, double, double, std::vector<double>, Props>;
using MonitorT = std::tuple<MonitorId, std::vector<ModeT>, Props>;
using LogicalT = std::tuple<int32_t, int32_t, double, uint32_t, bool, std::vector<MonitorId>, Props>;

}  // namespace

// ---- KWin

KwinServicesStandin::KwinServicesStandin(const DbusDaemon& bus) {
  conn_ = Own(bus, "org.kde.KWin");
  // Without the name, nothing is exported. The setters still store state, but no client can reach
  // it.
  if (!conn_) return;
  ostrand::MethodTable kb;
  // The read of "enabled" is recorded as "get enabled" even when the interface or property name is
  // wrong, and such reads fail like a forced failure.
  kb.Add("Get", [this](std::string iface, std::string name) -> Reply<Variant> {
    std::lock_guard lock(mu_);
    calls_.push_back("get enabled");
    if (kb_fail_get_ || iface != "org.kde.kwin.VirtualKeyboard" || name != "enabled") {
      return DBusFailure("org.freedesktop.DBus.Error.Failed", "no keyboard");
    }
    // as_text answers the string "yes" instead of a bool, so a client's type check can be
    // exercised.
    if (kb_as_text_) return ostrand::ReplyOf(ostrand::MakeVariant(std::string("yes")));
    return ostrand::ReplyOf(ostrand::MakeVariant(kb_enabled_));
  });
  kb.Add("Set", [this](std::string iface, std::string name, Variant v) -> Reply<> {
    std::lock_guard lock(mu_);
    // Null when the variant holds anything but a bool. The call is then recorded as "set enabled
    // ?" and rejected with AccessDenied.
    const bool* b = v.Content().If<bool>();
    calls_.push_back(b == nullptr ? "set enabled ?" : (*b ? "set enabled true" : "set enabled false"));
    if (kb_fail_set_ || b == nullptr || iface != "org.kde.kwin.VirtualKeyboard" || name != "enabled") {
      return DBusFailure("org.freedesktop.DBus.Error.AccessDenied", "read only");
    }
    // Only a successful write changes the value that KeyboardEnabled returns.
    kb_enabled_ = *b;
    return ostrand::ReplyOf();
  });
  (void)conn_->ExportMethodTable(kb, ObjectPath("/VirtualKeyboard"), kProperties);
  // Exports the default supportInformation (empty text), so /KWin answers before a test sets any
  // text.
  SetSupportText("");
}

KwinServicesStandin::~KwinServicesStandin() {
  if (conn_) (void)conn_->Close();
}

void KwinServicesStandin::Record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> KwinServicesStandin::Calls() {
  std::lock_guard lock(mu_);
  // Drains the log: it returns the calls recorded so far and leaves the list empty, so each call
  // to Calls sees only what happened since the previous one.
  return std::exchange(calls_, {});
}

void KwinServicesStandin::SetSupportText(std::string text, bool fail, bool not_text) {
  {
    std::lock_guard lock(mu_);
    support_text_ = std::move(text);
    support_fail_ = fail;
    support_not_text_ = not_text;
  }
  if (!conn_) return;
  ostrand::MethodTable t;
  // not_text exports a method returning int32 42, which has a different reply signature. That is
  // why the whole table is rebuilt here rather than chosen at call time.
  if (not_text) {
    t.Add("supportInformation", [this]() -> Reply<int32_t> {
      Record("supportInformation");
      return ostrand::ReplyOf(int32_t{42});
    });
  } else {
    // The text and the failure flag are read when the method is called, under the lock.
    t.Add("supportInformation", [this]() -> Reply<std::string> {
      std::lock_guard lock(mu_);
      calls_.push_back("supportInformation");
      if (support_fail_) return DBusFailure("org.freedesktop.DBus.Error.Failed", "no support information");
      return ostrand::ReplyOf(support_text_);
    });
  }
  (void)conn_->ExportMethodTable(t, ObjectPath("/KWin"), "org.kde.KWin");
}

void KwinServicesStandin::SetKeyboard(bool enabled, bool fail_get, bool fail_set, bool as_text) {
  std::lock_guard lock(mu_);
  kb_enabled_ = enabled;
  kb_fail_get_ = fail_get;
  kb_fail_set_ = fail_set;
  kb_as_text_ = as_text;
}

bool KwinServicesStandin::KeyboardEnabled() {
  std::lock_guard lock(mu_);
  return kb_enabled_;
}

void KwinServicesStandin::AddInputDevice(const std::string& event, bool refuse_set) {
  {
    std::lock_guard lock(mu_);
    // Adding an event that already exists resets its output name to empty and replaces its
    // refuse_set.
    devices_[event] = Device{"", refuse_set};
  }
  if (!conn_) return;
  ostrand::MethodTable t;
  // `event` is captured by value, so each device's handlers address their own map entry and object
  // path.
  t.Add("Get", [this, event](std::string iface, std::string name) -> Reply<Variant> {
    std::lock_guard lock(mu_);
    calls_.push_back("get " + name + " " + event);
    if (iface != "org.kde.KWin.InputDevice" || name != "outputName") {
      return DBusFailure("org.freedesktop.DBus.Error.UnknownProperty", "no such property");
    }
    return ostrand::ReplyOf(ostrand::MakeVariant(devices_[event].output_name));
  });
  t.Add("Set", [this, event](std::string iface, std::string name, Variant v) -> Reply<> {
    std::lock_guard lock(mu_);
    const std::string* text = v.Content().If<std::string>();
    // Non-text values are logged in the variant's String() form. A text write logs, for example,
    // "set outputName event7 DP-1".
    calls_.push_back("set " + name + " " + event + " " + (text != nullptr ? *text : v.String()));
    Device& d = devices_[event];
    // refuse_set is checked before the arguments, so a fixed device answers AccessDenied even to a
    // write with the wrong type or name.
    if (d.refuse_set) return DBusFailure("org.freedesktop.DBus.Error.AccessDenied", "output is fixed");
    if (iface != "org.kde.KWin.InputDevice" || name != "outputName" || text == nullptr) {
      return DBusFailure("org.freedesktop.DBus.Error.InvalidArgs", "outputName is a text");
    }
    d.output_name = *text;
    return ostrand::ReplyOf();
  });
  (void)conn_->ExportMethodTable(t, ObjectPath("/org/kde/KWin/InputDevice/" + event), kProperties);
}

std::optional<std::string> KwinServicesStandin::OutputName(const std::string& event) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(event);
  // nullopt only for events that were never added; an added device that was never written yields
  // "".
  if (it == devices_.end()) return std::nullopt;
  return it->second.output_name;
}

// ---- Mutter

MutterStandin::MutterStandin(const DbusDaemon& bus) {
  conn_ = Own(bus, "org.gnome.Mutter.DisplayConfig");
  // Exports the full reply shape right away, so GetCurrentState answers before any SetShape.
  SetShape(Shape::kFull);
}

MutterStandin::~MutterStandin() {
  if (conn_) (void)conn_->Close();
}

void MutterStandin::SetState(std::vector<Monitor> monitors, std::vector<Logical> logical) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  logical_ = std::move(logical);
}

void MutterStandin::SetFail(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

int MutterStandin::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void MutterStandin::SetShape(Shape shape) {
  if (!conn_) return;
  // The typed parts of the reply, from the state; counts the call. Null on a failure asked for.
  auto parts = [this]() -> std::optional<std::pair<std::vector<MonitorT>, std::vector<LogicalT>>> {
    std::lock_guard lock(mu_);
    // The call is counted before the failure check, so failed calls count too.
    ++calls_;
    if (fail_) return std::nullopt;
    std::vector<MonitorT> monitors;
    for (const Monitor& m : monitors_) {
      std::vector<ModeT> modes;
      int n = 0;
      for (const Mode& mode : m.modes) {
        Props props;
        if (mode.has_current_property) props["is-current"] = ostrand::MakeVariant(mode.current);
        // Only the first mode of each monitor is preferred. Mode ids are the connector, "@" and
        // the mode's index, e.g. "DP-1@0", "DP-1@1".
        props["is-preferred"] = ostrand::MakeVariant(n == 0);
        // Each mode gets a fixed refresh rate of 60, a preferred scale of 1 and supported scales
        // {1, 2}. Only size, current-ness and order come from the state.
        modes.emplace_back(m.connector + "@" + std::to_string(n++), mode.w, mode.h, 60.0, 1.0,
                           std::vector<double>{1.0, 2.0}, props);
      }
      // The vendor, product and serial are fixed, so a logical monitor can name its monitors by
      // connector alone. The display name is "Display " plus the connector.
      monitors.emplace_back(MonitorId{m.connector, "Vendor", "Product", "Serial"}, std::move(modes),
                            Props{{"display-name", ostrand::MakeVariant(std::string("Display ") + m.connector)}});
    }
    std::vector<LogicalT> logical;
    bool primary = true;
    for (const Logical& l : logical_) {
      std::vector<MonitorId> ids;
      for (const std::string& c : l.connectors) ids.emplace_back(c, "Vendor", "Product", "Serial");
      // std::exchange returns true once and leaves false behind, so only the first logical monitor
      // is primary.
      logical.emplace_back(l.x, l.y, l.scale, l.transform, std::exchange(primary, false), std::move(ids), Props{});
    }
    return std::pair{std::move(monitors), std::move(logical)};
  };
  auto failure = [] { return DBusFailure("org.freedesktop.DBus.Error.Failed", "display configuration unavailable"); };
  ostrand::MethodTable t;
  // Each shape registers a lambda with a different Reply type, which changes the reply's wire
  // signature. Every lambda holds its own copy of `parts`, and each copy reads the live state
  // through `this`.
  switch (shape) {
    case Shape::kFull:
      t.Add("GetCurrentState", [parts, failure]() -> Reply<uint32_t, std::vector<MonitorT>, std::vector<LogicalT>, Props> {
        auto p = parts();
        if (!p) return failure();
        // The serial is always 7, and the last element carries only "layout-mode" = 1.
        return ostrand::ReplyOf(uint32_t{7}, std::move(p->first), std::move(p->second),
                                Props{{"layout-mode", ostrand::MakeVariant(uint32_t{1})}});
      });
      break;
    case Shape::kThreeValues:
      t.Add("GetCurrentState", [parts, failure]() -> Reply<uint32_t, std::vector<MonitorT>, std::vector<LogicalT>> {
        auto p = parts();
        if (!p) return failure();
        return ostrand::ReplyOf(uint32_t{7}, std::move(p->first), std::move(p->second));
      });
      break;
    case Shape::kMonitorsNotList:
      t.Add("GetCurrentState", [parts, failure]() -> Reply<uint32_t, std::string, std::vector<LogicalT>, Props> {
        auto p = parts();
        if (!p) return failure();
        // The state is still built even though only the logical list is sent, so the call is
        // counted and a forced failure still applies.
        return ostrand::ReplyOf(uint32_t{7}, std::string("monitors"), std::move(p->second), Props{});
      });
      break;
    case Shape::kLogicalNotList:
      t.Add("GetCurrentState", [parts, failure]() -> Reply<uint32_t, std::vector<MonitorT>, std::string, Props> {
        auto p = parts();
        if (!p) return failure();
        return ostrand::ReplyOf(uint32_t{7}, std::move(p->first), std::string("logical"), Props{});
      });
      break;
  }
  (void)conn_->ExportMethodTable(t, ObjectPath("/org/gnome/Mutter/DisplayConfig"), "org.gnome.Mutter.DisplayConfig");
}

}  // namespace zorvik::testing
