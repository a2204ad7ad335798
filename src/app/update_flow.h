// When the application asks the update checker, what it remembers of the answer and how the user
// hears of a new release. At most one check per 24 hours reaches the endpoint, across restarts and
// across both triggers (30 s after start, and the About window); the time and the newest version
// are kept in server.json. A newer release is announced once per run by a desktop notification,
// and the main window's update bar says how to update this installation. Zorvik on Linux never
// installs a release itself: an install request always ends refused.
//
// The application object owns one UpdateFlow and wires it in:
//   - start-up:      flow.StartupCheck(quit)                  (kept until shutdown)
//   - About window:  flow.StartAboutCheck(quit), flow.Available()
//   - main window:   flow.Bar(), flow.Busy(), flow.UpdateNow()
//   - options:       notify (desktop notification), connected_devices (the device server's
//                    tracker), refresh_main_window, request_quit
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/app/update_howto.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/update/update.h"

namespace zorvik::config {
class Manager;
}

namespace zorvik::app {

inline constexpr Duration kCheckInterval = std::chrono::hours(24);
inline constexpr Duration kStartupCheckDelay = std::chrono::seconds(30);
inline constexpr Duration kUpdateCheckTimeout = std::chrono::seconds(60);
inline constexpr Duration kUpdateInstallTimeout = std::chrono::minutes(10);

// What the main window draws; the bar is hidden while how_to is empty.
struct UpdateBar {
  std::string how_to;
  bool can_install = false;
  bool installing = false;
  friend bool operator==(const UpdateBar&, const UpdateBar&) = default;
};

struct UpdateFlowOptions {
  config::Manager* config = nullptr;  // required
  std::string running_version;        // the build's version
  // The checker to ask; null: update::Default() at each check.
  std::shared_ptr<update::ManifestSource> checker;
  // Tells the user (summary, body); the program passes the desktop notification. Null: the notice
  // is logged.
  std::function<void(const std::string&, const std::string&)> notify;
  // Installs a release; null: ApplyUpdate's built-in path.
  std::function<Status(const Context&, const update::Manifest&)> install;
  // Whether updating now would disturb the user; null: connected_devices() > 0.
  std::function<bool()> busy;
  // The number of devices the device server's tracker lists; null while there is no device server.
  std::function<size_t()> connected_devices;
  // Redraws the main window (its update bar follows the stored version).
  std::function<void()> refresh_main_window;
  // Asks the application to quit (after an install has started).
  std::function<void()> request_quit;
  // The client ApplyUpdate downloads with; null: the process's default client.
  update::HttpClient* download_client = nullptr;
  // The wall clock of the 24 h rule and the stored times, and the clock of the timers. Null: real.
  Clock* clock = nullptr;
  // The how-to text; null: the process's one.
  UpdateHowTo* how_to = nullptr;
  // How long StartupCheck waits before its check.
  Duration startup_delay = kStartupCheckDelay;
};

class UpdateFlow {
 public:
  explicit UpdateFlow(UpdateFlowOptions options);

  // One check, unless checks are off, one ran in the last 24 h or one is in flight.
  void CheckForUpdate(const Context& ctx, std::string_view reason);
  // The About window's check: reason "about window", at most 60 s.
  void CheckFromAboutWindow(const Context& parent);
  // Waits the start-up delay (30 s) on the clock, then checks with reason "startup" for at most 60 s. The thread ends
  // early when quit ends or the thread is asked to stop.
  std::jthread StartupCheck(const Context& quit);
  // The About window's check on a thread the flow keeps, so the window may close before it ends:
  // returns at once, and starts nothing while an earlier one still runs. The check ends early
  // when quit ends or the flow goes (its destructor stops and joins the thread). after, when set,
  // runs on that thread once the check has ended (the open About window redraws).
  void StartAboutCheck(const Context& quit, std::function<void()> after = nullptr);
  // Whether an About check started by StartAboutCheck is still running.
  bool AboutCheckRunning() const;
  // Ends a running About check and waits for its thread; later StartAboutCheck calls start
  // nothing. For the program's shutdown: the check writes the configuration, which goes with the
  // application object while the flow stays.
  void StopAboutCheck();

  // The newer release found in this run, if any.
  std::optional<update::Manifest> Available() const;
  // The main window's update bar, from the stored version.
  UpdateBar Bar();
  bool Busy() const;

  // The main window's install request; on this platform it always ends with Failed() set.
  void UpdateNow();
  bool Installing() const;
  bool Failed() const;

  // The built-in install path: download the artifact for this platform and apply it.
  Status ApplyUpdate(const Context& ctx, const update::Manifest& manifest);

 private:
  Result<update::Manifest> Ask(const Context& ctx);
  void RecordCheckTime();
  void RecordVersion(const std::string& version);
  void Announce(const update::Manifest& m);
  void Notify(const std::string& summary, const std::string& body);
  void Refresh();
  // Whether an install is under way.
  Result<bool> InstallNow(const Context& ctx);
  void FinishInstall(const update::Manifest& m);
  Clock& clock() const;

  UpdateFlowOptions options_;
  mutable std::mutex mu_;
  std::optional<update::Manifest> latest_;
  bool told_ = false;
  bool running_ = false;
  bool installing_ = false;
  bool failed_ = false;
  mutable std::mutex about_mu_;
  bool about_running_ = false;  // guarded by about_mu_
  bool about_stopped_ = false;  // guarded by about_mu_
  // Last: stopped and joined before anything the check uses goes.
  std::jthread about_check_;
};

}  // namespace zorvik::app
