/*
 * Locates the data directory, names the OCR page files, and creates and tidies the directories
 * with owner-only access. The paths derive from base_dir, which reads the environment again on
 * each call. ensure_cases_dir prepares the tree, while sweep_data_dir clears what interrupted work
 * left and narrows permissions. The sweep judges by names and missing records, not by age, so it
 * must not run while an import or an atomic write is under way.
 */
#include "storage/constants.h"

#include "storage/safe_write.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::storage {

fs::path base_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; the account's home directory comes next, then the current
  // directory.
  if (home == nullptr || *home == '\0') {
    if (passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  return fs::path(home ? home : ".") / ".velmora";
}

fs::path cases_dir() { return base_dir() / CASES_DIR; }

namespace {

// Pads to at least four digits: 7 gives "0007" and 12345 stays "12345", so names sort in page
// order up to page 9999.
std::string page_file_stem(int64_t page) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(page));
  return buf;
}

}  // namespace

fs::path ocr_page_file(const fs::path& doc_dir, int64_t page) {
  return ocr_pages_dir(doc_dir) / (page_file_stem(page) + ".txt");
}

fs::path ocr_reviewed_page_file(const fs::path& doc_dir, int64_t page) {
  return ocr_pages_dir(doc_dir) / (page_file_stem(page) + ".reviewed.txt");
}

// An existing entry gives false with its mode untouched; ensure_cases_dir then resets the mode
// itself.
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
  // The base comes first because mkdir does not create missing parents.
  for (const fs::path& dir : {base, cases_dir()}) {
    if (!create_private_dir(dir)) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
}

namespace {

// lstat does not follow links, so a symbolic link to a directory is refused and the sweep stays
// out of its target.
bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// Documents an interrupted import left: staging directories, and document directories
/// without their record (made by versions that wrote a document in place).
size_t sweep_half_made_documents() {
  size_t removed = 0;
  std::error_code ec;
  const std::string suffix = UPLOAD_STAGING_SUFFIX;
  for (const auto& matter : fs::directory_iterator(cases_dir(), ec)) {
    const fs::path docs = documents_dir(matter.path());
    if (!is_real_directory(matter.path()) || !is_real_directory(docs)) continue;
    std::error_code inner;
    // Paths are gathered first, so the directory is not changed while it is being iterated.
    std::vector<fs::path> doomed;
    for (const auto& doc : fs::directory_iterator(docs, inner)) {
      const std::string name = doc.path().filename().string();
      if (!is_real_directory(doc.path())) continue;
      const bool staging = name.size() > suffix.size() + 1 && name.front() == '.' &&
                           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
      struct stat st {};
      // Only ENOENT proves the record missing; after another error, such as denied access, the
      // document is kept.
      const bool no_record = ::lstat(document_file(doc.path()).c_str(), &st) != 0 && errno == ENOENT;
      if (staging || (name.front() != '.' && no_record)) doomed.push_back(doc.path());
    }
    for (const auto& path : doomed) {
      std::error_code rm;
      fs::remove_all(path, rm);
      if (!rm) ++removed;
    }
  }
  return removed;
}

}  // namespace

size_t sweep_data_dir() {
  const fs::path base = base_dir();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(base, ec))) return 0;
  size_t removed = is_real_directory(cases_dir()) ? sweep_half_made_documents() : 0;
  // Acts only when group or others have some access: 0755 becomes 0700 and 0644 becomes 0600,
  // while 0700 is left alone.
  auto tighten = [](const fs::path& path, mode_t mode) {
    if (mode & 077) ::chmod(path.c_str(), mode & 0700);
  };
  struct stat st {};
  if (::lstat(base.c_str(), &st) == 0) tighten(base, st.st_mode & 07777);
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      // Depth 0 is a direct child of the base: the packages directory there is neither entered nor
      // given a new mode.
      if (it.depth() == 0 && path.filename() == PACKAGES_DIR) {
        it.disable_recursion_pending();
        continue;
      }
      tighten(path, st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      if (is_atomic_temp_name(path.filename().string())) {
        if (::unlink(path.c_str()) == 0) ++removed;
        continue;
      }
      tighten(path, st.st_mode & 07777);
    }
  }
  return removed;
}

}  // namespace velmora::storage
