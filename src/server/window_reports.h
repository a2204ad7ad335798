// Active-window reports: the watcher that runs while some device is in pencil mode, and the
// last active window sent to a device right after it connects. Not wired in yet: the watcher
// never starts and there is no last window to send.
#pragma once

#include "src/protocol/message_writer.h"
#include "src/server/core.h"

namespace zorvik::server {

class WindowReports {
 public:
  explicit WindowReports(Core& core) : core_(core) {}
  // Starts or stops the watcher after a device's input mode changed or a device left.
  void UpdateWatcher();
  // Sends the last known active window to a newly connected device, if there is one.
  void SendLast(protocol::MessageWriter& writer);

 private:
  [[maybe_unused]] Core& core_;
};

}  // namespace zorvik::server
