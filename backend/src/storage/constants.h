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

/// A document is put together in its matter's `documents` directory under "." + its id + this,
/// and renamed to its id once whole.
inline constexpr const char* UPLOAD_STAGING_SUFFIX = ".upload";

/// Run once at start, before any request: removes the temporary files that interrupted
/// atomic writes left behind (they may hold whole entity maps) and the documents that
/// interrupted imports left half made (a staging directory, or a document directory without
/// its `document.json`), and takes group and other
/// permissions off every directory and file below the data directory, which older versions
/// created readable by others. The installed recognition components (`packages`) are left
/// alone; symbolic links are neither followed nor changed. Returns how many temporary files
/// and half-made documents were removed.
size_t sweep_data_dir();

}  // namespace velmora::storage
