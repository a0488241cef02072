#pragma once
#include <filesystem>

namespace velmora::storage {

namespace fs = std::filesystem;

/// `~/.velmora`, from the HOME of the running process.
fs::path base_dir();
/// `~/.velmora/cases`: one directory per matter.
fs::path cases_dir();

}  // namespace velmora::storage
