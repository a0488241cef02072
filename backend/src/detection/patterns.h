#pragma once
// The pattern pass of detection: social security numbers, e-mail addresses, telephone
// numbers, street addresses, court case numbers, account numbers and parcel identifiers,
// found with fixed regular expressions over text whose existing tokens are blanked out.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"
#include "tokens/regex.h"

namespace velmora::engine {

/// The patterns in the Python `re` dialect they were designed in, for documentation and for
/// checks against Python. The compiled forms (patterns.cpp) add U+001C..U+001F wherever `\s`
/// appears, and dotted/dotless I to case-insensitive letters, because Python's `\s` and
/// case folding accept those and PCRE2's do not.
inline constexpr std::string_view SSN_STRICT_PATTERN = R"(\b(\d{3}-\d{2}-\d{4})\b)";
inline constexpr std::string_view SSN_CONTEXT_PATTERN = R"(\b(\d{3}[-\s]?\d{2}[-\s]?\d{4})\b)";
inline constexpr std::string_view SSN_KEYWORDS = R"((?:social\s*security|ssn|ss\s*#|ss\s*no|social\s*sec))";
inline constexpr std::string_view EMAIL_PATTERN = R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)";
inline constexpr std::string_view PHONE_PATTERN = R"((?<!\d)(?:\+?1[-.\s])?\(?\d{3}\)?[-.\s]\d{3}[-.\s]\d{4}(?!\d))";
inline constexpr std::string_view ADDRESS_PATTERN =
    R"(\b\d{1,6}\s+(?:[NSEW]\.?\s+)?[A-Z][a-zA-Z]+(?:\s+[A-Z][a-zA-Z]+){0,3}\s+(?:Street|St|Avenue|Ave|Boulevard|Blvd|Drive|Dr|Lane|Ln|Road|Rd|Court|Ct|Place|Pl|Way|Circle|Cir|Terrace|Ter|Trail|Trl|Parkway|Pkwy)\.?(?:\s*(?:#|Apt|Suite|Ste|Unit|Bldg)\.?\s*\w+)?(?:\s*,\s*[A-Z][a-zA-Z]+(?:\s+[A-Z][a-zA-Z]+){0,2}(?:\s*,\s*[A-Z]{2})?(?:\s+\d{5}(?:-\d{4})?)?)?\b)";
inline constexpr std::string_view CASE_NUMBER_PATTERN = R"(\b\d{2,4}-[A-Z]{2,4}-\d{3,8}\b)";
inline constexpr std::string_view ACCOUNT_NUMBER_PATTERN = R"(\b(?:account|acct|a/c)[\s#:]*(\d[\d\-\s]{4,})\b)";
inline constexpr std::string_view PARCEL_PATTERN = R"(\b\d{2}[-\s]\d{2}[-\s]\d{2}[-\s]\d{3,4}[-\s]\d{3,4}[-\s]\d{4}\b)";

/// Collects detections for one run, refusing a span (start, end) that any earlier detection
/// of any pass already took. Overlapping but different spans are accepted; reconciliation
/// sorts those out.
class DetectionCollector {
 public:
  /// `text` is the unmasked text that context snippets are cut from; it must outlive this.
  explicit DetectionCollector(std::u32string_view text) : m_text(text) {}

  /// Trims `value`; adds nothing when it is empty or the span is taken. True when added.
  bool add(std::u32string_view value, std::string_view category, double confidence, std::string_view source,
           size_t start, size_t end);

  /// Adds a record made elsewhere (the named-entity step) under the same span rule; its
  /// context is cut here. True when added.
  bool add(Detection detection);

  bool is_taken(size_t start, size_t end) const;
  const std::vector<Detection>& detections() const { return m_detections; }

  /// Removes the detections whose flag is set (`flags` runs parallel to detections(); a
  /// shorter vector leaves the rest). Their spans stay taken, so no later pass re-adds them.
  void remove_flagged(const std::vector<bool>& flags);
  /// Adds `alias` to the other forms of the detection at `index`, once.
  void add_alias(size_t index, std::string alias);
  /// Gives the detection at `index` another category and confidence; its span stays.
  void recategorise(size_t index, std::string_view category, double confidence);
  std::vector<Detection> take() { return std::move(m_detections); }

 private:
  void reserve_for_text();

  // Spans taken so far: an open-addressing table, since a dense document has thousands of
  // spans and node-based sets spend their time in the allocator.
  class SpanSet {
   public:
    void reserve(size_t n);
    bool insert(size_t start, size_t end);  ///< false when already present
    bool contains(size_t start, size_t end) const;

   private:
    size_t slot(size_t start, size_t end) const;
    std::vector<std::pair<size_t, size_t>> m_slots;  // start == npos marks an empty slot
    size_t m_size = 0;
  };
  std::u32string_view m_text;
  std::vector<Detection> m_detections;
  SpanSet m_taken;
};

/// The text with every canonical token replaced by as many spaces as it has characters, so
/// offsets in the result are offsets in `text`. Code points that are not valid Unicode
/// scalar values become U+FFFD (they can match nothing either way).
std::u32string mask_tokens(std::u32string_view text);

/// Runs the pattern passes a to h in order over `masked`, adding to `out`.
void detect_patterns(std::u32string_view masked, int sensitivity, DetectionCollector& out);

}  // namespace velmora::engine
