#include "util/paths.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {
/// Where `child` goes on below `parent`, or nothing when it leaves it.
bool walk_parent(const fs::path& child, const fs::path& parent, fs::path::const_iterator& rest) {
  rest = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++rest) {
    if (p->empty()) continue;  // trailing separator
    if (rest == child.end() || *rest != *p) return false;
  }
  return true;
}
}  // namespace

bool is_within(const fs::path& child, const fs::path& parent) {
  fs::path::const_iterator rest;
  return walk_parent(child, parent, rest);
}

bool is_strictly_within(const fs::path& child, const fs::path& parent) {
  fs::path::const_iterator rest;
  if (!walk_parent(child, parent, rest)) return false;
  for (; rest != child.end(); ++rest)
    if (!rest->empty()) return true;
  return false;
}

}  // namespace velmora
