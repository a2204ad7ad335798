#include "src/server/watches.h"

namespace zorvik::server {

void Watches::Watch(std::string_view, const protocol::WatchCmd&) {}
void Watches::Unwatch(std::string_view, const protocol::UnwatchCmd&) {}
void Watches::Settings(std::string_view, const protocol::StreamSettingsCmd&) {}
void Watches::TileNack(std::string_view, const protocol::TileNackCmd&) {}

}  // namespace zorvik::server
