// The notice shown when a pairing code is wanted but this computer has no address that can carry
// one. A single "OK" sets Dismissed.
#pragma once

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

inline constexpr char kNoNetworkBody[] =
    "Zorvik found no network address for this computer, so it cannot make a pairing code. Pairing needs an "
    "IPv4 "
    "address, or an IPv6 address that is not link-local. Connect this computer to a network, then try again.";

class NoNetworkState {
 public:
  teglo::widget::Clickable OKClick;

  NoNetworkState() = default;
  NoNetworkState(const NoNetworkState&) = delete;
  NoNetworkState& operator=(const NoNetworkState&) = delete;

  void Update(const teglo::layout::Context& gtx);
  bool Dismissed() const { return dismissed_; }

 private:
  bool dismissed_ = false;
};

struct NoNetworkStyle {
  const ui::Theme* Theme = nullptr;
  NoNetworkState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
