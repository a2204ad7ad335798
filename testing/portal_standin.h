// A stand-in desktop portal on a private bus, on Ostrand: it owns org.freedesktop.portal.Desktop,
// exports the ScreenCast methods on /org/freedesktop/portal/desktop and Session.Close below
// .../desktop/session, answers each request with a Response signal on the request path derived
// from the caller's unique name and its handle_token, and records every call with its body.
// Each test scripts the answers: response codes, delays, odd results, D-Bus errors, responses
// that must not count (another path, another connection) and the OpenPipeWireRemote reply.
//
//   testing::DbusDaemon bus;
//   testing::PortalStandin portal(bus);
//   portal.Script("Start", {.code = 1});          // the user cancels the picker
//   ... screen::CreateScreenCast("") ...
//   EXPECT_EQ(portal.ClosedSessions().size(), 1u);
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrand/export.h"
#include "ostrand/message.h"
#include "ostrand/traits.h"
#include "ostrand/value.h"
#include "src/base/clock.h"
#include "testing/dbus_daemon.h"

namespace ostrand {
class Conn;
}

namespace zorvik::testing {

using PortalResults = std::map<std::string, ostrand::Any>;

class PortalStandin {
 public:
  // How one request method (CreateSession, SelectSources, Start) answers.
  struct Step {
    uint32_t code = 0;
    // The Response's results; nullopt: the default ones (a session handle for CreateSession,
    // one stream and a restore token for Start, nothing for SelectSources).
    std::optional<PortalResults> results = std::nullopt;
    Duration delay{};           // between the call and the Response
    bool respond = true;        // false: the picker never closes
    std::string error = {};     // a D-Bus error name to answer the call with instead
    // Responses that must not end the caller's wait, sent before the real one: code 2 on another
    // request path of the caller, and code 2 on the right path from another connection, once
    // broadcast and once addressed to the caller.
    bool decoys = false;
  };
  enum class RemoteReply { kSocket, kNoDescriptor, kError };

  struct Call {
    std::string method;  // "CreateSession", ..., "Close"
    std::string sender;  // the caller's unique name
    std::string path;    // the object called
    std::vector<ostrand::Value> body;
  };

  explicit PortalStandin(const DbusDaemon& bus);
  ~PortalStandin();
  PortalStandin(const PortalStandin&) = delete;
  PortalStandin& operator=(const PortalStandin&) = delete;

  bool Running() const { return conn_ != nullptr; }
  void Script(const std::string& method, Step step);
  // OpenPipeWireRemote hands out a socket connected to this path (PipeWire's pipewire-0); without
  // one, one end of a fresh socket pair.
  void SetPipeWireSocket(std::filesystem::path path);
  void SetRemoteReply(RemoteReply r);

  std::vector<Call> Calls() const;
  // The session objects on which Session.Close was called.
  std::vector<std::string> ClosedSessions() const;

  // The defaults of Start's results: one stream (node 42 at 0,0 of 1920×1080) and "new-token".
  static PortalResults DefaultStartResults();
  // A value of any typed form (a tuple, a vector of tuples ...) for a results entry.
  template <class T>
  static ostrand::Any ValueOf(const T& v) {
    return ostrand::Any(ostrand::MakeBody(v)[0]);
  }

 private:
  struct Emission {
    SteadyTime due;
    std::string dest;  // the caller (used by the addressed decoy only)
    std::string path;
    uint32_t code;
    PortalResults results;
    int from = 0;  // 0: the portal; 1: the other connection, broadcast; 2: the same, addressed
  };

  void Export();
  Status Answer(const std::string& method, const std::string& sender, const ostrand::Message& msg,
                          const std::string& token, PortalResults defaults);
  void Record(const std::string& method, const std::string& sender, const ostrand::Message& msg);
  void Run(std::stop_token stop);
  void Send(const Emission& e);

  std::shared_ptr<ostrand::Conn> conn_;
  std::shared_ptr<ostrand::Conn> other_;  // another connection, owning no name
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Step> steps_;
  RemoteReply remote_ = RemoteReply::kSocket;
  std::filesystem::path pw_socket_;
  std::vector<Call> calls_;
  std::vector<std::string> closed_;
  std::vector<Emission> queue_;
  std::jthread thread_;
};

}  // namespace zorvik::testing
