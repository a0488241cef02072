#pragma once
// Atomic replacement of state files and the plain reads and writes around it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velmora::storage {

/// Replaces `path` by the file form of `value` through a synchronised temporary file in the
/// same directory and a rename. On failure the target is unchanged and no temporary remains.
void atomic_write_json(const std::filesystem::path& path, const Json& value, int indent = 2);

/// Same as atomic_write_json for UTF-8 text.
void atomic_write_text(const std::filesystem::path& path, std::string_view text);

/// Writes bytes directly (not atomically), creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Whole file as bytes; nullopt when it does not exist or cannot be read.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

/// Parsed JSON file; nullopt when missing. Throws std::runtime_error when it does not parse.
std::optional<Json> read_json_file(const std::filesystem::path& path);

}  // namespace velmora::storage
