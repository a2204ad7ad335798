#include "teglo/io/system.h"

namespace teglo::io::system {

std::string_view TextDirection::String() const { return *this == kRTL ? "RTL" : "LTR"; }

}  // namespace teglo::io::system
