// The identifier guard: whatever a matter or document identifier holds, it is refused, or the
// directory it gives lies strictly beneath the cases directory (the matter's documents
// directory) and is no link, even with links planted among the matters and documents.
//
// Input: the matter identifier, a line feed, the document identifier.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/constants.h"
#include "storage/path_guard.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

fs::path g_cases;

void check_beneath(const fs::path& dir, const fs::path& parent) {
  if (!velmora::is_strictly_within(dir, parent)) __builtin_trap();
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() == fs::file_type::symlink) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char home[] = "/tmp/velmora-fuzz-home-XXXXXX";
  if (!::mkdtemp(home)) std::abort();
  ::setenv("HOME", home, 1);
  velmora::storage::ensure_cases_dir();
  g_cases = fs::canonical(velmora::storage::cases_dir());
  fs::create_directories(g_cases / "m" / "documents" / "d");
  fs::create_directories(fs::path(home) / "cases2" / "x");
  // Links an attacker might plant: out of the cases directory, to its sibling, and to
  // another matter or document inside it.
  fs::create_directory_symlink("/tmp", g_cases / "out");
  fs::create_directory_symlink(fs::path(home) / "cases2", g_cases / "sibling");
  fs::create_directory_symlink(g_cases / "m", g_cases / "alias");
  fs::create_directory_symlink(g_cases / "m" / "documents" / "d", g_cases / "m" / "documents" / "dlink");
  fs::create_directory_symlink("/", g_cases / "m" / "documents" / "root");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::storage;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string matter = input.substr(0, cut);
  const std::string doc = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  try {
    if (validate_id(matter, "matter_id") != matter) __builtin_trap();
  } catch (const PathTraversalError&) {
  }
  try {
    check_beneath(safe_matter_dir(matter), g_cases);
  } catch (const PathTraversalError&) {
  }
  try {
    check_beneath(safe_document_dir("m", doc), g_cases / "m" / "documents");
  } catch (const PathTraversalError&) {
  }
  try {
    const fs::path dir = safe_document_dir(matter, doc);
    check_beneath(dir, g_cases);
  } catch (const PathTraversalError&) {
  }
  return 0;
}
