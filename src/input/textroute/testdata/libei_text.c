/* A stand-in libei that can send text: exports a text and a keysym event among others. */
int ei_device_pointer_motion(int dx, int dy) { return dx + dy; }
int ei_device_keyboard_keysym(unsigned keysym) { return (int)keysym; }
int ei_device_text_utf8(const char *text) { return text != 0; }
