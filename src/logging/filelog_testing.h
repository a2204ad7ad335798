// What the tests of the log files and of start-up need: Init again in one process.
#pragma once

namespace zorvik::filelog {

// Forgets the installed logger so Init sets one up again, and restores the initial standard-error
// logger.
void ResetForTesting();

}  // namespace zorvik::filelog
