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

/// Returns `value` unchanged or throws PathTraversalError naming `label`.
const std::string& validate_id(const std::string& value, const std::string& label = "id");

/// The resolved directory of a matter in the cases directory; neither required nor created.
std::filesystem::path safe_matter_dir(const std::string& matter_id);

/// The resolved `documents/{doc_id}` directory of a matter; neither required nor created.
std::filesystem::path safe_document_dir(const std::string& matter_id, const std::string& doc_id);

/// True when `child` lies strictly beneath `parent`, compared component by component.
bool is_strictly_within(const std::filesystem::path& child, const std::filesystem::path& parent);

}  // namespace velmora::storage
