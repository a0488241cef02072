#pragma once
// One lock per matter. Requests run on a pool of threads, so every read-modify-write of a
// matter's state files (entity map, matter.json, document.json, manifests, decisions) holds
// its matter's lock from the read to the write. The lock is recursive so that a cycle may
// call helpers that lock again (saving the entity map refreshes matter.json). Never hold it
// across detection, OCR, parsing or rendering.
#include <mutex>
#include <string>

namespace velmora::storage {

std::recursive_mutex& matter_lock(const std::string& matter_id);

/// Holds a matter's lock for a scope.
class MatterLock {
 public:
  explicit MatterLock(const std::string& matter_id) : m_lock(matter_lock(matter_id)) {}

 private:
  std::lock_guard<std::recursive_mutex> m_lock;
};

}  // namespace velmora::storage
