#include "detection/similarity.h"

#include <algorithm>
#include <numeric>

#include "util/text.h"

namespace velmora::engine {
namespace {

/// The class a character is counted under for count_bound: letters and digits on their own,
/// other characters folded together (folding only makes the bound larger, never wrong).
unsigned char_class(char32_t c) {
  if (c >= U'a' && c <= U'z') return static_cast<unsigned>(c - U'a');       // 0..25
  if (c >= U'0' && c <= U'9') return 26 + static_cast<unsigned>(c - U'0');  // 26..35
  if (c < 0x80) return 36 + static_cast<unsigned>(c % 16);                  // 36..51
  return 52 + static_cast<unsigned>(c % 12);                                // 52..63
}

/// The ratio's own formula, so that a bound compared with a threshold rounds as the ratio
/// would: 2*matches / total, 1.0 for two empty texts.
double ratio_of(size_t matches, size_t total) {
  if (total == 0) return 1.0;
  return 2.0 * static_cast<double>(matches) / static_cast<double>(total);
}

}  // namespace

// ---- prepared texts ----

SimilarityText::SimilarityText(std::u32string text) : m_text(std::move(text)) {
  const size_t n = m_text.size();
  std::vector<std::pair<char32_t, int>> occurrences;
  occurrences.reserve(n);
  for (size_t j = 0; j < n; ++j) occurrences.emplace_back(m_text[j], static_cast<int>(j));
  std::sort(occurrences.begin(), occurrences.end());
  // difflib leaves out of the index every character of a second text of 200 or more that
  // occurs more than 1% of its length plus one times.
  const size_t popular_above = n >= 200 ? n / 100 + 1 : n;
  m_positions.reserve(n);
  for (size_t k = 0; k < occurrences.size();) {
    size_t end = k;
    while (end < occurrences.size() && occurrences[end].first == occurrences[k].first) ++end;
    if (end - k <= popular_above) {
      m_chars.push_back(occurrences[k].first);
      m_starts.push_back(static_cast<uint32_t>(m_positions.size()));
      for (size_t t = k; t < end; ++t) m_positions.push_back(occurrences[t].second);
    }
    k = end;
  }
  m_starts.push_back(static_cast<uint32_t>(m_positions.size()));

  for (char32_t c : m_text) {
    uint8_t& count = m_counts[char_class(c)];
    if (count == 255) {
      m_counts_saturated = true;
    } else {
      ++count;
    }
  }
}

std::pair<const int*, const int*> SimilarityText::positions(char32_t c) const {
  auto it = std::lower_bound(m_chars.begin(), m_chars.end(), c);
  if (it == m_chars.end() || *it != c) return {nullptr, nullptr};
  const auto k = static_cast<size_t>(it - m_chars.begin());
  return {m_positions.data() + m_starts[k], m_positions.data() + m_starts[k + 1]};
}

// ---- bounds ----

double length_bound(size_t a_length, size_t b_length) {
  return ratio_of(std::min(a_length, b_length), a_length + b_length);
}

double count_bound(const SimilarityText& a, const SimilarityText& b) {
  if (a.m_counts_saturated || b.m_counts_saturated) return length_bound(a.size(), b.size());
  unsigned shared = 0;
  for (size_t k = 0; k < a.m_counts.size(); ++k) shared += std::min(a.m_counts[k], b.m_counts[k]);
  return ratio_of(shared, a.size() + b.size());
}

// ---- the ratio ----

// Mirrors difflib.SequenceMatcher with isjunk=None and autojunk=True. Every detail that can
// change which blocks are found is kept: the index of b, the removal of characters that occur
// too often in a long b, the strict ">" that prefers the earliest longest block, and the
// extension of a found block over removed ("popular") characters.
void SimilarityMatcher::find_longest_match(const SimilarityText& a, const SimilarityText& b, int alo, int ahi, int blo,
                                           int bhi, int& besti, int& bestj, int& bestsize) {
  const std::u32string& at = a.text();
  const std::u32string& bt = b.text();
  besti = alo;
  bestj = blo;
  bestsize = 0;
  // m_prev[j + 1] holds the length of the run ending at (i - 1, j); only touched slots are
  // non-zero, and they are cleared again so the arrays can be reused by the next search.
  for (int i = alo; i < ahi; ++i) {
    m_cur_touched.clear();
    auto [first, last] = b.positions(at[static_cast<size_t>(i)]);
    for (const int* p = first; p != last; ++p) {
      const int j = *p;
      if (j < blo) continue;
      if (j >= bhi) break;
      const int k = m_prev[static_cast<size_t>(j)] + 1;
      m_cur[static_cast<size_t>(j) + 1] = k;
      m_cur_touched.push_back(j + 1);
      if (k > bestsize) {
        besti = i - k + 1;
        bestj = j - k + 1;
        bestsize = k;
      }
    }
    for (int t : m_prev_touched) m_prev[static_cast<size_t>(t)] = 0;
    std::swap(m_prev, m_cur);
    std::swap(m_prev_touched, m_cur_touched);
  }
  for (int t : m_prev_touched) m_prev[static_cast<size_t>(t)] = 0;
  m_prev_touched.clear();

  // No character is junk here, so a block extends over equal neighbours of any kind,
  // popular ones included.
  while (besti > alo && bestj > blo && at[static_cast<size_t>(besti - 1)] == bt[static_cast<size_t>(bestj - 1)]) {
    --besti;
    --bestj;
    ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi &&
         at[static_cast<size_t>(besti + bestsize)] == bt[static_cast<size_t>(bestj + bestsize)])
    ++bestsize;
}

size_t SimilarityMatcher::matched_size(const SimilarityText& a, const SimilarityText& b) {
  if (m_prev.size() < b.size() + 1) {
    m_prev.resize(b.size() + 1, 0);
    m_cur.resize(b.size() + 1, 0);
  }
  size_t total = 0;
  m_queue.clear();
  m_queue.push_back({0, static_cast<int>(a.size()), 0, static_cast<int>(b.size())});
  while (!m_queue.empty()) {
    const auto [alo, ahi, blo, bhi] = m_queue.back();
    m_queue.pop_back();
    int i = 0, j = 0, k = 0;
    find_longest_match(a, b, alo, ahi, blo, bhi, i, j, k);
    if (k == 0) continue;
    total += static_cast<size_t>(k);
    if (alo < i && blo < j) m_queue.push_back({alo, i, blo, j});
    if (i + k < ahi && j + k < bhi) m_queue.push_back({i + k, ahi, j + k, bhi});
  }
  return total;
}

double SimilarityMatcher::ratio(const SimilarityText& a, const SimilarityText& b) {
  const size_t total = a.size() + b.size();
  if (total == 0) return 1.0;
  return ratio_of(matched_size(a, b), total);
}

bool SimilarityMatcher::reaches(const SimilarityText& a, const SimilarityText& b, double threshold) {
  if (length_bound(a.size(), b.size()) < threshold) return false;
  if (count_bound(a, b) < threshold) return false;
  return ratio(a, b) >= threshold;
}

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  SimilarityMatcher matcher;
  return matcher.ratio(SimilarityText(std::u32string(a)), SimilarityText(std::u32string(b)));
}

double similarity_ratio(std::string_view a_utf8, std::string_view b_utf8) {
  return similarity_ratio(std::u32string_view(to_u32(a_utf8)), std::u32string_view(to_u32(b_utf8)));
}

// ---- many pairs ----

std::vector<SimilarPair> find_similar_pairs(const std::vector<SimilarityText>& texts, double threshold,
                                            const std::function<bool()>& should_stop) {
  std::vector<size_t> by_length(texts.size());
  std::iota(by_length.begin(), by_length.end(), size_t{0});
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](size_t x, size_t y) { return texts[x].size() < texts[y].size(); });

  SimilarityMatcher matcher;
  std::vector<SimilarPair> found;
  for (size_t p = 0; p < by_length.size(); ++p) {
    if (should_stop && p % 64 == 0 && should_stop()) break;
    const SimilarityText& shorter = texts[by_length[p]];
    for (size_t q = p + 1; q < by_length.size(); ++q) {
      const SimilarityText& longer = texts[by_length[q]];
      // Lengths only grow from here, and with them the distance to the threshold.
      if (length_bound(shorter.size(), longer.size()) < threshold) break;
      if (count_bound(shorter, longer) < threshold) continue;
      const size_t i = std::min(by_length[p], by_length[q]);
      const size_t j = std::max(by_length[p], by_length[q]);
      const double ratio = matcher.ratio(texts[i], texts[j]);
      if (ratio >= threshold) found.push_back({i, j, ratio});
    }
  }
  std::sort(found.begin(), found.end(), [](const SimilarPair& x, const SimilarPair& y) {
    return x.first != y.first ? x.first < y.first : x.second < y.second;
  });
  return found;
}

}  // namespace velmora::engine
