// The program's icon in the desktop's tray: a StatusNotifierItem with its menu, written on the
// program's own D-Bus client.
//
//   if (tray::Available()) {
//     auto t = std::make_shared<tray::Tray>(tray::Callbacks{.on_open_config = open, .on_quit = quit});
//     std::jthread runner([t](std::stop_token st) { (void)t->Run(st); });
//   }
//
// Run exports the item at /StatusNotifierItem under "org.kde.StatusNotifierItem-<pid>-<n>" on a
// connection of its own, with the menu (com.canonical.dbusmenu) at /MenuBar, registers it with the
// StatusNotifierWatcher, and registers again whenever the watcher's name gets a new owner (a panel
// restart). Activations of the icon and menu clicks arrive on the connection's dispatch threads
// and go through one queue to a single click-handler thread, which alone calls the callbacks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::ui::tray {

// Whether a tray host is running: asks the session bus whether "org.kde.StatusNotifierWatcher"
// has an owner, on a connection opened and closed for the question. Waits for the bus's answer.
bool Available();

// What the tray calls; an absent callback makes its event do nothing. Both are called from the
// tray's click-handler thread.
struct Callbacks {
  std::function<void()> on_open_config;  // "Open Configuration" and activating the icon
  std::function<void()> on_quit;         // "Quit", once
};

struct Options {
  // Times the icon's second setting; null: the real clock.
  Clock* clock = nullptr;
  // The PNG of the icon; empty: assets::TrayIconSni().
  std::function<Result<std::span<const unsigned char>>()> read_icon;
};

// The texts the item shows.
inline constexpr char kTooltip[] = "Zorvik Server";
inline constexpr char kOpenConfigLabel[] = "Open Configuration";
inline constexpr char kOpenConfigTooltip[] = "Open the configuration window";
inline constexpr char kQuitLabel[] = "Quit";
inline constexpr char kQuitTooltip[] = "Quit Zorvik Server";
// Hosts that registered just after the first announcement of the icon get it again this late.
inline constexpr Duration kIconResetDelay = std::chrono::milliseconds(200);

class Tray {
 public:
  explicit Tray(Callbacks callbacks, Options options = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the tray on the calling thread until it quits: after the "Quit" entry (which calls
  // on_quit first), after Quit(), or when `stop` is requested (without calling on_quit). Fails
  // when the session bus cannot be reached or the item cannot be exported, and when the bus
  // connection is lost. At most once per Tray.
  Status Run(std::stop_token stop = {});

  // Ends the tray; later calls do nothing. Any thread; callbacks are not called.
  void Quit();

 private:
  struct State;
  Callbacks callbacks_;
  Options options_;
  std::stop_source quit_;
  std::atomic<bool> ran_ = false;
};

}  // namespace zorvik::ui::tray
