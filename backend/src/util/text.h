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

/// Where each code point of UTF-8 text begins (counted as to_u32 counts them), for reading
/// spans of a long text by code-point offsets without its wide form. Offsets asked in rising
/// order cost a walk over the distance between them; any other costs at most a few hundred
/// steps. `utf8` must outlive the index.
class CodePointIndex {
 public:
  explicit CodePointIndex(std::string_view utf8);
  /// Number of code points.
  size_t size() const { return m_size; }
  /// Byte offset of code point `cp` (the text's length from size() on).
  size_t byte_at(size_t cp);
  /// The UTF-8 of code points [from, to), clamped to the text.
  std::string_view slice(size_t from, size_t to);

 private:
  static constexpr size_t kMarkEvery = 256;
  std::string_view m_text;
  std::vector<size_t> m_marks;  // byte offset of every kMarkEvery-th code point
  size_t m_size = 0;
  size_t m_cp = 0;
  size_t m_byte = 0;
};

/// `bytes` as well-formed UTF-8: what to_utf8(to_u32(bytes)) gives, made a piece at a time so
/// that a long text is never held in its wide form.
std::string well_formed_utf8(std::string_view bytes);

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

/// White space as Python's str.isspace() sees it (includes U+001C..U+001F).
bool is_space(char32_t c);

/// A piece [start, end) of a text.
struct TextPiece {
  size_t start = 0;
  size_t end = 0;
};

/// Pieces that cover `text` in order, each at most `limit` long (characters of UTF-32 text,
/// bytes of UTF-8 text). A piece that has to stop early ends after the last paragraph break
/// in its second half, else after the last line break, sentence end or white space there, so
/// that a name is not cut in two; only text without any of these is cut hard at the limit
/// (UTF-8 never inside a character).
template <class CharT>
std::vector<TextPiece> text_pieces(std::basic_string_view<CharT> text, size_t limit) {
  using View = std::basic_string_view<CharT>;
  static constexpr CharT paragraph[] = {CharT('\n'), CharT('\n'), CharT(0)};
  static constexpr CharT sentence[] = {CharT('.'), CharT(' '), CharT(0)};
  std::vector<TextPiece> pieces;
  if (limit == 0) limit = 1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start + limit;
    if (end >= text.size()) {
      pieces.push_back({start, text.size()});
      break;
    }
    // Look for a boundary in the second half of the piece, the strongest kind first.
    const View window = text.substr(start + limit / 2, limit - limit / 2);
    const size_t base = start + limit / 2;
    size_t cut = View::npos;
    if (size_t at = window.rfind(paragraph); at != View::npos) {
      cut = base + at + 2;
    } else if (size_t nl = window.rfind(CharT('\n')); nl != View::npos) {
      cut = base + nl + 1;
    } else if (size_t stop = window.rfind(sentence); stop != View::npos) {
      cut = base + stop + 2;
    } else {
      for (size_t k = window.size(); k-- > 0;)
        if (is_space(static_cast<char32_t>(window[k]))) {
          cut = base + k + 1;
          break;
        }
    }
    if (cut != View::npos && cut > start && cut <= end) {
      end = cut;
    } else if constexpr (sizeof(CharT) == 1) {
      while (end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    pieces.push_back({start, end});
    start = end;
  }
  return pieces;
}

/// Number of code points in UTF-8 text.
size_t code_point_count(std::string_view utf8);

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
/// The same, in place: a long text is not copied to be normalised.
void normalize_newlines_in_place(std::string& text);

/// Reads a whole file as bytes; throws std::runtime_error when it cannot be opened.
std::string read_file(const std::string& path);

/// Standard Base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace velmora
