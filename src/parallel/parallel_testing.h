// What the tests of the row splitter and of its callers change: the processor count Rows plans
// with.
#pragma once

namespace zorvik::parallel {

// Replaces the counted processor count; 0 restores it.
void SetProcessorsForTesting(int processors);

}  // namespace zorvik::parallel
