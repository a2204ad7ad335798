// The Vulkan validation environment of teglo_renderer_test, registered once for the program's
// renderer, back-end and window-context tests (testing/gpu/lavapipe.h).
#include "testing/gpu/lavapipe.h"

TEGLO_REGISTER_VULKAN_VALIDATION();
