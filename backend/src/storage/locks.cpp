#include "storage/locks.h"

#include <map>
#include <memory>

namespace velmora::storage {

std::recursive_mutex& matter_lock(const std::string& matter_id) {
  // Entries live for the process; a matter count is small.
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
  std::lock_guard guard(registry_mu);
  auto& slot = registry[matter_id];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

}  // namespace velmora::storage
