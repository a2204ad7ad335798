#include "src/server/shortcuts.h"

namespace zorvik::server {

void Shortcuts::Queue(std::string_view, std::span<const protocol::ShortcutStep>) {}
void Shortcuts::Stop(std::string_view) {}

}  // namespace zorvik::server
