// The desktop portal's screen cast: on Wayland the program may not read the screen itself, so it
// asks the portal over the session bus, the desktop shows its picker, and the portal hands back
// the PipeWire nodes of the shared monitors and a descriptor of a PipeWire connection to read them
// through. The PipeWire back-end runs one set-up per back-end:
//
//   auto s = ZORVIK_TRY(CreateScreenCast(LoadRestoreToken()));  // may wait for the picker
//   PwCapture cap; cap.Connect(s.pipewire_fd, s.streams[0].node_id);
//   ... once the first frame arrived: SaveRestoreToken(s.restore_token);
//   s.Close();                                                  // ends the portal session
//
// The restore token lets the portal skip the picker next time; it lies in
// ~/.config/zorvik/portal-restore-token and never goes to a log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrand/value.h"
#include "src/base/clock.h"
#include "src/base/error.h"

namespace ostrand {
class Conn;
}

namespace zorvik::screen {

inline constexpr std::string_view kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kPortalPath = "/org/freedesktop/portal/desktop";
// The whole set-up, the user's time in the picker included.
inline constexpr Duration kPortalSetupTimeout = std::chrono::seconds(30);

// One entry of the portal's stream list.
struct PortalStream {
  uint32_t node_id = 0;
  int position_x = 0;  // of the shared monitor in the compositor's logical desktop
  int position_y = 0;
  int size_w = 0;  // logical size of the shared monitor
  int size_h = 0;
  bool has_position = false;
  bool has_size = false;  // a size was sent and both its values are above 0
  friend bool operator==(const PortalStream&, const PortalStream&) = default;
};

// A set-up portal session. It owns the private bus connection (kept for the life of the
// back-end) and the PipeWire descriptor until the stream's connection takes a duplicate of it;
// Close (or the destructor) ends the session and the connection once.
struct PortalSession {
  std::shared_ptr<ostrand::Conn> conn;
  ostrand::ObjectPath handle;
  ostrand::UnixFd pipewire_fd;        // owning
  std::vector<PortalStream> streams;  // at least one
  std::string restore_token;          // the portal's new token; may be empty

  PortalSession() = default;
  PortalSession(PortalSession&& o) noexcept = default;
  PortalSession& operator=(PortalSession&& o) noexcept;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;
  ~PortalSession() { Close(); }
  void Close();
};

// Opens a private session-bus connection and runs CreateSession, SelectSources (monitors only,
// one, the permission kept until revoked, the restore token when not empty), Start (the picker)
// and OpenPipeWireRemote, all within `timeout`. Every failure after CreateSession closes the
// session; a failed CreateSession closes the connection.
Result<PortalSession> CreateScreenCast(std::string_view restore_token, Duration timeout = kPortalSetupTimeout);

// Calls Session.Close on the handle (when not empty; its outcome ignored), then closes conn.
void ClosePortalSession(const std::shared_ptr<ostrand::Conn>& conn, const ostrand::ObjectPath& handle);

// The object path a portal request of this connection and token lies at: for ":1.42" and
// "zorvik3", "/org/freedesktop/portal/desktop/request/1_42/zorvik3".
std::string PortalRequestPath(std::string_view unique_name, std::string_view token);

// The stream list of Start's results.
Result<std::vector<PortalStream>> ExtractStreams(const ostrand::Dict& results);
// The first two integers of an array of 32/64-bit integers, or of a list whose first two values
// are integers or doubles (truncated toward zero); nullopt for anything else.
std::optional<std::pair<int64_t, int64_t>> ParseIntPair(const ostrand::Value& v);

// ~/.config/zorvik/portal-restore-token, or empty without a home directory.
std::filesystem::path PortalTokenPath();
// The stored token without surrounding white space, or "" (no file, no home, a read failure).
std::string LoadRestoreToken();
// Stores a non-empty token (mode 0600, the directory made 0700 when missing); a failure is
// logged.
void SaveRestoreToken(std::string_view token);
// Removes the stored token so that the next set-up shows the picker.
void ClearRestoreToken();

}  // namespace zorvik::screen
