#pragma once
// Finding many literal values in a text at once, and the character folding that
// case-insensitive literal matching uses. Shared by the encoders and the leak check.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::engine {

/// The simple lower case and case fold of one character (one character never becomes two,
/// so folded text keeps its offsets); dotless i folds to i.
char32_t fold_char(char32_t c);

/// Every occurrence of a set of values in one pass over a text (Aho-Corasick), so the cost
/// does not grow with text length times the number of values.
class ValueFinder {
 public:
  explicit ValueFinder(const std::vector<std::u32string>& values);

  /// Start offsets of each value's occurrences (overlapping ones included), ascending.
  std::vector<std::vector<size_t>> find_all(std::u32string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<char32_t, int>> children;
    std::vector<int> ids;  // values ending here
    int fail = 0;
    int output = 0;  // nearest node down the fail chain that ends a value (0: none)
  };

  int child(int state, char32_t c) const;
  int step(int state, char32_t c) const;
  void build_links();

  std::vector<Node> m_nodes;
  std::array<int, 0x3000> m_root_next{};  // first characters of Latin, Greek, Cyrillic... at once
  std::vector<size_t> m_lengths;
};

}  // namespace velmora::engine
