#include "src/server/window_reports.h"

namespace zorvik::server {

void WindowReports::UpdateWatcher() {}
void WindowReports::SendLast(protocol::MessageWriter&) {}

}  // namespace zorvik::server
