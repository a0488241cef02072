#pragma once
// What the file rewriters share: the edits they apply to a piece of text, and the errors
// that say a file cannot be rewritten.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tokens/known_values.h"
#include "util/error.h"

namespace velmora::originals {

/// Replace code points [start, end) by `replacement` (UTF-8).
struct TextEdit {
  size_t start = 0;
  size_t end = 0;
  std::string replacement;
};

/// The edits for one text, ascending and apart.
using EditFinder = std::function<std::vector<TextEdit>(std::u32string_view text)>;

/// Every known value replaced by its token.
EditFinder encoding_edits(const engine::KnownValues& known);

/// Tokens as decoding reads them: damaged ones are repaired, those of active entities become
/// their value, unknown ones stay in canonical form.
EditFinder decoding_edits(const engine::EntityMap& map);

/// `text` with `edits` applied.
std::u32string apply_edits(std::u32string_view text, const std::vector<TextEdit>& edits);

/// The file cannot be read as its type (damaged, or not really that type). `what()` is a
/// message for the user.
class UnreadableFileError : public Error {
 public:
  explicit UnreadableFileError(const std::string& message) : Error(Fault::Unreadable, message) {}
};

/// The file needs more memory to rewrite than its size allows (a PDF of many thousands of
/// pages, each with values on it). `what()` is a message for the user.
class TooLargeToRewriteError : public Error {
 public:
  explicit TooLargeToRewriteError(const std::string& message) : Error(Fault::TooLarge, message) {}
};

/// The PDF needs a password to be opened.
class PasswordProtectedError : public Error {
 public:
  PasswordProtectedError() : Error(Fault::Unreadable, "The PDF is password-protected") {}
};

}  // namespace velmora::originals
