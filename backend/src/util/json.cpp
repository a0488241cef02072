/*
 * Writes Json values as text in three layouts and reads text back into Json. The dump functions
 * differ only in the Form they hand to write_value, which walks the value with its own stack and
 * leaves strings to append_escaped and floats to format_json_float. parse_json checks the nesting
 * depth first, then lets the library's event parser drive MovingDomBuilder; text it cannot read
 * comes back as nullopt, not as an exception.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmora {
namespace {

/// The code point of the UTF-8 sequence at `i` and its length in `len`; U+FFFD with length 1
/// for a byte that starts no well-formed sequence.
unsigned decode_utf8(std::string_view s, size_t i, size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length; a continuation byte or any other byte gives 0 and is refused
  // below.
  len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  unsigned cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  // The length is checked before the loop, so a sequence cut off by the end of the text is never
  // read past it.
  bool ok = len != 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    ok = (cc & 0xC0) == 0x80;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
             (cp >= 0xD800 && cp <= 0xDFFF)))
    ok = false;
  if (!ok) {
    // Moving on by one byte only means a broken lead byte does not swallow the valid character
    // after it.
    len = 1;
    return 0xFFFD;
  }
  return cp;
}

void append_escaped(std::string& out, std::string_view s, bool ensure_ascii = true) {
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  auto put_u = [&](unsigned cp) {
    out += "\\u";
    out.push_back(hex[(cp >> 12) & 0xF]);
    out.push_back(hex[(cp >> 8) & 0xF]);
    out.push_back(hex[(cp >> 4) & 0xF]);
    out.push_back(hex[cp & 0xF]);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (c == 0x7f && ensure_ascii))
            put_u(c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // One well-formed UTF-8 sequence; anything else (a stray or truncated byte, an overlong
    // form, a surrogate, a value past U+10FFFF) is one byte that becomes U+FFFD, so that
    // every form written reads back as JSON.
    size_t len = 1;
    const unsigned cp = decode_utf8(s, i, len);
    if (!ensure_ascii) {
      // A genuine U+FFFD has length 3 and is copied below; length 1 marks a bad byte, which must
      // be replaced to keep the output valid UTF-8.
      if (cp == 0xFFFD && len == 1)
        out += "\ufffd";
      else
        out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (cp >= 0x10000) {
      unsigned v = cp - 0x10000;
      put_u(0xD800 + (v >> 10));
      put_u(0xDC00 + (v & 0x3FF));
    } else {
      put_u(cp);
    }
    i += len;
  }
  out.push_back('"');
}

void append_number(std::string& out, const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Integers do not pass through double, which would lose digits above 2^53.
    out += v.dump();
  } else {
    out += format_json_float(v.get<double>());
  }
}

struct Form {
  int indent;  // < 0: one line
  const char* item_sep;
  const char* key_sep;
  bool ensure_ascii;
};

/// Writes a scalar, or opens a container and returns true when it has items to write.
bool write_scalar_or_open(std::string& out, const Json& v, const Form& form) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return false;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return false;
    case Json::value_t::string:
      append_escaped(out, v.get_ref<const std::string&>(), form.ensure_ascii);
      return false;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, v);
      return false;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // JSON has no form for these two kinds, so they are written as null.
      out += "null";
      return false;
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  const bool is_obj = v.is_object();
  out.push_back(is_obj ? '{' : '[');
  // An empty container is closed here, so it stays "[]" or "{}" in the indented form too. After a
  // return of true the caller owes the closing bracket.
  if (v.empty()) {
    out.push_back(is_obj ? '}' : ']');
    return false;
  }
  return true;
}

// Iterative, so that no nesting depth can exhaust the stack.
void write_value(std::string& out, const Json& root, const Form& form) {
  struct Frame {
    // Points into the tree being written, which must not change meanwhile.
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  const bool line_form = form.indent < 0;
  auto newline = [&](size_t level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(form.indent) * level, ' ');
  };
  std::vector<Frame> stack;
  if (write_scalar_or_open(out, root, form)) stack.push_back(Frame{&root, root.cbegin(), true});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool is_obj = top.container->is_object();
    if (top.next == top.container->cend()) {
      stack.pop_back();
      // The frame is already popped, so the closing bracket lands on the level of the line that
      // opened it.
      if (!line_form) newline(stack.size());
      out.push_back(is_obj ? '}' : ']');
      continue;
    }
    if (!top.first) out += form.item_sep;
    top.first = false;
    if (!line_form) newline(stack.size());
    if (is_obj) {
      append_escaped(out, top.next.key(), form.ensure_ascii);
      out += form.key_sep;
    }
    const Json& item = *top.next;
    // Must come before the push below, which may move the stack's storage and leave top dangling.
    // item refers to the tree, not to the stack, and stays valid.
    ++top.next;
    if (write_scalar_or_open(out, item, form)) stack.push_back(Frame{&item, item.cbegin(), true});
  }
}

/// Whether the nesting of arrays and objects in `text` stays within `limit`. Brackets inside
/// strings do not count; text that is not JSON is left for the parser to refuse.
bool nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 2, "[[1]]" passes and "[[[1]]]" fails at its third bracket.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A surplus closing bracket must not take the unsigned depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string format_json_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Zero is settled here so that its sign survives.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-d.ddde+XX"
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = sign;
  // Plain notation covers magnitudes from 0.0001 up to, but not including, 1e16, as Python's repr
  // does.
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // 0.00015 has digits "15" and exponent -4: three zeros follow "0.".
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      out += digits;
      // 1500 has digits "15" and exponent 3, so two zeros are added. The ".0" keeps it readable as
      // a float.
      out.append(static_cast<size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
      out += ".0";
    } else {
      // 12.5 has digits "125" and exponent 1, so the point goes after two digits.
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out += ".";
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += ".";
    out += digits.substr(1);
  }
  char ebuf[16];
  // The exponent has a sign and at least two digits: 1e16 gives "1e+16", 1.5e-7 gives "1.5e-07".
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += ebuf;
  return out;
}

std::string dump_json_file(const Json& value, int indent) {
  std::string out;
  // The item separator has no blank because a line break follows it when indent is 0 or more. No
  // line break is added after the value.
  write_value(out, value, Form{indent, ",", ": ", true});
  return out;
}

std::string dump_json_line(const Json& value) {
  std::string out;
  write_value(out, value, Form{-1, ", ", ": ", true});
  return out;
}

std::string dump_json_wire(const Json& value) {
  std::string out;
  // The most compact of the layouts, and the one that leaves non-ASCII text as UTF-8.
  write_value(out, value, Form{-1, ",", ":", false});
  return out;
}

std::string json_quote(std::string_view utf8) {
  std::string out;
  append_escaped(out, utf8);
  return out;
}

namespace {

/// Builds the parsed value as the library's own parser does, except that strings are moved
/// out of the reader's buffer instead of copied: a body that is one long text is then held
/// once, not twice.
class MovingDomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Complete only once sax_parse has returned true.
  Json root;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))); }
  bool binary(binary_t& value) { return place(Json::binary(std::move(value))); }
  bool start_object(std::size_t) {
    // The empty container is placed first and filled where it stands, so finished subtrees are not
    // copied into their parents.
    place(Json::object());
    m_stack.push_back(m_last);
    return true;
  }
  bool key(string_t& name) {
    // Creates the member, or finds the earlier one when a name repeats, so the last value wins.
    // The next place call fills it.
    m_key = &(*m_stack.back())[name];
    return true;
  }
  bool end_object() {
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    place(Json::array());
    m_stack.push_back(m_last);
    return true;
  }
  bool end_array() {
    m_stack.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    // Ends the parse; sax_parse then returns false and parse_json gives nullopt.
    return false;
  }

 private:
  bool place(Json value) {
    if (m_stack.empty()) {
      root = std::move(value);
      m_last = &root;
    } else if (m_stack.back()->is_array()) {
      // Growing an array may move its elements, but no pointer on the stack goes stale: only the
      // innermost open container grows, so none of its elements is still open.
      m_stack.back()->push_back(std::move(value));
      m_last = &m_stack.back()->back();
    } else {
      *m_key = std::move(value);
      m_last = m_key;
    }
    return true;
  }
  // The open containers, outermost first; they point into root.
  std::vector<Json*> m_stack;
  Json* m_key = nullptr;
  Json* m_last = nullptr;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  // Runs before the parser, so text nested too deeply is refused before any value is built.
  if (!nesting_within(text, MAX_JSON_DEPTH)) return std::nullopt;
  try {
    MovingDomBuilder builder;
    // The whole text must be one value; anything but blanks after it makes the parse fail.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return std::move(builder.root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double round_to(double value, int digits) {
  // Python's round() rounds the exact binary value half-to-even; formatting with %.*f
  // does the same correctly-rounded conversion.
  if (!std::isfinite(value)) return value;
  char buf[64];
  // 2.675 is stored slightly below that figure, so two digits give 2.67; 0.125 is an exact tie and
  // gives 0.12.
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

}  // namespace velmora
