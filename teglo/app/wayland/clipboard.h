// Copy and paste of text through a seat's data device. Pasting follows the compositor's selection
// announcements, picks the best text type the current offer has and reads it in the window's poll
// set (clipboard_io.h); copying offers the text under five types and answers every request for it
// from memory, whatever type was asked for. Drag and drop is not supported: its events only update
// the seat's serial and discard offers.
//
// Made by the display once both a seat and the data-device manager are bound; listener user data
// is this record. Used only on the window's event-loop thread.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct wl_data_device_manager;
struct wl_data_device;
struct wl_data_offer;
struct wl_data_source;

namespace teglo::app::wayland {

class Seat;
class ClipboardTransfers;

// The text types in order of preference; a copy offers them in this order.
inline constexpr std::array<std::string_view, 5> kClipboardMimeTypes = {
    "text/plain;charset=utf8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

// The most preferred text type among the offered ones; none when the offer has no text type.
std::optional<std::string_view> PreferredMimeType(std::span<const std::string> offered);

class SeatClipboard {
 public:
  // Adds the data device's listener; the device is owned from here on.
  SeatClipboard(Seat& seat, wl_data_device_manager* manager, wl_data_device* device,
                ClipboardTransfers& transfers);
  // Forgets the clipboard offer, destroys every offer and the source, releases the device.
  ~SeatClipboard();
  SeatClipboard(const SeatClipboard&) = delete;
  SeatClipboard& operator=(const SeatClipboard&) = delete;

  // Starts reading the selection's text unless a read is pending already. False when there is
  // nothing to read (no offer with a text type) or no pipe can be made: no answer will come.
  bool Read();
  // Puts the text on the clipboard (a new data source replacing ours); without a data device it
  // is only cleared here.
  void Write(std::string bytes);
  // Destroys our data source, if any.
  void DestroySource();

  // For the listeners.
  Seat& seat() const { return seat_; }
  void AddOffer(wl_data_offer* offer);
  void AddOfferType(wl_data_offer* offer, const char* type);
  void Selection(wl_data_offer* offer);
  // Destroys every offer but the clipboard's.
  void FlushOffers();
  void Send(int fd);
  void Cancelled(wl_data_source* source);

  // For tests: the live offers and the chosen one.
  size_t offers() const { return offers_.size(); }
  std::optional<std::string_view> mime_type() const;

 private:
  Seat& seat_;
  wl_data_device_manager* manager_;
  wl_data_device* device_;
  ClipboardTransfers& transfers_;
  std::map<wl_data_offer*, std::vector<std::string>> offers_;
  wl_data_offer* clipboard_ = nullptr;
  std::string_view mime_type_;
  wl_data_source* source_ = nullptr;
  std::shared_ptr<const std::string> content_;
};

}  // namespace teglo::app::wayland
