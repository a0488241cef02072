#pragma once
// The only way an identifier from a request becomes a directory path.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velmora::storage {

/// An identifier failed the guard, or a guarded path would leave its parent directory.
class PathTraversalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A refused value (the store's "value error"); handlers answer 400 with its message.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Longest file name the file system takes, in bytes.
inline constexpr size_t MAX_NAME_BYTES = 255;

/// Returns `value` unchanged or throws PathTraversalError naming `label`. Besides values that
/// could change which directory a path names, a value longer than a file name can be is
/// refused ("{label} is too long"): it could name no directory, and asking the file system
/// would only fail.
const std::string& validate_id(const std::string& value, const std::string& label = "id");

/// The resolved directory of a matter in the cases directory; neither required nor created.
std::filesystem::path safe_matter_dir(const std::string& matter_id);

/// The resolved `documents/{doc_id}` directory of a matter; neither required nor created.
std::filesystem::path safe_document_dir(const std::string& matter_id, const std::string& doc_id);

/// True when `child` lies strictly beneath `parent`, compared component by component.
bool is_strictly_within(const std::filesystem::path& child, const std::filesystem::path& parent);

}  // namespace velmora::storage
