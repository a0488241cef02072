/*
 * Searches a text for many values at once with a trie whose nodes are indexes into m_nodes, node 0
 * being the root. The constructor enters the values and then calls build_links, which must come
 * last because it needs the whole trie; find_all only reads the result. Characters are compared as
 * given, so a caller who wants case ignored folds both values and text first.
 */
#include "tokens/value_finder.h"

#include <unicode/uchar.h>

#include "util/text.h"

namespace velmora::engine {

// Characters are compared one by one (a character never matches two), exactly as value keys
// compare them, so a value found in a file is the value the map holds.
char32_t fold_char(char32_t c) { return fold_key_char(c); }

ValueFinder::ValueFinder(const std::vector<std::u32string>& values) : m_lengths(values.size()) {
  m_nodes.emplace_back();
  m_root_next.fill(0);
  for (size_t id = 0; id < values.size(); ++id) {
    int state = 0;
    for (char32_t c : values[id]) {
      int next = child(state, c);
      if (next < 0) {
        next = static_cast<int>(m_nodes.size());
        m_nodes.emplace_back();
        m_nodes[static_cast<size_t>(state)].children.emplace_back(c, next);
        // 0 can mean "no child" here because the root is never a child.
        if (state == 0 && c < m_root_next.size()) m_root_next[c] = next;
      }
      state = next;
    }
    // Equal values share this node and each keeps its id. An empty value ends at the root, which
    // find_all never reports.
    m_nodes[static_cast<size_t>(state)].ids.push_back(static_cast<int>(id));
    m_lengths[id] = values[id].size();
  }
  build_links();
}

std::vector<std::vector<size_t>> ValueFinder::find_all(std::u32string_view text) const {
  std::vector<std::vector<size_t>> starts(m_lengths.size());
  int state = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    state = step(state, text[i]);
    // Follows the output links to shorter values ending at the same character. With "she" and "he"
    // in "ushers", i = 3 reports starts 4 - 3 = 1 and 4 - 2 = 2.
    for (int n = m_nodes[static_cast<size_t>(state)].ids.empty() ? m_nodes[static_cast<size_t>(state)].output : state;
         n > 0; n = m_nodes[static_cast<size_t>(n)].output)
      for (int id : m_nodes[static_cast<size_t>(n)].ids)
        starts[static_cast<size_t>(id)].push_back(i + 1 - m_lengths[static_cast<size_t>(id)]);
  }
  return starts;
}

int ValueFinder::child(int state, char32_t c) const {
  if (state == 0) {
    if (c < m_root_next.size()) return m_root_next[c] ? m_root_next[c] : -1;
  }
  for (const auto& [ch, next] : m_nodes[static_cast<size_t>(state)].children)
    if (ch == c) return next;
  return -1;
}

int ValueFinder::step(int state, char32_t c) const {
  while (true) {
    const int next = child(state, c);
    if (next >= 0) return next;
    if (state == 0) return 0;
    // A fail link leads to a shallower node, so the loop ends at the root at the latest.
    state = m_nodes[static_cast<size_t>(state)].fail;
  }
}

void ValueFinder::build_links() {
  std::vector<int> queue;
  // Breadth first, so the links of shallower nodes are ready when step follows them. Nodes of
  // depth one keep fail 0.
  for (const auto& [c, next] : m_nodes[0].children) queue.push_back(next);
  for (size_t head = 0; head < queue.size(); ++head) {
    const int u = queue[head];
    for (const auto& [c, v] : m_nodes[static_cast<size_t>(u)].children) {
      const int fail = step(m_nodes[static_cast<size_t>(u)].fail, c);
      Node& node = m_nodes[static_cast<size_t>(v)];
      node.fail = fail;
      const Node& via = m_nodes[static_cast<size_t>(fail)];
      node.output = via.ids.empty() ? via.output : fail;
      queue.push_back(v);
    }
  }
}

}  // namespace velmora::engine
