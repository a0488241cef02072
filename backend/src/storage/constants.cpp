#include "storage/constants.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace velmora::storage {

fs::path base_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    if (passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  return fs::path(home ? home : ".") / ".velmora";
}

fs::path cases_dir() { return base_dir() / "cases"; }

}  // namespace velmora::storage
