// A stand-in KWin on a private bus, for the KDE active-window back-end: testing/standins/kwin.py
// (python3-dbus) owns org.kde.KWin, runs each loaded script under node with a mocked workspace
// (testing/standins/kwin_script_host.js) and makes the scripts' callDBus calls from its own
// connection, as KWin would. Its record of every call, script line and callback outcome is read
// back as one line of text each:
//
//   call org.kde.kwin.Scripting.loadScript(/run/zorvik-kwin-activewindow.js, zorvik-activewindow) mode=0600
//   bus RequestName(com.zorvik.Window, 4)        (the bus calls of other connections, eavesdropped)
//   print zorvik: KWin script loaded
//   raise Krita / activate Krita                  (workspace.raiseWindow, workspace.activeWindow = w)
//   callDBus ActiveWindowChanged(Krita, krita) ok (or the error name the callback got)
//
//   testing::KwinScriptingStandin kwin(bus, dir / "kwin.log", {.state = R"({"windows": [...], "active":
//   0})"}); kwin.Activate("1");   // the running scripts see window 1 activated
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "testing/bus_service.h"
#include "testing/dbus_daemon.h"

namespace ostrand {
class Conn;
}

namespace zorvik::testing {

class KwinScriptingStandin {
 public:
  struct Options {
    bool kwin5_only = false;   // answer only the KWin 5 scripting names
    std::string state = "{}";  // the workspace (kwin_script_host.js) and "activeCaption"
    // {"<interface>.<member>": "error" | "stall" | "wrongtype", "callDBus.<method>": "drop"}
    std::string faults = "{}";
  };
  KwinScriptingStandin(const DbusDaemon& bus, std::filesystem::path record, Options options);
  KwinScriptingStandin(const DbusDaemon& bus, std::filesystem::path record)
      : KwinScriptingStandin(bus, std::move(record), Options{}) {}
  ~KwinScriptingStandin();
  KwinScriptingStandin(const KwinScriptingStandin&) = delete;
  KwinScriptingStandin& operator=(const KwinScriptingStandin&) = delete;

  bool Running() const { return service_ && service_->Running(); }
  // Its unique bus name.
  const std::string& UniqueName() const { return unique_name_; }
  // Kills it: KWin is gone from the bus.
  void Stop();

  Status SetState(const std::string& json);
  Status SetFaults(const std::string& json);
  // Activates window `index_json` (an index or "null") in every running script; how many.
  Result<int> Activate(const std::string& index_json);
  // Calls com.zorvik.Window's `method` from KWin's connection: "" or the error name.
  Result<std::string> Call(const std::string& method, const std::string& caption,
                           const std::string& resource_class);

  // The record so far, one line of text per entry (see above).
  std::vector<std::string> Record() const;
  // Waits (real time) until the record holds a line equal to `line`.
  bool WaitFor(const std::string& line, Duration limit = std::chrono::seconds(10)) const;
  // The path of the stand-in's script host, for running a script under node directly.
  static std::string ScriptHost();

 private:
  std::filesystem::path record_;
  std::unique_ptr<BusService> service_;
  std::shared_ptr<ostrand::Conn> control_;
  std::string unique_name_;
};

// Runs one script under node with the workspace `state` (kwin_script_host.js), feeds it the
// `activations` (index or "null" each) and returns its output lines as KwinScriptingStandin::Record would
// show them ("print ...", "raise ...", "activate ...", "error ..."), a callDBus with its target:
// "callDBus <service> <path> <interface>.<method>(a, b)".
std::vector<std::string> RunKwinScript(const std::string& script, const std::string& state,
                                       const std::vector<std::string>& activations = {});

}  // namespace zorvik::testing
