/*
 * Turns detected or annotated values into tokens inside a text. Both encoding paths obtain a token
 * for each value from the entity map, sort the pairs longest first and pass them to
 * replace_values. That function finds all occurrences in a single automaton pass, lets the pairs
 * claim characters in their order, and builds the output from the claimed spans. Because earlier
 * pairs win contested characters, the sort has to come before the replacement.
 */
#include "engine/pii_engine/redaction_service.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/pii_engine/pipeline.h"
#include "engine/pii_engine/tokens.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// Case-insensitive literal matching compares characters one by one (a character never
// matches two), by their simple lower case and simple case fold; dotless i joins i as it
// does in the reference matcher.
char32_t fold_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c == 0x131) return U'i';
  // Lowering before folding matters for characters without a simple fold of their own: U+0130
  // (capital dotted I) lowers to i and so matches it, while final sigma keeps its lower case and
  // is joined to ordinary sigma by the fold.
  return static_cast<char32_t>(u_foldCase(u_tolower(static_cast<UChar32>(c)), U_FOLD_CASE_DEFAULT));
}

// Finds every occurrence of a set of values in one pass over the text (Aho-Corasick), so the
// cost does not grow with text length times the number of values.
class ValueFinder {
 public:
  explicit ValueFinder(const std::vector<std::u32string>& values) : m_lengths(values.size()) {
    m_nodes.emplace_back();
    m_root_next.fill(0);
    for (size_t id = 0; id < values.size(); ++id) {
      int state = 0;
      for (char32_t c : values[id]) {
        int next = child(state, c);
        if (next < 0) {
          next = static_cast<int>(m_nodes.size());
          // Growing m_nodes may move its elements, so states are held as indexes and the parent is
          // looked up again afterwards.
          m_nodes.emplace_back();
          m_nodes[static_cast<size_t>(state)].children.emplace_back(c, next);
          if (state == 0 && c < m_root_next.size()) m_root_next[c] = next;
        }
        state = next;
      }
      m_nodes[static_cast<size_t>(state)].ids.push_back(static_cast<int>(id));
      m_lengths[id] = values[id].size();
    }
    // Links can be built only once all values are in the trie, since a fail link may lead into the
    // branch of a value inserted later.
    build_links();
  }

  /// Start offsets of each value's occurrences (overlapping ones included), ascending.
  std::vector<std::vector<size_t>> find_all(std::u32string_view text) const {
    std::vector<std::vector<size_t>> starts(m_lengths.size());
    int state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      state = step(state, text[i]);
      // Reports all values ending at this character, longest first: the state itself if it ends a
      // value, then the shorter suffixes along the output links. With "john smith" and "smith" as
      // values and that full name as text, the final h (i = 9) gives starts 10 - 10 = 0 and 10 - 5
      // = 5.
      for (int n = m_nodes[static_cast<size_t>(state)].ids.empty() ? m_nodes[static_cast<size_t>(state)].output : state;
           n > 0; n = m_nodes[static_cast<size_t>(n)].output)
        for (int id : m_nodes[static_cast<size_t>(n)].ids) starts[static_cast<size_t>(id)].push_back(i + 1 - m_lengths[static_cast<size_t>(id)]);
    }
    return starts;
  }

 private:
  struct Node {
    std::vector<std::pair<char32_t, int>> children;
    std::vector<int> ids;  // values ending here
    int fail = 0;
    int output = 0;  // nearest node down the fail chain that ends a value (0: none)
  };

  int child(int state, char32_t c) const {
    if (state == 0) {
      // Zero can mean "no child" in this table because the root, node 0, is never anyone's child.
      if (c < m_root_next.size()) return m_root_next[c] ? m_root_next[c] : -1;
    }
    for (const auto& [ch, next] : m_nodes[static_cast<size_t>(state)].children)
      if (ch == c) return next;
    return -1;
  }

  // Falls back to ever shorter suffixes until one can be extended by c. It ends because a fail
  // link leads to a shallower node and the root absorbs whatever it cannot extend.
  int step(int state, char32_t c) const {
    while (true) {
      const int next = child(state, c);
      if (next >= 0) return next;
      if (state == 0) return 0;
      state = m_nodes[static_cast<size_t>(state)].fail;
    }
  }

  // Works breadth first, because the links of a node depend on those of its fail node, which is
  // shallower and must be finished already. Nodes directly below the root keep their fail link at
  // 0.
  void build_links() {
    std::vector<int> queue;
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

  std::vector<Node> m_nodes;
  std::array<int, 0x3000> m_root_next{};  // first characters of Latin, Greek, Cyrillic... at once
  std::vector<size_t> m_lengths;
};

}  // namespace

std::u32string replace_values(std::u32string_view text, const std::vector<Replacement>& pairs, LetterCase letter_case) {
  // Values with the same matching form share one entry of the finder.
  std::vector<std::u32string> distinct;
  // Stays -1 for pairs that are skipped.
  std::vector<int> pattern_of(pairs.size(), -1);
  {
    std::unordered_map<std::u32string, int> index;
    for (size_t p = 0; p < pairs.size(); ++p) {
      const auto& pair = pairs[p];
      if (pair.value.empty() || to_utf8(pair.value) == pair.token) continue;
      std::u32string form = pair.value;
      if (letter_case == LetterCase::Ignore)
        for (auto& c : form) c = fold_char(c);
      // Ignoring case, "Smith" and "SMITH" get the same index and read the same occurrence list;
      // the earlier pair claims the spans and the later one finds them taken.
      auto [it, inserted] = index.emplace(form, static_cast<int>(distinct.size()));
      if (inserted) distinct.push_back(std::move(form));
      pattern_of[p] = it->second;
    }
  }
  if (distinct.empty()) return std::u32string(text);

  std::u32string folded;
  std::u32string_view subject = text;
  if (letter_case == LetterCase::Ignore) {
    folded.resize(text.size());
    // Folding maps one character to one character, so offsets found in the folded copy are valid
    // in the original text.
    for (size_t i = 0; i < text.size(); ++i) folded[i] = fold_char(text[i]);
    subject = folded;
  }
  const auto occurrences = ValueFinder(distinct).find_all(subject);

  // Tokens already in the text, and every replacement once made, are closed to later matches.
  std::vector<uint8_t> taken(text.size(), 0);
  for (const auto& span : find_tokens(text)) std::fill(taken.begin() + static_cast<std::ptrdiff_t>(span.start),
                                                        taken.begin() + static_cast<std::ptrdiff_t>(span.end), 1);
  struct Cut {
    size_t start, end;
    const std::string* token;
  };
  std::vector<Cut> cuts;
  for (size_t p = 0; p < pairs.size(); ++p) {
    if (pattern_of[p] < 0) continue;
    const size_t length = pairs[p].value.size();
    size_t last_end = 0;
    for (size_t start : occurrences[static_cast<size_t>(pattern_of[p])]) {
      // For "anna" in "annanna" the starts are 0 and 3; the second lies before last_end = 4 and is
      // dropped. Since last_end moves only when a cut is made, an occurrence blocked by taken
      // characters does not rule out a free one overlapping it.
      if (start < last_end) continue;
      const size_t end = start + length;
      if (std::find(taken.begin() + static_cast<std::ptrdiff_t>(start), taken.begin() + static_cast<std::ptrdiff_t>(end), 1) !=
          taken.begin() + static_cast<std::ptrdiff_t>(end))
        continue;
      std::fill(taken.begin() + static_cast<std::ptrdiff_t>(start), taken.begin() + static_cast<std::ptrdiff_t>(end), 1);
      cuts.push_back({start, end, &pairs[p].token});
      last_end = end;
    }
  }
  // Cuts were collected pair by pair, but the output is assembled left to right. They never
  // overlap, so sorting by start is enough.
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });

  std::u32string out;
  out.reserve(text.size() + cuts.size() * 8);
  size_t last = 0;
  for (const auto& cut : cuts) {
    out.append(text.substr(last, cut.start - last));
    out += to_u32(*cut.token);
    last = cut.end;
  }
  out.append(text.substr(last));
  return out;
}

PIIRedactionService::PIIRedactionService()
    : PIIRedactionService([](std::string_view text, int sensitivity) {
        // The namespace qualifier is needed: unqualified, the name would find the member function
        // of the same name.
        return engine::detect_entities_structured(text, sensitivity);
      }) {}

PIIRedactionService::PIIRedactionService(Detector detector) : m_detector(std::move(detector)) {}

std::vector<Detection> PIIRedactionService::detect_entities_structured(std::string_view text, int sensitivity) const {
  return m_detector(text, sensitivity);
}

FlatDetections PIIRedactionService::detect_entities(std::string_view text, int sensitivity) const {
  FlatDetections flat;
  for (const auto& detection : detect_entities_structured(text, sensitivity)) {
    auto group = std::find_if(flat.begin(), flat.end(), [&](const CategoryValues& g) { return g.category == detection.category; });
    if (group == flat.end()) {
      flat.push_back({detection.category, {}});
      // push_back may have invalidated the iterator, so it is taken afresh.
      group = flat.end() - 1;
    }
    if (std::find(group->values.begin(), group->values.end(), detection.text) == group->values.end())
      group->values.push_back(detection.text);
  }
  return flat;
}

namespace {

// Longer values first, so that a value containing another is replaced whole; equal lengths
// keep their order.
void order_longest_first(std::vector<Replacement>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Replacement& a, const Replacement& b) { return a.value.size() > b.value.size(); });
}

}  // namespace

std::string PIIRedactionService::encode_text(std::string_view text, EntityMap& map) const {
  return encode_detected(text, map, detect_entities(text, SENSITIVITY_DEFAULT));
}

std::string PIIRedactionService::encode_detected(std::string_view text, EntityMap& map,
                                                 const FlatDetections& detected) const {
  std::vector<Replacement> pairs;
  // Tokens are requested in detection order, before sorting, so value length has no influence on
  // the order in which the map sees new values.
  for (const auto& group : detected)
    for (const auto& value : group.values) pairs.push_back({to_u32(value), map.encode(group.category, value)});
  order_longest_first(pairs);
  return to_utf8(replace_values(to_u32(text), pairs, LetterCase::Exact));
}

AnnotatedEncoding PIIRedactionService::encode_text_with_annotations(std::string_view text, EntityMap& map,
                                                                    const std::vector<Annotation>& annotations) const {
  AnnotatedEncoding result;
  std::vector<Replacement> pairs;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& annotation : annotations) {
    // The same value marked with two categories passes twice and both are registered, but being
    // equally long they keep their order, and the first one's token takes the occurrences.
    if (!seen.emplace(value_key(annotation.value), annotation.category).second) continue;
    std::string token = map.encode(annotation.category, annotation.value);
    // Recorded before any matching, so the set also holds tokens whose value does not occur in the
    // text.
    result.tokens_used.insert(token);
    pairs.push_back({to_u32(annotation.value), std::move(token)});
  }
  order_longest_first(pairs);
  result.text = to_utf8(replace_values(to_u32(text), pairs, LetterCase::Ignore));
  return result;
}

}  // namespace velmora::engine
