// What only tests reach of a Selectable: its text view.
#pragma once

#include "teglo/widget/selectable.h"

namespace teglo::widget {

class SelectableTesting {
 public:
  static const TextView& View(const Selectable& s) { return s.text_; }
};

}  // namespace teglo::widget
