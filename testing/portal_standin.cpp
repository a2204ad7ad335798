/*
 * Serves a scripted ScreenCast portal on a private bus through two connections: one owns the
 * portal name and exports the methods, the other owns no name and sends decoy signals. Each
 * request method records its call, looks up its Step and, unless scripted to fail, queues
 * Emissions with due times. A background jthread waits on the condition variable until the
 * earliest emission is due and sends it outside the lock. steps_, queue_, calls_, closed_, remote_
 * and pw_socket_ are shared by that thread, the bus callbacks and the test under mu_.
 * SetRemoteReply re-exports the method table so that OpenPipeWireRemote takes its new form.
 */
#include "testing/portal_standin.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ostrand/conn.h"
#include "ostrand/export.h"
#include "ostrand/message.h"

namespace zorvik::testing {
namespace {

using ostrand::Any;
using ostrand::ObjectPath;
using ostrand::Value;

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// "/org/freedesktop/portal/desktop/<kind>/1_42/<token>" for the caller ":1.42".
std::string ObjectFor(std::string_view kind, std::string sender, const std::string& token) {
  // Only one leading colon is dropped and every dot becomes an underscore, so ":1.42" and "1.42"
  // map to the same path.
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPath) + "/" + std::string(kind) + "/" + sender + "/" + token;
}

// The text of an a{sv} option in the call's body, or "".
std::string OptionText(const std::vector<Value>& body, size_t index, const char* key) {
  // index is the position of the options dictionary among the call's arguments: 0 for
  // CreateSession, 1 for SelectSources, 2 for Start.
  if (body.size() <= index) return "";
  const auto* d = body[index].If<ostrand::Dict>();
  if (d == nullptr) return "";
  const Value* v = d->Find(Value(std::string(key)));
  if (v == nullptr) return "";
  // a{sv} values are variants, so the entry is unwrapped before the string test; a value that is
  // not a string also gives "".
  const auto* s = ostrand::Unwrap(*v).If<std::string>();
  return s != nullptr ? *s : "";
}

int ConnectTo(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PortalStandin::PortalStandin(const DbusDaemon& bus) {
  auto conn = ostrand::Connect(bus.UnixAddress());
  auto other = ostrand::Connect(bus.UnixAddress());
  if (!conn || !other) return;
  // With DoNotQueue the request fails at once if the name already has an owner; anything short of
  // primary ownership leaves conn_ unset and Running() false.
  auto owned = (*conn)->RequestName(kName, ostrand::kNameFlagDoNotQueue);
  if (!owned || *owned != ostrand::kRequestNameReplyPrimaryOwner) return;
  other_ = std::move(*other);
  // The thread starts before conn_ is set, but it sends only queued emissions, and nothing is
  // queued until Export has registered the methods.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  conn_ = std::move(*conn);
  Export();
}

PortalStandin::~PortalStandin() {
  // The thread is stopped and joined before the connections close, so no Send runs on a closed
  // connection.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (conn_) (void)conn_->Close();
  if (other_) (void)other_->Close();
}

PortalResults PortalStandin::DefaultStartResults() {
  PortalResults props{{"position", ValueOf(std::tuple<int32_t, int32_t>{0, 0})},
                      {"size", ValueOf(std::tuple<int32_t, int32_t>{1920, 1080})}};
  std::vector<std::tuple<uint32_t, PortalResults>> streams{{42u, props}};
  return {{"streams", ValueOf(streams)}, {"restore_token", Any(Value(std::string("new-token")))}};
}

void PortalStandin::Script(const std::string& method, Step step) {
  std::lock_guard lock(mu_);
  // A later Script for the same method replaces the earlier Step.
  steps_[method] = std::move(step);
}

void PortalStandin::SetPipeWireSocket(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  pw_socket_ = std::move(path);
}

void PortalStandin::SetRemoteReply(RemoteReply r) {
  {
    std::lock_guard lock(mu_);
    remote_ = r;
  }
  // Export runs after the lock is released because it takes mu_ itself to read remote_.
  Export();
}

std::vector<PortalStandin::Call> PortalStandin::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> PortalStandin::ClosedSessions() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void PortalStandin::Record(const std::string& method, const std::string& sender, const ostrand::Message& msg) {
  // The path is read before locking; a message without a path header is recorded with "".
  const ObjectPath* path = msg.headers.Path();
  std::lock_guard lock(mu_);
  calls_.push_back({method, sender, path != nullptr ? path->String() : "", msg.body});
}

Status PortalStandin::Answer(const std::string& method, const std::string& sender, const ostrand::Message& msg,
                             const std::string& token, PortalResults defaults) {
  Record(method, sender, msg);
  std::lock_guard lock(mu_);
  // An unscripted method uses a default Step: code 0, no delay, the method's default results.
  Step step = steps_.contains(method) ? steps_[method] : Step{};
  // A scripted error replaces the reply, so no Response is queued; the call was still recorded
  // above.
  if (!step.error.empty()) return Fail(ostrand::NewError(step.error, {Value(std::string("scripted"))}));
  const std::string path = ObjectFor("request", sender, token);
  const SteadyTime now = std::chrono::steady_clock::now();
  // The decoys are all due at once and carry code 2: from the portal on token+"x" (token "t" gives
  // ".../request/1_42/tx"), then from the other connection on the real path, once broadcast and
  // once addressed.
  if (step.decoys) {
    queue_.push_back({now, sender, ObjectFor("request", sender, token + "x"), 2, {}, 0});
    queue_.push_back({now, sender, path, 2, {}, 1});
    queue_.push_back({now, sender, path, 2, {}, 2});
  }
  if (step.respond) {
    // A decoy goes first: the real answer waits at least a little behind it.
    Duration delay = step.decoys ? std::max<Duration>(step.delay, std::chrono::milliseconds(200)) : step.delay;
    // Scripted results replace the defaults entirely rather than merging with them.
    queue_.push_back({now + delay, sender, path, step.code, step.results.value_or(std::move(defaults)), 0});
  }
  // Wakes Run if it is waiting on an empty queue.
  cv_.notify_all();
  return {};
}

void PortalStandin::Export() {
  // remote_ is copied under the lock so that the switch below sees a single value.
  RemoteReply remote;
  {
    std::lock_guard lock(mu_);
    remote = remote_;
  }
  ostrand::MethodTable table;
  table.Add("CreateSession",
            [this](ostrand::Sender s, const ostrand::Message& m, PortalResults) -> ostrand::Reply<ObjectPath> {
              // A missing handle_token gives "", so the request path ends in a slash.
              const std::string token = OptionText(m.body, 0, "handle_token");
              // The session path comes from session_handle_token by the same scheme and is handed
              // back as session_handle in CreateSession's default results.
              const std::string session = ObjectFor("session", s, OptionText(m.body, 0, "session_handle_token"));
              ZORVIK_TRY(Answer("CreateSession", s, m, token, {{"session_handle", Any(Value(ObjectPath(session)))}}));
              // The reply names the request path on which the queued Response will be emitted.
              return ostrand::ReplyOf(ObjectPath(ObjectFor("request", s, token)));
            });
  table.Add("SelectSources", [this](ostrand::Sender s, const ostrand::Message& m, ObjectPath,
                                    PortalResults) -> ostrand::Reply<ObjectPath> {
    const std::string token = OptionText(m.body, 1, "handle_token");
    ZORVIK_TRY(Answer("SelectSources", s, m, token, {}));
    return ostrand::ReplyOf(ObjectPath(ObjectFor("request", s, token)));
  });
  table.Add("Start", [this](ostrand::Sender s, const ostrand::Message& m, ObjectPath, std::string,
                            PortalResults) -> ostrand::Reply<ObjectPath> {
    const std::string token = OptionText(m.body, 2, "handle_token");
    ZORVIK_TRY(Answer("Start", s, m, token, DefaultStartResults()));
    return ostrand::ReplyOf(ObjectPath(ObjectFor("request", s, token)));
  });
  switch (remote) {
    case RemoteReply::kSocket:
      table.Add("OpenPipeWireRemote", [this](ostrand::Sender s, const ostrand::Message& m, ObjectPath,
                                             PortalResults) -> ostrand::Reply<ostrand::UnixFd> {
        Record("OpenPipeWireRemote", s, m);
        std::filesystem::path socket_path;
        {
          std::lock_guard lock(mu_);
          socket_path = pw_socket_;
        }
        int fd = -1;
        // With a PipeWire socket set, the caller gets a live connection to it; otherwise it gets
        // one end of a socket pair whose other end is closed at once, so reads on it see end of
        // file.
        if (!socket_path.empty()) {
          fd = ConnectTo(socket_path);
        } else {
          int pair[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            ::close(pair[1]);
            fd = pair[0];
          }
        }
        if (fd < 0) return std::unexpected(ostrand::NewError("org.freedesktop.portal.Error.Failed", {}));
        return ostrand::ReplyOf(ostrand::UnixFd::Adopt(fd));
      });
      break;
    case RemoteReply::kNoDescriptor:
      table.Add("OpenPipeWireRemote", [this](ostrand::Sender s, const ostrand::Message& m, ObjectPath,
                                             PortalResults) -> ostrand::Reply<uint32_t> {
        Record("OpenPipeWireRemote", s, m);
        // Replies with a plain integer instead of a descriptor.
        return ostrand::ReplyOf(uint32_t{7});
      });
      break;
    case RemoteReply::kError:
      table.Add("OpenPipeWireRemote", [this](ostrand::Sender s, const ostrand::Message& m, ObjectPath,
                                             PortalResults) -> ostrand::Reply<ostrand::UnixFd> {
        Record("OpenPipeWireRemote", s, m);
        return std::unexpected(ostrand::NewError("org.freedesktop.portal.Error.NotAllowed", {Value("no remote")}));
      });
      break;
  }
  (void)conn_->ExportMethodTable(table, ObjectPath(kPath), kScreenCast);
  (void)conn_->ExportSubtreeMethodTable(
      ostrand::MethodTable().Add("Close",
                                 [this](ostrand::Sender s, const ostrand::Message& m) -> ostrand::Reply<> {
                                   // Close is accepted on any object below .../desktop/session,
                                   // whether or not CreateSession handed it out, and its path is
                                   // remembered.
                                   Record("Close", s, m);
                                   const ObjectPath* p = m.headers.Path();
                                   std::lock_guard lock(mu_);
                                   closed_.push_back(p != nullptr ? p->String() : "");
                                   return ostrand::ReplyOf();
                                 }),
      ObjectPath(std::string(kPath) + "/session"), "org.freedesktop.portal.Session");
}

void PortalStandin::Send(const Emission& e) {
  const char* iface = "org.freedesktop.portal.Request";
  // from selects the sender: 0 emits from the name owner, 1 broadcasts from the nameless
  // connection, and any other value sends an addressed signal from it.
  if (e.from == 0) {
    (void)conn_->Emit(ObjectPath(e.path), std::string(iface) + ".Response", e.code, e.results);
    return;
  }
  if (e.from == 1) {
    (void)other_->Emit(ObjectPath(e.path), std::string(iface) + ".Response", e.code, e.results);
    return;
  }
  // Addressed to the caller: the bus passes it whatever the caller's match rules say.
  auto msg = std::make_shared<ostrand::Message>(ostrand::Message::Signal(ObjectPath(e.path), iface, "Response"));
  (void)msg->SetBody(ostrand::MakeBody(e.code, e.results));
  // The destination header turns the signal into one delivered to e.dest alone.
  msg->headers.Set(ostrand::HeaderField::kDestination, ostrand::MakeVariant(e.dest));
  // The finished Call comes on the queue at once; taking it off ends the Call's hold on it.
  auto done = std::make_shared<ostrand::CallQueue>(1);
  (void)other_->Send(msg, done);
  (void)done->Pop();
}

void PortalStandin::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The waits take the stop token, so request_stop wakes the thread even while the queue is empty.
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    // The queue is unsorted; min_element returns the first of equal due times, so the decoys go
    // out in the order they were queued.
    auto first = std::min_element(queue_.begin(), queue_.end(),
                                  [](const Emission& a, const Emission& b) { return a.due < b.due; });
    if (first->due > std::chrono::steady_clock::now()) {
      const SteadyTime due = first->due;
      // The predicate never holds, so this wait lasts until `due` or a stop request; notifications
      // do not cut it short.
      cv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    // The emission is moved out and erased while the lock is held, so it is sent once even while
    // Answer appends.
    Emission e = std::move(*first);
    queue_.erase(first);
    // Send runs without the lock, so callbacks taking mu_ in Record, Answer or Close are not
    // blocked meanwhile.
    lock.unlock();
    Send(e);
    lock.lock();
  }
}

}  // namespace zorvik::testing
