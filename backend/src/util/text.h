#pragma once
// Text helpers: UTF-8 at every boundary, UTF-32 inside the engine so offsets are code points.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// Decodes UTF-8; a malformed sequence becomes U+FFFD.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t cp);

/// `text` with the span [start, end) of each edit replaced by its `replacement` (UTF-8).
/// The edits are in ascending order and do not overlap.
template <class Edit>
std::u32string replace_spans(std::u32string_view text, const std::vector<Edit>& edits) {
  std::u32string out;
  out.reserve(text.size());
  size_t last = 0;
  for (const auto& edit : edits) {
    out.append(text.substr(last, edit.start - last));
    out += to_u32(edit.replacement);
    last = edit.end;
  }
  out.append(text.substr(last));
  return out;
}

/// Number of code points in UTF-8 text.
size_t code_point_count(std::string_view utf8);

/// White space as Python's str.isspace() sees it (includes U+001C..U+001F).
bool is_space(char32_t c);

/// Strips white space (is_space) at both ends.
std::string strip(std::string_view utf8);
std::u32string strip(std::u32string_view text);

/// Full Unicode lower-case mapping (ICU root locale), e.g. "İ" -> "i̇".
std::string to_lower(std::string_view utf8);
std::u32string to_lower(std::u32string_view text);
std::string to_upper(std::string_view utf8);

/// A value key, the one form in which values are compared everywhere (entity map, encoding,
/// encoded originals, leak check, skip terms, file names; the front end mirrors it): trimmed,
/// every run of white space folded to one blank, a word hyphenated at a line end joined
/// ("Rappahan-\nnock" -> "rappahannock"), soft hyphens dropped, and each character case-folded
/// by fold_key_char.
std::string value_key(std::string_view utf8);

/// One character as value keys compare it: its simple lower case and case fold, one character
/// for one (so folded text keeps its offsets), with dotless and dotted I joined to i.
char32_t fold_key_char(char32_t c);

/// The text with white space runs folded to one blank, none at the ends, soft hyphens
/// dropped and line-end hyphenation joined, as value_key does before case folding. When
/// `origin` is given it receives, for each character of the result, the index in `text` it
/// stands for, so that a match in folded text can be cut from the original.
std::u32string fold_value_breaks(std::u32string_view text, std::vector<size_t>* origin = nullptr);

/// Splits on a single-character separator, keeping empty parts.
std::vector<std::string> split(std::string_view text, char sep);

/// Python's str.splitlines() for the line ends that matter in files (\n, \r\n, \r).
std::vector<std::string> split_lines(std::string_view text);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

/// Replaces CR LF and lone CR with LF.
std::string normalize_newlines(std::string_view text);

/// Reads a whole file as bytes; throws std::runtime_error when it cannot be opened.
std::string read_file(const std::string& path);

/// Standard Base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace velmora
