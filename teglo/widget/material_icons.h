// The built-in toggle icons in IconVG form: the published Material Design artwork of a checked
// and an empty check box and of a checked and an unchecked radio button (Apache-2.0), generated
// at build time from the Material Design icon font. View box (0, 0)-(24, 24), drawn in palette
// colour 0.
#pragma once

#include <cstdint>
#include <span>

namespace teglo::widget::icons {

std::span<const uint8_t> CheckBoxChecked();
std::span<const uint8_t> CheckBoxUnchecked();
std::span<const uint8_t> RadioChecked();
std::span<const uint8_t> RadioUnchecked();

}  // namespace teglo::widget::icons
