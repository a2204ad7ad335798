/* A stand-in libei from before text events: pointer and key events only. It calls a text
 * function that it does not define, which must not count. */
extern int ei_device_text_utf8(const char *text);
int ei_device_pointer_motion(int dx, int dy) { return dx + dy; }
int ei_device_keyboard_key(unsigned key, int pressed) { return pressed ? ei_device_text_utf8("") : (int)key; }
