/*
 * Nothing is selected until the version check passes, so a server that refuses the query or
 * reports an older XInput leaves the window with its core pointer events alone.
 */
#include "teglo/app/x11/xi2_init.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

int teglo_xi2_init(Display* display, unsigned long window, int* opcode) {
  int event_base = 0, error_base = 0;
  if (!XQueryExtension(display, "XInputExtension", opcode, &event_base, &error_base)) return 0;
  /* The version this code needs is sent in, and the server writes back its own, which the next
     line checks. */
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success) return 0;
  if (major < 2 || (major == 2 && minor < 2)) return 0;

  unsigned char window_bits[5] = {0};
  XISetMask(window_bits, XI_ButtonPress);
  XISetMask(window_bits, XI_ButtonRelease);
  XISetMask(window_bits, XI_Motion);
  XISetMask(window_bits, XI_Leave);
  XIEventMask window_mask = {XIAllMasterDevices, sizeof window_bits, window_bits};
  XISelectEvents(display, window, &window_mask, 1);

  unsigned char root_bits[5] = {0};
  XISetMask(root_bits, XI_HierarchyChanged);
  XIEventMask root_mask = {XIAllDevices, sizeof root_bits, root_bits};
  XISelectEvents(display, DefaultRootWindow(display), &root_mask, 1);
  return 1;
}
