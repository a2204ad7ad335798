// The one step of a save that the store adds to the durable file pieces: a directory that cannot
// be synced is reported, not fatal, since the new file is already in place.
#include "src/config/internal.h"
#include "src/logging/log.h"

namespace zorvik::config::internal {

void WarnIfUnsynced(const file::Replaced& done, const std::filesystem::path& dir) {
  if (!done.dir_sync_error) return;
  log::Warn("config: could not sync config directory; a power loss may lose the last save",
            {{"dir", dir.string()}, {"error", *done.dir_sync_error}});
}

}  // namespace zorvik::config::internal
