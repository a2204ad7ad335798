#include "src/server/server.h"

#include <fmt/format.h>

#include "src/logging/log.h"
#include "src/net/udp_socket.h"
#include "src/server/dtls_transport.h"
#include "src/server/period.h"

namespace zorvik::server {

struct Server::Period : ServerPeriod {};

namespace {

// The challenge store's secret comes from the system's random source, which does not fail on a
// working system.
std::unique_ptr<keyexchange::ChallengeStore> MakeChallenges(Clock& clock) {
  auto store = keyexchange::ChallengeStore::Create(clock);
  ZORVIK_CHECK(store.has_value(), store ? "" : store.error().Text());
  return std::move(*store);
}

}  // namespace

std::unique_ptr<Server> Server::New(config::Manager& cfg, input::Backend* input,
                                    std::shared_ptr<screen::Backend> screen, window::Backend* window,
                                    EventCallbacks events, Options options) {
  return std::unique_ptr<Server>(
      new Server(cfg, input, std::move(screen), window, std::move(events), std::move(options)));
}

Server::Server(config::Manager& cfg, input::Backend* input, std::shared_ptr<screen::Backend> screen,
               window::Backend* window, EventCallbacks events, Options options)
    : options_(std::move(options)),
      core_(cfg, input, std::move(events), *options_.clock, std::move(screen)),
      session_keys_(*options_.clock),
      challenges_(MakeChallenges(*options_.clock)),
      kex_(cfg, session_keys_, *challenges_, *options_.clock),
      kex_limiter_(keyexchange::kRateLimitCapacity, keyexchange::kRateLimitRefill,
                   keyexchange::kRateLimitStaleAfter, *options_.clock),
      kex_ceiling_(keyexchange::kKexCeilingBurst, keyexchange::kKexCeilingRefill, *options_.clock),
      pen_(core_),
      held_(core_),
      shortcuts_(core_),
      windows_(core_, window),
      panzoom_(core_, PanZoomDeps{window, options_.pan_zoom_profiles, options_.pan_zoom_drivers}),
      watches_(core_, options_.streams),
      caps_(core_),
      dispatcher_(core_, Concerns{pen_, held_, shortcuts_, panzoom_, watches_, windows_, caps_}),
      session_parts_{core_,
                     pen_,
                     caps_,
                     windows_,
                     dispatcher_,
                     [this](std::string_view device_id, const ConnectionTracker::Removed& removed) {
                       EndRemoved(device_id, removed);
                     }},
      usb_(options_.usb, *options_.clock,
           [this](std::shared_ptr<net::Stream> stream) { HandleUsbConnection(std::move(stream)); }),
      window_(window) {}

Server::~Server() {
  Close();
  // The serving task tears down what is left and waits for the period's tasks.
  if (serving_.joinable()) serving_.join();
}

uint16_t Server::Port() const {
  MutexLock lock(mu_);
  return port_;
}

Status Server::StartListening(uint16_t port) {
  auto period = std::make_shared<Period>();
  std::jthread previous_serving;
  {
    MutexLock lock(mu_);
    if (listening_) {
      log::Warn("Listen called while the previous one is still shutting down, refusing");
      return Fail(kErrAlreadyListening);
    }
    listening_ = true;
    period_ = period;
    previous_serving = std::move(serving_);
    serving_period_ = nullptr;
  }
  // The previous period's serving task released it, so it is at its very end (its port was let
  // go before that).
  if (previous_serving.joinable()) previous_serving.join();
  auto release = [&] {
    {
      MutexLock lock(mu_);
      listening_ = false;
    }
    period->done.count_down();
  };

  auto socket = net::UdpSocket::Listen(port);
  if (!socket) {
    release();
    return Fail(Wrap("listen UDP", socket.error()));
  }
  const uint16_t bound_port = (*socket)->LocalAddr().port;
  TransportFactory factory = options_.transport ? options_.transport : TransportFactory(OpenDtlsTransport);
  auto transport = factory(
      TransportSetup{std::move(*socket), core_.config, session_keys_, kex_, kex_limiter_, kex_ceiling_});
  if (!transport) {
    release();  // the factory held the last reference to the socket, which closed it
    return Fail(Wrap("create DTLS listener", transport.error()));
  }
  {
    MutexLock lock(mu_);
    period->transport = std::shared_ptr<DeviceTransport>(std::move(*transport));
    port_ = bound_port;
  }

  for (auto& loop : period->transport->Loops()) period->tasks.Go(std::move(loop));
  // A weak hold: the period (with its socket) ends with its serving task, not with the watcher's
  // spawner.
  windows_.SetListening(period->ctx, [weak = std::weak_ptr<Period>(period)](std::function<void()> fn) {
    if (auto p = weak.lock()) p->tasks.Go(std::move(fn));
  });
  period->tasks.Go([this, period] { AcceptLoop(period); });
  if (!options_.usb.disabled) {
    period->tasks.Go([this, period] {
      usb_.Monitor(period->ctx, [period](std::function<void()> fn) { period->tasks.Go(std::move(fn)); });
    });
  }
  log::Info("DTLS listening", {{"addr", fmt::format("[::]:{}", bound_port)}});

  MutexLock lock(mu_);
  serving_ = std::jthread([this, period] { Serve(period); });
  serving_period_ = period.get();
  return {};
}

void Server::Serve(std::shared_ptr<Period> period) {
  period->ctx.WaitUntil(SteadyTime::max());
  period->transport->Close();
  for (const DeviceSnapshot& d : core_.tracker.Snapshot()) {
    auto removed = core_.tracker.Remove(d.device_id);
    if (removed.removed) EndRemoved(d.device_id, removed);
  }
  windows_.UpdateWatcher();
  period->tasks.Wait();
  // Closing the transport only shut the socket down: it stays bound, and datagrams still queue on
  // it, until its last owner lets go. Every thread that read it has been joined now, so the
  // period lets go here, before anyone is told the period has ended and may bind the port again.
  period->transport.reset();
  {
    MutexLock lock(mu_);
    listening_ = false;
  }
  period->done.count_down();
}

void Server::StopListening() {
  std::shared_ptr<Period> period;
  {
    MutexLock lock(mu_);
    period = period_;
  }
  if (!period) return;
  period->ctx.Cancel();
  WaitForPeriod(period);
}

void Server::WaitForPeriod(const std::shared_ptr<Period>& period) {
  period->done.wait();
  // The serving thread is at its very end once the period is done. It is this period's only while
  // no later period has started (which joined it already).
  std::jthread serving;
  {
    MutexLock lock(mu_);
    if (serving_period_ == period.get()) {
      serving = std::move(serving_);
      serving_period_ = nullptr;
    }
  }
  if (serving.joinable()) serving.join();
  // Every device was torn down, which stopped its shortcut player; wait for those to end.
  shortcuts_.JoinStopped();
}

void Server::ReplaceScreen(std::shared_ptr<screen::Backend> backend) {
  watches_.ReplaceScreen(std::move(backend));
}

Status Server::Close() {
  std::shared_ptr<Period> period;
  {
    MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    period = period_;
  }
  if (period) {
    period->ctx.Cancel();  // the serving task closes the transport
    WaitForPeriod(period);
  }
  // No shortcut plays on after Close, into a back-end the application is about to close.
  shortcuts_.StopAll();
  panzoom_.Close();
  watches_.Close();
  usb_.CloseAll();
  session_keys_.Stop();
  kex_limiter_.Stop();
  if (window_ != nullptr) {
    if (auto r = window_->Close(); !r) log::Debug("close window backend", {{"error", r.error()}});
  }
  return {};
}

void Server::AcceptLoop(std::shared_ptr<Period> period) {
  while (true) {
    auto conn = period->transport->Accept();
    if (!conn) {
      if (period->ctx.Done()) return;
      log::Warn("DTLS accept error", {{"transport", "dtls"}, {"error", conn.error()}});
      continue;
    }
    std::shared_ptr<IncomingConn> shared(std::move(*conn));
    period->tasks.Go([this, shared, ctx = period->ctx] { ServeConnection(shared, ctx); });
  }
}

}  // namespace zorvik::server
