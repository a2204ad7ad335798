#include "ostrand/conn.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ostrand/address.h"
#include "ostrand/export_table.h"
#include "src/base/clock.h"
#include "src/base/serial_worker.h"
#include "src/base/text.h"
#include "src/logging/log.h"

namespace ostrand {

using zorvik::Fail;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr size_t kMaxWorkers = 4;
constexpr size_t kWorkerBacklog = 64;
constexpr size_t kSerialQueue = 64;

const std::string* StringHeader(const Message& m, HeaderField f) { return m.headers.String(f); }

bool IsInvalidMessage(const zorvik::Error& e) { return e.As<InvalidMessageError>() != nullptr; }
bool IsEncodingError(const zorvik::Error& e) {
  return e.As<FormatError>() != nullptr || e.As<InvalidMessageError>() != nullptr;
}

// The connection whose read loop, dispatch thread or worker the calling thread is, if any.
thread_local const Conn* tls_helper_of = nullptr;

// One process-wide thread that joins the threads a connection cannot join itself (a thread that
// ends its own connection cannot wait for itself), and closes connections off the thread whose
// context ended them. What it refuses (its queue full, or stopped at exit) waits in the leftovers,
// which the end of the process joins.
//
// Both are made once and never destroyed, and exit handlers stop and join them: a connection's
// thread can still be closing it while the process ends (the bus went away as it exited), and
// it must then find them stopped, not destroyed under it.
void JoinLeftovers();

zorvik::SerialWorker& Joiner() {
  static zorvik::SerialWorker* joiner = [] {
    auto* made = new zorvik::SerialWorker("ostrand-joiner");
    std::atexit([] { Joiner().Stop(); });
    return made;
  }();
  return *joiner;
}

struct Leftovers {
  zorvik::Mutex mu;
  std::vector<std::jthread> threads ZORVIK_GUARDED_BY(mu);
  // An exit handler that joins the threads is registered and has not started yet.
  bool join_due ZORVIK_GUARDED_BY(mu) = false;
};

Leftovers& TheLeftovers() {
  static Leftovers* leftovers = [] {
    auto* made = new Leftovers;
    zorvik::MutexLock lock(made->mu);
    made->join_due = std::atexit(JoinLeftovers) == 0;
    return made;
  }();
  return *leftovers;
}

// Joins the threads kept so far. A thread kept after this starts (a connection closing on its own
// thread while the process ends) registers it again, so that the exit joins that one too once
// the handler running then returns; kept after the last exit handler, it stays in the store,
// which is never destroyed, until the process ends.
void JoinLeftovers() {
  Leftovers& l = TheLeftovers();
  std::vector<std::jthread> threads;
  {
    zorvik::MutexLock lock(l.mu);
    l.join_due = false;
    threads.swap(l.threads);
  }
  for (std::jthread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // The process ends on this thread, which cannot wait for itself.
      zorvik::MutexLock lock(l.mu);
      l.threads.push_back(std::move(t));
    } else if (t.joinable()) {
      t.request_stop();
      t.join();
    }
  }
}

void KeepUntilExit(std::jthread t) {
  Leftovers& l = TheLeftovers();
  bool register_join = false;
  {
    zorvik::MutexLock lock(l.mu);
    l.threads.push_back(std::move(t));
    register_join = !l.join_due;
    l.join_due = true;
  }
  if (register_join && std::atexit(JoinLeftovers) != 0) {
    zorvik::MutexLock lock(l.mu);
    l.join_due = false;  // every exit handler has run: the thread stays until the process ends
  }
}

// Runs fn on the joiner, or on a thread of its own kept until exit when the joiner refuses.
void OffThisThread(std::function<void()> fn) {
  if (Joiner().Post(fn)) return;
  KeepUntilExit(std::jthread(std::move(fn)));
}

// Lets the joiner join t once it ends; for a thread that cannot be waited for here.
void HandOver(std::jthread t) {
  auto owned = std::make_shared<std::jthread>(std::move(t));
  if (!Joiner().Post([owned] { owned->join(); })) KeepUntilExit(std::move(*owned));
}

// Joins t, or, when t is the calling thread, hands it to the joiner (it holds its connection alive
// until it ends).
void JoinOrHandOver(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    HandOver(std::move(t));
  } else {
    t.join();
  }
}

}  // namespace

// ---- errors ----

std::string Error::Text() const {
  if (!body.empty()) {
    if (const std::string* s = body[0].If<std::string>()) return *s;
  }
  return name;
}

zorvik::Error NewError(std::string name, std::vector<Value> body) {
  Error e{std::move(name), std::move(body)};
  std::string text = e.Text();
  return zorvik::Error::WithPayload(std::move(text), std::move(e));
}

zorvik::Error MakeFailedError(const zorvik::Error& err) {
  return NewError("org.freedesktop.DBus.Error.Failed", {Value(err.Text())});
}

Error ErrorReplyOf(const zorvik::Error& err) {
  if (const Error* e = err.As<Error>()) return *e;
  return *MakeFailedError(err).As<Error>();
}

std::string RequestNameReplyText(uint32_t r) {
  switch (r) {
    case kRequestNameReplyPrimaryOwner: return "primary owner";
    case kRequestNameReplyInQueue: return "in queue";
    case kRequestNameReplyExists: return "exists";
    case kRequestNameReplyAlreadyOwner: return "already owner";
    default: return "unknown";
  }
}

std::string ReleaseNameReplyText(uint32_t r) {
  switch (r) {
    case kReleaseNameReplyReleased: return "released";
    case kReleaseNameReplyNonExistent: return "non existent";
    case kReleaseNameReplyNotOwner: return "not owner";
    default: return "unknown";
  }
}

// ---- pending calls and the worker pool ----

struct Conn::PendingCall {
  std::shared_ptr<ostrand::Call> call;
  zorvik::Context ctx;
  // Turns the end of the call's context into finishing the call on the timer thread.
  std::unique_ptr<std::stop_callback<std::function<void()>>> watch;
};

// Up to kMaxWorkers threads, started when calls wait and no worker is idle; kWorkerBacklog calls
// may wait.
class Conn::WorkerPool {
 public:
  explicit WorkerPool(Conn& conn) : conn_(conn), queue_(kWorkerBacklog) {}
  ~WorkerPool() { Stop(); }

  // False when the backlog is full (or the pool stopped).
  bool Submit(std::shared_ptr<Message> m) {
    if (!queue_.TryPush(std::move(m))) return false;
    zorvik::MutexLock lock(mu_);
    if (stopped_) return true;
    if (threads_.size() < kMaxWorkers && queue_.Size() > idle_) {
      auto self = conn_.shared_from_this();
      threads_.emplace_back([this, self] { Work(); });
    }
    return true;
  }

  // Ends the pool: what is queued is still handled (its replies go nowhere once the connection
  // is closed); then every worker is joined, except the calling one.
  void Stop() {
    std::vector<std::jthread> threads;
    {
      zorvik::MutexLock lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    queue_.Close();
    for (auto& t : threads) JoinOrHandOver(t);
  }


 private:
  void Work() {
    tls_helper_of = &conn_;
    for (;;) {
      {
        zorvik::MutexLock lock(mu_);
        ++idle_;
      }
      auto m = queue_.Pop();
      {
        zorvik::MutexLock lock(mu_);
        --idle_;
      }
      if (!m) return;
      conn_.HandleCallSafely(**m);
    }
  }

  Conn& conn_;
  MessageQueue queue_;
  zorvik::Mutex mu_;
  size_t idle_ ZORVIK_GUARDED_BY(mu_) = 0;
  bool stopped_ ZORVIK_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_ ZORVIK_GUARDED_BY(mu_);
};

// ---- options ----

ConnOption WithSerialDispatch() {
  return [](Conn& c) -> Status {
    c.serial_calls_ = std::make_shared<MessageQueue>(kSerialQueue);
    return {};
  };
}

ConnOption WithContext(zorvik::Context ctx) {
  return [ctx](Conn& c) -> Status {
    c.ctx_ = ctx;
    c.ctx_set_ = true;
    return {};
  };
}

ConnOption WithHandler(std::shared_ptr<MethodCallHandler> handler) {
  return [handler](Conn& c) -> Status {
    c.handler_ = handler;
    return {};
  };
}

ConnOption WithSignalHandler(std::shared_ptr<SignalHandler> handler) {
  return [handler](Conn& c) -> Status {
    c.signal_handler_ = handler;
    return {};
  };
}

ConnOption WithAuth(std::vector<std::shared_ptr<ostrand::Auth>> methods) {
  return [methods](Conn& c) -> Status {
    c.auth_ = methods;
    return {};
  };
}

ConnOption WithIncomingInterceptor(Interceptor fn) {
  return [fn](Conn& c) -> Status {
    c.in_int_ = fn;
    return {};
  };
}

ConnOption WithOutgoingInterceptor(Interceptor fn) {
  return [fn](Conn& c) -> Status {
    c.out_int_ = fn;
    return {};
  };
}

// ---- construction ----

Conn::Conn(std::unique_ptr<Transport> t) : transport_(std::move(t)) {}

Conn::~Conn() {
  (void)Close();
  JoinOrHandOver(read_loop_);
  JoinOrHandOver(dispatch_);
}

Result<std::shared_ptr<Conn>> Conn::Dial(std::string_view address, std::vector<ConnOption> options) {
  auto t = ZORVIK_TRY(GetTransport(address));
  return FromTransport(std::move(t), std::move(options));
}

Result<std::shared_ptr<Conn>> Conn::FromTransport(std::unique_ptr<Transport> t, std::vector<ConnOption> options) {
  std::shared_ptr<Conn> c(new Conn(std::move(t)));
  ZORVIK_TRY(c->Construct(std::move(options)));
  return c;
}

Status Conn::Construct(std::vector<ConnOption> options) {
  for (auto& opt : options) ZORVIK_TRY(opt(*this));
  zorvik::Context parent = ctx_set_ ? ctx_ : zorvik::Context::Background();
  ctx_ = zorvik::Context::WithCancel(parent);
  if (!handler_) handler_ = NewExportTable();
  if (!signal_handler_) signal_handler_ = std::make_shared<DefaultSignalHandler>();
  pool_ = std::make_unique<WorkerPool>(*this);
  if (serial_calls_) {
    auto q = serial_calls_;
    dispatch_ = std::jthread([this, q](std::stop_token st) { DispatchLoop(st); });
  }
  if (ctx_set_) {
    // The end of the caller's context closes the connection, off the thread that ended it.
    std::weak_ptr<Conn> weak = weak_from_this();
    parent_watch_.emplace(parent.Token(), std::function<void()>([weak] {
      if (auto c = weak.lock()) {
        OffThisThread([c] { (void)c->Close(); });
      }
    }));
  }
  return {};
}

Result<std::shared_ptr<Conn>> Connect(std::string_view address, std::vector<ConnOption> options) {
  auto c = ZORVIK_TRY(Conn::Dial(address, std::move(options)));
  if (auto st = c->Handshake(); !st) {
    (void)c->Close();
    return Fail(st.error());
  }
  return c;
}

Result<std::shared_ptr<Conn>> ConnectSessionBus(std::vector<ConnOption> options) {
  auto addr = ZORVIK_TRY(SessionBusAddress());
  return Connect(addr, std::move(options));
}

Result<std::shared_ptr<Conn>> ConnectSystemBus(std::vector<ConnOption> options) {
  return Connect(SystemBusAddress(), std::move(options));
}

Result<std::shared_ptr<Conn>> SessionBus() {
  static zorvik::Mutex mu;
  static std::shared_ptr<Conn> shared;
  zorvik::MutexLock lock(mu);
  if (shared && shared->Connected()) return shared;
  auto c = ZORVIK_TRY(ConnectSessionBus());
  shared = c;
  return c;
}

Status Conn::Auth(std::span<const std::shared_ptr<ostrand::Auth>> methods) {
  if (read_loop_started_) return Fail("dbus: connection already authenticated");
  auto out = ZORVIK_TRY(Authenticate(*transport_, methods));
  uuid_ = out.uuid;
  unix_fd_ = out.unix_fd;
  zorvik::MutexLock lock(close_mu_);
  if (close_started_) return Fail(zorvik::Error(ErrClosed));
  auto self = shared_from_this();
  read_loop_started_ = true;
  read_loop_ = std::jthread([self](std::stop_token st) { self->ReadLoop(st); });
  reader_thread_ = read_loop_.get_id();
  return {};
}

Status Conn::Handshake() {
  const zorvik::Context limit =
      zorvik::Context::WithTimeout(zorvik::Context::Background(), kHandshakeTimeout, *handshake_clock_);
  auto silent = [&](std::string_view step) {
    return zorvik::Error(zorvik::kTimeout, fmt::format("dbus: no answer to {} within {}", step,
                                                       zorvik::FormatDuration(kHandshakeTimeout)));
  };
  Status auth;
  {
    // Authentication reads the socket blocking: the end of the limit cuts the stream under it.
    std::stop_callback cut(limit.Token(), [this] { transport_->Shutdown(); });
    auth = Auth(auth_);
  }
  // Past the limit the stream may have been cut, even under a finished authentication.
  if (limit.Done()) return Fail(silent("authentication"));
  ZORVIK_TRY(auth);
  Status hello = HelloContext(limit);
  if (!hello && hello.error().Is(zorvik::kDeadlineExceeded)) return Fail(silent("Hello"));
  return hello;
}

Status Conn::Hello() { return HelloContext(zorvik::Context::Background()); }

Status Conn::HelloContext(const zorvik::Context& ctx) {
  // Without the read loop nothing would ever answer.
  if (!read_loop_started_) return Fail("dbus: Hello before authentication");
  auto call = BusObject().CallWithContext(ctx, "org.freedesktop.DBus.Hello", 0);
  std::string name;
  ZORVIK_TRY(call->Store(name));
  zorvik::WriterLock lock(names_mu_);
  unique_name_ = name;
  return {};
}

// ---- serials ----

uint32_t Conn::GetSerial() {
  zorvik::MutexLock lock(serial_mu_);
  uint32_t s = next_serial_;
  while (serial_used_.contains(s)) ++s;  // wraps; 0 is always used
  serial_used_.insert(s);
  next_serial_ = s + 1;
  return s;
}

void Conn::RetireSerial(uint32_t s) {
  zorvik::MutexLock lock(serial_mu_);
  if (s != 0) serial_used_.erase(s);
}

// ---- sending ----

std::shared_ptr<Call> Conn::Send(std::shared_ptr<Message> msg, std::shared_ptr<CallQueue> ch) {
  return SendWithContext(zorvik::Context::Background(), std::move(msg), std::move(ch));
}

std::shared_ptr<Call> Conn::SendWithContext(const zorvik::Context& ctx, std::shared_ptr<Message> msg,
                                            std::shared_ptr<CallQueue> ch) {
  ZORVIK_CHECK(msg != nullptr, "dbus: nil message");
  ZORVIK_CHECK(!ch || ch->Capacity() > 0, "dbus: send queue without capacity");
  zorvik::Context cctx = zorvik::Context::WithCancel(ctx);
  uint32_t serial = GetSerial();
  msg->SetSerial(serial);

  if (msg->type != MessageType::kMethodCall || (msg->flags & kFlagNoReplyExpected) != 0) {
    cctx.Cancel();
    auto call = std::make_shared<ostrand::Call>();
    call->done = ch;
    bool already_closed;
    {
      zorvik::ReaderLock rl(closed_mu_);
      already_closed = is_closed_;
    }
    if (already_closed) {
      // What the caller takes from the queue says that nothing was sent.
      call->err = zorvik::Error(ErrClosed);
      if (ch) ch->Push(call, stop_.get_token());
      RetireSerial(serial);
      return call;
    }
    if (ch) ch->Push(call, stop_.get_token());
    bool closed = false;
    (void)SendMessageAndIfClosed(*msg, [&] { closed = true; });
    if (closed) {
      auto c2 = std::make_shared<ostrand::Call>();
      c2->done = ch;
      c2->err = zorvik::Error(ErrClosed);
      return c2;
    }
    return call;
  }

  auto call = std::make_shared<ostrand::Call>();
  call->destination = HeaderText(*msg, HeaderField::kDestination);
  if (const ObjectPath* p = msg->headers.Path()) call->path = *p;
  call->method = HeaderText(*msg, HeaderField::kInterface) + "." + HeaderText(*msg, HeaderField::kMember);
  call->args = msg->body;
  call->done = ch;
  call->ctx_ = cctx;
  auto pending = std::make_shared<PendingCall>(PendingCall{call, cctx, nullptr});
  {
    zorvik::MutexLock lock(calls_mu_);
    calls_[serial] = pending;
  }
  if (auto err = cctx.Err()) {
    FinishCall(serial, {}, *err, kNoSequence);
    RetireSerial(serial);  // never written, so no reply will retire it
    return call;
  }
  std::weak_ptr<Conn> weak = weak_from_this();
  {
    // Registered after the call is recorded, so an end at any moment finds it; the callback only
    // schedules, the timer thread finishes.
    zorvik::MutexLock lock(calls_mu_);
    pending->watch = std::make_unique<std::stop_callback<std::function<void()>>>(
        cctx.Token(), std::function<void()>([weak, serial, cctx] {
          zorvik::RealClock().Schedule(zorvik::RealClock().Now(), [weak, serial, cctx] {
            if (auto c = weak.lock()) {
              c->FinishCall(serial, {}, cctx.Err().value_or(zorvik::Error(zorvik::kCanceled)), kNoSequence);
            }
          });
        }));
  }
  (void)SendMessageAndIfClosed(*msg, [&] {
    FinishCall(serial, {}, zorvik::Error(ErrClosed), kNoSequence);
    RetireSerial(serial);
  });
  return call;
}

Status Conn::SendMessageAndIfClosed(Message& msg, const std::function<void()>& if_closed) {
  if (msg.Serial() == 0) msg.SetSerial(GetSerial());
  if (out_int_) out_int_(msg);
  Status st;
  bool closed = false;
  {
    zorvik::ReaderLock rl(closed_mu_);
    if (is_closed_) {
      closed = true;
    } else {
      zorvik::MutexLock sl(send_mu_);
      st = WriteMessage(msg);
    }
  }
  if (closed) {
    if (if_closed) if_closed();
    return {};
  }
  if (!st) {
    HandleSendError(msg, st.error());
    return st;
  }
  if (msg.type != MessageType::kMethodCall) RetireSerial(msg.Serial());
  return st;
}

Status Conn::WriteMessage(const Message& msg) {
  uint32_t count = ZORVIK_TRY(msg.CountFds());
  if (count == 0) {
    auto enc = ZORVIK_TRY(msg.Encode(ByteOrder::kLittle));
    return transport_->SendFrame(enc.bytes, {});
  }
  if (!transport_->UnixFdsEnabled()) return Fail("dbus: unix fd passing not enabled");
  Message copy = msg;
  copy.headers.Set(HeaderField::kUnixFds, MakeVariant(count));
  auto enc = ZORVIK_TRY(copy.Encode(ByteOrder::kLittle));
  return transport_->SendFrame(enc.bytes, enc.fds);
}

void Conn::HandleSendError(Message& msg, const zorvik::Error& err) {
  if (msg.type == MessageType::kMethodCall) {
    FinishCall(msg.Serial(), {}, err, kNoSequence);
  } else if (msg.type == MessageType::kMethodReply && IsEncodingError(err)) {
    auto rs = msg.headers.Uint32(HeaderField::kReplySerial);
    Message e = Message::ErrorReply(rs.value_or(0), "org.freedesktop.DBus.Error.Failed");
    if (const std::string* d = msg.headers.String(HeaderField::kDestination)) {
      e.headers.Set(HeaderField::kDestination, MakeVariant(*d));
    }
    (void)e.SetBody({Value(fmt::format("destination tried to respond with invalid message ({})", err.Text()))});
    (void)SendMessageAndIfClosed(e, nullptr);
  }
  RetireSerial(msg.Serial());
}

void Conn::SendReply(std::string_view dest, uint32_t serial, std::vector<Value> values) {
  Message m = Message::Reply(serial);
  if (!dest.empty()) m.headers.Set(HeaderField::kDestination, MakeVariant(std::string(dest)));
  if (auto st = m.SetBody(std::move(values)); !st) {
    HandleSendError(m, st.error());
    return;
  }
  (void)SendMessageAndIfClosed(m, nullptr);
}

void Conn::SendError(const zorvik::Error& err, std::string_view dest, uint32_t serial) {
  Error e = ErrorReplyOf(err);
  Message m = Message::ErrorReply(serial, e.name);
  if (!dest.empty()) m.headers.Set(HeaderField::kDestination, MakeVariant(std::string(dest)));
  (void)m.SetBody(std::move(e.body));
  (void)SendMessageAndIfClosed(m, nullptr);
}

// ---- finishing calls ----

void Conn::FinishCall(uint32_t serial, std::vector<Value> body, std::optional<zorvik::Error> err, Sequence seq) {
  std::shared_ptr<PendingCall> p;
  {
    zorvik::MutexLock lock(calls_mu_);
    auto it = calls_.find(serial);
    if (it == calls_.end()) return;
    p = std::move(it->second);
    calls_.erase(it);
  }
  p->watch.reset();
  if (err) {
    p->call->err = std::move(err);
  } else {
    p->call->body = std::move(body);
  }
  p->call->response_sequence = seq;
  if (auto done = p->call->done.lock()) done->Push(p->call, stop_.get_token());
  p->ctx.Cancel();
}

void Conn::FinishAllCalls(const zorvik::Error& err, Sequence seq) {
  std::map<uint32_t, std::shared_ptr<PendingCall>> calls;
  {
    zorvik::MutexLock lock(calls_mu_);
    calls.swap(calls_);
  }
  for (auto& [serial, p] : calls) {
    p->watch.reset();
    p->call->err = err;
    p->call->response_sequence = seq++;
    // Close has woken every wait by now; a reader who never drains its queue loses the Call.
    if (auto done = p->call->done.lock()) done->Push(p->call, stop_.get_token());
    p->ctx.Cancel();
  }
}

// ---- reading ----

Result<std::shared_ptr<Message>> Conn::ReadMessage() {
  auto frame = ZORVIK_TRY(transport_->ReadFrame());
  auto* data = reinterpret_cast<const uint8_t*>(frame.bytes.data());
  auto fixed = ZORVIK_TRY(ParseFixedHeader(std::span<const uint8_t, 16>(data, 16)));
  (void)fixed;
  // Every received descriptor is owned from here on, so whatever happens below closes the ones
  // that are not handed on with the message.
  std::vector<UnixFd> owned;
  for (int fd : frame.fds.Release()) owned.push_back(UnixFd::Adopt(fd));
  // A first pass without descriptors finds the announced count (and validates).
  auto probe = DecodeMessageBytes(std::span<const uint8_t>(data, frame.bytes.size()), {});
  if (!probe) return Fail(probe.error());
  uint32_t announced = probe->headers.Uint32(HeaderField::kUnixFds).value_or(0);
  if (announced == 0) {
    // Descriptors nobody announced are closed with `owned`.
    return std::make_shared<Message>(std::move(*probe));
  }
  if (!transport_->UnixFdsEnabled()) return Fail("dbus: got unix fds on unsupported transport");
  // The first pass's body goes before the second pass decodes it again, so a message never
  // costs two decoded bodies at once.
  probe->body = {};
  size_t usable = std::min<size_t>(announced, owned.size());
  owned.resize(usable);  // more than announced: the rest are closed here
  auto msg = DecodeMessageBytes(std::span<const uint8_t>(data, frame.bytes.size()), owned);
  if (!msg) return Fail(msg.error());
  for (const Value& v : msg->body) {
    if (v.Is<UnixFdIndex>()) return Fail(MakeInvalidMessageError("invalid index for unix fd"));
  }
  return std::make_shared<Message>(std::move(*msg));
}

void Conn::ReadLoop(std::stop_token) {
  tls_helper_of = this;
  bool had_serial = serial_calls_ != nullptr;
  Sequence seq = 1;
  zorvik::Error read_err;
  for (;;) {
    auto m = ReadMessage();
    if (!m) {
      // A message read whole but breaking a rule is dropped; anything that loses the stream's
      // place ends the connection.
      if (IsInvalidMessage(m.error()) && !IsFramingError(m.error()) && !m.error().Is(kStreamLost)) continue;
      read_err = m.error();
      break;
    }
    std::shared_ptr<Message> msg = std::move(*m);
    {
      zorvik::MutexLock lock(eavesdrop_mu_);
      if (eavesdropped_) {
        eavesdropped_->TryPush(msg);
        continue;
      }
    }
    if (const std::string* dest = StringHeader(*msg, HeaderField::kDestination)) {
      zorvik::ReaderLock lock(names_mu_);
      if (!unique_name_.empty() && *dest != unique_name_ && !owned_names_.contains(*dest)) continue;
    }
    if (in_int_) in_int_(*msg);
    Sequence s = seq++;
    switch (msg->type) {
      case MessageType::kMethodCall:
        if (serial_calls_) {
          if (!serial_calls_->Push(msg, stop_.get_token())) continue;
        } else if (!pool_->Submit(msg)) {
          zorvik::log::Warn("dbus: incoming call refused, too many waiting",
                    {{"member", HeaderText(*msg, HeaderField::kMember)},
                     {"sender", HeaderText(*msg, HeaderField::kSender)}});
          if ((msg->flags & kFlagNoReplyExpected) == 0) {
            SendError(NewError("org.freedesktop.DBus.Error.LimitsExceeded",
                               {Value(std::string("too many method calls waiting"))}),
                      HeaderText(*msg, HeaderField::kSender), msg->Serial());
          }
        }
        break;
      case MessageType::kMethodReply: {
        uint32_t rs = msg->headers.Uint32(HeaderField::kReplySerial).value_or(0);
        FinishCall(rs, std::move(msg->body), std::nullopt, s);
        RetireSerial(rs);
        break;
      }
      case MessageType::kError: {
        uint32_t rs = msg->headers.Uint32(HeaderField::kReplySerial).value_or(0);
        FinishCall(rs, {}, NewError(HeaderText(*msg, HeaderField::kErrorName), std::move(msg->body)), s);
        RetireSerial(rs);
        break;
      }
      case MessageType::kSignal:
        HandleSignalMessage(*msg, s);
        break;
      default:
        break;
    }
  }
  bool first = BeginClose();
  FinishAllCalls(read_err, seq);
  if (had_serial) serial_calls_->Close();
  if (first) FinishClose(true);
}

void Conn::DispatchLoop(std::stop_token) {
  tls_helper_of = this;
  auto q = serial_calls_;
  for (;;) {
    auto m = q->Pop();
    if (!m) return;
    HandleCallSafely(**m);
  }
}

void Conn::HandleCallSafely(const Message& msg) { handler_->HandleCall(*this, msg); }

void Conn::HandleSignalMessage(Message& msg, Sequence seq) {
  std::string iface = HeaderText(msg, HeaderField::kInterface);
  std::string member = HeaderText(msg, HeaderField::kMember);
  std::string sender = HeaderText(msg, HeaderField::kSender);
  if (iface == "org.freedesktop.DBus" && sender == "org.freedesktop.DBus" && !msg.body.empty()) {
    const std::string* name = msg.body[0].If<std::string>();
    // The unique name is announced too; it is kept apart from the owned well-known names.
    if (name != nullptr && !name->starts_with(':')) {
      zorvik::WriterLock lock(names_mu_);
      if (member == "NameLost") owned_names_.erase(*name);
      if (member == "NameAcquired") owned_names_.insert(*name);
    }
  }
  auto sig = std::make_shared<ostrand::Signal>();
  sig->sender = sender;
  if (const ObjectPath* p = msg.headers.Path()) sig->path = *p;
  sig->name = iface + "." + member;
  sig->body = std::move(msg.body);  // the read loop is done with the message
  sig->sequence = seq;
  signal_handler_->DeliverSignal(iface, member, std::move(sig));
}

void Conn::Eavesdrop(std::shared_ptr<MessageQueue> q) {
  zorvik::MutexLock lock(eavesdrop_mu_);
  eavesdropped_ = std::move(q);
}

// ---- closing ----

bool Conn::IsHelperThread() const { return tls_helper_of == this; }

bool Conn::BeginClose() {
  {
    zorvik::MutexLock lock(close_mu_);
    if (close_started_) return false;
    close_started_ = true;
  }
  // No write starts after this; one in progress finishes first (or is cut off, should the peer
  // have stopped reading).
  if (!closed_mu_.TryLockFor(std::chrono::milliseconds(200))) {
    transport_->Shutdown();
    closed_mu_.Lock();
  }
  is_closed_ = true;
  closed_mu_.Unlock();
  // The signal side closes its queues; the call handler ends.
  if (signal_handler_) signal_handler_->Terminate();
  if (handler_) handler_->Terminate();
  // The eavesdrop queue closes.
  {
    zorvik::MutexLock lock(eavesdrop_mu_);
    if (eavesdropped_) eavesdropped_->Close();
  }
  // Connected() turns false.
  ctx_.Cancel();
  // Wake the read loop (blocked reading, or on a full queue).
  stop_.request_stop();
  transport_->Shutdown();
  return true;
}

void Conn::FinishClose(bool reader_gone) {
  if (serial_calls_) serial_calls_->Close();
  if (pool_) pool_->Stop();
  JoinOrHandOver(dispatch_);
  if (!reader_gone) {
    JoinOrHandOver(read_loop_);
  } else if (read_loop_.joinable()) {
    HandOver(std::move(read_loop_));  // the read loop finishing its own close
  }
  Status st = transport_->Close();
  zorvik::MutexLock lock(close_mu_);
  close_err_ = st;
  close_done_ = true;
  close_cv_.notify_all();
}

Status Conn::Close() {
  if (BeginClose()) {
    bool on_reader = IsHelperThread() && reader_thread_ == std::this_thread::get_id();
    if (!read_loop_started_) FinishAllCalls(zorvik::Error(ErrClosed), kNoSequence);
    FinishClose(on_reader);
    zorvik::MutexLock lock(close_mu_);
    return close_err_;
  }
  zorvik::MutexLock lock(close_mu_);
  // The connection's own threads never wait for a close in progress elsewhere (it may be
  // waiting for them).
  if (!close_done_ && IsHelperThread()) return {};
  lock.Wait(close_cv_, [&]() ZORVIK_REQUIRES(close_mu_) { return close_done_; });
  return close_err_;
}

// ---- names ----

std::vector<std::string> Conn::Names() const {
  zorvik::ReaderLock lock(names_mu_);
  std::vector<std::string> out;
  out.push_back(unique_name_);
  out.insert(out.end(), owned_names_.begin(), owned_names_.end());
  return out;
}

Result<uint32_t> Conn::RequestName(std::string_view name, uint32_t flags) {
  return RequestNameContext(zorvik::Context::Background(), name, flags);
}

Result<uint32_t> Conn::ReleaseName(std::string_view name) {
  return ReleaseNameContext(zorvik::Context::Background(), name);
}

Result<uint32_t> Conn::RequestNameContext(const zorvik::Context& ctx, std::string_view name, uint32_t flags) {
  auto call = BusObject().CallWithContext(ctx, "org.freedesktop.DBus.RequestName", 0,
                                          MakeBody(std::string(name), flags));
  uint32_t r = 0;
  ZORVIK_TRY(call->Store(r));
  return r;
}

Result<uint32_t> Conn::ReleaseNameContext(const zorvik::Context& ctx, std::string_view name) {
  auto call =
      BusObject().CallWithContext(ctx, "org.freedesktop.DBus.ReleaseName", 0, MakeBody(std::string(name)));
  uint32_t r = 0;
  ZORVIK_TRY(call->Store(r));
  return r;
}

}  // namespace ostrand
