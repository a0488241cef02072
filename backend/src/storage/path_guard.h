#pragma once
// The only way an identifier from a request becomes a directory path.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "util/error.h"

namespace velmora::storage {

/// An identifier failed the guard, or a guarded path would leave its parent directory.
/// The client is answered with `detail` ("Invalid matter ID"), the log sees `message`.
class PathTraversalError : public Error {
 public:
  PathTraversalError(const std::string& message, std::string detail)
      : Error(Fault::RefusedId, message, std::move(detail)) {}
};

/// A refused value (the store's "value error"), answered 400 with its detail.
class ValueError : public Error {
 public:
  explicit ValueError(const std::string& message, std::string detail = {})
      : Error(Fault::BadValue, message, std::move(detail)) {}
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

}  // namespace velmora::storage
