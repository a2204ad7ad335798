// Stand-ins for the compositors' own D-Bus services, on Ostrand's exports on a private bus:
// KWin (its support-information text, its on-screen keyboard's "enabled", its input devices'
// writable "outputName") and Mutter's display configuration (GetCurrentState with its full reply
// signature). Each records the calls it saw and fails on demand; no desktop runs.
//
//   testing::DbusDaemon bus;
//   testing::KwinServicesStandin kwin(bus);
//   kwin.SetSupportText("Screens\n=======\n...");
//   kwin.AddInputDevice("event7");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/dbus_daemon.h"

namespace ostrand {
class Conn;
}

namespace zorvik::testing {

class KwinServicesStandin {
 public:
  // Owns "org.kde.KWin" on the bus; Running() says whether that worked.
  explicit KwinServicesStandin(const DbusDaemon& bus);
  ~KwinServicesStandin();
  KwinServicesStandin(const KwinServicesStandin&) = delete;
  KwinServicesStandin& operator=(const KwinServicesStandin&) = delete;
  bool Running() const { return conn_ != nullptr; }

  // Every call seen, in order: "supportInformation", "get enabled", "set enabled true|false|?",
  // "set outputName <event> <value>", "get outputName <event>".
  std::vector<std::string> Calls();

  // org.kde.KWin.supportInformation on /KWin: this text; with fail set an error; with
  // not_text an integer in its place.
  void SetSupportText(std::string text, bool fail = false, bool not_text = false);

  // /VirtualKeyboard's "enabled" (org.kde.kwin.VirtualKeyboard): its value; reads and writes
  // fail on demand; as_text answers a text instead of a bool.
  void SetKeyboard(bool enabled, bool fail_get = false, bool fail_set = false, bool as_text = false);
  bool KeyboardEnabled();

  // /org/kde/KWin/InputDevice/<event> with org.kde.KWin.InputDevice's writable "outputName";
  // with refuse_set every write fails.
  void AddInputDevice(const std::string& event, bool refuse_set = false);
  std::optional<std::string> OutputName(const std::string& event);

 private:
  struct Device {
    std::string output_name;
    bool refuse_set = false;
  };
  void Record(std::string call);

  std::shared_ptr<ostrand::Conn> conn_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string support_text_;
  bool support_fail_ = false, support_not_text_ = false;
  bool kb_enabled_ = true, kb_fail_get_ = false, kb_fail_set_ = false, kb_as_text_ = false;
  std::map<std::string, Device> devices_;
};

// Mutter's display configuration ("org.gnome.Mutter.DisplayConfig" at
// /org/gnome/Mutter/DisplayConfig), answering GetCurrentState with
// (u a((ssss)a(siiddada{sv})a{sv}) a(iiduba(ssss)a{sv}) a{sv}).
class MutterStandin {
 public:
  struct Mode {
    int32_t w = 0;
    int32_t h = 0;
    bool current = false;
    // The property map holds "is-current" only when set (also as false when not current).
    bool has_current_property = true;
  };
  struct Monitor {
    std::string connector;
    std::vector<Mode> modes;
  };
  struct Logical {
    int32_t x = 0;
    int32_t y = 0;
    double scale = 1;
    uint32_t transform = 0;
    std::vector<std::string> connectors;  // its physical monitors; mirrored when several
  };
  // What the reply looks like: the full one; only three values; a text in place of the monitor
  // list; a text in place of the logical monitor list.
  enum class Shape { kFull, kThreeValues, kMonitorsNotList, kLogicalNotList };

  explicit MutterStandin(const DbusDaemon& bus);
  ~MutterStandin();
  MutterStandin(const MutterStandin&) = delete;
  MutterStandin& operator=(const MutterStandin&) = delete;
  bool Running() const { return conn_ != nullptr; }

  void SetState(std::vector<Monitor> monitors, std::vector<Logical> logical);
  void SetShape(Shape shape);
  void SetFail(bool fail);
  int Calls();

 private:
  std::shared_ptr<ostrand::Conn> conn_;
  std::mutex mu_;
  std::vector<Monitor> monitors_;
  std::vector<Logical> logical_;
  bool fail_ = false;
  int calls_ = 0;
};

}  // namespace zorvik::testing
