#pragma once
// The similarity ratio used to compare entity values (merge suggestions, person-variant
// grouping, consolidation): the Ratcliff/Obershelp gestalt ratio, computed exactly as
// Python's difflib.SequenceMatcher(None, a, b).ratio() so that scores agree with the
// figures users already know, including its "popular character" heuristic for a second
// text of 200 characters or more.
//
// Comparing many values with each other (thousands of names in a long document, the
// entities of a large matter) goes through SimilarityText, which indexes a value once, and
// SimilarityMatcher, which reuses its buffers; both bounds of difflib's quick ratios decide
// most pairs before the ratio is computed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

/// 2*M / (len(a) + len(b)), M being the total size of the matching blocks; 1.0 when both are
/// empty. Compares code points as they are (callers lower-case first where they need to).
double similarity_ratio(std::u32string_view a, std::u32string_view b);

/// The same over UTF-8 text (decoded to code points first).
double similarity_ratio(std::string_view a_utf8, std::string_view b_utf8);

/// A text prepared once for any number of comparisons: where each character occurs (the
/// index difflib builds of its second text, popular characters of a long text left out) and
/// how often each kind of character occurs (for count_bound).
class SimilarityText {
 public:
  SimilarityText() : SimilarityText(std::u32string()) {}
  explicit SimilarityText(std::u32string text);

  const std::u32string& text() const { return m_text; }
  size_t size() const { return m_text.size(); }

 private:
  friend class SimilarityMatcher;
  friend double count_bound(const SimilarityText& a, const SimilarityText& b);

  /// Positions of `c` in ascending order (empty when it is absent or popular).
  std::pair<const int*, const int*> positions(char32_t c) const;

  std::u32string m_text;
  std::vector<char32_t> m_chars;   ///< indexed characters, ascending
  std::vector<uint32_t> m_starts;  ///< m_positions[m_starts[k] .. m_starts[k + 1]) for m_chars[k]
  std::vector<int> m_positions;
  std::array<uint8_t, 64> m_counts{};  ///< occurrences per character class
  bool m_counts_saturated = false;     ///< some class occurs more than 255 times
};

/// difflib's real_quick_ratio: the ratio two texts of these lengths could reach at best.
double length_bound(size_t a_length, size_t b_length);

/// An upper bound of the ratio from the characters the texts have in common (difflib's
/// quick_ratio, counted by classes of characters, which can only make it larger).
double count_bound(const SimilarityText& a, const SimilarityText& b);

/// Computes ratios of prepared texts. Keeps its working buffers between calls, so a loop
/// over many pairs allocates nothing once they have grown. One per thread.
class SimilarityMatcher {
 public:
  /// similarity_ratio(a.text(), b.text()).
  double ratio(const SimilarityText& a, const SimilarityText& b);

  /// True when ratio(a, b) >= threshold; the length bound and then the count bound decide
  /// first, and the ratio is only computed when both can reach the threshold.
  bool reaches(const SimilarityText& a, const SimilarityText& b, double threshold);

 private:
  size_t matched_size(const SimilarityText& a, const SimilarityText& b);
  void find_longest_match(const SimilarityText& a, const SimilarityText& b, int alo, int ahi, int blo, int bhi,
                          int& besti, int& bestj, int& bestsize);

  std::vector<int> m_prev;
  std::vector<int> m_cur;
  std::vector<int> m_prev_touched;
  std::vector<int> m_cur_touched;
  std::vector<std::array<int, 4>> m_queue;
};

/// Two texts of a list (first < second, indices into it) and their ratio.
struct SimilarPair {
  size_t first = 0;
  size_t second = 0;
  double ratio = 0.0;
};

/// Every pair i < j of `texts` with ratio(texts[i], texts[j]) >= threshold, ordered by i and
/// then j. Texts are visited by length so that only pairs whose lengths can reach the
/// threshold are looked at. `should_stop` is asked now and then; once it answers true the
/// search ends and returns what it found so far.
std::vector<SimilarPair> find_similar_pairs(const std::vector<SimilarityText>& texts, double threshold,
                                            const std::function<bool()>& should_stop = nullptr);

}  // namespace velmora::engine
