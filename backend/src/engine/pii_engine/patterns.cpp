/*
 * Finds identifiers such as social security numbers, phones and account numbers by running regular
 * expressions over text whose tokens have been blanked out. Call mask_tokens first and hand its
 * result to detect_patterns, which runs the passes in a fixed order and sends their hits to a
 * DetectionCollector. The collector accepts an exact span once, so the earlier pass wins when two
 * match the same range. Offsets count code points, and the collector cuts context snippets from
 * its own text with them, so that text and the masked one must line up.
 */
#include "engine/pii_engine/patterns.h"

#include "engine/pii_engine/tokens.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// Keywords, addresses and account phrases match in any case; the other patterns are compiled with
// the default case mode.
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

const CompiledPatterns& patterns() {
  static const CompiledPatterns compiled;  // built once, on first use, thread-safe
  return compiled;
}

constexpr std::string_view kRegex = "regex";

// Nine digits that are not a placeholder number: area "000" and group "00" are never issued.
bool plausible_ssn_digits(std::u32string_view digits) {
  if (digits.size() != 9) return false;
  if (digits.substr(0, 3) == U"000") return false;
  // Characters at index 3 and 4 are the group, so "123004567" is rejected here.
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

// The pattern's first group is the number itself and is stored with its dashes; the bare digits
// serve only for the plausibility check. The recorded span is that of the whole match.
void pass_ssn_strict(std::u32string_view masked, DetectionCollector& out) {
  patterns().ssn_strict.for_each_match(masked, [&](const RegexMatch& m) {
    std::u32string_view value = masked.substr(m.start(1), m.end(1) - m.start(1));
    std::u32string digits;
    for (char32_t c : value)
      if (c != U'-') digits.push_back(c);
    if (!plausible_ssn_digits(digits)) return;
    out.add(value, "SSN", 0.95, kRegex, m.start(), m.end());
  });
}

void pass_ssn_context(std::u32string_view masked, int sensitivity, DetectionCollector& out) {
  constexpr size_t kLookBack = 80;
  patterns().ssn_context.for_each_match(masked, [&](const RegexMatch& m) {
    std::u32string_view raw = masked.substr(m.start(1), m.end(1) - m.start(1));
    // Dashed forms belong to the strict pass, so a mixed form is detected by neither.
    if (contains(raw, U"-")) return;
    if (!plausible_ssn_digits(without_separators(raw))) return;
    // Offsets are unsigned, so the comparison keeps the subtraction from wrapping near the start:
    // a match at 200 looks back to 120, one at 30 looks back to 0.
    size_t from = m.start() > kLookBack ? m.start() - kLookBack : 0;
    bool keyword = patterns().ssn_keywords.search(masked.substr(from, m.start() - from));
    if (sensitivity < 4 && !keyword) return;
    out.add(raw, "SSN", keyword ? 0.9 : 0.65, kRegex, m.start(), m.end());
  });
}

void pass_simple(const Regex& re, std::u32string_view masked, std::string_view category, double confidence,
                 DetectionCollector& out) {
  re.for_each_match(masked, [&](const RegexMatch& m) {
    out.add(masked.substr(m.start(), m.end() - m.start()), category, confidence, kRegex, m.start(), m.end());
  });
}

void pass_phone(std::u32string_view masked, int sensitivity, DetectionCollector& out) {
  constexpr size_t kLookBack = 20;
  patterns().phone.for_each_match(masked, [&](const RegexMatch& m) {
    if (sensitivity <= 2) {
      // At low sensitivity, amounts, section and page numbers are not read as phones.
      size_t from = m.start() > kLookBack ? m.start() - kLookBack : 0;
      // Lower-cased so that "Section" and "PAGE" count as well. The sign or word may stand
      // anywhere in the 20 characters before the match, not just next to it.
      std::u32string before = to_lower(masked.substr(from, m.start() - from));
      if (contains(before, U"$") || contains(before, U"section") || contains(before, U"page")) return;
    }
    out.add(masked.substr(m.start(), m.end() - m.start()), "PHONE", 0.9, kRegex, m.start(), m.end());
  });
}

void pass_account(std::u32string_view masked, DetectionCollector& out) {
  patterns().account.for_each_match(masked, [&](const RegexMatch& m) {
    // The value is the number alone; the span keeps the keyword so the whole phrase is seen.
    out.add(masked.substr(m.start(1), m.end(1) - m.start(1)), "ACCOUNT", 0.85, kRegex, m.start(), m.end());
  });
}

}  // namespace

// Compares exact spans only: after 10 to 20 is taken, 12 to 20 is still free, so overlapping
// detections can both be kept.
bool DetectionCollector::is_taken(size_t start, size_t end) const { return m_taken.count({start, end}) > 0; }

bool DetectionCollector::add(std::u32string_view value, std::string_view category, double confidence,
                             std::string_view source, size_t start, size_t end) {
  std::u32string trimmed = strip(value);
  // Tested before the span is claimed, so a blank value does not block a later detection of the
  // same range.
  if (trimmed.empty()) return false;
  if (!m_taken.insert({start, end}).second) return false;
  Detection d;
  d.text = to_utf8(trimmed);
  d.category = std::string(category);
  d.confidence = confidence;
  d.source = std::string(source);
  // The span is stored as passed in, even when trimming shortened the value.
  d.start = start;
  d.end = end;
  d.context = context_snippet(m_text, start, end);
  m_detections.push_back(std::move(d));
  return true;
}

// Takes a detection built elsewhere and keeps its category, confidence and source, but clears the
// ambiguous flag and replaces the context with a snippet from this collector's text.
bool DetectionCollector::add(Detection detection) {
  detection.text = strip(detection.text);
  if (detection.text.empty()) return false;
  if (!m_taken.insert({detection.start, detection.end}).second) return false;
  detection.ambiguous = false;
  detection.context = context_snippet(m_text, detection.start, detection.end);
  m_detections.push_back(std::move(detection));
  return true;
}

// Tokens are overwritten with spaces rather than removed, so later offsets do not shift and the
// digits of a token cannot be read as a number. The search runs on the sanitized copy, which makes
// its spans valid indices into `masked`.
std::u32string mask_tokens(std::u32string_view text) {
  std::u32string masked = sanitize_code_points(text);
  for (const TokenSpan& span : find_tokens(masked))
    for (size_t k = span.start; k < span.end; ++k) masked[k] = U' ';
  return masked;
}

void detect_patterns(std::u32string_view masked, int sensitivity, DetectionCollector& out) {
  // Clamped before any pass runs, since the social security and phone passes compare the value
  // with fixed limits.
  sensitivity = clamp_sensitivity(sensitivity);
  const CompiledPatterns& p = patterns();
  // The order sets priority for identical spans: a range reported here as SSN is refused when the
  // phone pass finds it again.
  pass_ssn_strict(masked, out);                                  // a
  pass_ssn_context(masked, sensitivity, out);                    // b
  pass_simple(p.email, masked, "EMAIL", 0.95, out);              // c
  pass_phone(masked, sensitivity, out);                          // d
  pass_simple(p.address, masked, "ADDRESS", 0.85, out);          // e
  pass_simple(p.case_number, masked, "CASE_NUMBER", 0.95, out);  // f
  pass_account(masked, out);                                     // g
  pass_simple(p.parcel, masked, "PARCEL", 0.9, out);             // h
}

}  // namespace velmora::engine
