// The toolkit's one clipboard sender thread: it finishes the sends that closing windows hand over,
// so text copied in a window still reaches a program that asked for it just before the window
// closed. Each send is written until it completes or its reader goes away; no thread is started
// per send. The thread runs only while it has sends and ends when the last one is done (or at
// process exit, when the unfinished ones are dropped).
#pragma once

#include <chrono>
#include <vector>

#include "teglo/app/wayland/clipboard_io.h"

namespace teglo::app::wayland {

// Hands the sends to the sender thread, starting it when it is not running.
void FinishSends(std::vector<ClipboardSend> sends);

// How many sends the sender thread still holds (for tests: 0 once it is done).
size_t PendingSends();

}  // namespace teglo::app::wayland
