/*
 * Converts text between UTF-8 and code points, and builds on that the trimming, case mapping, line
 * handling and value keys used to compare text. decode_at does the decoding for to_u32 and
 * CodePointIndex alike, so their offsets agree even on malformed bytes. value_key folds plain
 * ASCII directly and sends other text through to_u32, fold_value_breaks, fold_key_char and
 * to_utf8; both routes must yield the same key. The functions share no state, but a CodePointIndex
 * moves a cursor during lookups, so one object must not serve two threads at once.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace velmora {

namespace {

// The code point at byte `i` of `s` and the bytes it takes; a malformed sequence is U+FFFD of
// one byte.
inline size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  }
  // len is still 0 for a stray continuation byte or a lead byte of 0xF8 and up; a sequence cut off
  // by the end of the text fails the size test before any byte past it is read.
  bool ok = len != 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80)
      ok = false;
    else
      cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. For example C0 AF decodes to
  // 0x2F, which is below 0x80, so C0 becomes U+FFFD and AF, read next on its own, becomes a second
  // one.
  if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
             (cp >= 0xD800 && cp <= 0xDFFF)))
    ok = false;
  if (!ok) {
    out = 0xFFFD;
    return 1;
  }
  out = cp;
  return len;
}

}  // namespace

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  char32_t cp = 0;
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += decode_at(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

CodePointIndex::CodePointIndex(std::string_view utf8) : m_text(utf8) {
  char32_t cp = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    // Tested before the count rises, so m_marks[k] is the byte where code point k * 256 begins.
    if (m_size % kMarkEvery == 0) m_marks.push_back(i);
    i += decode_at(utf8, i, cp);
    ++m_size;
  }
}

size_t CodePointIndex::byte_at(size_t cp) {
  if (cp >= m_size) return m_text.size();
  // The cursor only walks forward, and at most 256 steps. Going back or farther ahead restarts at
  // the nearest mark below: from a cursor at 0, cp 1000 jumps to 768 (mark 3) and walks 232.
  if (cp < m_cp || cp - m_cp > kMarkEvery) {
    m_cp = cp - cp % kMarkEvery;
    m_byte = m_marks[m_cp / kMarkEvery];
  }
  char32_t c = 0;
  while (m_cp < cp) {
    m_byte += decode_at(m_text, m_byte, c);
    ++m_cp;
  }
  return m_byte;
}

std::string_view CodePointIndex::slice(size_t from, size_t to) {
  to = std::min(to, m_size);
  if (from >= to) return {};
  // The lower offset is asked first, so the second lookup continues from the cursor instead of
  // going back to a mark.
  const size_t begin = byte_at(from);
  return m_text.substr(begin, byte_at(to) - begin);
}

// The lead byte carries the top bits and each following byte six more: U+0131 gives 0xC0 | 4 and
// 0x80 | 0x31, the bytes C4 B1.
std::string to_utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80)
      out.push_back(static_cast<char>(cp));
    else
      out += to_utf8(cp);
  }
  return out;
}

std::string well_formed_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Pieces never end inside a character, so each decodes as it would within the whole.
  for (const TextPiece& piece : text_pieces(bytes, size_t{1} << 20))
    out += to_utf8(to_u32(bytes.substr(piece.start, piece.end - piece.start)));
  return out;
}

// Counts the bytes that are not continuation bytes, without decoding. For well-formed text this
// equals the length of to_u32's result.
size_t code_point_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just outside this range and so counts as an ordinary
      // character.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string strip(std::u32string_view t) {
  size_t b = 0, e = t.size();
  while (b < e && is_space(t[b])) ++b;
  while (e > b && is_space(t[e - 1])) --e;
  return std::u32string(t.substr(b, e - b));
}

std::string strip(std::string_view s) {
  // Fast path for ASCII ends, which is nearly always the case.
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
  size_t b = 0, e = s.size();
  while (b < e && ascii_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string_view mid = s.substr(b, e - b);
  // A non-ASCII byte at either end may belong to a wide blank such as U+00A0, with more ASCII
  // blanks behind it, so the rest is decoded and stripped again by is_space.
  if (!mid.empty() &&
      (static_cast<unsigned char>(mid.front()) >= 0x80 || static_cast<unsigned char>(mid.back()) >= 0x80))
    return to_utf8(strip(to_u32(mid)));
  return std::string(mid);
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale keeps the result independent of the machine's language settings; under Turkish
  // rules "I" would become dotless.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The mapping may change the length ("İ" becomes two code points), so offsets into the result do
// not fit the input. Where offsets must hold, use fold_key_char.
std::u32string to_lower(std::u32string_view t) { return to_u32(to_lower(to_utf8(t))); }

std::string to_upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

char32_t fold_key_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Capitals erase the dot of Turkish i: "NAZLI" is the capital form of both "Nazli" and
  // "Nazlı", so a key that ignores letter case must join ı, İ, i and I.
  if (c == 0x131 || c == 0x130) return U'i';
  return static_cast<char32_t>(u_foldCase(u_tolower(static_cast<UChar32>(c)), U_FOLD_CASE_DEFAULT));
}

namespace {

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x2028 || c == 0x2029 || c == 0x85;
}
bool is_break_hyphen(char32_t c) { return c == U'-' || c == 0x2010 || c == 0xAD; }

}  // namespace

// Blanks are held back until the next kept character, and hyphens are judged by what follows the
// line end. Each step writes no more characters than it has consumed, which is why out and origin
// can be indexed without growth checks and cut to n at the end.
std::u32string fold_value_breaks(std::u32string_view text, std::vector<size_t>* origin) {
  // Every text the known values are looked for in passes through here, so the result is
  // written into buffers sized once for the whole text (it never grows longer than its text).
  std::u32string out(text.size(), U'\0');
  size_t* from_at = nullptr;
  if (origin) {
    origin->assign(text.size(), 0);
    from_at = origin->data();
  }
  size_t n = 0;
  auto put = [&](char32_t c, size_t from) {
    out[n] = c;
    if (from_at) from_at[n] = from;
    ++n;
  };
  bool in_space = false;
  size_t space_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == 0xAD) continue;  // a soft hyphen is never seen
    if (is_break_hyphen(c) && n > 0 && u_isalpha(static_cast<UChar32>(out[n - 1]))) {
      // A word hyphenated at a line end ("Rappahan-\nnock"): the hyphen goes when the word
      // goes on in lower case, and stays when a capital follows ("Smith-\nJones").
      size_t j = i + 1;
      bool line_break = false;
      for (; j < text.size() && is_space(text[j]); ++j)
        if (is_line_break(text[j])) line_break = true;
      if (line_break && j < text.size() && u_isalpha(static_cast<UChar32>(text[j]))) {
        // In "Smith-\nJones" the hyphen at 5 is followed by J at 7, so it is kept with origin 5
        // and the break vanishes: "Smith-Jones". Letters without case keep it too.
        if (!u_islower(static_cast<UChar32>(text[j]))) put(U'-', i);
        // The loop's own increment then lands on j, the first letter after the break.
        i = j - 1;
        in_space = false;
        continue;
      }
    }
    if (is_space(c)) {
      if (!in_space) space_from = i;
      in_space = true;
      continue;
    }
    // Writing the blank only now drops white space at both ends. " a  b" becomes "a b" with
    // origins 1, 2 and 4: the blank stands for the first character of its run.
    if (in_space && n > 0) put(U' ', space_from);
    in_space = false;
    put(c, i);
  }
  out.resize(n);
  if (origin) origin->resize(n);
  return out;
}

std::string value_key(std::string_view s) {
  // A value broken over a line (a PDF's column, a caption) is the same value: every run of
  // white space counts as one blank and a line-end hyphen joins its word. Most values are
  // ASCII without a hyphen, and every detection's value is keyed at least once, so those are
  // folded as they stand, without decoding.
  bool plain = true;
  // Only a hyphen with white space right after it needs the slow route; "A-1" stays plain, "a-\nb"
  // does not.
  for (size_t i = 0; i < s.size() && plain; ++i)
    plain = static_cast<unsigned char>(s[i]) < 0x80 &&
            !(s[i] == '-' && i + 1 < s.size() && is_space(static_cast<unsigned char>(s[i + 1])));
  if (plain) {
    std::string out;
    out.reserve(s.size());
    bool in_space = false;
    for (char c : s) {
      if (is_space(static_cast<unsigned char>(c))) {
        in_space = true;
        continue;
      }
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      out.push_back(static_cast<char>(fold_key_char(static_cast<unsigned char>(c))));
    }
    return out;
  }
  std::u32string folded = fold_value_breaks(to_u32(s));
  for (auto& c : folded) c = fold_key_char(c);
  return to_utf8(folded);
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the final part is stored too: "a,,b," gives "a",
  // "", "b" and "", and empty text gives one empty part.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      out.emplace_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  // A closing line end opens no further line: "a\r\n\nb\n" gives "a", "" and "b", and empty text
  // gives no lines, unlike split.
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, so "a\r\r\nb" becomes "a\n\nb" with one LF for each line
      // end.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void normalize_newlines_in_place(std::string& text) {
  // Everything before the first CR is already right. From there to never passes from, so no unread
  // character is overwritten.
  size_t to = text.find('\r');
  if (to == std::string::npos) return;
  for (size_t from = to; from < text.size(); ++from) {
    if (text[from] == '\r') {
      text[to++] = '\n';
      if (from + 1 < text.size() && text[from + 1] == '\n') ++from;
    } else {
      text[to++] = text[from];
    }
  }
  text.resize(to);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream ss;
  // Inserting an empty file's buffer sets the fail bit on ss, but str() still returns the empty
  // string, so empty files read normally.
  ss << in.rdbuf();
  return ss.str();
}

std::string base64_encode(std::string_view bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back(table[v & 63]);
  }
  // One byte left gives two characters and "==", two give three and "=". For "M", v is 0x4D0000,
  // whose top groups 19 and 16 print as "TQ==".
  if (i < size) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < size) v |= uint32_t(data[i + 1]) << 8;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(i + 1 < size ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace velmora
