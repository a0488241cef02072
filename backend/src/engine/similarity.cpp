#include "engine/similarity.h"

#include <tuple>
#include <unordered_map>
#include <vector>

#include "util/text.h"

namespace velmora::engine {
namespace {

// Mirrors difflib.SequenceMatcher with isjunk=None and autojunk=True. Every detail that can
// change which blocks are found is kept: the index lists of b, the removal of characters
// that occur too often in a long b, the strict ">" that prefers the earliest longest block,
// and the extension of a found block over removed ("popular") characters.
class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b)
      : m_a(a), m_b(b), m_prev(b.size() + 1, 0), m_cur(b.size() + 1, 0) {
    for (size_t j = 0; j < b.size(); ++j) m_b2j[b[j]].push_back(static_cast<int>(j));
    const size_t n = b.size();
    if (n >= 200) {
      const size_t ntest = n / 100 + 1;
      for (auto it = m_b2j.begin(); it != m_b2j.end();) {
        if (it->second.size() > ntest) it = m_b2j.erase(it);
        else ++it;
      }
    }
  }

  size_t matched_size() {
    size_t total = 0;
    std::vector<std::tuple<int, int, int, int>> queue;
    queue.emplace_back(0, static_cast<int>(m_a.size()), 0, static_cast<int>(m_b.size()));
    while (!queue.empty()) {
      auto [alo, ahi, blo, bhi] = queue.back();
      queue.pop_back();
      auto [i, j, k] = find_longest_match(alo, ahi, blo, bhi);
      if (k == 0) continue;
      total += static_cast<size_t>(k);
      if (alo < i && blo < j) queue.emplace_back(alo, i, blo, j);
      if (i + k < ahi && j + k < bhi) queue.emplace_back(i + k, ahi, j + k, bhi);
    }
    return total;
  }

 private:
  std::tuple<int, int, int> find_longest_match(int alo, int ahi, int blo, int bhi) {
    int besti = alo, bestj = blo, bestsize = 0;
    // m_prev[j + 1] holds the length of the run ending at (i - 1, j); only touched slots are
    // non-zero, and they are cleared again so the arrays can be reused by the next search.
    for (int i = alo; i < ahi; ++i) {
      m_cur_touched.clear();
      auto it = m_b2j.find(m_a[static_cast<size_t>(i)]);
      if (it != m_b2j.end()) {
        for (int j : it->second) {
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
      }
      for (int t : m_prev_touched) m_prev[static_cast<size_t>(t)] = 0;
      std::swap(m_prev, m_cur);
      std::swap(m_prev_touched, m_cur_touched);
    }
    for (int t : m_prev_touched) m_prev[static_cast<size_t>(t)] = 0;
    m_prev_touched.clear();

    // No character is junk here, so a block extends over equal neighbours of any kind,
    // popular ones included.
    while (besti > alo && bestj > blo && m_a[static_cast<size_t>(besti - 1)] == m_b[static_cast<size_t>(bestj - 1)]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi &&
           m_a[static_cast<size_t>(besti + bestsize)] == m_b[static_cast<size_t>(bestj + bestsize)])
      ++bestsize;
    return {besti, bestj, bestsize};
  }

  std::u32string_view m_a;
  std::u32string_view m_b;
  std::unordered_map<char32_t, std::vector<int>> m_b2j;
  std::vector<int> m_prev;
  std::vector<int> m_cur;
  std::vector<int> m_prev_touched;
  std::vector<int> m_cur_touched;
};

}  // namespace

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  const size_t total_length = a.size() + b.size();
  if (total_length == 0) return 1.0;
  Matcher matcher(a, b);
  return 2.0 * static_cast<double>(matcher.matched_size()) / static_cast<double>(total_length);
}

double similarity_ratio(std::string_view a_utf8, std::string_view b_utf8) {
  const std::u32string a = to_u32(a_utf8);
  const std::u32string b = to_u32(b_utf8);
  return similarity_ratio(std::u32string_view(a), std::u32string_view(b));
}

}  // namespace velmora::engine
