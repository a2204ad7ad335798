// For the material tests: a theme whose shaper has only the built-in regular face (no system
// fonts), as the window's own title bar has.
#pragma once

#include <algorithm>
#include <cstdint>

#include "teglo/font/builtin/builtin.h"
#include "teglo/material/label.h"
#include "teglo/material/theme.h"
#include "teglo/op/ops.h"

namespace teglo::materialtest {

inline material::Theme BuiltinTheme() {
  const text::ShaperOption opts[] = {text::NoSystemFonts(), text::WithCollection(font::builtin::Regular())};
  return material::NewTheme(opts);
}

// The title bar's height in dp: an empty title's line plus 10 dp above and below, or the 40 dp
// of its buttons when that is more.
inline int64_t BarDp() {
  op::Ops ops;
  layout::Context gtx;
  gtx.Ops = &ops;
  gtx.Constraints = {{0, 0}, {0, 200}};
  return std::max<int64_t>(40, material::Body1(BuiltinTheme(), "").Layout(gtx).Size.Y + 20);
}

}  // namespace teglo::materialtest
