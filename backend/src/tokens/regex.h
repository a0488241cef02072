#pragma once
// A compiled PCRE2 pattern over UTF-32 text, so match offsets are code points.
//
// Patterns are written in the Python `re` dialect the detection rules were designed in and
// must match exactly what Python matches. They are compiled with UTF and Unicode properties
// (\d \w \s \b are Unicode-aware) and JIT-compiled once. Two differences are bridged when
// the pattern is translated: Python's \s also accepts U+001C..U+001F, and Python's case-
// insensitive matching lets U+0130 and U+0131 (dotted/dotless I) match i and I.
// (PCRE2's Unicode \s also takes U+180E, which Python's does not.)
// A Regex is immutable after construction and may be used from several threads at once:
// the per-match scratch space lives in thread-local storage.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

enum class CaseMode { Sensitive, Insensitive };

/// The body of a character class holding exactly the characters of Python's `\s` (and
/// str.isspace()): use it as `[` PY_SPACE_CLASS `]` or inside a larger class.
inline constexpr std::u32string_view PY_SPACE_CLASS =
    U"\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

std::u32string translate_python_pattern(std::string_view python_pattern, CaseMode mode);

/// One match: group 0 is the whole match. Groups that did not take part report npos.
class RegexMatch {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  RegexMatch(const size_t* ovector, int pairs) : m_ovector(ovector), m_pairs(pairs) {}
  size_t start(int group = 0) const { return group < m_pairs ? m_ovector[2 * group] : npos; }
  size_t end(int group = 0) const { return group < m_pairs ? m_ovector[2 * group + 1] : npos; }
  bool matched(int group) const { return start(group) != npos; }

 private:
  const size_t* m_ovector;
  int m_pairs;
};

class Regex {
 public:
  /// Compiles a pattern already in PCRE2 form; throws std::invalid_argument naming the offset
  /// on a syntax error.
  explicit Regex(std::u32string_view pcre_pattern, CaseMode mode = CaseMode::Sensitive);
  // Lets `static const Regex r = build_source();` compile; the pattern is copied into PCRE2.
  Regex(const std::u32string& pcre_pattern, CaseMode mode = CaseMode::Sensitive)  // NOLINT(implicit)
      : Regex(std::u32string_view(pcre_pattern), mode) {}

  /// Translates a Python-dialect pattern (translate_python_pattern) and compiles it.
  static Regex from_python(std::string_view python_pattern, CaseMode mode = CaseMode::Sensitive) {
    return Regex(std::u32string_view(translate_python_pattern(python_pattern, mode)), mode);
  }
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  /// Calls `fn` for every non-overlapping match, left to right, the way Python's finditer
  /// walks a string: the next search starts where the previous match ended.
  void for_each_match(std::u32string_view subject, const std::function<void(const RegexMatch&)>& fn) const;

  /// Like for_each_match, but tries matches only at `starts` (ascending positions). This is
  /// for long texts where a cheap scan finds the few places a match can begin: `starts` must
  /// hold every such position (more do no harm), and `subject` must hold valid code points
  /// only (see sanitize_code_points), which is not checked again here.
  void for_each_match_at(std::u32string_view subject, const std::vector<size_t>& starts,
                         const std::function<void(const RegexMatch&)>& fn) const;

  /// True when the pattern matches anywhere in `subject`.
  bool search(std::u32string_view subject) const;

  /// Length of a match anchored at the start of `subject`, or npos when there is none.
  size_t match_prefix(std::u32string_view subject) const;

 private:
  void* m_code;      // pcre2_code_32*, kept opaque so callers need not include pcre2.h
  void* m_anchored;  // the same pattern anchored at the start offset, for for_each_match_at
};

/// The PCRE2 form of a Python-dialect pattern (see the header comment). Handles the syntax our
/// patterns use: escapes, character classes, non-capturing, look-around and scoped-flag groups.
/// (Declared above Regex.)

/// Text safe to hand to a UTF-mode matcher: surrogates and values above U+10FFFF become
/// U+FFFD. The length never changes, so offsets stay valid.
std::u32string sanitize_code_points(std::u32string_view text);
bool has_invalid_code_points(std::u32string_view text);

}  // namespace velmora::engine
