/*
 * Follows the Wayland clipboard for one seat and publishes text to it. Each new data offer goes
 * into offers_ with an empty type list, and its offer events then add the MIME types it
 * advertises. A selection event picks that offer as clipboard_ only if it advertises a supported
 * type, and every other tracked offer is destroyed. Read hands the compositor the write end of a
 * pipe and gives the read end to the shared ClipboardTransfers. Write creates a data source whose
 * send requests stream content_ through the same transfers. All listeners receive this object as
 * their data pointer.
 */
#include "teglo/app/wayland/clipboard.h"

#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <string>

#include "teglo/app/wayland/clipboard_io.h"
#include "teglo/app/wayland/seat.h"

namespace teglo::app::wayland {

// The order of kClipboardMimeTypes sets the priority, not the order offered. If offered is {B, A}
// and A comes before B in kClipboardMimeTypes, A is returned. An empty span yields nullopt.
std::optional<std::string_view> PreferredMimeType(std::span<const std::string> offered) {
  for (std::string_view want : kClipboardMimeTypes) {
    for (const std::string& t : offered) {
      if (t == want) return want;
    }
  }
  return std::nullopt;
}

namespace {

SeatClipboard* ClipboardOf(void* data) { return static_cast<SeatClipboard*>(data); }

void OnOfferType(void* data, wl_data_offer* offer, const char* type) {
  ClipboardOf(data)->AddOfferType(offer, type);
}
void OnOfferSourceActions(void*, wl_data_offer*, uint32_t) {}
void OnOfferAction(void*, wl_data_offer*, uint32_t) {}
const wl_data_offer_listener kOfferListener = {
    .offer = OnOfferType, .source_actions = OnOfferSourceActions, .action = OnOfferAction};

void OnDataOffer(void* data, wl_data_device*, wl_data_offer* offer) { ClipboardOf(data)->AddOffer(offer); }
// Drag-and-drop enter only records the serial and drops every offer except the current clipboard,
// so drag offers are never kept.
void OnEnter(void* data, wl_data_device*, uint32_t serial, wl_surface*, wl_fixed_t, wl_fixed_t,
             wl_data_offer*) {
  SeatClipboard* c = ClipboardOf(data);
  c->seat().serial = serial;
  c->FlushOffers();
}
void OnLeave(void*, wl_data_device*) {}
void OnMotion(void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void OnDrop(void*, wl_data_device*) {}
void OnSelection(void* data, wl_data_device*, wl_data_offer* offer) { ClipboardOf(data)->Selection(offer); }
const wl_data_device_listener kDeviceListener = {.data_offer = OnDataOffer,
                                                 .enter = OnEnter,
                                                 .leave = OnLeave,
                                                 .motion = OnMotion,
                                                 .drop = OnDrop,
                                                 .selection = OnSelection};

void OnTarget(void*, wl_data_source*, const char*) {}
void OnSend(void* data, wl_data_source*, const char*, int32_t fd) { ClipboardOf(data)->Send(fd); }
void OnCancelled(void* data, wl_data_source* source) { ClipboardOf(data)->Cancelled(source); }
void OnDndDropPerformed(void*, wl_data_source*) {}
void OnDndFinished(void*, wl_data_source*) {}
void OnAction(void*, wl_data_source*, uint32_t) {}
const wl_data_source_listener kSourceListener = {.target = OnTarget,
                                                 .send = OnSend,
                                                 .cancelled = OnCancelled,
                                                 .dnd_drop_performed = OnDndDropPerformed,
                                                 .dnd_finished = OnDndFinished,
                                                 .action = OnAction};

}  // namespace

SeatClipboard::SeatClipboard(Seat& seat, wl_data_device_manager* manager, wl_data_device* device,
                             ClipboardTransfers& transfers)
    : seat_(seat), manager_(manager), device_(device), transfers_(transfers) {
  // This object is the listener data until the destructor releases the device, so it must not move
  // or die first.
  wl_data_device_add_listener(device_, &kDeviceListener, this);
}

// Clearing clipboard_ before the loop means the selected offer is destroyed along with all the
// others.
SeatClipboard::~SeatClipboard() {
  DestroySource();
  clipboard_ = nullptr;
  for (auto& [offer, types] : offers_) wl_data_offer_destroy(offer);
  offers_.clear();
  wl_data_device_release(device_);
}

std::optional<std::string_view> SeatClipboard::mime_type() const {
  if (clipboard_ == nullptr) return std::nullopt;
  return mime_type_;
}

void SeatClipboard::AddOffer(wl_data_offer* offer) {
  // Inserts an empty type list so later offer events for this offer are recorded; AddOfferType
  // ignores offers absent from the map.
  offers_[offer];
  wl_data_offer_add_listener(offer, &kOfferListener, this);
}

void SeatClipboard::AddOfferType(wl_data_offer* offer, const char* type) {
  auto it = offers_.find(offer);
  if (it != offers_.end()) it->second.emplace_back(type);
}

void SeatClipboard::Selection(wl_data_offer* offer) {
  clipboard_ = nullptr;
  // A null offer (cleared selection) or one with no supported type leaves clipboard_ null, and the
  // flush then destroys every tracked offer.
  if (auto it = offers_.find(offer); offer != nullptr && it != offers_.end()) {
    if (std::optional<std::string_view> t = PreferredMimeType(it->second)) {
      clipboard_ = offer;
      mime_type_ = *t;
    }
  }
  // The previous selection's offer and any stale one go; only the new clipboard stays.
  FlushOffers();
}

void SeatClipboard::FlushOffers() {
  for (auto it = offers_.begin(); it != offers_.end();) {
    if (it->first == clipboard_) {
      ++it;
      continue;
    }
    wl_data_offer_destroy(it->first);
    it = offers_.erase(it);
  }
}

bool SeatClipboard::Read() {
  // A read already in flight counts as success, and no second receive is issued.
  if (transfers_.reading()) return true;
  if (clipboard_ == nullptr) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  wl_data_offer_receive(clipboard_, std::string(mime_type_).c_str(), fds[1]);
  // The compositor gets its own copy of the write end; closing ours lets the reader see
  // end-of-file once the sender closes.
  close(fds[1]);
  return transfers_.StartRead(fds[0]);
}

void SeatClipboard::DestroySource() {
  if (source_ != nullptr) wl_data_source_destroy(source_);
  source_ = nullptr;
  content_.reset();
}

void SeatClipboard::Write(std::string bytes) {
  // Any previous source and its text go before the new selection is made, even if the manager or
  // device is missing.
  DestroySource();
  if (manager_ == nullptr || device_ == nullptr) return;
  content_ = std::make_shared<const std::string>(std::move(bytes));
  source_ = wl_data_device_manager_create_data_source(manager_);
  if (source_ == nullptr) {
    content_.reset();
    return;
  }
  wl_data_source_add_listener(source_, &kSourceListener, this);
  for (std::string_view t : kClipboardMimeTypes) wl_data_source_offer(source_, std::string(t).c_str());
  // Every supported type is advertised, and the selection is claimed with the seat's latest
  // recorded serial.
  wl_data_device_set_selection(device_, source_, seat_.serial);
}

void SeatClipboard::Send(int fd) {
  // Whatever type was asked for gets the text held now; a send owns its copy of it.
  if (content_ == nullptr) {
    // With no text held, closing the fd gives the requester an empty read.
    close(fd);
    return;
  }
  transfers_.StartSend(fd, content_);
}

void SeatClipboard::Cancelled(wl_data_source* source) {
  // Only a cancel of the current source clears source_ and content_; a stale source is still
  // destroyed.
  if (source == source_) {
    source_ = nullptr;
    content_.reset();
  }
  wl_data_source_destroy(source);
}

}  // namespace teglo::app::wayland
