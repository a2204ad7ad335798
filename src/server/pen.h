// Pen and absolute-pointer rules between a device's decoded commands and the input back-end.
//
// Positions arrive as 0..65535 per axis across the captured screen. Per device the session keeps
// the flags of the previous pen sample, where the tip last touched and the last injected point,
// and two pending requests:
//
//  - warp: the first in-range or touching sample after a connect, a capture back-end change or a
//    new stream-0 watch first moves the desktop cursor to the centre of the captured screen
//    (unless the tablet is pinned to that screen, or the pen spans the whole desktop);
//  - re-entry: the first absolute pointer move after pen use, a mode switch or a new stream-0
//    watch first walks the pointer up to the re-entry height and pauses, so that the desktop
//    sees the pointer leave and come back.
//
// A tip lift is injected where the tip last touched, an out-of-range sample where the pen last
// was. The pen leaves proximity when the device moves the pointer absolutely, switches mode or
// goes away.
//
// Everything runs on the device's reading task except OnScreenReplaced (the caller of
// ReplaceScreen) and ReleaseProximity at teardown. The session's mutex is held only while its
// fields are read or changed, never across an injection or a sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "src/protocol/command.h"
#include "src/screen/screen.h"
#include "src/server/core.h"

namespace zorvik::server {

inline constexpr uint8_t kPenFlagInRange = 1;
inline constexpr uint8_t kPenFlagTouching = 2;
inline constexpr uint16_t kDefaultReentryY = 200;
inline constexpr int kReentrySteps = 12;
inline constexpr Duration kReentryStep = std::chrono::milliseconds(6);
inline constexpr Duration kReentryDwell = std::chrono::milliseconds(25);
// No walk when the target is already this close to the re-entry height.
inline constexpr int kReentrySkipMargin = 12;
inline constexpr int kWarpCornerMoves = 4;
inline constexpr int kWarpStep = 32767;

using Point16 = std::pair<uint16_t, uint16_t>;

// Maps a 0..65535 point of the captured rectangle onto the 0..65535 scale of the desktop's
// bounding box. The point is returned unchanged when either rectangle is empty or the capture
// does not lie inside the box.
Point16 MapCapturedToBbox(uint16_t x, uint16_t y, const screen::DesktopRect& cap,
                          const screen::DesktopRect& box);

class Pen {
 public:
  explicit Pen(Core& core);

  // A connection was bound: nothing of the device is in proximity and a warp is pending. The
  // contact memory is kept.
  void Reset(std::string_view device_id);
  void MarkWarpNeeded(std::string_view device_id);
  void MarkReentry(std::string_view device_id);

  // A pen sample: the warp first when one is pending, then the injection at the resolved point.
  // The caller reports the sample as received.
  void HandlePen(std::string_view device_id, const protocol::PenCmd& cmd);
  // An absolute pointer move: the pen out of proximity and the re-entry walk first when due, then
  // the injection.
  void HandleMoveAbs(std::string_view device_id, uint16_t x, uint16_t y);
  // The pen part of MODE_SWITCH: proximity lifted, re-entry pending.
  void HandleModeSwitch(std::string_view device_id);

  // Lifts the device's pen out of proximity at the last contact (or last) point, when its last
  // sample left anything in proximity. Does nothing for a device without a session.
  void ReleaseProximity(std::string_view device_id);

  // The capture back-end was replaced (slot generation `gen`): every connected device gets a
  // pending warp, then the tablet is pinned to the new capture when it can be.
  void OnScreenReplaced(uint64_t gen);

  // A position of the captured screen (0..65535 per axis) on the desktop's absolute range.
  Point16 MapToDesktop(uint16_t x, uint16_t y) const;

 private:
  friend class PenTesting;  // pen_testing.h

  // Parts of the rules above.
  bool ShouldWarp(std::string_view device_id, uint8_t flags);
  Point16 Resolve(std::string_view device_id, uint8_t flags, uint16_t x, uint16_t y);
  bool SpansDesktop() const;
  void WarpCursorToCapturedScreen();
  void PinTabletToScreen(uint64_t gen);
  void Reenter(std::string_view device_id, uint16_t x, uint16_t y);
  // MAPLUME_REENTRY_Y, read at every call; 200 when unset, empty or malformed.
  static uint16_t ReentryY();

  Core& core_;
  input::DesktopSpanPen* span_;  // the back-end's pen-span ability, if it has one
};

}  // namespace zorvik::server
