/*
 * Drives the ScreenCast interface of the desktop portal over a private session-bus connection and
 * parses what the portal sends back. CreateSession, SelectSources and Start each go through
 * Request, which subscribes to the Response signal on the request path predicted from the
 * connection's unique name and a fresh token, makes the call, and waits for that signal under one
 * shared deadline; OpenPipeWireRemote is a plain call whose reply holds the descriptor.
 * PortalSession owns the connection and session handle and closes them once. The helpers turn
 * loosely typed bus values into integers, node ids and pairs, and keep the restore token in a file
 * in the config directory.
 */
#include "src/screen/portal.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "ostrand/conn.h"
#include "ostrand/traits.h"
#include "src/base/context.h"
#include "src/base/file.h"
#include "src/base/text.h"
#include "src/config/config.h"
#include "src/logging/log.h"

namespace zorvik::screen {
namespace {

using ostrand::Value;

constexpr std::string_view kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr std::string_view kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kTokenFile = "portal-restore-token";

// Request tokens never repeat within the process, also across sessions.
std::atomic<uint64_t> g_token_seq{0};

// fetch_add returns the old value, so the first token of the process is "zorvik1"; the atomic
// keeps tokens distinct even when set-ups run concurrently.
std::string NextToken() { return fmt::format("zorvik{}", g_token_seq.fetch_add(1) + 1); }

// The D-Bus signature a received value came with, for error texts.
std::string SignatureText(const Value& v) {
  // A value still wrapped in a variant reports the signature it travelled with; otherwise the
  // signature is derived from the value itself.
  if (const auto* var = v.If<ostrand::Variant>()) return std::string(var->Sig().View());
  if (v.IsMissing()) return "nothing";
  auto sig = ostrand::SignatureOf(v);
  return sig ? std::string(sig->View()) : "unknown";
}

// Finds a string-keyed entry; a dictionary whose key signature is not "s" yields nullptr instead
// of a lookup with the wrong key type. The entry found may still be wrapped in a variant, so
// callers Unwrap it.
const Value* Lookup(const ostrand::Dict& d, const char* key) {
  if (d.key.View() != "s") return nullptr;
  return d.Find(Value(std::string(key)));
}

// Converts a double to int64 without overflowing the cast: 9.2233720368547758e18 is 2^63, just
// past the int64 range, so values at or beyond plus or minus 2^63, infinities included, clamp to
// the limits, and NaN becomes 0.
int64_t Saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // toward zero
}

// Clamps to the int range, so 5000000000 becomes 2147483647 instead of wrapping.
int ToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Widens any 32- or 64-bit integer to int64; a uint64 above INT64_MAX saturates to INT64_MAX. A
// double counts only when floats is true, truncated by Saturate, and every other type gives
// nullopt.
std::optional<int64_t> IntegerOf(const Value& v, bool floats) {
  if (const auto* x = v.If<int32_t>()) return *x;
  if (const auto* x = v.If<uint32_t>()) return *x;
  if (const auto* x = v.If<int64_t>()) return *x;
  if (const auto* x = v.If<uint64_t>()) {
    return *x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(*x);
  }
  if (const auto* x = v.If<double>(); x != nullptr && floats) return Saturate(*x);
  return std::nullopt;
}

// The node id of a stream: an unsigned or non-negative signed 32- or 64-bit integer that fits a
// node id (a larger one would name another node).
std::optional<uint32_t> NodeIdOf(const Value& v) {
  // The type check comes first so that a double is refused here even though IntegerOf could read
  // one.
  if (!v.Is<uint32_t>() && !v.Is<uint64_t>() && !v.Is<int32_t>() && !v.Is<int64_t>()) return std::nullopt;
  auto n = IntegerOf(v, false);
  // Example: an int32 of -1 fails the sign test, and a uint64 of 5000000000 exceeds 4294967295;
  // both give nullopt.
  if (!n || *n < 0 || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// Waits for the Response of the portal request that `call` makes, under ctx.
class RequestWait {
 public:
  RequestWait(ostrand::Conn& conn, std::string path) : conn_(conn), path_(std::move(path)) {}
  RequestWait(const RequestWait&) = delete;
  RequestWait& operator=(const RequestWait&) = delete;
  // Undoes Subscribe only when it fully succeeded; a Subscribe that failed halfway has already
  // removed its match rule.
  ~RequestWait() {
    if (!subscribed_) return;
    conn_.RemoveSignal(queue_);
    (void)conn_.RemoveMatchSignal(rule_);
  }

  Status Subscribe(const Context& ctx) {
    // Only the portal's own connection may answer: the bus routes only its signals here, and
    // the queue takes only those of the name's current owner (a directed signal from anyone
    // else passes the bus's match rules).
    rule_ = {{"sender", std::string(kPortalName)},
             {"path", path_},
             {"interface", std::string(kRequestInterface)},
             {"member", "Response"}};
    if (auto st = conn_.AddMatchSignalContext(ctx, rule_); !st) return Fail(Wrap("add match", st.error()));
    // The queue is registered only after the bus-side match rule exists, and the rule is removed
    // again if registering the queue fails.
    queue_ = std::make_shared<ostrand::SignalQueue>(1);
    auto st = conn_.SignalFrom(queue_, {.sender = std::string(kPortalName),
                                        .path = ostrand::ObjectPath(path_),
                                        .interface = std::string(kRequestInterface),
                                        .member = "Response"});
    if (!st) {
      (void)conn_.RemoveMatchSignal(rule_);
      return Fail(Wrap("add match", st.error()));
    }
    subscribed_ = true;
    return {};
  }

  // The results of a successful response.
  Result<ostrand::Dict> Wait(const Context& ctx) {
    // An empty Pop is reported as ctx's error when ctx has one (deadline or cancel), otherwise as
    // a closed connection.
    auto sig = queue_->Pop(ctx.Token());
    if (!sig) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(ostrand::ErrClosed);
    }
    const std::vector<Value>& body = (*sig)->body;
    // A Response body is a uint32 code followed by an a{sv} of results; code 0 is success, and the
    // codes 1 and 2 of the tests come out as "portal denied (response=1)" and "(response=2)".
    const uint32_t* code = body.empty() ? nullptr : body[0].If<uint32_t>();
    if (code == nullptr) return Fail("unexpected response type");
    if (*code != 0) return Fail(fmt::format("portal denied (response={})", *code));
    // Results of another type, or none at all, give an empty dictionary, not an error; callers
    // then fail on the keys they need.
    if (body.size() > 1) {
      if (const auto* d = body[1].If<ostrand::Dict>(); d != nullptr && d->key.View() == "s" && d->value.View() == "v") {
        return *d;
      }
    }
    return ostrand::Dict{};
  }

 private:
  ostrand::Conn& conn_;
  std::string path_;
  // The bus-side match rule, kept so the destructor can remove exactly it.
  std::vector<ostrand::MatchOption> rule_;
  std::shared_ptr<ostrand::SignalQueue> queue_;
  // Set only once both the match rule and the queue are in place.
  bool subscribed_ = false;
};

using PortalOptions = std::map<std::string, ostrand::Any>;

// Makes one portal request: subscribes to its predicted path, calls, and waits for the answer.
Result<ostrand::Dict> Request(const Context& ctx, ostrand::Conn& conn, const std::string& token,
                              std::string_view method, std::vector<Value> args) {
  // names[0] is used as the connection's unique name; with no names the path is predicted from an
  // empty sender.
  const std::vector<std::string> names = conn.Names();
  RequestWait wait(conn, PortalRequestPath(names.empty() ? "" : names[0], token));
  // Subscribe must finish before the call is made, and wait's destructor removes the subscription
  // on every return from here on.
  ZORVIK_TRY(wait.Subscribe(ctx));
  // The request path in the reply is not read: the answer may come before the reply does.
  auto call = conn.Object(std::string(kPortalName), ostrand::ObjectPath(std::string(kPortalPath)))
                  .CallWithContext(ctx, fmt::format("{}.{}", kScreenCast, method), 0, std::move(args));
  // An error reply fails the request at once, without waiting for a Response.
  if (call->err) return Fail(*call->err);
  return wait.Wait(ctx);
}

}  // namespace

// Close first ends this object's own session, if any, so taking over o's connection does not leave
// it open; the moved shared_ptr leaves o without a connection, so o's destructor closes nothing.
PortalSession& PortalSession::operator=(PortalSession&& o) noexcept {
  if (this != &o) {
    Close();
    conn = std::move(o.conn);
    handle = std::move(o.handle);
    pipewire_fd = std::move(o.pipewire_fd);
    streams = std::move(o.streams);
    restore_token = std::move(o.restore_token);
  }
  return *this;
}

// Exchanging conn for nullptr makes a second Close, and the destructor after an explicit Close, do
// nothing.
void PortalSession::Close() {
  if (!conn) return;
  ClosePortalSession(std::exchange(conn, nullptr), handle);
}

std::string PortalRequestPath(std::string_view unique_name, std::string_view token) {
  // Example: ":1.42" loses its colon and becomes "1_42"; a name without a leading colon is used as
  // it is, its dots replaced the same way.
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

void ClosePortalSession(const std::shared_ptr<ostrand::Conn>& conn, const ostrand::ObjectPath& handle) {
  if (!conn) return;
  // An empty handle means no session exists, so only the connection is closed.
  if (!handle.String().empty()) {
    (void)conn->Object(std::string(kPortalName), handle).Call("org.freedesktop.portal.Session.Close", 0);
  }
  (void)conn->Close();
}

Result<PortalSession> CreateScreenCast(std::string_view restore_token, Duration timeout) {
  auto conn_r = ostrand::ConnectSessionBus();
  if (!conn_r) return Fail(Wrap("session bus", conn_r.error()));
  PortalSession s;
  s.conn = std::move(*conn_r);
  // One deadline covers all four calls, the user's time in the picker included.
  const Context ctx = Context::WithTimeout(Context::Background(), timeout);
  // Cancels ctx on every return path of this function, success included.
  struct ReleaseDeadline {
    const Context& ctx;
    ~ReleaseDeadline() { ctx.Cancel(); }
  } release{ctx};

  // CreateSession: a failure leaves no session, only the connection to close.
  const std::string t1 = NextToken(), t2 = NextToken();
  auto created = Request(ctx, *s.conn, t1, "CreateSession",
                         ostrand::MakeBody(PortalOptions{{"handle_token", Value(t1)}, {"session_handle_token", Value(t2)}}));
  if (!created) {
    (void)std::exchange(s.conn, nullptr)->Close();
    return Fail(Wrap("CreateSession", created.error()));
  }
  const Value* handle = Lookup(*created, "session_handle");
  // A missing entry becomes an empty Value, which falls through to the error branch below.
  const Value& h = handle != nullptr ? ostrand::Unwrap(*handle) : Value();
  // The handle may arrive as an object path or as a string holding one; any other type, such as u
  // or ai, is refused.
  if (const auto* p = h.If<ostrand::ObjectPath>()) {
    s.handle = *p;
  } else if (const auto* str = h.If<std::string>()) {
    s.handle = ostrand::ObjectPath(*str);
  } else {
    (void)std::exchange(s.conn, nullptr)->Close();
    return Fail("unexpected session_handle type: " + (handle != nullptr ? SignatureText(*handle) : "nothing"));
  }
  // From here on every failure closes the session (s's destructor).

  const std::string t3 = NextToken();
  PortalOptions select{{"handle_token", Value(t3)},
                 {"types", Value(uint32_t{1})},        // monitors only
                 {"multiple", Value(false)},
                 {"persist_mode", Value(uint32_t{2})}};  // kept until the user revokes it
  if (!restore_token.empty()) select.emplace("restore_token", Value(std::string(restore_token)));
  // Only success matters here; the results of SelectSources are not read.
  if (auto r = Request(ctx, *s.conn, t3, "SelectSources", ostrand::MakeBody(s.handle, select)); !r) {
    return Fail(Wrap("SelectSources", r.error()));
  }

  const std::string t4 = NextToken();
  // The empty string is Start's parent-window argument, so no parent window is named.
  auto started = Request(ctx, *s.conn, t4, "Start",
                         ostrand::MakeBody(s.handle, std::string(), PortalOptions{{"handle_token", Value(t4)}}));
  if (!started) return Fail(Wrap("Start", started.error()));
  // A restore token of any type other than string is ignored and leaves restore_token empty.
  if (const Value* tok = Lookup(*started, "restore_token")) {
    if (const auto* str = ostrand::Unwrap(*tok).If<std::string>()) s.restore_token = *str;
  }
  // A stream list that cannot be parsed fails the set-up, and s's destructor then closes the
  // session.
  s.streams = ZORVIK_TRY(ExtractStreams(*started));

  // OpenPipeWireRemote answers in its method reply rather than through a Response signal, so it is
  // called directly and not through Request.
  auto remote = s.conn->Object(std::string(kPortalName), ostrand::ObjectPath(std::string(kPortalPath)))
                    .CallWithContext(ctx, fmt::format("{}.OpenPipeWireRemote", kScreenCast), 0,
                                     ostrand::MakeBody(s.handle, PortalOptions{}));
  if (remote->err) return Fail(Wrap("OpenPipeWireRemote", *remote->err));
  const auto* fd = remote->body.empty() ? nullptr : remote->body[0].If<ostrand::UnixFd>();
  // A reply whose first value is not a valid UnixFd fails, so a session returned below holds a
  // valid descriptor.
  if (fd == nullptr || !fd->Valid()) return Fail("OpenPipeWireRemote: reply holds no file descriptor");
  s.pipewire_fd = *fd;
  return s;
}

// The streams value may arrive as a typed array, whose element signature applies to every item, or
// as a list whose items each carry their own; either way each element must be a structure whose
// first field is a node id.
Result<std::vector<PortalStream>> ExtractStreams(const ostrand::Dict& results) {
  const Value* raw = Lookup(results, "streams");
  if (raw == nullptr) return Fail("no streams in portal response");
  const Value& v = ostrand::Unwrap(*raw);
  // The elements with the signature each came with.
  std::vector<std::pair<Value, std::string>> elems;
  if (const auto* arr = v.If<ostrand::Array>()) {
    arr->items.ForEach([&](const Value& e) { elems.emplace_back(e, std::string(arr->elem.View())); });
  } else if (const auto* list = v.If<ostrand::List>()) {
    for (const Value& e : list->items) elems.emplace_back(e, SignatureText(e));
  } else {
    return Fail("unexpected streams type: " + SignatureText(*raw));
  }
  // An empty list is an error, so a successful result holds at least one stream.
  if (elems.empty()) return Fail("empty streams array");

  std::vector<PortalStream> out;
  for (size_t i = 0; i < elems.size(); ++i) {
    const auto* tuple = elems[i].first.If<ostrand::List>();
    // Example: a single (u, i) structure sent instead of an array of them is a list whose first
    // item is a u, so it fails here with "at index 0: u".
    if (tuple == nullptr) return Fail(fmt::format("unexpected stream element type at index {}: {}", i, elems[i].second));
    if (tuple->items.empty()) return Fail(fmt::format("stream tuple at index {} is too short", i));
    PortalStream s;
    // One bad element fails the whole list, whatever its position.
    auto node = NodeIdOf(tuple->items[0]);
    if (!node) {
      return Fail(fmt::format("unexpected node_id type at index {}: {}", i, SignatureText(tuple->items[0])));
    }
    s.node_id = *node;
    // Properties are optional: a missing, non-dictionary or unreadable entry leaves the defaults
    // of zeros and false flags.
    if (tuple->items.size() > 1) {
      if (const auto* props = tuple->items[1].If<ostrand::Dict>(); props != nullptr && props->key.View() == "s") {
        if (const Value* pos = Lookup(*props, "position")) {
          if (auto p = ParseIntPair(ostrand::Unwrap(*pos))) {
            s.position_x = ToInt(p->first);
            s.position_y = ToInt(p->second);
            s.has_position = true;
          }
        }
        if (const Value* size = Lookup(*props, "size")) {
          if (auto p = ParseIntPair(ostrand::Unwrap(*size))) {
            s.size_w = ToInt(p->first);
            s.size_h = ToInt(p->second);
            // Both values must be above 0: a size of (0, 1080) is stored but has_size stays false.
            s.has_size = s.size_w > 0 && s.size_h > 0;
          }
        }
      }
    }
    out.push_back(s);
  }
  return out;
}

// Typed arrays need an integer element signature and never take doubles; structures may hold
// integers or doubles, truncated toward zero. Values past the first two are ignored, so [800, 600,
// 1] gives (800, 600) and a structure (1.9, -2.7) gives (1, -2).
std::optional<std::pair<int64_t, int64_t>> ParseIntPair(const Value& v) {
  if (const auto* arr = v.If<ostrand::Array>()) {
    const std::string_view e = arr->elem.View();
    if ((e != "i" && e != "u" && e != "x" && e != "t") || arr->items.size() < 2) return std::nullopt;
    auto a = IntegerOf(arr->items.At(0), false), b = IntegerOf(arr->items.At(1), false);
    if (!a || !b) return std::nullopt;
    return std::pair(*a, *b);
  }
  if (const auto* list = v.If<ostrand::List>()) {
    if (list->items.size() < 2) return std::nullopt;
    auto a = IntegerOf(list->items[0], true), b = IntegerOf(list->items[1], true);
    if (!a || !b) return std::nullopt;
    return std::pair(*a, *b);
  }
  return std::nullopt;
}

std::filesystem::path PortalTokenPath() {
  auto dir = config::PlatformConfigDir();
  // Without a config directory the path is empty, which each caller below treats as having no
  // token store.
  if (!dir) return {};
  return *dir / kTokenFile;
}

std::string LoadRestoreToken() {
  const auto path = PortalTokenPath();
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  // bad() catches a read error midway; an empty file simply gives an empty token.
  if (in.bad()) return "";
  std::string token(TrimSpace(ss.str()));
  // Only the fact of loading is logged, never the token itself.
  if (!token.empty()) log::Debug("screen: loaded portal restore token");
  return token;
}

void SaveRestoreToken(std::string_view token) {
  const auto path = PortalTokenPath();
  // An empty token returns before touching the file, so a stored token survives a set-up that
  // brought no new one.
  if (token.empty() || path.empty()) return;
  (void)file::MakeDirs(path.parent_path(), 0700);
  // The durable write forces the mode also over an older, wider file.
  auto done = file::ReplaceFileDurably(path, std::string(token) + "\n", 0600);
  if (!done) {
    log::Warn("screen: failed to save portal restore token", {{"error", done.error()}});
    return;
  }
  log::Debug("screen: saved portal restore token");
}

void ClearRestoreToken() {
  const auto path = PortalTokenPath();
  if (path.empty()) return;
  // ENOENT means there was nothing to remove, which does not warrant a warning.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Warn("screen: failed to remove portal restore token",
              {{"error", Error::FromErrno(errno, "remove " + path.string())}});
  }
}

}  // namespace zorvik::screen
