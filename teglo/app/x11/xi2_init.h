/* Switches XInput2 on for one window: checks that the server offers XInput 2.2 or later, selects
 * button, motion and leave events of all master pointers on the window and hierarchy changes of
 * all devices on the root window, and writes the extension's major opcode (generic events carry
 * it). Returns 0 when the server lacks XInput 2.2; the window then keeps its core pointer events. */
#ifndef TEGLO_APP_X11_XI2_INIT_H_
#define TEGLO_APP_X11_XI2_INIT_H_

#ifdef __cplusplus
extern "C" {
#endif

struct _XDisplay;

int teglo_xi2_init(struct _XDisplay* display, unsigned long window, int* opcode);

#ifdef __cplusplus
}
#endif

#endif /* TEGLO_APP_X11_XI2_INIT_H_ */
