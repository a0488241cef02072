#include "tokens/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "util/text.h"

namespace velmora::engine {
namespace {

// Our patterns have at most a handful of groups; 16 pairs leaves room.
constexpr uint32_t kOvectorPairs = 16;
// The address pattern backtracks over up to a dozen optional pieces; the default 32 KiB JIT
// stack is tight for that on long runs of words, so each thread gets a larger one.
constexpr size_t kJitStackMax = 1024 * 1024;

struct MatchScratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  MatchScratch() {
    data = pcre2_match_data_create(kOvectorPairs, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (!data || !context || !stack) throw std::bad_alloc();
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchScratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

bool invalid(char32_t c) { return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF; }

// Runs one match attempt; returns the number of captured pairs, 0 for no match.
int run(const pcre2_code* code, std::u32string_view subject, size_t offset, uint32_t options) {
  MatchScratch& s = scratch();
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                       options | PCRE2_NO_UTF_CHECK, s.data, s.context);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, 256);
    std::string msg;
    for (PCRE2_UCHAR* p = buf; *p; ++p) msg.push_back(static_cast<char>(*p < 0x80 ? *p : '?'));
    throw std::runtime_error("pattern match failed: " + msg);
  }
  return rc == 0 ? static_cast<int>(kOvectorPairs) : rc;
}

}  // namespace

std::u32string translate_python_pattern(std::string_view python_pattern, CaseMode mode) {
  const std::u32string p = to_u32(python_pattern);
  const size_t n = p.size();
  auto at = [&](size_t k) -> char32_t { return k < n ? p[k] : 0; };
  std::u32string out;
  out.reserve(n * 2);
  bool caseless = mode == CaseMode::Insensitive;
  std::vector<bool> restore;  // the case mode to go back to when each open group closes
  size_t i = 0;
  while (i < n) {
    char32_t c = p[i];
    if (c == U'\\') {
      char32_t e = at(i + 1);
      if (e == U's')
        out += U"[" + std::u32string(PY_SPACE_CLASS) + U"]";
      else
        out += std::u32string{c, e};
      i += 2;
      continue;
    }
    if (c == U'[') {
      // A character class, copied through its closing bracket.
      out += c;
      ++i;
      if (at(i) == U'^') out += p[i++];
      size_t first = i;
      bool has_i = false;
      while (i < n && !(p[i] == U']' && i > first)) {
        char32_t d = p[i];
        if (d == U'\\') {
          char32_t e = at(i + 1);
          if (e == U's')
            out += PY_SPACE_CLASS;
          else
            out += std::u32string{d, e};
          i += 2;
          continue;
        }
        if (at(i + 1) == U'-' && at(i + 2) != U']' && at(i + 2) != 0 && at(i + 2) != U'\\') {
          char32_t hi = p[i + 2];
          if ((d <= U'i' && U'i' <= hi) || (d <= U'I' && U'I' <= hi)) has_i = true;
          out += std::u32string{d, U'-', hi};
          i += 3;
          continue;
        }
        if (d == U'i' || d == U'I') has_i = true;
        out += d;
        ++i;
      }
      if (caseless && has_i) out += U"\\x{130}\\x{131}";
      if (i < n) out += p[i++];
      continue;
    }
    if (c == U'(') {
      restore.push_back(caseless);
      out += c;
      ++i;
      if (at(i) != U'?') continue;
      out += p[i++];
      char32_t k = at(i);
      if (k == U':' || k == U'=' || k == U'!') {
        out += p[i++];
      } else if (k == U'<' && (at(i + 1) == U'=' || at(i + 1) == U'!')) {
        out += p[i++];
        out += p[i++];
      } else {
        // Inline flags: (?i:...) scopes them to the group, (?i) sets them from here on.
        bool on = true;
        bool scoped_caseless = caseless;
        while (i < n && p[i] != U':' && p[i] != U')') {
          if (p[i] == U'-')
            on = false;
          else if (p[i] == U'i')
            scoped_caseless = on;
          out += p[i++];
        }
        if (at(i) == U')') {
          restore.pop_back();
          caseless = scoped_caseless;
        } else {
          caseless = scoped_caseless;
        }
        if (i < n) out += p[i++];
      }
      continue;
    }
    if (c == U')') {
      if (!restore.empty()) {
        caseless = restore.back();
        restore.pop_back();
      }
      out += c;
      ++i;
      continue;
    }
    if (caseless && (c == U'i' || c == U'I'))
      out += U"[iI\\x{130}\\x{131}]";
    else
      out += c;
    ++i;
  }
  return out;
}

bool has_invalid_code_points(std::u32string_view text) {
  for (char32_t c : text)
    if (invalid(c)) return true;
  return false;
}

std::u32string sanitize_code_points(std::u32string_view text) {
  std::u32string out(text);
  for (auto& c : out)
    if (invalid(c)) c = 0xFFFD;
  return out;
}

namespace {

pcre2_code* compile(std::u32string_view pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &error_offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(error, buf, 256);
    std::string msg;
    for (PCRE2_UCHAR* p = buf; *p; ++p) msg.push_back(static_cast<char>(*p < 0x80 ? *p : '?'));
    throw std::invalid_argument("bad pattern at offset " + std::to_string(error_offset) + ": " + msg);
  }
  // Without JIT the interpreter still gives the same results, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

}  // namespace

Regex::Regex(std::u32string_view pattern, CaseMode mode) : m_code(nullptr), m_anchored(nullptr) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (mode == CaseMode::Insensitive) options |= PCRE2_CASELESS;
  m_code = compile(pattern, options);
  // Anchoring at compile time keeps the JIT in use (a match-time PCRE2_ANCHORED would not).
  try {
    m_anchored = compile(pattern, options | PCRE2_ANCHORED);
  } catch (...) {
    pcre2_code_free(static_cast<pcre2_code*>(m_code));
    throw;
  }
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(m_code));
  pcre2_code_free(static_cast<pcre2_code*>(m_anchored));
}

void Regex::for_each_match(std::u32string_view subject, const std::function<void(const RegexMatch&)>& fn) const {
  std::optional<std::u32string> clean;
  if (has_invalid_code_points(subject)) {
    clean = sanitize_code_points(subject);
    subject = *clean;
  }
  const auto* code = static_cast<const pcre2_code*>(m_code);
  size_t offset = 0;
  while (offset <= subject.size()) {
    int pairs = run(code, subject, offset, 0);
    if (pairs == 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch().data);
    // Copy out: the callback may run other patterns on this thread and reuse the scratch.
    size_t copy[2 * kOvectorPairs];
    for (int i = 0; i < 2 * pairs; ++i) copy[i] = ov[i] == PCRE2_UNSET ? RegexMatch::npos : ov[i];
    RegexMatch match(copy, pairs);
    size_t end = match.end();
    size_t start = match.start();
    fn(match);
    // None of our patterns can match empty; stepping past an empty match keeps the loop finite.
    offset = end > start ? end : end + 1;
  }
}

void Regex::for_each_match_at(std::u32string_view subject, const std::vector<size_t>& starts,
                              const std::function<void(const RegexMatch&)>& fn) const {
  const auto* code = static_cast<const pcre2_code*>(m_anchored);
  MatchScratch& s = scratch();
  size_t resume = 0;  // a match ends here; later matches may not start before it
  for (size_t start : starts) {
    if (start < resume || start >= subject.size()) continue;
    // The leftmost match is the first listed position where the anchored pattern matches.
    int rc = pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, s.data,
                             s.context);
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    if (rc == PCRE2_ERROR_JIT_BADOPTION) {
      rc = run(code, subject, start, 0);  // no JIT on this machine: the interpreter answers
      if (rc == 0) continue;
    } else if (rc < 0) {
      throw std::runtime_error("pattern match failed with code " + std::to_string(rc));
    }
    const int pairs = rc == 0 ? static_cast<int>(kOvectorPairs) : rc;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
    size_t copy[2 * kOvectorPairs];
    for (int i = 0; i < 2 * pairs; ++i) copy[i] = ov[i] == PCRE2_UNSET ? RegexMatch::npos : ov[i];
    RegexMatch match(copy, pairs);
    resume = match.end() > match.start() ? match.end() : match.end() + 1;
    fn(match);
  }
}

bool Regex::search(std::u32string_view subject) const {
  std::optional<std::u32string> clean;
  if (has_invalid_code_points(subject)) {
    clean = sanitize_code_points(subject);
    subject = *clean;
  }
  return run(static_cast<const pcre2_code*>(m_code), subject, 0, 0) > 0;
}

size_t Regex::match_prefix(std::u32string_view subject) const {
  std::optional<std::u32string> clean;
  if (has_invalid_code_points(subject)) {
    clean = sanitize_code_points(subject);
    subject = *clean;
  }
  if (run(static_cast<const pcre2_code*>(m_code), subject, 0, PCRE2_ANCHORED) == 0) return RegexMatch::npos;
  return pcre2_get_ovector_pointer(scratch().data)[1];
}

}  // namespace velmora::engine
