// Whether the Wayland compositor advertises a global, through libwayland-client.
#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "src/input/textroute/textroute.h"

namespace zorvik::input::textroute::probe {
namespace {

// The probe runs once and text typing waits for it, so a compositor that accepts the connection
// but never answers must not hold it up for long.
constexpr std::chrono::seconds kAnswerLimit{3};

struct Hunt {
  std::string wanted;
  bool found = false;
  bool done = false;
};

void HuntGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  auto* h = static_cast<Hunt*>(data);
  if (h->wanted == interface) h->found = true;
}
void HuntRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kHuntListener = {.global = HuntGlobal, .global_remove = HuntRemove};

void SyncDone(void* data, wl_callback*, uint32_t) { static_cast<Hunt*>(data)->done = true; }
const wl_callback_listener kSyncListener = {.done = SyncDone};

// One round trip with a time limit: false when the connection failed or the compositor stayed
// silent.
bool RoundTrip(wl_display* d, Hunt& h) {
  auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  while (!h.done) {
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return false;
    }
    if (h.done) {
      wl_display_cancel_read(d);
      break;
    }
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(d);
      return false;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(d);
      return false;
    }
    pollfd p{.fd = wl_display_get_fd(d), .events = POLLIN, .revents = 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc <= 0) {
      wl_display_cancel_read(d);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
      continue;  // the deadline check above ends the wait
    }
    if (wl_display_read_events(d) < 0) return false;
    if (wl_display_dispatch_pending(d) < 0) return false;
  }
  return true;
}

}  // namespace

int HasWaylandGlobal(std::string_view global) {
  wl_display* d = wl_display_connect(nullptr);
  if (d == nullptr) return -1;
  Hunt h{.wanted = std::string(global)};
  wl_registry* registry = wl_display_get_registry(d);
  wl_callback* sync = wl_display_sync(d);
  bool answered = false;
  if (registry != nullptr && sync != nullptr) {
    wl_registry_add_listener(registry, &kHuntListener, &h);
    wl_callback_add_listener(sync, &kSyncListener, &h);
    answered = RoundTrip(d, h);
  }
  // Proxies go before the display they belong to.
  if (sync != nullptr) wl_callback_destroy(sync);
  if (registry != nullptr) wl_registry_destroy(registry);
  wl_display_disconnect(d);
  if (!answered) return -1;
  return h.found ? 1 : 0;
}

}  // namespace zorvik::input::textroute::probe
