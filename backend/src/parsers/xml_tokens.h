#pragma once
// XML markup read a token at a time as it arrives, for parts of a package too large to be
// read whole: the Word reader and rewriter hand each token, or each element they want whole,
// to the XML reader on its own.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "util/text.h"

namespace velmora::parsers {

/// The markup ends inside a token: the XML reader would refuse the part.
struct XmlDamaged {};

/// Whether a part begins as UTF-8 markup: anything else (UTF-16 or UTF-32, or a declared
/// Latin-1) is converted by the XML reader first, and such a part is read whole.
inline bool is_utf8_markup(std::string_view head) {
  if (head.size() >= 2 && (static_cast<unsigned char>(head[0]) == 0xFE || static_cast<unsigned char>(head[0]) == 0xFF))
    return false;
  if (head.substr(0, 4).find('\0') != std::string_view::npos) return false;
  if (head.substr(0, 5) == "<?xml") {
    const std::string declaration = to_lower(head.substr(0, std::min(head.find("?>"), head.size())));
    for (const char* latin : {"latin1", "iso-8859-1", "iso_8859-1"})
      if (declaration.find(latin) != std::string::npos) return false;
  }
  return true;
}

/// The markup of a part a token at a time: text, a start tag (with "/>" when it closes
/// itself), an end tag, or a comment, processing instruction, CDATA section or doctype. It
/// holds about one token and one piece of its input at a time. Only where tokens begin and
/// end is read here; what they mean is left to the XML reader, one token or one element at a
/// time.
class XmlTokens {
 public:
  enum class Kind { End, Text, Start, Close, Other };

  /// `next_piece` gives the part's bytes a piece at a time, empty at the end.
  explicit XmlTokens(std::function<std::string_view()> next_piece) : m_next_piece(std::move(next_piece)) {}

  /// The first bytes of the part (up to 256), read ahead.
  std::string_view head() {
    while (m_buffer.size() < 256 && fill()) {
    }
    return std::string_view(m_buffer).substr(0, 256);
  }

  /// What is read ahead and not yet taken, handed over.
  std::string rest() {
    std::string out = m_buffer.substr(m_at);
    m_buffer.clear();
    m_at = 0;
    return out;
  }

  /// The next token, its bytes as written in `raw`. Throws XmlDamaged when the markup ends
  /// inside a token.
  Kind next(std::string& raw) {
    raw.clear();
    if (m_at >= m_buffer.size() && !fill()) return Kind::End;
    if (m_buffer[m_at] != '<') {
      const size_t end = find("<", 0, true);
      take(raw, end);
      return Kind::Text;
    }
    if (starts("<?")) return take(raw, find("?>", 2) + 2), Kind::Other;
    if (starts("<!--")) return take(raw, find("-->", 4) + 3), Kind::Other;
    if (starts("<![CDATA[")) return take(raw, find("]]>", 9) + 3), Kind::Other;
    if (starts("<!")) return take(raw, declaration_end()), Kind::Other;
    const bool close = starts("</");
    take(raw, tag_end());
    return close ? Kind::Close : Kind::Start;
  }

 private:
  bool fill() {
    if (m_eof) return false;
    // What was taken goes first, so that the buffer holds about one token and one piece.
    if (m_at > 0 && m_at >= m_buffer.size() / 2) {
      m_buffer.erase(0, m_at);
      m_at = 0;
    }
    const std::string_view piece = m_next_piece();
    if (piece.empty()) {
      m_eof = true;
      return false;
    }
    m_buffer.append(piece);
    return true;
  }

  bool starts(std::string_view prefix) {
    while (m_buffer.size() - m_at < prefix.size() && fill()) {
    }
    return std::string_view(m_buffer).substr(m_at, prefix.size()) == prefix;
  }

  /// The offset from m_at where `what` begins, at or after `from`; at the end of the part,
  /// the offset of the end when `to_end` allows it (text), or XmlDamaged.
  size_t find(std::string_view what, size_t from, bool to_end = false) {
    for (;;) {
      const size_t at = m_buffer.find(what, m_at + from);
      if (at != std::string::npos) return at - m_at;
      from = m_buffer.size() - m_at >= what.size() ? m_buffer.size() - m_at - what.size() + 1 : 0;
      if (!fill()) {
        if (to_end) return m_buffer.size() - m_at;
        throw XmlDamaged();
      }
    }
  }

  /// The offset just past the '>' that ends the tag at m_at ('>' inside a quoted value
  /// does not end it).
  size_t tag_end() {
    char quote = 0;
    for (size_t i = 1;; ++i) {
      if (m_at + i >= m_buffer.size() && !fill()) throw XmlDamaged();
      const char c = m_buffer[m_at + i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i + 1;
      } else if (c == '<') {
        throw XmlDamaged();
      }
    }
  }

  /// The offset just past a doctype or other declaration, whose internal subset in brackets
  /// may hold '>'.
  size_t declaration_end() {
    char quote = 0;
    int brackets = 0;
    for (size_t i = 2;; ++i) {
      if (m_at + i >= m_buffer.size() && !fill()) throw XmlDamaged();
      const char c = m_buffer[m_at + i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        return i + 1;
      }
    }
  }

  void take(std::string& raw, size_t length) {
    raw.assign(m_buffer, m_at, length);
    m_at += length;
  }

  std::function<std::string_view()> m_next_piece;
  std::string m_buffer;
  size_t m_at = 0;
  bool m_eof = false;
};

/// The element name of a start or end tag as written.
inline std::string tag_name(std::string_view raw) {
  size_t from = raw.size() > 1 && raw[1] == '/' ? 2 : 1;
  size_t to = from;
  while (to < raw.size() && !std::strchr(" \t\r\n/>", raw[to])) ++to;
  return std::string(raw.substr(from, to - from));
}

inline bool closes_itself(std::string_view raw) { return raw.size() >= 2 && raw[raw.size() - 2] == '/'; }

}  // namespace velmora::parsers
