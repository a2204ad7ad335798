/*
 * Implements two optional globals for the test compositor, a wl_data_device_manager and a
 * zwp_tablet_manager_v2. Each keeps a State whose address is the global's user data, and
 * per-object slots (sources, offers, tablet seats, tools, pad parts) live in deques, so the
 * user-data pointers given to resources stay valid as more are appended. Client requests reach the
 * static handlers, which write a request line through hooks.record. The test-facing methods wrap
 * their work in hooks.post, which runs it on the server's thread, and they aim at the client of
 * hooks.last_surface(). Numbers returned to the test are 1-based counters. The destroy callbacks
 * null the stored resource, so later scripted events skip objects the client has destroyed.
 */
#include "testing/wl_test_compositor/server_extras.h"

#include <fcntl.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "teglo/app/wayland/protocols/tablet-unstable-v2-server-protocol.h"

namespace zorvik::testing::wl {

namespace {

// Creates the resource and attaches the implementation, user data and destroy callback. If
// creation fails, it reports no-memory to the client and returns nullptr, which callers store or
// test before sending anything.
wl_resource* NewResource(wl_client* client, const wl_interface* iface, int version, uint32_t id,
                         const void* impl, void* data, wl_resource_destroy_func_t on_destroy) {
  wl_resource* r = wl_resource_create(client, iface, version, id);
  if (r == nullptr) {
    wl_client_post_no_memory(client);
    return nullptr;
  }
  wl_resource_set_implementation(r, impl, data, on_destroy);
  return r;
}

// The client of the last surface given a role, or nullptr.
wl_client* TargetClient(const ServerHooks& h) {
  // With no surface yet this is nullptr, and every resource belongs to some client, so no device
  // or seat matches and the scripted event sends nothing.
  wl_resource* s = h.last_surface();
  return s != nullptr ? wl_resource_get_client(s) : nullptr;
}

}  // namespace

// The data-device manager.

struct DataDeviceServer::State {
  ServerHooks hooks;
  wl_global* global = nullptr;
  // A numbered source or offer; addresses stay put (deque) while resources point at them.
  struct Numbered {
    // Back-pointer, so a handler reaches hooks and the selection from the resource's user data
    // alone.
    State* st = nullptr;
    // The deque size right after emplace, so the first source is 1 and the second 2; offers count
    // separately.
    int number = 0;
    // Set to nullptr by the destroy callback; the slot itself is never removed, so numbers stay
    // stable.
    wl_resource* resource = nullptr;
  };
  std::deque<Numbered> sources;
  std::deque<Numbered> offers;
  // Every live wl_data_device of any client; OnDataDeviceGone erases entries.
  std::vector<wl_resource*> devices;
  wl_resource* selection = nullptr;  // the client's selection source
  // 0 when there is no selection source, otherwise that source's number.
  int selection_number = 0;

  // Guards only receives, which the test drains from its own thread through TakeReceives.
  std::mutex mu;
  // These fds stay owned here until TakeReceives hands them over; the destructor closes any left.
  std::vector<Receive> receives;
};

namespace {

using DDState = DataDeviceServer::State;

// Sources and offers carry their Numbered slot as user data.
DDState::Numbered* NumberedOf(wl_resource* r) {
  return static_cast<DDState::Numbered*>(wl_resource_get_user_data(r));
}
// Devices and manager resources carry the State itself as user data.
DDState* DDOf(wl_resource* r) { return static_cast<DDState*>(wl_resource_get_user_data(r)); }

// Sources.
void SourceOffer(wl_client*, wl_resource* r, const char* type) {
  DDState::Numbered* n = NumberedOf(r);
  // For example "wl_data_source.offer 1 text/plain".
  n->st->hooks.record("wl_data_source.offer " + std::to_string(n->number) + " " + type);
}
void SourceDestroy(wl_client*, wl_resource* r) {
  DDState::Numbered* n = NumberedOf(r);
  n->st->hooks.record("wl_data_source.destroy " + std::to_string(n->number));
  wl_resource_destroy(r);
}
// Actions are accepted but not recorded.
void SourceSetActions(wl_client*, wl_resource*, uint32_t) {}
const struct wl_data_source_interface kSourceImpl = {
    .offer = SourceOffer, .destroy = SourceDestroy, .set_actions = SourceSetActions};
// Runs on the destroy request and on client disconnect alike. Clearing a matching selection keeps
// RequestSelection from sending on a freed resource.
void OnSourceGone(wl_resource* r) {
  DDState::Numbered* n = NumberedOf(r);
  n->resource = nullptr;
  if (n->st->selection == r) {
    n->st->selection = nullptr;
    n->st->selection_number = 0;
  }
}

// Offers.
void OfferAccept(wl_client*, wl_resource*, uint32_t, const char*) {}
// The fd is not closed here; it is queued for the test, which then owns it.
void OfferReceive(wl_client*, wl_resource* r, const char* type, int32_t fd) {
  DDState::Numbered* n = NumberedOf(r);
  n->st->hooks.record("wl_data_offer.receive " + std::to_string(n->number) + " " + type);
  std::lock_guard l(n->st->mu);
  n->st->receives.push_back({n->number, type, fd});
}
void OfferDestroy(wl_client*, wl_resource* r) {
  DDState::Numbered* n = NumberedOf(r);
  n->st->hooks.record("wl_data_offer.destroy " + std::to_string(n->number));
  wl_resource_destroy(r);
}
void OfferFinish(wl_client*, wl_resource*) {}
void OfferSetActions(wl_client*, wl_resource*, uint32_t, uint32_t) {}
const struct wl_data_offer_interface kOfferImpl = {.accept = OfferAccept,
                                                   .receive = OfferReceive,
                                                   .destroy = OfferDestroy,
                                                   .finish = OfferFinish,
                                                   .set_actions = OfferSetActions};
// Only the resource is cleared; the slot keeps its number.
void OnOfferGone(wl_resource* r) { NumberedOf(r)->resource = nullptr; }

// Devices.
void DeviceStartDrag(wl_client*, wl_resource*, wl_resource*, wl_resource*, wl_resource*, uint32_t) {}
// A null source means the client clears its selection, recorded as "none" with number 0, e.g.
// "wl_data_device.set_selection none 12". The last set_selection from any client wins.
void DeviceSetSelection(wl_client*, wl_resource* r, wl_resource* source, uint32_t serial) {
  DDState* st = DDOf(r);
  int number = source != nullptr ? NumberedOf(source)->number : 0;
  st->hooks.record("wl_data_device.set_selection " + (source != nullptr ? std::to_string(number) : "none") +
                   " " + std::to_string(serial));
  st->selection = source;
  st->selection_number = number;
}
void DeviceRelease(wl_client*, wl_resource* r) {
  DDOf(r)->hooks.record("wl_data_device.release");
  wl_resource_destroy(r);
}
const struct wl_data_device_interface kDeviceImpl = {
    .start_drag = DeviceStartDrag, .set_selection = DeviceSetSelection, .release = DeviceRelease};
// Erases by value, so the list holds only live devices.
void OnDataDeviceGone(wl_resource* r) { std::erase(DDOf(r)->devices, r); }

// The manager.
void ManagerCreateSource(wl_client* client, wl_resource* r, uint32_t id) {
  DDState* st = DDOf(r);
  // The slot is appended before the resource exists, so &n is a stable address to pass as user
  // data.
  DDState::Numbered& n = st->sources.emplace_back();
  n.st = st;
  n.number = static_cast<int>(st->sources.size());
  st->hooks.record("wl_data_device_manager.create_data_source " + std::to_string(n.number));
  // Takes the manager's version. If creation fails the slot stays with a null resource, and the
  // number is still used up.
  n.resource = NewResource(client, &wl_data_source_interface, wl_resource_get_version(r), id, &kSourceImpl,
                           &n, OnSourceGone);
}
void ManagerGetDevice(wl_client* client, wl_resource* r, uint32_t id, wl_resource*) {
  DDState* st = DDOf(r);
  st->hooks.record("wl_data_device_manager.get_data_device");
  wl_resource* d = NewResource(client, &wl_data_device_interface, wl_resource_get_version(r), id,
                               &kDeviceImpl, st, OnDataDeviceGone);
  // Only created devices are kept, so later sends never see a null device.
  if (d != nullptr) st->devices.push_back(d);
}
const struct wl_data_device_manager_interface kManagerImpl = {.create_data_source = ManagerCreateSource,
                                                              .get_data_device = ManagerGetDevice};
// data is the State given to wl_global_create; a failed bind simply leaves nothing to record.
void BindManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  NewResource(client, &wl_data_device_manager_interface, static_cast<int>(version), id, &kManagerImpl, data,
              nullptr);
}

// A new offer with the types on each data device of the client; the last one's number.
int NewOffer(DDState* st, const std::vector<std::string>& types,
             const std::function<void(wl_resource*, wl_resource*)>& then) {
  // With no target client there is no offer, and 0 is returned.
  wl_client* client = TargetClient(st->hooks);
  if (client == nullptr) return 0;
  int number = 0;
  // Iterates over a copy, so changes to devices during the sends do not affect the loop.
  std::vector<wl_resource*> devices = st->devices;
  for (wl_resource* dev : devices) {
    if (wl_resource_get_client(dev) != client) continue;
    DDState::Numbered& n = st->offers.emplace_back();
    n.st = st;
    // Each device of the client gets its own offer and number. If the offers deque already holds
    // 4, two devices get 5 and 6, and 6 is returned.
    n.number = number = static_cast<int>(st->offers.size());
    // Id 0 makes a server-created object with the device's version. The order is data_offer, then
    // each mime type, then the caller's event.
    n.resource = NewResource(client, &wl_data_offer_interface, wl_resource_get_version(dev), 0, &kOfferImpl,
                             &n, OnOfferGone);
    if (n.resource == nullptr) continue;
    wl_data_device_send_data_offer(dev, n.resource);
    for (const std::string& t : types) wl_data_offer_send_offer(n.resource, t.c_str());
    then(dev, n.resource);
  }
  return number;
}

}  // namespace

DataDeviceServer::DataDeviceServer(ServerHooks hooks) : st_(std::make_unique<State>()) {
  st_->hooks = std::move(hooks);
  // Announced at version 3; binding clients get the version they asked for.
  st_->global =
      wl_global_create(st_->hooks.display, &wl_data_device_manager_interface, 3, st_.get(), BindManager);
}

DataDeviceServer::~DataDeviceServer() {
  // Only fds never taken are closed; taken ones belong to the caller.
  for (Receive& r : st_->receives) close(r.fd);
}

int DataDeviceServer::OfferSelection(const std::vector<std::string>& types) {
  int number = 0;
  // Capturing by reference is sound because post waits for the closure to finish.
  st_->hooks.post([&] {
    number = NewOffer(st_.get(), types, [](wl_resource* dev, wl_resource* offer) {
      wl_data_device_send_selection(dev, offer);
    });
  });
  return number;
}

// Sends a null selection to each device of the target client. The client's own source in
// st_->selection is left as it is.
void DataDeviceServer::ClearSelection() {
  st_->hooks.post([&] {
    wl_client* client = TargetClient(st_->hooks);
    for (wl_resource* dev : st_->devices) {
      if (wl_resource_get_client(dev) == client) wl_data_device_send_selection(dev, nullptr);
    }
  });
}

int DataDeviceServer::DragEnter(uint32_t serial, const std::vector<std::string>& types) {
  int number = 0;
  st_->hooks.post([&] {
    wl_resource* surface = st_->hooks.last_surface();
    number = NewOffer(st_.get(), types, [&](wl_resource* dev, wl_resource* offer) {
      // The drag enters at surface position (1, 1) with the test's serial, carrying the new offer.
      wl_data_device_send_enter(dev, serial, surface, wl_fixed_from_int(1), wl_fixed_from_int(1), offer);
    });
  });
  return number;
}

std::vector<DataDeviceServer::Receive> DataDeviceServer::TakeReceives() {
  std::lock_guard l(st_->mu);
  // Hands over all queued receives and leaves the list empty.
  return std::exchange(st_->receives, {});
}

// Read inside post because selection_number is written on the server's thread.
int DataDeviceServer::SelectionSource() {
  int number = 0;
  st_->hooks.post([&] { number = st_->selection_number; });
  return number;
}

// Makes a pipe and passes its write end to the client's selection source in a send event, then
// closes the local write end. Once the client closes its end, the reader sees end of file. Returns
// the read end for the test to read and close, or -1 when there is no selection or pipe2 fails.
int DataDeviceServer::RequestSelection(const std::string& type) {
  int read_end = -1;
  st_->hooks.post([&] {
    if (st_->selection == nullptr) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    wl_data_source_send_send(st_->selection, type.c_str(), fds[1]);
    close(fds[1]);
    read_end = fds[0];
  });
  return read_end;
}

void DataDeviceServer::CancelSource(int source) {
  st_->hooks.post([&] {
    // Source numbers are 1-based; out-of-range numbers and destroyed sources are ignored.
    if (source < 1 || static_cast<size_t>(source) > st_->sources.size()) return;
    wl_resource* r = st_->sources[static_cast<size_t>(source) - 1].resource;
    if (r != nullptr) wl_data_source_send_cancelled(r);
  });
}

// The tablet manager.

struct TabletServer::State {
  ServerHooks hooks;
  wl_global* global = nullptr;
  // A tablet seat of a client, with the tablet announced on it.
  struct Seat {
    State* st = nullptr;
    wl_resource* resource = nullptr;
    // Made lazily by TabletOf and nulled when the client destroys it.
    wl_resource* tablet = nullptr;
  };
  // A deque, because Seat addresses serve as user data and are held by PadResource::seat.
  std::deque<Seat> seats;
  // One resource of a tool, with the tablet of its seat.
  struct ToolResource {
    State* st = nullptr;
    // Every resource made by one AddTool call, one per matching seat, shares this number.
    int number = 0;
    wl_resource* resource = nullptr;
    // The seat's tablet when the tool was made; proximity_in names it.
    wl_resource* tablet = nullptr;
  };
  std::deque<ToolResource> tools;
  // Counts AddTool calls, including calls that matched no seat.
  int tool_count = 0;
  // A resource of a pad, or of a group, ring or strip made under it (each records the pad's
  // number when the client destroys it).
  struct PadPart {
    State* st = nullptr;
    int number = 0;
    // The wl_interface name, used in records such as "zwp_tablet_pad_ring_v2.destroy 1".
    const char* interface = "";
    wl_resource* resource = nullptr;
  };
  struct PadResource {
    PadPart pad;
    // Points into seats, which stays put, so PadInput can fetch the tablet for enter.
    Seat* seat = nullptr;
    // Deques keep PadPart addresses valid as user data while parts are appended.
    std::deque<PadPart> groups;
    std::deque<PadPart> rings;
    std::deque<PadPart> strips;
  };
  std::deque<PadResource> pads;
  int pad_count = 0;
};

namespace {

using TState = TabletServer::State;

void ToolSetCursor(wl_client*, wl_resource*, uint32_t, wl_resource*, int32_t, int32_t) {}
void ToolDestroy(wl_client*, wl_resource* r) {
  auto* t = static_cast<TState::ToolResource*>(wl_resource_get_user_data(r));
  // For example "zwp_tablet_tool_v2.destroy 2".
  t->st->hooks.record("zwp_tablet_tool_v2.destroy " + std::to_string(t->number));
  wl_resource_destroy(r);
}
const struct zwp_tablet_tool_v2_interface kToolImpl = {.set_cursor = ToolSetCursor, .destroy = ToolDestroy};
// A nulled resource makes RemoveTool and Send skip this tool resource.
void OnToolGone(wl_resource* r) {
  static_cast<TState::ToolResource*>(wl_resource_get_user_data(r))->resource = nullptr;
}

void TabletDestroy(wl_client*, wl_resource* r) {
  // Recorded without a number; the user data is the owning Seat.
  static_cast<TState::Seat*>(wl_resource_get_user_data(r))->st->hooks.record("zwp_tablet_v2.destroy");
  wl_resource_destroy(r);
}
const struct zwp_tablet_v2_interface kTabletImpl = {.destroy = TabletDestroy};
// The next TabletOf call announces a new tablet on this seat.
void OnTabletGone(wl_resource* r) {
  static_cast<TState::Seat*>(wl_resource_get_user_data(r))->tablet = nullptr;
}

// Every object of a pad has a destroy request and nothing else that is recorded.
void PadPartDestroy(wl_client*, wl_resource* r) {
  auto* p = static_cast<TState::PadPart*>(wl_resource_get_user_data(r));
  // Records the part's interface and its pad's number, e.g. "zwp_tablet_pad_group_v2.destroy 1".
  p->st->hooks.record(std::string(p->interface) + ".destroy " + std::to_string(p->number));
  wl_resource_destroy(r);
}
void OnPadPartGone(wl_resource* r) {
  static_cast<TState::PadPart*>(wl_resource_get_user_data(r))->resource = nullptr;
}
// Feedback requests are accepted but not recorded.
void PadSetFeedback(wl_client*, wl_resource*, uint32_t, const char*, uint32_t) {}
const struct zwp_tablet_pad_v2_interface kPadImpl = {.set_feedback = PadSetFeedback,
                                                     .destroy = PadPartDestroy};
const struct zwp_tablet_pad_group_v2_interface kPadGroupImpl = {.destroy = PadPartDestroy};
void RingSetFeedback(wl_client*, wl_resource*, const char*, uint32_t) {}
const struct zwp_tablet_pad_ring_v2_interface kPadRingImpl = {.set_feedback = RingSetFeedback,
                                                              .destroy = PadPartDestroy};
void StripSetFeedback(wl_client*, wl_resource*, const char*, uint32_t) {}
const struct zwp_tablet_pad_strip_v2_interface kPadStripImpl = {.set_feedback = StripSetFeedback,
                                                                .destroy = PadPartDestroy};

// A server-made object of a pad, numbered with the pad; false when it could not be made.
bool MakePadPart(TState::PadPart& p, TState* st, int number, wl_client* client, int version,
                 const wl_interface* iface, const void* impl) {
  p.st = st;
  p.number = number;
  p.interface = iface->name;
  // Id 0 makes a server-created object; it is stored even when null.
  p.resource = NewResource(client, iface, version, 0, impl, &p, OnPadPartGone);
  return p.resource != nullptr;
}
bool NewPadPart(std::deque<TState::PadPart>& list, TState* st, int number, wl_client* client, int version,
                const wl_interface* iface, const void* impl) {
  // The slot is appended first, so it remains in the list even if creation fails.
  return MakePadPart(list.emplace_back(), st, number, client, version, iface, impl);
}

// The tablet of the seat, announced the first time it is needed.
wl_resource* TabletOf(TState::Seat& s) {
  if (s.tablet != nullptr) return s.tablet;
  wl_client* client = wl_resource_get_client(s.resource);
  // Takes the tablet seat's version; on failure the next call tries again.
  s.tablet = NewResource(client, &zwp_tablet_v2_interface, wl_resource_get_version(s.resource), 0,
                         &kTabletImpl, &s, OnTabletGone);
  if (s.tablet == nullptr) return nullptr;
  // tablet_added goes out before name, id and done, so the client learns of the tablet before its
  // details.
  zwp_tablet_seat_v2_send_tablet_added(s.resource, s.tablet);
  zwp_tablet_v2_send_name(s.tablet, "Test Tablet");
  // Fixed id values for the test tablet.
  zwp_tablet_v2_send_id(s.tablet, 0x56a, 0x1);
  zwp_tablet_v2_send_done(s.tablet);
  return s.tablet;
}

void SeatDestroy(wl_client*, wl_resource* r) {
  static_cast<TState::Seat*>(wl_resource_get_user_data(r))->st->hooks.record("zwp_tablet_seat_v2.destroy");
  wl_resource_destroy(r);
}
const struct zwp_tablet_seat_v2_interface kTabletSeatImpl = {.destroy = SeatDestroy};
void OnTabletSeatGone(wl_resource* r) {
  static_cast<TState::Seat*>(wl_resource_get_user_data(r))->resource = nullptr;
}

// The seat slot is appended even if creation fails; a null resource makes AddTool and AddPad skip
// it.
void ManagerGetTabletSeat(wl_client* client, wl_resource* r, uint32_t id, wl_resource*) {
  auto* st = static_cast<TState*>(wl_resource_get_user_data(r));
  st->hooks.record("zwp_tablet_manager_v2.get_tablet_seat");
  TState::Seat& s = st->seats.emplace_back();
  s.st = st;
  s.resource = NewResource(client, &zwp_tablet_seat_v2_interface, wl_resource_get_version(r), id,
                           &kTabletSeatImpl, &s, OnTabletSeatGone);
}
void ManagerDestroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
const struct zwp_tablet_manager_v2_interface kTabletManagerImpl = {.get_tablet_seat = ManagerGetTabletSeat,
                                                                   .destroy = ManagerDestroy};
void BindTabletManager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  NewResource(client, &zwp_tablet_manager_v2_interface, static_cast<int>(version), id, &kTabletManagerImpl,
              data, nullptr);
}

}  // namespace

TabletServer::TabletServer(ServerHooks hooks) : st_(std::make_unique<State>()) {
  st_->hooks = std::move(hooks);
  st_->global =
      wl_global_create(st_->hooks.display, &zwp_tablet_manager_v2_interface, 1, st_.get(), BindTabletManager);
}

TabletServer::~TabletServer() = default;

int TabletServer::AddTool(uint32_t type) {
  int number = 0;
  st_->hooks.post([&] {
    // The number is taken before any seat matches, so a call that reaches no client still uses one
    // up.
    number = ++st_->tool_count;
    wl_client* client = TargetClient(st_->hooks);
    for (State::Seat& s : st_->seats) {
      if (s.resource == nullptr || wl_resource_get_client(s.resource) != client) continue;
      const int version = wl_resource_get_version(s.resource);
      // Announces the seat's tablet first if needed, so tablet_added comes before tool_added.
      if (TabletOf(s) == nullptr) continue;
      State::ToolResource& t = st_->tools.emplace_back();
      t.st = st_.get();
      t.number = number;
      t.tablet = s.tablet;
      t.resource = NewResource(client, &zwp_tablet_tool_v2_interface, version, 0, &kToolImpl, &t, OnToolGone);
      if (t.resource == nullptr) continue;
      zwp_tablet_seat_v2_send_tool_added(s.resource, t.resource);
      zwp_tablet_tool_v2_send_type(t.resource, type);
      // The hardware serial is (0, tool number), so tool 3 reports serial 3.
      zwp_tablet_tool_v2_send_hardware_serial(t.resource, 0, static_cast<uint32_t>(number));
      // Each tool claims pressure, tilt and rotation, then done closes its description.
      zwp_tablet_tool_v2_send_capability(t.resource, ZWP_TABLET_TOOL_V2_CAPABILITY_PRESSURE);
      zwp_tablet_tool_v2_send_capability(t.resource, ZWP_TABLET_TOOL_V2_CAPABILITY_TILT);
      zwp_tablet_tool_v2_send_capability(t.resource, ZWP_TABLET_TOOL_V2_CAPABILITY_ROTATION);
      zwp_tablet_tool_v2_send_done(t.resource);
    }
  });
  return number;
}

void TabletServer::RemoveTool(int tool) {
  st_->hooks.post([&] {
    // Sends removed to each live resource of that tool; the slots stay, so later events can still
    // reach them.
    for (State::ToolResource& t : st_->tools) {
      if (t.number == tool && t.resource != nullptr) zwp_tablet_tool_v2_send_removed(t.resource);
    }
  });
}

int TabletServer::AddPad(int groups, int rings, int strips) {
  int number = 0;
  st_->hooks.post([&] {
    // Numbered before matching, as in AddTool.
    number = ++st_->pad_count;
    wl_client* client = TargetClient(st_->hooks);
    for (State::Seat& s : st_->seats) {
      if (s.resource == nullptr || wl_resource_get_client(s.resource) != client) continue;
      const int version = wl_resource_get_version(s.resource);
      State::PadResource& p = st_->pads.emplace_back();
      // The seat's address is stable because seats is a deque.
      p.seat = &s;
      if (!MakePadPart(p.pad, st_.get(), number, client, version, &zwp_tablet_pad_v2_interface, &kPadImpl)) {
        // A pad that could not be made keeps its slot with a null resource, which PadInput and
        // RemovePad skip.
        continue;
      }
      wl_resource* pad = p.pad.resource;
      zwp_tablet_seat_v2_send_pad_added(s.resource, pad);
      uint32_t button = 0;
      for (int g = 0; g < groups; ++g) {
        if (!NewPadPart(p.groups, st_.get(), number, client, version, &zwp_tablet_pad_group_v2_interface,
                        &kPadGroupImpl)) {
          // A failed part leaves the whole posted closure, so remaining seats get nothing and this
          // pad gets no path or done.
          return;
        }
        wl_resource* group = p.groups.back().resource;
        zwp_tablet_pad_v2_send_group(pad, group);
        // Two buttons per group.
        wl_array buttons;
        wl_array_init(&buttons);
        for (int b = 0; b < 2; ++b) {
          // Button numbers run on across groups: with groups 2, the first group has 0 and 1, the
          // second 2 and 3.
          if (auto* slot = static_cast<uint32_t*>(wl_array_add(&buttons, sizeof(uint32_t)))) *slot = button++;
        }
        zwp_tablet_pad_group_v2_send_buttons(group, &buttons);
        wl_array_release(&buttons);
        // Rings and strips are made per group, so groups 2 with rings 1 gives two ring resources.
        for (int i = 0; i < rings; ++i) {
          if (!NewPadPart(p.rings, st_.get(), number, client, version, &zwp_tablet_pad_ring_v2_interface,
                          &kPadRingImpl)) {
            return;
          }
          zwp_tablet_pad_group_v2_send_ring(group, p.rings.back().resource);
        }
        for (int i = 0; i < strips; ++i) {
          if (!NewPadPart(p.strips, st_.get(), number, client, version, &zwp_tablet_pad_strip_v2_interface,
                          &kPadStripImpl)) {
            return;
          }
          zwp_tablet_pad_group_v2_send_strip(group, p.strips.back().resource);
        }
        // Each group announces 2 modes before its done.
        zwp_tablet_pad_group_v2_send_modes(group, 2);
        zwp_tablet_pad_group_v2_send_done(group);
      }
      zwp_tablet_pad_v2_send_path(pad, "/dev/input/event-test-pad");
      // The total count assigned above, 2 per group.
      zwp_tablet_pad_v2_send_buttons(pad, button);
      zwp_tablet_pad_v2_send_done(pad);
    }
  });
  return number;
}

void TabletServer::PadInput(int pad) {
  st_->hooks.post([&] {
    wl_resource* surface = st_->hooks.last_surface();
    // Each call starts from these fixed values and increments before every use, so the enter
    // serial is 7001 and the press time 5001. The counters run on across every matching pad
    // resource.
    uint32_t serial = 7000;
    uint32_t time = 5000;
    for (State::PadResource& p : st_->pads) {
      // Skips destroyed pads and also sends nothing without a surface, since enter and leave need
      // one.
      if (p.pad.number != pad || p.pad.resource == nullptr || surface == nullptr) continue;
      // May announce the tablet now, so it exists before enter refers to it.
      wl_resource* tablet = TabletOf(*p.seat);
      if (tablet == nullptr) continue;
      wl_resource* r = p.pad.resource;
      // The sequence is enter, press and release of button 0, each ring and strip (source, value,
      // frame, stop, frame), a switch to mode 1 per group, then leave.
      zwp_tablet_pad_v2_send_enter(r, ++serial, tablet, surface);
      zwp_tablet_pad_v2_send_button(r, ++time, 0, ZWP_TABLET_PAD_V2_BUTTON_STATE_PRESSED);
      zwp_tablet_pad_v2_send_button(r, ++time, 0, ZWP_TABLET_PAD_V2_BUTTON_STATE_RELEASED);
      for (State::PadPart& ring : p.rings) {
        if (ring.resource == nullptr) continue;
        zwp_tablet_pad_ring_v2_send_source(ring.resource, ZWP_TABLET_PAD_RING_V2_SOURCE_FINGER);
        // Fixed ring and strip values; each ring or strip takes two times.
        zwp_tablet_pad_ring_v2_send_angle(ring.resource, wl_fixed_from_double(90.5));
        zwp_tablet_pad_ring_v2_send_frame(ring.resource, ++time);
        zwp_tablet_pad_ring_v2_send_stop(ring.resource);
        zwp_tablet_pad_ring_v2_send_frame(ring.resource, ++time);
      }
      for (State::PadPart& strip : p.strips) {
        if (strip.resource == nullptr) continue;
        zwp_tablet_pad_strip_v2_send_source(strip.resource, ZWP_TABLET_PAD_STRIP_V2_SOURCE_FINGER);
        zwp_tablet_pad_strip_v2_send_position(strip.resource, 32768);
        zwp_tablet_pad_strip_v2_send_frame(strip.resource, ++time);
        zwp_tablet_pad_strip_v2_send_stop(strip.resource);
        zwp_tablet_pad_strip_v2_send_frame(strip.resource, ++time);
      }
      for (State::PadPart& group : p.groups) {
        if (group.resource == nullptr) continue;
        zwp_tablet_pad_group_v2_send_mode_switch(group.resource, ++time, ++serial, 1);
      }
      zwp_tablet_pad_v2_send_leave(r, ++serial, surface);
    }
  });
}

void TabletServer::RemovePad(int pad) {
  st_->hooks.post([&] {
    for (State::PadResource& p : st_->pads) {
      // Sends removed to each live resource of that pad number; the slots stay.
      if (p.pad.number == pad && p.pad.resource != nullptr) zwp_tablet_pad_v2_send_removed(p.pad.resource);
    }
  });
}

void TabletServer::Send(int tool, const std::vector<Event>& events) {
  st_->hooks.post([&] {
    // Events go in the given order to each live resource of the tool; proximity_in is skipped
    // without a surface or tablet.
    wl_resource* surface = st_->hooks.last_surface();
    for (State::ToolResource& t : st_->tools) {
      if (t.number != tool || t.resource == nullptr) continue;
      for (const Event& e : events) {
        switch (e.kind) {
          case Event::kProximityIn:
            if (surface != nullptr && t.tablet != nullptr) {
              zwp_tablet_tool_v2_send_proximity_in(t.resource, e.serial, t.tablet, surface);
            }
            break;
          case Event::kProximityOut:
            zwp_tablet_tool_v2_send_proximity_out(t.resource);
            break;
          case Event::kDown:
            zwp_tablet_tool_v2_send_down(t.resource, e.serial);
            break;
          case Event::kUp:
            zwp_tablet_tool_v2_send_up(t.resource);
            break;
          case Event::kMotion:
            zwp_tablet_tool_v2_send_motion(t.resource, wl_fixed_from_double(e.x), wl_fixed_from_double(e.y));
            break;
          case Event::kPressure:
            // value serves as the pressure here, the button code for kButton and the time for
            // kFrame; rotation uses x alone.
            zwp_tablet_tool_v2_send_pressure(t.resource, e.value);
            break;
          case Event::kTilt:
            zwp_tablet_tool_v2_send_tilt(t.resource, wl_fixed_from_double(e.x), wl_fixed_from_double(e.y));
            break;
          case Event::kRotation:
            zwp_tablet_tool_v2_send_rotation(t.resource, wl_fixed_from_double(e.x));
            break;
          case Event::kButton:
            zwp_tablet_tool_v2_send_button(t.resource, e.serial, e.value,
                                           e.pressed ? ZWP_TABLET_TOOL_V2_BUTTON_STATE_PRESSED
                                                     : ZWP_TABLET_TOOL_V2_BUTTON_STATE_RELEASED);
            break;
          case Event::kFrame:
            zwp_tablet_tool_v2_send_frame(t.resource, e.value);
            break;
        }
      }
    }
  });
}

}  // namespace zorvik::testing::wl
