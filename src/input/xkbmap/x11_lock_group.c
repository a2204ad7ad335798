/* Locks the X server's core keyboard to a layout group with one XKB request (xcb's XKB header
 * does not compile as C++). Returns 0 on success. */
#include <stdint.h>
#include <stdlib.h>
#include <xcb/xkb.h>

int xkbmap_test_lock_group(const char* display, uint8_t group) {
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen);
  int rc = -1;
  if (xcb_connection_has_error(conn) == 0) {
    xcb_xkb_use_extension_reply_t* use =
        xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, 1, 0), NULL);
    if (use != NULL && use->supported) {
      xcb_generic_error_t* err = xcb_request_check(
          conn, xcb_xkb_latch_lock_state_checked(conn, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
      rc = err == NULL ? 0 : -2;
      free(err);
    }
    free(use);
  }
  xcb_disconnect(conn);
  return rc;
}
