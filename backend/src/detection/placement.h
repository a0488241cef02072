#pragma once
// Placing the findings of the passes that run after the fixed pattern passes among what those
// already hold: a finding overlapping an earlier one of its category is added only when it
// covers and extends it, and then replaces it; findings a label or a check makes surer may
// displace earlier ones of other categories.
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detection/patterns.h"

namespace velmora::engine::placement {

struct Candidate {
  size_t start;  // span of the value in the text
  size_t end;
  std::string_view category;
  double confidence;
};

// Detections of the run so far, by category, for overlap questions.
class Holdings {
 public:
  // The detections held at the start are sorted by category here, and a category's spans are
  // indexed when it is first asked about: a pass asks about a few categories of many.
  explicit Holdings(const DetectionCollector& out) : m_out(out) {
    for (size_t i = 0; i < out.detections().size(); ++i) {
      const std::string& category = out.detections()[i].category;
      auto it =
          std::find_if(m_categories.begin(), m_categories.end(), [&](const auto& c) { return c.first == category; });
      if (it == m_categories.end()) {
        m_categories.emplace_back(category, Category{});
        it = std::prev(m_categories.end());
      }
      it->second.unindexed.push_back(i);
    }
  }

  void note(std::string_view category, size_t start, size_t end, size_t index) {
    Category& c = by_category(category);
    c.spans.emplace(start, Held{end, index});
    c.longest = std::max(c.longest, end - start);
  }

  void forget(std::string_view category, size_t start, size_t index) {
    Category& c = by_category(category);
    auto [from, to] = c.spans.equal_range(start);
    for (auto it = from; it != to; ++it)
      if (it->second.index == index) {
        c.spans.erase(it);
        return;
      }
  }

  struct Overlap {
    size_t start, end, index;
  };
  std::vector<Overlap> overlapping(std::string_view category, size_t start, size_t end) {
    std::vector<Overlap> found;
    Category& c = by_category(category);
    auto it = c.spans.lower_bound(start > c.longest ? start - c.longest : 0);
    for (; it != c.spans.end() && it->first < end; ++it)
      if (it->second.end > start) found.push_back({it->first, it->second.end, it->second.index});
    return found;
  }

 private:
  struct Held {
    size_t end;
    size_t index;
  };
  struct Category {
    std::multimap<size_t, Held> spans;
    size_t longest = 0;
    std::vector<size_t> unindexed;  // detections held at the start, not yet in `spans`
  };
  Category& by_category(std::string_view category) {
    for (auto& [name, c] : m_categories)
      if (name == category) {
        if (!c.unindexed.empty()) index(c);
        return c;
      }
    m_categories.emplace_back(std::string(category), Category{});
    return m_categories.back().second;
  }
  void index(Category& c) {
    const std::vector<size_t> held = std::move(c.unindexed);
    c.unindexed.clear();
    for (size_t i : held) {
      const Detection& d = m_out.detections()[i];
      c.spans.emplace(d.start, Held{d.end, i});
      c.longest = std::max(c.longest, d.end - d.start);
    }
  }
  const DetectionCollector& m_out;
  std::vector<std::pair<std::string, Category>> m_categories;
};

class Placer {
 public:
  Placer(std::u32string_view masked, DetectionCollector& out) : m_masked(masked), m_out(out), m_held(out) {}

  // Adds a finding unless an earlier one of its category overlaps it without being covered by
  // it; findings it covers and extends give way to it.
  void place(const Candidate& c) {
    if (c.end <= c.start) return;
    const auto overlaps = m_held.overlapping(c.category, c.start, c.end);
    for (const auto& o : overlaps) {
      const bool covered = c.start <= o.start && o.end <= c.end;
      const bool longer = c.end - c.start > o.end - o.start;
      if (!covered || !longer) return;
    }
    if (!m_out.add(m_masked.substr(c.start, c.end - c.start), c.category, c.confidence, "regex", c.start, c.end))
      return;
    for (const auto& o : overlaps) remove(c.category, o);
    m_held.note(c.category, c.start, c.end, m_out.detections().size() - 1);
  }

  // Adds a finding that a label or a check makes surer than what the earlier passes hold: a
  // detection of a `displaced` category overlapping it gives way (one on the very same span
  // takes the finding's category instead), then the finding is placed as place() does.
  void place_over(const Candidate& c, std::span<const std::string_view> displaced) {
    if (c.end <= c.start) return;
    for (std::string_view category : displaced) {
      if (category == c.category) continue;
      for (const auto& o : m_held.overlapping(category, c.start, c.end)) {
        if (o.start == c.start && o.end == c.end) {
          m_held.forget(category, o.start, o.index);
          m_out.recategorise(o.index, c.category, c.confidence);
          m_held.note(c.category, o.start, o.end, o.index);
          return;
        }
        remove(category, o);
      }
    }
    place(c);
  }

  /// Removes what the earlier passes hold of `category` at exactly this span, if anything.
  void remove_exact(std::string_view category, size_t start, size_t end) {
    for (const auto& o : m_held.overlapping(category, start, end))
      if (o.start == start && o.end == end) remove(category, o);
  }

  /// Whether a detection of `category` overlaps the span.
  bool holds(std::string_view category, size_t start, size_t end) {
    return !m_held.overlapping(category, start, end).empty();
  }

  void finish() { m_out.remove_flagged(m_removed); }

 private:
  void remove(std::string_view category, const Holdings::Overlap& o) {
    if (m_removed.size() <= o.index) m_removed.resize(o.index + 1, false);
    m_removed[o.index] = true;
    m_held.forget(category, o.start, o.index);
  }

  std::u32string_view m_masked;
  DetectionCollector& m_out;
  Holdings m_held;
  std::vector<bool> m_removed;
};

}  // namespace velmora::engine::placement
