/*
 * Shows a desktop notification by calling the session notification service's Notify method over a
 * fresh session-bus connection, with the reply deadline taken from a context on the seam's clock.
 * Each outcome, whether there is no bus, an error reply or a deadline that passed, ends as a Debug
 * log record and never as a returned error.
 */
#include "src/notify/notify.h"

#include <map>
#include <vector>

#include "ostrand/conn.h"
#include "src/base/context.h"
#include "src/logging/log.h"

namespace zorvik::notify {

void Send(const std::string& summary, const std::string& body) { SendWith(Seams{}, summary, body); }

void SendWith(const Seams& seams, const std::string& summary, const std::string& body) {
  // A seam's factory replaces the real session bus; when connecting fails there is no connection
  // yet, so nothing needs closing.
  auto conn = seams.session_bus ? seams.session_bus() : ostrand::ConnectSessionBus();
  if (!conn) {
    log::Debug("notify: no session bus", {{"error", conn.error()}});
    return;
  }
  Clock& clock = seams.clock != nullptr ? *seams.clock : RealClock();
  // The deadline is reply_limit after now on the chosen clock, so a manual clock decides when a
  // silent service counts as failed.
  Context ctx = Context::WithTimeout(Context::Background(), seams.reply_limit, clock);
  // Application name, replaces-id, icon, summary, body, actions, hints, expiry in milliseconds.
  auto call = (*conn)
                  ->Object("org.freedesktop.Notifications", ostrand::ObjectPath("/org/freedesktop/Notifications"))
                  .CallWithContext(ctx, "org.freedesktop.Notifications.Notify", 0,
                                   ostrand::MakeBody(std::string("Zorvik"), uint32_t{0}, std::string("input-keyboard"),
                                                     summary, body, std::vector<std::string>{},
                                                     std::map<std::string, ostrand::Variant>{}, int32_t{8000}));
  ctx.Cancel();
  if (call->err) {
    log::Debug("notify: cannot show a notification", {{"error", *call->err}});
  } else {
    log::Debug("notify: shown", {{"summary", summary}});
  }
  (void)(*conn)->Close();
}

}  // namespace zorvik::notify
