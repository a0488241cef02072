#pragma once
#include <filesystem>

namespace velmora::storage {

namespace fs = std::filesystem;

/// `~/.velmora`, from the HOME of the running process.
fs::path base_dir();
/// `~/.velmora/cases`: one directory per matter.
fs::path cases_dir();

/// Creates `~/.velmora` and its `cases` directory if missing and keeps both owner-only (0700):
/// they hold client data.
void ensure_cases_dir();

/// Creates one directory owner-only (0700); false when it already existed.
bool create_private_dir(const fs::path& dir);

}  // namespace velmora::storage
