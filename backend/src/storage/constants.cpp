#include "storage/constants.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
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

bool create_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // mkdir's mode is narrowed by the umask only, never widened; set it exactly.
    ::chmod(dir.c_str(), 0700);
    return true;
  }
  if (errno == EEXIST) return false;
  throw fs::filesystem_error("cannot create directory", dir, std::error_code(errno, std::generic_category()));
}

void ensure_cases_dir() {
  fs::path base = base_dir();
  fs::create_directories(base.parent_path());
  for (const fs::path& dir : {base, cases_dir()}) {
    if (!create_private_dir(dir)) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
}

}  // namespace velmora::storage
