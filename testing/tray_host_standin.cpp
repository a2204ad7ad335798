/*
 * Stands in for a system tray on a test D-Bus daemon. One connection serves as the
 * StatusNotifierWatcher and records each item that registers. A second, the host, calls item
 * properties and dbusmenu methods and queues the items' signals. Registrations are collected under
 * mu_ and announced through cv_ for WaitForRegistrations. SignalCount drains the queue into seen_,
 * so its counts build up across calls.
 */
#include "testing/tray_host_standin.h"

#include <tuple>
#include <utility>

#include "ostrand/conn.h"
#include "ostrand/export.h"
#include "ostrand/traits.h"

namespace zorvik::testing {
namespace {

using ostrand::ObjectPath;
using ostrand::Value;
using ostrand::Variant;

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherIface[] = "org.kde.StatusNotifierWatcher";
const ObjectPath kWatcherPath("/StatusNotifierWatcher");
const ObjectPath kItemPath("/StatusNotifierItem");

// Turns a finished call's error into a failed Status, or success when the call carried none.
Status CallError(const ostrand::Call& call) {
  if (call.err) return Fail(*call.err);
  return {};
}

// One layout node, (ia{sv}av), with its children.
Result<TrayHostStandin::MenuNode> DecodeNode(const Value& v) {
  // The fields are the item id, its property dictionary and its children as variants; each child
  // is itself a node.
  std::tuple<int32_t, std::map<std::string, Variant>, std::vector<Variant>> raw;
  ZORVIK_TRY(ostrand::StoreValue(ostrand::Unwrap(v), raw));
  TrayHostStandin::MenuNode node;
  node.id = std::get<0>(raw);
  node.props = std::move(std::get<1>(raw));
  for (const Variant& child : std::get<2>(raw)) {
    // Recursion follows the tree's depth, and a child that fails to decode fails the whole layout.
    node.children.push_back(ZORVIK_TRY(DecodeNode(child.Content())));
  }
  return node;
}

}  // namespace

std::optional<std::string> TrayHostStandin::MenuNode::Text(const std::string& key) const {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  const auto* s = it->second.Content().If<std::string>();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::optional<bool> TrayHostStandin::MenuNode::Flag(const std::string& key) const {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  const auto* b = it->second.Content().If<bool>();
  return b ? std::optional<bool>(*b) : std::nullopt;
}

TrayHostStandin::TrayHostStandin(const DbusDaemon& bus) : bus_(bus) {
  auto host = ostrand::Connect(bus.UnixAddress());
  if (!host) return;
  // Large enough that no item's signals ever wait beside it: SignalCount reads them in order.
  signals_ = std::make_shared<ostrand::SignalQueue>(4096);
  (*host)->Signal(signals_);
  if (!(*host)->AddMatchSignal({ostrand::WithMatchOption("interface", "org.kde.StatusNotifierItem")})) return;
  if (!(*host)->AddMatchSignal({ostrand::WithMatchOption("interface", "com.canonical.dbusmenu")})) return;
  host_ = std::move(*host);
  if (!StartWatcher()) host_ = nullptr;
}

TrayHostStandin::~TrayHostStandin() {
  StopWatcher();
  if (host_) (void)host_->Close();
}

bool TrayHostStandin::Running() const {
  std::lock_guard lock(mu_);
  return host_ != nullptr && watcher_ != nullptr;
}

void TrayHostStandin::StopWatcher() {
  std::shared_ptr<ostrand::Conn> w;
  {
    std::lock_guard lock(mu_);
    // The connection is moved out under the lock, which leaves watcher_ null so that Running()
    // turns false and a second call does nothing. It is closed after the lock is released.
    w = std::move(watcher_);
  }
  if (w) (void)w->Close();
}

bool TrayHostStandin::StartWatcher() {
  auto conn = ostrand::Connect(bus_.UnixAddress());
  if (!conn) return false;
  int start;
  {
    std::lock_guard lock(mu_);
    // Each start gets a new number, and its registrations carry it, so a test can tell which
    // watcher start an item registered with after a restart.
    start = ++watcher_starts_;
  }
  ostrand::MethodTable table;
  table.Add("RegisterStatusNotifierItem",
            [this, start](ostrand::Sender sender, const std::string& service) -> ostrand::Reply<> {
              std::lock_guard lock(mu_);
              registrations_.push_back({service, sender, start});
              cv_.notify_all();
              return ostrand::ReplyOf();
            });
  table.Add("RegisterStatusNotifierHost", [](const std::string&) -> ostrand::Reply<> { return ostrand::ReplyOf(); });
  if (!(*conn)->ExportMethodTable(table, kWatcherPath, kWatcherIface)) return false;
  // Exported before the name is taken: an item that sees the new owner finds the method there.
  auto owned = (*conn)->RequestName(kWatcherName, ostrand::kNameFlagDoNotQueue);
  // With DoNotQueue, an existing owner makes the request fail instead of waiting in line. The
  // connection is then closed and no watcher is kept.
  if (!owned || *owned != ostrand::kRequestNameReplyPrimaryOwner) {
    (void)(*conn)->Close();
    return false;
  }
  std::lock_guard lock(mu_);
  watcher_ = std::move(*conn);
  return true;
}

std::vector<TrayHostStandin::Registration> TrayHostStandin::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

bool TrayHostStandin::WaitForRegistrations(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns false if fewer than n registrations exist when the limit passes. Registrations from
  // every watcher start count toward n.
  return cv_.wait_for(lock, limit, [&] { return registrations_.size() >= n; });
}

Result<std::map<std::string, Variant>> TrayHostStandin::GetAll(const std::string& service) {
  auto call = host_->Object(service, kItemPath)
                  .Call("org.freedesktop.DBus.Properties.GetAll", 0, {Value(std::string("org.kde.StatusNotifierItem"))});
  std::map<std::string, Variant> props;
  ZORVIK_TRY(call->Store(props));
  return props;
}

Result<std::string> TrayHostStandin::MenuPath(const std::string& service) {
  auto call = host_->Object(service, kItemPath)
                  .Call("org.freedesktop.DBus.Properties.Get", 0,
                        {Value(std::string("org.kde.StatusNotifierItem")), Value(std::string("Menu"))});
  Variant v;
  ZORVIK_TRY(call->Store(v));
  const auto* path = v.Content().If<ObjectPath>();
  if (path == nullptr) return Fail("Menu is not an object path: " + v.String());
  return path->String();
}

Result<TrayHostStandin::MenuNode> TrayHostStandin::GetLayout(const std::string& service,
                                                             std::vector<std::string> names) {
  std::string path = ZORVIK_TRY(MenuPath(service));
  auto call = host_->Object(service, ObjectPath(path))
                  .Call("com.canonical.dbusmenu.GetLayout", 0,
                        ostrand::MakeBody(int32_t{0}, int32_t{-1}, names));
  ZORVIK_TRY(CallError(*call));
  // The reply is (u, layout). Only the layout is decoded, and the leading uint32 is checked but
  // dropped.
  if (call->body.size() != 2 || !call->body[0].Is<uint32_t>()) return Fail("GetLayout: unexpected reply");
  return DecodeNode(call->body[1]);
}

Result<bool> TrayHostStandin::AboutToShow(const std::string& service, int32_t id) {
  std::string path = ZORVIK_TRY(MenuPath(service));
  auto call = host_->Object(service, ObjectPath(path)).Call("com.canonical.dbusmenu.AboutToShow", 0, {Value(id)});
  bool update = true;
  ZORVIK_TRY(call->Store(update));
  return update;
}

Status TrayHostStandin::Event(const std::string& service, int32_t id, const std::string& event) {
  std::string path = ZORVIK_TRY(MenuPath(service));
  auto call = host_->Object(service, ObjectPath(path))
                  .Call("com.canonical.dbusmenu.Event", 0,
                        ostrand::MakeBody(id, event, ostrand::MakeVariant(std::string()), uint32_t{0}));
  return CallError(*call);
}

Status TrayHostStandin::Activate(const std::string& service, int32_t x, int32_t y) {
  auto call = host_->Object(service, kItemPath).Call("org.kde.StatusNotifierItem.Activate", 0, {Value(x), Value(y)});
  return CallError(*call);
}

Status TrayHostStandin::Ping(const std::string& service) {
  auto call = host_->Object(service, kItemPath).Call("org.freedesktop.DBus.Peer.Ping", 0);
  return CallError(*call);
}

size_t TrayHostStandin::SignalCount(std::string_view member) {
  std::lock_guard lock(mu_);
  // Every queued signal is drained, whatever member is asked about, so later calls can still count
  // signals popped now.
  while (auto s = signals_->TryPop()) {
    const std::string& name = (*s)->name;
    // Only the part after the last dot is kept. For a name with no dot, rfind gives npos, and npos
    // + 1 wraps to 0, so the whole name is kept.
    seen_.push_back(name.substr(name.rfind('.') + 1));
  }
  size_t n = 0;
  for (const auto& m : seen_) n += m == member ? 1 : 0;
  return n;
}

}  // namespace zorvik::testing
