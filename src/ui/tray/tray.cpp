#include "src/ui/tray/tray.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrand/conn.h"
#include "ostrand/export.h"
#include "ostrand/introspect/introspect.h"
#include "ostrand/prop/prop.h"
#include "src/assets/assets.h"
#include "src/base/bounded_queue.h"
#include "src/base/context.h"
#include "src/logging/log.h"
#include "src/ui/tray/icon.h"

namespace zorvik::ui::tray {
namespace {

using ostrand::Any;
using ostrand::ObjectPath;
using ostrand::Reply;
using ostrand::ReplyOf;
using ostrand::Value;
using ostrand::Variant;

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuIface[] = "com.canonical.dbusmenu";
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
const ObjectPath kItemPath("/StatusNotifierItem");
const ObjectPath kMenuPath("/MenuBar");
// How long the tray's end waits for the bus before it closes its connection anyway.
constexpr Duration kShutdownWait = std::chrono::seconds(2);

// What a click asks of the click handler.
enum class Click { kOpenConfig, kQuit };
using ClickQueue = BoundedQueue<Click>;

// The wire forms of the item's image and tooltip.
using WirePixmaps = std::vector<std::tuple<int32_t, int32_t, std::vector<uint8_t>>>;
using WireTooltip = std::tuple<std::string, WirePixmaps, std::string, std::string>;

// The menu's wire forms: an entry's properties, and an entry with its children.
using MenuProps = std::map<std::string, Any>;
using MenuLayout = std::tuple<int32_t, MenuProps, std::vector<Any>>;

struct MenuEntry {
  int32_t id;
  MenuProps props;
  std::optional<Click> click;  // what "clicked" on it does
};

// The root (id 0) and its entries, in order.
std::vector<MenuEntry> MenuEntries() {
  auto text = [](const char* s) { return Any(Value(std::string(s))); };
  auto yes = Any(Value(true));
  return {
      {0, {{"children-display", text("submenu")}}, std::nullopt},
      {1,
       {{"label", text(kOpenConfigLabel)}, {"tooltip", text(kOpenConfigTooltip)}, {"enabled", yes}, {"visible", yes}},
       Click::kOpenConfig},
      {2, {{"type", text("separator")}, {"enabled", yes}, {"visible", yes}}, std::nullopt},
      {3, {{"label", text(kQuitLabel)}, {"tooltip", text(kQuitTooltip)}, {"enabled", yes}, {"visible", yes}},
       Click::kQuit},
  };
}

zorvik::Error InvalidArgs(const std::string& text) { return ostrand::NewError(kInvalidArgs, {Value(text)}); }

// The properties of names that are asked for (all when none are).
MenuProps Filter(const MenuProps& props, const std::vector<std::string>& names) {
  if (names.empty()) return props;
  MenuProps out;
  for (const auto& n : names) {
    if (auto it = props.find(n); it != props.end()) out.insert(*it);
  }
  return out;
}

// The menu as hosts read it. Immutable, so the dispatch threads read it without a lock.
class Menu {
 public:
  explicit Menu(std::shared_ptr<ClickQueue> clicks, std::stop_token quit)
      : entries_(MenuEntries()), clicks_(std::move(clicks)), quit_(std::move(quit)) {}

  static constexpr uint32_t kRevision = 1;

  Reply<uint32_t, MenuLayout> GetLayout(int32_t parent, int32_t depth, const std::vector<std::string>& names) {
    const MenuEntry* e = Find(parent);
    if (e == nullptr) return std::unexpected(InvalidArgs("no menu item " + std::to_string(parent)));
    MenuLayout layout{e->id, Filter(e->props, names), {}};
    // Only the root has children; a depth of 0 asks for the item alone.
    if (parent == 0 && depth != 0) {
      for (const MenuEntry& child : entries_) {
        if (child.id == 0) continue;
        MenuLayout node{child.id, Filter(child.props, names), {}};
        std::get<2>(layout).push_back(ostrand::MakeAny(node));
      }
    }
    return ReplyOf(kRevision, std::move(layout));
  }

  Reply<std::vector<std::tuple<int32_t, MenuProps>>> GetGroupProperties(const std::vector<int32_t>& ids,
                                                                        const std::vector<std::string>& names) {
    std::vector<std::tuple<int32_t, MenuProps>> out;
    for (const MenuEntry& e : entries_) {
      if (ids.empty() || std::find(ids.begin(), ids.end(), e.id) != ids.end()) {
        out.emplace_back(e.id, Filter(e.props, names));
      }
    }
    return ReplyOf(std::move(out));
  }

  Reply<Variant> GetProperty(int32_t id, const std::string& name) {
    const MenuEntry* e = Find(id);
    if (e == nullptr) return std::unexpected(InvalidArgs("no menu item " + std::to_string(id)));
    auto it = e->props.find(name);
    if (it == e->props.end()) return std::unexpected(InvalidArgs("no property " + name));
    auto v = ostrand::MakeVariantOf(it->second.Get());
    if (!v) return std::unexpected(v.error());
    return ReplyOf(std::move(*v));
  }

  Reply<> Event(int32_t id, const std::string& event, const Variant&, uint32_t) {
    const MenuEntry* e = Find(id);
    if (e == nullptr) return std::unexpected(InvalidArgs("no menu item " + std::to_string(id)));
    if (event == "clicked" && e->click) Post(*e->click);
    return ReplyOf();
  }

  Reply<std::vector<int32_t>> EventGroup(
      const std::vector<std::tuple<int32_t, std::string, Variant, uint32_t>>& events) {
    std::vector<int32_t> errors;
    for (const auto& [id, event, data, time] : events) {
      if (!Event(id, event, data, time)) errors.push_back(id);
    }
    // Only when every event named an unknown item is the whole call an error.
    if (!events.empty() && errors.size() == events.size()) return std::unexpected(InvalidArgs("no such menu items"));
    return ReplyOf(std::move(errors));
  }

  Reply<bool> AboutToShow(int32_t id) {
    if (Find(id) == nullptr) return std::unexpected(InvalidArgs("no menu item " + std::to_string(id)));
    return ReplyOf(false);  // the menu never changes
  }

  Reply<std::vector<int32_t>, std::vector<int32_t>> AboutToShowGroup(const std::vector<int32_t>& ids) {
    std::vector<int32_t> errors;
    for (int32_t id : ids) {
      if (Find(id) == nullptr) errors.push_back(id);
    }
    return ReplyOf(std::vector<int32_t>{}, std::move(errors));
  }

  // Hands a click to the click handler; waits while the handler is behind, so that no click is
  // lost, unless the tray quits.
  void Post(Click c) { (void)clicks_->Push(c, quit_); }

  static ostrand::Methods<Menu> ExportedMethods() {
    return {{"GetLayout", &Menu::GetLayout},   {"GetGroupProperties", &Menu::GetGroupProperties},
            {"GetProperty", &Menu::GetProperty}, {"Event", &Menu::Event},
            {"EventGroup", &Menu::EventGroup}, {"AboutToShow", &Menu::AboutToShow},
            {"AboutToShowGroup", &Menu::AboutToShowGroup}};
  }

 private:
  const MenuEntry* Find(int32_t id) const {
    for (const MenuEntry& e : entries_) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }

  const std::vector<MenuEntry> entries_;
  std::shared_ptr<ClickQueue> clicks_;
  std::stop_token quit_;
};

// The item's methods: a primary activation opens the configuration; the others do nothing, as
// the menu carries everything else.
class Item {
 public:
  explicit Item(std::shared_ptr<Menu> menu) : menu_(std::move(menu)) {}
  Reply<> Activate(int32_t, int32_t) {
    menu_->Post(Click::kOpenConfig);
    return ReplyOf();
  }
  Reply<> SecondaryActivate(int32_t, int32_t) { return ReplyOf(); }
  Reply<> ContextMenu(int32_t, int32_t) { return ReplyOf(); }
  Reply<> Scroll(int32_t, const std::string&) { return ReplyOf(); }

  static ostrand::Methods<Item> ExportedMethods() {
    return {{"Activate", &Item::Activate},
            {"SecondaryActivate", &Item::SecondaryActivate},
            {"ContextMenu", &Item::ContextMenu},
            {"Scroll", &Item::Scroll}};
  }

 private:
  std::shared_ptr<Menu> menu_;
};

namespace is = ostrand::introspect;

is::Interface ItemIntrospection(std::vector<is::Property> props) {
  auto xy = [](const char* name) {
    return is::Method{name, {{"x", "i", "in"}, {"y", "i", "in"}}};
  };
  return is::Interface{
      .name = kItemIface,
      .methods = {xy("Activate"), xy("SecondaryActivate"), xy("ContextMenu"),
                  is::Method{"Scroll", {{"delta", "i", "in"}, {"orientation", "s", "in"}}}},
      .signals = {is::Signal{"NewIcon"}, is::Signal{"NewToolTip"}, is::Signal{"NewTitle"},
                  is::Signal{"NewStatus", {{"status", "s", ""}}}},
      .properties = std::move(props),
  };
}

is::Interface MenuIntrospection(std::vector<is::Property> props) {
  return is::Interface{
      .name = kMenuIface,
      .methods =
          {
              is::Method{"GetLayout",
                         {{"parentId", "i", "in"},
                          {"recursionDepth", "i", "in"},
                          {"propertyNames", "as", "in"},
                          {"revision", "u", "out"},
                          {"layout", "(ia{sv}av)", "out"}}},
              is::Method{"GetGroupProperties",
                         {{"ids", "ai", "in"}, {"propertyNames", "as", "in"}, {"properties", "a(ia{sv})", "out"}}},
              is::Method{"GetProperty", {{"id", "i", "in"}, {"name", "s", "in"}, {"value", "v", "out"}}},
              is::Method{"Event",
                         {{"id", "i", "in"}, {"eventId", "s", "in"}, {"data", "v", "in"}, {"timestamp", "u", "in"}}},
              is::Method{"EventGroup", {{"events", "a(isvu)", "in"}, {"idErrors", "ai", "out"}}},
              is::Method{"AboutToShow", {{"id", "i", "in"}, {"needUpdate", "b", "out"}}},
              is::Method{"AboutToShowGroup",
                         {{"ids", "ai", "in"}, {"updatesNeeded", "ai", "out"}, {"idErrors", "ai", "out"}}},
          },
      .signals = {is::Signal{"LayoutUpdated", {{"revision", "u", ""}, {"parent", "i", ""}}},
                  is::Signal{"ItemsPropertiesUpdated",
                             {{"updatedProps", "a(ia{sv})", ""}, {"removedProps", "a(ias)", ""}}}},
      .properties = std::move(props),
  };
}

// Exports the properties, methods and introspection of one object.
template <class T>
Status ExportObject(const std::shared_ptr<ostrand::Conn>& conn, const ObjectPath& path, const char* iface,
                    std::shared_ptr<T> methods, const ostrand::prop::Map& props,
                    is::Interface (*describe)(std::vector<is::Property>)) {
  auto exported = ZORVIK_TRY(ostrand::prop::Export(conn, path, props));
  ZORVIK_TRY(conn->Export(std::move(methods), path, iface));
  is::Node node{.interfaces = {describe(exported->Introspection(iface)), ostrand::prop::IntrospectData()}};
  auto doc = std::make_shared<is::Introspectable>(is::NewIntrospectable(node));
  return conn->Export(doc, path, "org.freedesktop.DBus.Introspectable");
}

// The icon's pixmap: the embedded PNG, else the built-in one after one warning.
Pixmap LoadIcon(const Options& options) {
  Result<std::span<const unsigned char>> png = options.read_icon ? options.read_icon() : assets::TrayIconSni();
  Result<Pixmap> decoded = png ? DecodePng(*png) : Result<Pixmap>(Fail(png.error()));
  if (decoded) return std::move(*decoded);
  log::Warn("failed to load tray icon, using generated fallback", {{"error", decoded.error()}});
  Result<Pixmap> fallback = DecodePng(FallbackIconPng());
  // The fallback is part of the program; a build without it is broken.
  ZORVIK_CHECK(fallback.has_value(), "tray: the built-in icon does not decode");
  return std::move(*fallback);
}

// "org.kde.StatusNotifierItem-<pid>-<n>", n counting the items this process made.
std::string NextItemName() {
  static std::atomic<int> n = 0;
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

}  // namespace

Tray::Tray(Callbacks callbacks, Options options) : callbacks_(std::move(callbacks)), options_(std::move(options)) {}

Tray::~Tray() = default;

void Tray::Quit() { quit_.request_stop(); }

Status Tray::Run(std::stop_token stop) {
  if (ran_.exchange(true)) return Fail("tray: already run");
  // An outside stop ends the tray as Quit does, without the quit callback.
  std::stop_callback forward(stop, [this] { Quit(); });
  const std::stop_token quit = quit_.get_token();
  if (quit.stop_requested()) return {};

  // One dispatch thread answers the item's calls in arrival order, so that a call to itself
  // (below) comes back only after every call before it has been answered.
  auto connected = ostrand::ConnectSessionBus({ostrand::WithSerialDispatch()});
  if (!connected) {
    log::Warn("tray: session bus unavailable", {{"error", connected.error()}});
    return Fail(connected.error());
  }
  std::shared_ptr<ostrand::Conn> conn = std::move(*connected);
  // Every way out of Run closes the connection, which ends the exports and the dispatch.
  struct Closer {
    std::shared_ptr<ostrand::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  const std::string name = NextItemName();
  auto owned = conn->RequestName(name, ostrand::kNameFlagDoNotQueue);
  if (!owned || *owned != ostrand::kRequestNameReplyPrimaryOwner) {
    Error err = owned ? Error("tray: cannot own " + name + ": " + ostrand::RequestNameReplyText(*owned))
                      : owned.error();
    log::Warn("tray: cannot own the item's name", {{"name", name}, {"error", err}});
    return Fail(std::move(err));
  }

  // The icon, the tooltip and the menu, all in place before any host hears of the item.
  Pixmap icon = LoadIcon(options_);
  WirePixmaps pixmaps{{icon.width, icon.height, std::move(icon.argb)}};
  using ostrand::prop::EmitType;
  using ostrand::prop::Prop;
  const ostrand::prop::PropOptions fixed{.emit = EmitType::kConst};
  const ostrand::prop::PropOptions changing{.emit = EmitType::kTrue};
  ostrand::prop::Map item_props{
      {kItemIface,
       {
           {"Category", Prop(std::string("ApplicationStatus"), fixed)},
           {"Id", Prop(std::string("zorvik-server"), fixed)},
           {"Title", Prop(std::string(kTooltip), changing)},
           {"Status", Prop(std::string("Active"), changing)},
           {"IconName", Prop(std::string(), changing)},
           {"IconPixmap", Prop(pixmaps, changing)},
           {"ToolTip", Prop(WireTooltip{"", {}, kTooltip, ""}, changing)},
           {"Menu", Prop(kMenuPath, fixed)},
           {"ItemIsMenu", Prop(false, fixed)},
       }}};
  ostrand::prop::Map menu_props{{kMenuIface,
                                 {
                                     {"Version", Prop(uint32_t{3}, fixed)},
                                     {"TextDirection", Prop(std::string("ltr"), fixed)},
                                     {"Status", Prop(std::string("normal"), fixed)},
                                     {"IconThemePath", Prop(std::vector<std::string>{}, fixed)},
                                 }}};

  auto clicks = std::make_shared<ClickQueue>(16);
  auto menu = std::make_shared<Menu>(clicks, quit);
  if (auto st = ExportObject(conn, kMenuPath, kMenuIface, menu, menu_props, MenuIntrospection); !st) {
    log::Warn("tray: cannot export the menu", {{"error", st.error()}});
    return st;
  }
  if (auto st = ExportObject(conn, kItemPath, kItemIface, std::make_shared<Item>(menu), item_props,
                             ItemIntrospection);
      !st) {
    log::Warn("tray: cannot export the item", {{"error", st.error()}});
    return st;
  }
  (void)conn->Emit(kMenuPath, "com.canonical.dbusmenu.LayoutUpdated", Menu::kRevision, int32_t{0});
  (void)conn->Emit(kItemPath, "org.kde.StatusNotifierItem.NewIcon");
  (void)conn->Emit(kItemPath, "org.kde.StatusNotifierItem.NewToolTip");

  // The one thread that calls the callbacks. After the tray quit (or was stopped) it calls
  // nothing more, even for clicks still queued.
  std::jthread handler([this, clicks, quit] {
    while (true) {
      Result<Click> c = clicks->Pop(quit);
      if (!c || quit.stop_requested()) return;
      if (*c == Click::kOpenConfig) {
        if (callbacks_.on_open_config) callbacks_.on_open_config();
        continue;
      }
      if (callbacks_.on_quit) callbacks_.on_quit();
      Quit();
      return;
    }
  });

  // Announce the icon once more a moment later, for hosts that were still setting up.
  Clock& clock = options_.clock != nullptr ? *options_.clock : RealClock();
  std::weak_ptr<ostrand::Conn> weak_conn = conn;
  Timer reset = clock.AfterFunc(kIconResetDelay, [weak_conn] {
    if (auto c = weak_conn.lock()) (void)c->Emit(kItemPath, "org.kde.StatusNotifierItem.NewIcon");
  });

  // A new owner of the watcher's name is a restarted panel: register there too. The rule is in
  // place before the first registration, so a restart in between is not missed.
  auto signals = std::make_shared<ostrand::SignalQueue>(16);
  conn->Signal(signals);
  if (auto st = conn->AddMatchSignal({ostrand::WithMatchOption("sender", kBusName),
                                      ostrand::WithMatchOption("interface", kBusName),
                                      ostrand::WithMatchOption("member", "NameOwnerChanged"),
                                      ostrand::WithMatchArg(0, kWatcherName)});
      !st) {
    log::Warn("tray: cannot follow the tray host's restarts", {{"error", st.error()}});
  }

  Context ctx = Context::WithCancel(Context::Background());
  std::stop_callback cancel_calls(quit, [ctx] { ctx.Cancel(); });
  auto register_item = [&] {
    auto call = conn->Object(kWatcherName, ObjectPath(kWatcherPath))
                    .CallWithContext(ctx, "org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem", 0,
                                     {Value(name)});
    if (call->err) {
      if (!quit.stop_requested()) log::Warn("tray: cannot register with the tray host", {{"error", *call->err}});
      return;
    }
    log::Info("tray: icon registered with the tray host", {{"name", name}});
  };
  register_item();

  Status result;
  while (true) {
    Result<std::shared_ptr<ostrand::Signal>> sig = signals->Pop(quit);
    if (!sig) {
      if (!quit.stop_requested()) {
        log::Warn("tray: session bus connection lost");
        result = Fail("tray: session bus connection lost");
      }
      break;
    }
    const ostrand::Signal& s = **sig;
    if (s.sender != kBusName || s.name != "org.freedesktop.DBus.NameOwnerChanged" || s.body.size() != 3) continue;
    const auto* watched = s.body[0].If<std::string>();
    const auto* owner = s.body[2].If<std::string>();
    if (watched != nullptr && *watched == kWatcherName && owner != nullptr && !owner->empty()) register_item();
  }

  reset.Stop();
  Quit();
  clicks->Close();
  handler.join();
  // No new calls reach the item once its name is gone; the host whose click ended the tray
  // still gets its answer: the round trip to the connection itself is answered after it.
  (void)conn->ReleaseNameContext(Context::WithTimeout(Context::Background(), kShutdownWait), name);
  if (std::vector<std::string> names = conn->Names(); !names.empty()) {
    (void)conn->Object(names[0], ObjectPath("/"))
        .CallWithContext(Context::WithTimeout(Context::Background(), kShutdownWait), "org.freedesktop.DBus.Peer.Ping",
                         0);
  }
  return result;
}

}  // namespace zorvik::ui::tray
