#include "detection/patterns.h"

#include <algorithm>

#include "detection/match_starts.h"
#include "tokens/tokens.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

struct CompiledPatterns {
  Regex ssn_strict = Regex::from_python(SSN_STRICT_PATTERN);
  Regex ssn_context = Regex::from_python(SSN_CONTEXT_PATTERN);
  Regex ssn_keywords = Regex::from_python(SSN_KEYWORDS, CaseMode::Insensitive);
  Regex email = Regex::from_python(EMAIL_PATTERN);
  Regex phone = Regex::from_python(PHONE_PATTERN);
  Regex address = Regex::from_python(ADDRESS_PATTERN, CaseMode::Insensitive);
  Regex case_number = Regex::from_python(CASE_NUMBER_PATTERN);
  Regex account = Regex::from_python(ACCOUNT_NUMBER_PATTERN, CaseMode::Insensitive);
  Regex parcel = Regex::from_python(PARCEL_PATTERN);
};

// ---- where matches can start ----------------------------------------------------------------
//
// None of the patterns starts with a literal, so a plain search tries every position of the
// text. One scan instead lists the few positions where each pattern can begin, and the
// anchored patterns are tried there only. The tests below are deliberately loose: they judge
// ASCII characters only and let every other character through to the matcher, so Unicode
// digits, word characters and white space can never be missed. Each must accept every
// position where its pattern can match.

using namespace match_starts;

bool maybe_space(char32_t c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c >= 0x80; }
bool email_char(char32_t c) { return ascii_word(c) || c == U'.' || c == U'%' || c == U'+' || c == U'-'; }

struct StartScan {
  std::vector<size_t> word_digits;  // a digit after no word character: `\b\d`
  std::vector<size_t> phone;        // "+", "(" or a digit after no digit: `(?<!\d)`
  std::vector<size_t> email;        // a class character at a boundary, in a run ending at "@"
  std::vector<size_t> account;      // "a" at a word start followed by "c" or "/"
};

StartScan scan_starts(std::u32string_view t) {
  StartScan s;
  const size_t n = t.size();
  char32_t prev = 0;  // as if the text started after a non-word character
  for (size_t p = 0; p < n; prev = t[p], ++p) {
    const char32_t c = t[p];
    if (c < 0x80 && !ascii_word(c)) {
      if (c == U'+' || c == U'(')
        s.phone.push_back(p);
      else if (c == U'@') {
        // Candidates lie in the run of class characters just before the "@", at a boundary.
        size_t r = p;
        while (r > 0 && email_char(t[r - 1])) --r;
        for (size_t q = r; q < p; ++q) {
          const bool word_here = ascii_word(t[q]);
          if (q == 0 ? word_here : (t[q - 1] >= 0x80 || ascii_word(t[q - 1]) != word_here)) s.email.push_back(q);
        }
      }
      continue;
    }
    const bool after_word = prev < 0x80 && ascii_word(prev) && p > 0;
    if (maybe_digit(c)) {
      if (!(p > 0 && ascii_digit(prev))) s.phone.push_back(p);
      if (!after_word) s.word_digits.push_back(p);
    }
    if ((c == U'a' || c == U'A') && !after_word && p + 1 < n) {
      const char32_t next = t[p + 1];
      if (next == U'c' || next == U'C' || next == U'/') s.account.push_back(p);
    }
  }
  return s;
}

const CompiledPatterns& patterns() {
  static const CompiledPatterns compiled;  // built once, on first use, thread-safe
  return compiled;
}

constexpr std::string_view kRegex = "regex";

// Nine digits that are not a placeholder number: area "000" and group "00" are never issued.
bool plausible_ssn_digits(std::u32string_view digits) {
  if (digits.size() != 9) return false;
  if (digits.substr(0, 3) == U"000") return false;
  if (digits.substr(3, 2) == U"00") return false;
  return true;
}

std::u32string without_separators(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s)
    if (c != U'-' && !is_space(c)) out.push_back(c);
  return out;
}

bool contains(std::u32string_view hay, std::u32string_view needle) {
  return hay.find(needle) != std::u32string_view::npos;
}

// Character `k` places after `p`, or 0 past the end of the text.
char32_t at(std::u32string_view t, size_t p, size_t k) { return p + k < t.size() ? t[p + k] : 0; }

void pass_ssn_strict(std::u32string_view masked, const StartScan& scan, DetectionCollector& out) {
  // `\d{3}-\d{2}-\d{4}`: every \d is one character, so the dashes sit at fixed places.
  auto starts =
      keep_if(scan.word_digits, [&](size_t p) { return at(masked, p, 3) == U'-' && at(masked, p, 6) == U'-'; });
  patterns().ssn_strict.for_each_match_at(masked, starts, [&](const RegexMatch& m) {
    std::u32string_view value = masked.substr(m.start(1), m.end(1) - m.start(1));
    std::u32string digits;
    for (char32_t c : value)
      if (c != U'-') digits.push_back(c);
    if (!plausible_ssn_digits(digits)) return;
    out.add(value, "SSN", 0.95, kRegex, m.start(), m.end());
  });
}

void pass_ssn_context(std::u32string_view masked, int sensitivity, const StartScan& scan, DetectionCollector& out) {
  constexpr size_t kLookBack = 80;
  auto starts = keep_if(scan.word_digits, [&](size_t p) {
    return maybe_digit(at(masked, p, 1)) && maybe_digit(at(masked, p, 2)) && p + 9 <= masked.size();
  });
  patterns().ssn_context.for_each_match_at(masked, starts, [&](const RegexMatch& m) {
    std::u32string_view raw = masked.substr(m.start(1), m.end(1) - m.start(1));
    // Dashed forms belong to the strict pass, so a mixed form is detected by neither.
    if (contains(raw, U"-")) return;
    if (!plausible_ssn_digits(without_separators(raw))) return;
    size_t from = m.start() > kLookBack ? m.start() - kLookBack : 0;
    bool keyword = patterns().ssn_keywords.search(masked.substr(from, m.start() - from));
    if (sensitivity < 4 && !keyword) return;
    out.add(raw, "SSN", keyword ? 0.9 : 0.65, kRegex, m.start(), m.end());
  });
}

void pass_simple(const Regex& re, std::u32string_view masked, const std::vector<size_t>& starts,
                 std::string_view category, double confidence, DetectionCollector& out) {
  re.for_each_match_at(masked, starts, [&](const RegexMatch& m) {
    out.add(masked.substr(m.start(), m.end() - m.start()), category, confidence, kRegex, m.start(), m.end());
  });
}

void pass_phone(std::u32string_view masked, int sensitivity, const StartScan& scan, DetectionCollector& out) {
  constexpr size_t kLookBack = 20;
  // "+" must be followed by "1"; "(" and a first digit by a digit, unless the digit is the
  // optional leading "1" with its separator.
  auto starts = keep_if(scan.phone, [&](size_t p) {
    const char32_t c = masked[p];
    if (c == U'+') return at(masked, p, 1) == U'1';
    return maybe_digit(at(masked, p, 1)) || c == U'1';
  });
  patterns().phone.for_each_match_at(masked, starts, [&](const RegexMatch& m) {
    if (sensitivity <= 2) {
      // At low sensitivity, amounts, section and page numbers are not read as phones.
      size_t from = m.start() > kLookBack ? m.start() - kLookBack : 0;
      std::u32string before = to_lower(masked.substr(from, m.start() - from));
      if (contains(before, U"$") || contains(before, U"section") || contains(before, U"page")) return;
    }
    out.add(masked.substr(m.start(), m.end() - m.start()), "PHONE", 0.9, kRegex, m.start(), m.end());
  });
}

void pass_account(std::u32string_view masked, const StartScan& scan, DetectionCollector& out) {
  patterns().account.for_each_match_at(masked, scan.account, [&](const RegexMatch& m) {
    // The value is the number alone; the span keeps the keyword so the whole phrase is seen.
    out.add(masked.substr(m.start(1), m.end(1) - m.start(1)), "ACCOUNT", 0.85, kRegex, m.start(), m.end());
  });
}

}  // namespace

namespace {
constexpr size_t kEmpty = static_cast<size_t>(-1);
}

size_t DetectionCollector::SpanSet::slot(size_t start, size_t end) const {
  const size_t mask = m_slots.size() - 1;
  size_t i = ((start * 0x9E3779B97F4A7C15ull) ^ (end * 0xC2B2AE3D27D4EB4Full)) >> 17 & mask;
  while (m_slots[i].first != kEmpty && (m_slots[i].first != start || m_slots[i].second != end)) i = (i + 1) & mask;
  return i;
}

void DetectionCollector::SpanSet::reserve(size_t n) {
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  if (capacity <= m_slots.size()) return;
  std::vector<std::pair<size_t, size_t>> old = std::move(m_slots);
  m_slots.assign(capacity, {kEmpty, kEmpty});
  for (const auto& s : old)
    if (s.first != kEmpty) m_slots[slot(s.first, s.second)] = s;
}

bool DetectionCollector::SpanSet::insert(size_t start, size_t end) {
  if (2 * (m_size + 1) > m_slots.size()) reserve(m_size + 1);
  const size_t i = slot(start, end);
  if (m_slots[i].first != kEmpty) return false;
  m_slots[i] = {start, end};
  ++m_size;
  return true;
}

bool DetectionCollector::SpanSet::contains(size_t start, size_t end) const {
  return !m_slots.empty() && m_slots[slot(start, end)].first != kEmpty;
}

bool DetectionCollector::is_taken(size_t start, size_t end) const { return m_taken.contains(start, end); }

void DetectionCollector::reserve_for_text() {
  // Dense texts (statements, loan files) carry a detection every few dozen characters;
  // reserving up front spares the big moves of a growing vector of records.
  const size_t expected = std::max<size_t>(16, m_text.size() / 64);
  m_detections.reserve(expected);
  m_taken.reserve(expected);
}

bool DetectionCollector::add(std::u32string_view value, std::string_view category, double confidence,
                             std::string_view source, size_t start, size_t end) {
  size_t b = 0, e = value.size();
  while (b < e && is_space(value[b])) ++b;
  while (e > b && is_space(value[e - 1])) --e;
  if (b == e) return false;
  if (m_detections.capacity() == 0) reserve_for_text();
  if (!m_taken.insert(start, end)) return false;
  Detection& d = m_detections.emplace_back();
  d.text = utf8_of(value.substr(b, e - b));
  d.category = std::string(category);
  d.confidence = confidence;
  d.source = std::string(source);
  d.start = start;
  d.end = end;
  d.context = context_snippet(m_text, start, end);
  return true;
}

void DetectionCollector::remove_flagged(const std::vector<bool>& flags) {
  size_t kept = 0;
  for (size_t i = 0; i < m_detections.size(); ++i) {
    if (i < flags.size() && flags[i]) continue;
    if (kept != i) m_detections[kept] = std::move(m_detections[i]);
    ++kept;
  }
  m_detections.resize(kept);
}

void DetectionCollector::add_alias(size_t index, std::string alias) {
  auto& aliases = m_detections.at(index).aliases;
  if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) aliases.push_back(std::move(alias));
}

void DetectionCollector::recategorise(size_t index, std::string_view category, double confidence) {
  Detection& d = m_detections.at(index);
  d.category = std::string(category);
  d.confidence = confidence;
}

bool DetectionCollector::add(Detection detection) {
  detection.text = strip(detection.text);
  if (detection.text.empty()) return false;
  if (!m_taken.insert(detection.start, detection.end)) return false;
  detection.ambiguous = false;
  detection.context = context_snippet(m_text, detection.start, detection.end);
  m_detections.push_back(std::move(detection));
  return true;
}

std::u32string mask_tokens(std::u32string_view text) {
  std::u32string masked = sanitize_code_points(text);
  for (const TokenSpan& span : find_tokens(masked))
    for (size_t k = span.start; k < span.end; ++k) masked[k] = U' ';
  return masked;
}

void detect_patterns(std::u32string_view masked, int sensitivity, DetectionCollector& out) {
  sensitivity = clamp_sensitivity(sensitivity);
  std::u32string clean;
  if (has_invalid_code_points(masked)) {
    clean = sanitize_code_points(masked);
    masked = clean;
  }
  const CompiledPatterns& p = patterns();
  const StartScan scan = scan_starts(masked);

  // `\d{1,6}\s+`: white space within the first seven characters, after digits only.
  auto address_starts = keep_if(scan.word_digits, [&](size_t s) {
    for (size_t k = 1; k <= 6; ++k) {
      const char32_t c = at(masked, s, k);
      if (maybe_space(c)) return true;
      if (!maybe_digit(c)) return false;
    }
    return false;
  });
  // `\d{2,4}-`: a dash two to four characters on.
  auto case_starts = keep_if(scan.word_digits, [&](size_t s) {
    return maybe_digit(at(masked, s, 1)) &&
           (at(masked, s, 2) == U'-' || at(masked, s, 3) == U'-' || at(masked, s, 4) == U'-');
  });
  // `\d{2}[-\s]`: a dash or white space two characters on.
  auto parcel_starts = keep_if(scan.word_digits, [&](size_t s) {
    const char32_t sep = at(masked, s, 2);
    return maybe_digit(at(masked, s, 1)) && (sep == U'-' || maybe_space(sep));
  });

  pass_ssn_strict(masked, scan, out);                                         // a
  pass_ssn_context(masked, sensitivity, scan, out);                           // b
  pass_simple(p.email, masked, scan.email, "EMAIL", 0.95, out);               // c
  pass_phone(masked, sensitivity, scan, out);                                 // d
  pass_simple(p.address, masked, address_starts, "ADDRESS", 0.85, out);       // e
  pass_simple(p.case_number, masked, case_starts, "CASE_NUMBER", 0.95, out);  // f
  pass_account(masked, scan, out);                                            // g
  pass_simple(p.parcel, masked, parcel_starts, "PARCEL", 0.9, out);           // h
}

}  // namespace velmora::engine
