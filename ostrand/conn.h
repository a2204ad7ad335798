// One connection to a message bus (the session bus, the system bus or the IBus bus).
//
//   auto conn = ZORVIK_TRY(ostrand::ConnectSessionBus());
//   auto call = conn->Object("org.example.Svc", ObjectPath("/org/example")).Call("org.example.I.M", 0, {5u});
//   if (call->err) ...; ZORVIK_TRY(call->Store(result));
//   conn->Close();
//
// A connection runs one read-loop thread that takes every incoming message off the transport:
// replies and error replies finish the Call waiting for them; incoming method calls go to a
// small worker pool (at most 4 threads, 64 waiting) or, with WithSerialDispatch, to one dispatch
// thread in arrival order; signals go to the signal side (signal.h). Every write passes one lock.
// A method call waits for its reply, an error reply, the end of its context or the end of the
// connection; a context's end is acted on by the process's timer thread, never by the thread
// that cancelled it.
//
// A connection lives until Close() (or the end of its context, or the bus going away); its
// threads hold it alive until then, so a connection nobody closes stays open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrand/auth.h"
#include "ostrand/export.h"
#include "ostrand/message.h"
#include "ostrand/signal.h"
#include "ostrand/traits.h"
#include "ostrand/transport.h"
#include "ostrand/value.h"
#include "src/base/bounded_queue.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/mutex.h"

namespace ostrand {

class Conn;
class Object;
struct Call;

// The result of a method call, or of any operation, on a closed connection.
inline constexpr zorvik::ErrorKind ErrClosed{"dbus: connection closed by user"};

// How long Connect waits for the bus to finish the handshake, authentication and Hello together.
// A bus daemon answers both itself, within milliseconds; one that accepted the connection and
// stays silent past this counts as no bus (a kTimeout error), so that nothing waiting for a
// connection, the program's start among them, hangs on it.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{500};

// The read loop's number of a dispatched message: 1, 2, 3 ... in arrival order; 0 for none.
inline constexpr Sequence kNoSequence = 0;

// An error reply of the bus protocol, carried as the payload of a zorvik::Error. Its text is the
// first body value when that is a string, otherwise the name.
struct Error {
  std::string name;
  std::vector<Value> body;
  std::string Text() const;
};
// An error carrying Error{name, body}.
zorvik::Error NewError(std::string name, std::vector<Value> body);
// "org.freedesktop.DBus.Error.Failed" with the error's text as the only body value.
zorvik::Error MakeFailedError(const zorvik::Error& err);
// The name and body an error is answered with: its Error payload, or MakeFailedError of it.
Error ErrorReplyOf(const zorvik::Error& err);

using CallQueue = zorvik::BoundedQueue<std::shared_ptr<Call>>;
using MessageQueue = zorvik::BoundedQueue<std::shared_ptr<Message>>;

// A method call in flight or finished. The connection fills err, body and response_sequence
// before it pushes the Call onto `done`; read them only after taking it from there. The queue is
// the caller's: the Call only refers to it, as a queue that holds the Call would otherwise keep
// both alive for ever once nobody drains it. A finished call whose queue is gone is dropped.
struct Call {
  std::string destination;
  ObjectPath path;
  std::string method;  // interface "." member
  std::vector<Value> args;
  std::weak_ptr<CallQueue> done;
  std::optional<zorvik::Error> err;
  std::vector<Value> body;
  Sequence response_sequence = kNoSequence;

  // The call's own context (never ends when the call has none); ContextCancel ends it, which
  // finishes a pending call with kCanceled.
  zorvik::Context Context() const { return ctx_.value_or(zorvik::Context::Background()); }
  void ContextCancel() const {
    if (ctx_) ctx_->Cancel();
  }
  // err when set, else the reply body stored into the destinations.
  template <class... D>
  zorvik::Status Store(D&... dest) const {
    if (err) return zorvik::Fail(*err);
    return ostrand::Store(std::span<const Value>(body), dest...);
  }

 private:
  friend class Conn;
  std::optional<zorvik::Context> ctx_;
};

// What the connection does with each incoming method call. The exported-object table is the
// program's; tests give their own.
class MethodCallHandler {
 public:
  virtual ~MethodCallHandler() = default;
  virtual void HandleCall(Conn& conn, const Message& call) = 0;
  // Called by Close.
  virtual void Terminate() {}
};

// A call handler over a lookup of objects by path: it answers the Peer interface itself and
// dispatches every other call to the method the lookup finds (export.h). The connection's own
// table of exported objects is one; a program may install another with WithHandler.
class ObjectHandler : public MethodCallHandler {
 public:
  // Null when no object answers at the path.
  virtual std::shared_ptr<ServerObject> LookupObject(const ObjectPath& path) const = 0;
  void HandleCall(Conn& conn, const Message& call) override { HandleExportedCall(conn, *this, call); }
};

using Interceptor = std::function<void(const Message&)>;
using ConnOption = std::function<zorvik::Status(Conn&)>;

// Incoming method calls are handled one at a time, in arrival order, on one dispatch thread
// (64 may wait; beyond that the read loop waits for room).
ConnOption WithSerialDispatch();
ConnOption WithContext(zorvik::Context ctx);
ConnOption WithHandler(std::shared_ptr<MethodCallHandler> handler);
ConnOption WithSignalHandler(std::shared_ptr<SignalHandler> handler);
ConnOption WithAuth(std::vector<std::shared_ptr<Auth>> methods);
ConnOption WithIncomingInterceptor(Interceptor fn);
ConnOption WithOutgoingInterceptor(Interceptor fn);

// One key='value' condition of a match rule.
struct MatchOption {
  std::string key;
  std::string value;
};
// "arg<index>" = value; index 0 to 63 (anything else stops the program).
MatchOption WithMatchArg(int index, std::string value);
MatchOption WithMatchOption(std::string key, std::string value);
std::string FormatMatchOptions(std::span<const MatchOption> options);

// Which signals SignalFrom passes on. `sender` is required: a unique name is compared as it is;
// a well-known name is followed to its current owner. Empty fields match everything.
struct SignalFilter {
  std::string sender;
  ObjectPath path;
  std::string interface;
  std::string member;
};

enum RequestNameFlags : uint32_t {
  kNameFlagAllowReplacement = 1,
  kNameFlagReplaceExisting = 2,
  kNameFlagDoNotQueue = 4,
};
enum RequestNameReply : uint32_t {
  kRequestNameReplyPrimaryOwner = 1,
  kRequestNameReplyInQueue = 2,
  kRequestNameReplyExists = 3,
  kRequestNameReplyAlreadyOwner = 4,
};
enum ReleaseNameReply : uint32_t {
  kReleaseNameReplyReleased = 1,
  kReleaseNameReplyNonExistent = 2,
  kReleaseNameReplyNotOwner = 3,
};
std::string RequestNameReplyText(uint32_t r);
std::string ReleaseNameReplyText(uint32_t r);

// A proxy of one object of another program: method calls, properties and match rules.
class Object {
 public:
  Object(std::shared_ptr<Conn> conn, std::string dest, ObjectPath path)
      : conn_(std::move(conn)), dest_(std::move(dest)), path_(std::move(path)) {}

  // Sends the call and waits until it is finished. Flags other than no-reply-expected and
  // no-auto-start are dropped.
  std::shared_ptr<ostrand::Call> Call(std::string_view method, uint8_t flags, std::vector<Value> args = {}) const;
  std::shared_ptr<ostrand::Call> CallWithContext(const zorvik::Context& ctx, std::string_view method, uint8_t flags,
                                                 std::vector<Value> args = {}) const;
  // Sends and returns at once; the finished Call goes onto `ch` (a new queue of one when null).
  std::shared_ptr<ostrand::Call> Go(std::string_view method, uint8_t flags, std::shared_ptr<CallQueue> ch,
                                    std::vector<Value> args = {}) const;
  std::shared_ptr<ostrand::Call> GoWithContext(const zorvik::Context& ctx, std::string_view method, uint8_t flags,
                                               std::shared_ptr<CallQueue> ch, std::vector<Value> args = {}) const;

  zorvik::Result<Variant> GetProperty(std::string_view name) const;
  template <class D>
  zorvik::Status StoreProperty(std::string_view name, D& dest) const {
    Variant v = ZORVIK_TRY(GetProperty(name));
    return ostrand::Store(std::span<const Value>(std::vector<Value>{Value(v)}), dest);
  }
  // A Variant value is sent as it is; any other value is wrapped in a variant of its signature.
  zorvik::Status SetProperty(std::string_view name, Value value) const;

  std::shared_ptr<ostrand::Call> AddMatchSignal(std::string_view iface, std::string_view member,
                                                std::vector<MatchOption> options = {}) const;
  std::shared_ptr<ostrand::Call> RemoveMatchSignal(std::string_view iface, std::string_view member,
                                                   std::vector<MatchOption> options = {}) const;

  const std::string& Destination() const { return dest_; }
  const ObjectPath& Path() const { return path_; }

 private:
  std::shared_ptr<Conn> conn_;
  std::string dest_;
  ObjectPath path_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens the transport for the address and applies the options; does not authenticate.
  static zorvik::Result<std::shared_ptr<Conn>> Dial(std::string_view address, std::vector<ConnOption> options = {});
  // The same over a transport that is already open (a socket pair in tests, for instance).
  static zorvik::Result<std::shared_ptr<Conn>> FromTransport(std::unique_ptr<Transport> t,
                                                             std::vector<ConnOption> options = {});

  // Authenticates (default mechanisms when none are given) and starts the read loop.
  zorvik::Status Auth(std::span<const std::shared_ptr<ostrand::Auth>> methods = {});
  // Calls the bus's Hello and records the unique name.
  zorvik::Status Hello();

  ostrand::Object BusObject() {
    return ostrand::Object(shared_from_this(), "org.freedesktop.DBus", ObjectPath("/org/freedesktop/DBus")); }
  ostrand::Object Object(std::string dest, ObjectPath path) {
    return ostrand::Object(shared_from_this(), std::move(dest), std::move(path));
  }

  zorvik::Context Context() const { return ctx_; }
  bool Connected() const { return !ctx_.Done(); }
  bool SupportsUnixFds() const { return unix_fd_; }
  // The bus's GUID from authentication.
  const std::string& ServerGuid() const { return uuid_; }

  // Sends any message. For a method call that expects a reply, the returned Call finishes when
  // the reply, an error reply, a send failure, the end of ctx or the end of the connection comes
  // and is then pushed onto ch (when null the returned Call is all the caller gets; capacity 0
  // stops the program).
  std::shared_ptr<ostrand::Call> Send(std::shared_ptr<Message> msg, std::shared_ptr<CallQueue> ch);
  std::shared_ptr<ostrand::Call> SendWithContext(const zorvik::Context& ctx, std::shared_ptr<Message> msg,
                                        std::shared_ptr<CallQueue> ch);

  // From now on every incoming message is offered to q (dropped when full) instead of dispatched.
  void Eavesdrop(std::shared_ptr<MessageQueue> q);

  // Closes once; every call returns the first result.
  zorvik::Status Close();

  // Signals: every signal of the connection is offered to a registered queue, in arrival order,
  // without loss while registered. Close() closes registered queues.
  void Signal(std::shared_ptr<SignalQueue> ch);
  // Like Signal, passing only signals that match the filter and come from the current owner of
  // filter.sender (followed through the bus's NameOwnerChanged).
  zorvik::Status SignalFrom(std::shared_ptr<SignalQueue> ch, SignalFilter filter);
  // Ends every registration of ch (nothing is pushed onto it after this returns); ch stays open.
  void RemoveSignal(const std::shared_ptr<SignalQueue>& ch);

  zorvik::Status AddMatchSignal(std::vector<MatchOption> options = {});
  zorvik::Status AddMatchSignalContext(const zorvik::Context& ctx, std::vector<MatchOption> options = {});
  zorvik::Status RemoveMatchSignal(std::vector<MatchOption> options = {});
  zorvik::Status RemoveMatchSignalContext(const zorvik::Context& ctx, std::vector<MatchOption> options = {});

  // The unique name first, then the owned well-known names.
  std::vector<std::string> Names() const;
  zorvik::Result<uint32_t> RequestName(std::string_view name, uint32_t flags);
  zorvik::Result<uint32_t> ReleaseName(std::string_view name);
  // The same, given up when ctx ends.
  zorvik::Result<uint32_t> RequestNameContext(const zorvik::Context& ctx, std::string_view name,
                                              uint32_t flags);
  zorvik::Result<uint32_t> ReleaseNameContext(const zorvik::Context& ctx, std::string_view name);

  // For exported objects: a method return to dest (omitted when empty) answering serial.
  void SendReply(std::string_view dest, uint32_t serial, std::vector<Value> values);
  // An error reply from err (its Error payload, or "org.freedesktop.DBus.Error.Failed").
  void SendError(const zorvik::Error& err, std::string_view dest, uint32_t serial);
  // The common write path; runs if_closed instead of writing when the connection is closed.
  zorvik::Status SendMessageAndIfClosed(Message& msg, const std::function<void()>& if_closed);

  // ---- exported objects (export.h) ----
  //
  // Each export fails with "dbus: export only allowed on the default handler. Received: %T\""
  // when the connection has a handler of the program's own, and with
  // "dbus: Invalid path name: \"%s\"" for an invalid path. Exporting null removes the export of
  // iface on path (the object goes with its last interface); exporting again replaces it.

  // The methods of v that return Reply<R...>, under their own names.
  template <Exportable T>
  zorvik::Status Export(std::shared_ptr<T> v, const ObjectPath& path, std::string_view iface) {
    return ExportWithMap(std::move(v), {}, path, iface);
  }
  zorvik::Status Export(std::nullptr_t, const ObjectPath& path, std::string_view iface) {
    return ExportMembers(std::nullopt, path, iface, false);
  }
  // The same, with the member names of `mapping` (program name → member name) where it has one.
  template <Exportable T>
  zorvik::Status ExportWithMap(std::shared_ptr<T> v, const MethodMap& mapping, const ObjectPath& path,
                               std::string_view iface) {
    return ExportMembers(Members(v, &mapping, false), path, iface, false);
  }
  // Every method of v's table, whatever its results.
  template <Exportable T>
  zorvik::Status ExportAll(std::shared_ptr<T> v, const ObjectPath& path, std::string_view iface) {
    return ExportMembers(Members(v, nullptr, true), path, iface, false);
  }
  // Like Export and ExportWithMap; the interface also serves every path below `path`.
  template <Exportable T>
  zorvik::Status ExportSubtree(std::shared_ptr<T> v, const ObjectPath& path, std::string_view iface) {
    return ExportSubtreeWithMap(std::move(v), {}, path, iface);
  }
  zorvik::Status ExportSubtree(std::nullptr_t, const ObjectPath& path, std::string_view iface) {
    return ExportMembers(std::nullopt, path, iface, true);
  }
  template <Exportable T>
  zorvik::Status ExportSubtreeWithMap(std::shared_ptr<T> v, const MethodMap& mapping, const ObjectPath& path,
                                      std::string_view iface) {
    return ExportMembers(Members(v, &mapping, false), path, iface, true);
  }
  // The entries of a table that return Reply<R...>, under their keys.
  zorvik::Status ExportMethodTable(const MethodTable& methods, const ObjectPath& path, std::string_view iface) {
    return ExportMembers(TableMembers(methods), path, iface, false);
  }
  zorvik::Status ExportMethodTable(std::nullptr_t, const ObjectPath& path, std::string_view iface) {
    return ExportMembers(std::nullopt, path, iface, false);
  }
  zorvik::Status ExportSubtreeMethodTable(const MethodTable& methods, const ObjectPath& path,
                                          std::string_view iface) {
    return ExportMembers(TableMembers(methods), path, iface, true);
  }
  zorvik::Status ExportSubtreeMethodTable(std::nullptr_t, const ObjectPath& path, std::string_view iface) {
    return ExportMembers(std::nullopt, path, iface, true);
  }
  // The common step: members (none: remove), path, interface name, subtree mark.
  zorvik::Status ExportMembers(std::optional<MemberList> members, const ObjectPath& path, std::string_view iface,
                               bool subtree);

  // Sends a signal from path; name is the interface, ".", the member. "dbus: invalid method name"
  // without a dot, ErrClosed on a closed connection, else the write's result.
  template <Marshallable... T>
  zorvik::Status Emit(const ObjectPath& path, std::string_view name, const T&... values) {
    return EmitValues(path, name, MakeBody(values...));
  }
  zorvik::Status EmitValues(const ObjectPath& path, std::string_view name, std::vector<Value> values);

  MethodCallHandler& Handler() { return *handler_; }
  SignalHandler& SignalSide() { return *signal_handler_; }

 private:
  friend ConnOption WithSerialDispatch();
  friend ConnOption WithContext(zorvik::Context ctx);
  friend ConnOption WithHandler(std::shared_ptr<MethodCallHandler> handler);
  friend ConnOption WithSignalHandler(std::shared_ptr<SignalHandler> handler);
  friend ConnOption WithAuth(std::vector<std::shared_ptr<ostrand::Auth>> methods);
  friend ConnOption WithIncomingInterceptor(Interceptor fn);
  friend ConnOption WithOutgoingInterceptor(Interceptor fn);
  friend class ConnTesting;  // conn_testing.h
  friend zorvik::Result<std::shared_ptr<Conn>> Connect(std::string_view address, std::vector<ConnOption> options);

  struct PendingCall;
  class WorkerPool;

  template <class T>
  static std::optional<MemberList> Members(const std::shared_ptr<T>& v, const MethodMap* mapping, bool all) {
    if (!v) return std::nullopt;
    return MembersOf(v, mapping, all);
  }
  static MemberList TableMembers(const MethodTable& methods);

  explicit Conn(std::unique_ptr<Transport> t);
  zorvik::Status Construct(std::vector<ConnOption> options);
  // Auth and Hello within kHandshakeTimeout; what Connect runs after Dial.
  zorvik::Status Handshake();
  zorvik::Status HelloContext(const zorvik::Context& ctx);

  uint32_t GetSerial();
  void RetireSerial(uint32_t s);

  void FinishCall(uint32_t serial, std::vector<Value> body, std::optional<zorvik::Error> err, Sequence seq);
  void FinishAllCalls(const zorvik::Error& err, Sequence seq);
  void HandleSendError(Message& msg, const zorvik::Error& err);

  void ReadLoop(std::stop_token st);
  void DispatchLoop(std::stop_token st);
  void HandleCallSafely(const Message& msg);
  void HandleSignalMessage(Message& msg, Sequence seq);
  // Reads one message from the transport.
  zorvik::Result<std::shared_ptr<Message>> ReadMessage();
  zorvik::Status WriteMessage(const Message& msg) ZORVIK_REQUIRES(send_mu_);
  // Close's steps up to waking the threads; true for the caller that ran them.
  bool BeginClose();
  // After the read loop ended: joins helpers (never the calling thread) and releases the socket.
  void FinishClose(bool reader_gone);
  bool IsHelperThread() const;

  std::unique_ptr<Transport> transport_;
  zorvik::Context ctx_;
  std::optional<std::stop_callback<std::function<void()>>> parent_watch_;
  bool ctx_set_ = false;
  bool unix_fd_ = false;
  zorvik::Clock* handshake_clock_ = &zorvik::RealClock();  // kHandshakeTimeout's clock
  std::string uuid_;
  std::vector<std::shared_ptr<ostrand::Auth>> auth_;
  std::shared_ptr<MethodCallHandler> handler_;
  std::shared_ptr<SignalHandler> signal_handler_;
  Interceptor in_int_, out_int_;

  // Serials.
  zorvik::Mutex serial_mu_;
  uint32_t next_serial_ ZORVIK_GUARDED_BY(serial_mu_) = 1;
  std::set<uint32_t> serial_used_ ZORVIK_GUARDED_BY(serial_mu_){0};

  // Calls waiting for their reply.
  zorvik::Mutex calls_mu_;
  std::map<uint32_t, std::shared_ptr<PendingCall>> calls_ ZORVIK_GUARDED_BY(calls_mu_);

  // Output: writes take closed_mu_ shared and send_mu_; Close takes closed_mu_ exclusively.
  zorvik::SharedMutex closed_mu_;
  std::atomic<bool> is_closed_ = false;  // changed under closed_mu_ held exclusively
  zorvik::Mutex send_mu_;

  zorvik::Mutex eavesdrop_mu_;
  std::shared_ptr<MessageQueue> eavesdropped_ ZORVIK_GUARDED_BY(eavesdrop_mu_);

  // Match rules that SignalFrom added for a queue, removed again by RemoveSignal.
  zorvik::Mutex sender_rules_mu_;
  std::multimap<const SignalQueue*, std::vector<MatchOption>> sender_rules_
      ZORVIK_GUARDED_BY(sender_rules_mu_);

  // Names.
  mutable zorvik::SharedMutex names_mu_;
  std::string unique_name_ ZORVIK_GUARDED_BY(names_mu_);
  std::set<std::string> owned_names_ ZORVIK_GUARDED_BY(names_mu_);

  // Threads.
  std::stop_source stop_;  // requested by Close: wakes waits on full queues
  std::jthread read_loop_;
  std::thread::id reader_thread_;  // set under close_mu_ with read_loop_
  std::atomic<bool> read_loop_started_ = false;
  std::shared_ptr<MessageQueue> serial_calls_;
  std::jthread dispatch_;
  std::unique_ptr<WorkerPool> pool_;

  // Close.
  zorvik::Mutex close_mu_;
  std::condition_variable close_cv_;
  bool close_started_ ZORVIK_GUARDED_BY(close_mu_) = false;
  bool close_done_ ZORVIK_GUARDED_BY(close_mu_) = false;
  zorvik::Status close_err_ ZORVIK_GUARDED_BY(close_mu_);
  std::atomic<Sequence> last_sequence_ = 0;
};

// Opens, authenticates and says Hello; a failure closes the half-made connection. A bus that has
// not finished authentication and Hello within kHandshakeTimeout gives a kTimeout error.
zorvik::Result<std::shared_ptr<Conn>> Connect(std::string_view address, std::vector<ConnOption> options = {});
zorvik::Result<std::shared_ptr<Conn>> ConnectSessionBus(std::vector<ConnOption> options = {});
zorvik::Result<std::shared_ptr<Conn>> ConnectSystemBus(std::vector<ConnOption> options = {});
// The process's shared session-bus connection, opened on first use and replaced once closed.
// Its users never close it.
zorvik::Result<std::shared_ptr<Conn>> SessionBus();

}  // namespace ostrand
