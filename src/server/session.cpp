/*
 * Keeps one shared SessionState per device id behind a single mutex. Get finds or makes the entry
 * under one lock, so concurrent first calls for an id share one state. Lookup never creates, Drop
 * erases, and Snapshot and Size read the map. A state already handed out stays alive after Drop
 * for as long as a holder keeps its pointer.
 */
#include "src/server/session.h"

namespace zorvik::server {

std::shared_ptr<SessionState> SessionTable::Get(std::string_view device_id) {
  MutexLock lock(mu_);
  auto it = sessions_.find(device_id);
  if (it != sessions_.end()) return it->second;
  auto made = std::make_shared<SessionState>();
  sessions_.emplace(std::string(device_id), made);
  return made;
}

std::shared_ptr<SessionState> SessionTable::Lookup(std::string_view device_id) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(device_id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionTable::Drop(std::string_view device_id) {
  MutexLock lock(mu_);
  if (auto it = sessions_.find(device_id); it != sessions_.end()) sessions_.erase(it);
}

std::map<std::string, std::shared_ptr<SessionState>, std::less<>> SessionTable::Snapshot() const {
  MutexLock lock(mu_);
  // The map is copied under the lock, but its values are shared pointers, so the states themselves
  // are shared, not duplicated.
  return sessions_;
}

size_t SessionTable::Size() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

}  // namespace zorvik::server
