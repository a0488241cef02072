#include "engine/pii_engine/person_variants.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "engine/pii_engine/filters.h"
#include "engine/pii_engine/reconcile.h"
#include "engine/similarity.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

struct U32Hash {
  using is_transparent = void;
  size_t operator()(std::u32string_view s) const { return std::hash<std::u32string_view>{}(s); }
};
template <typename V>
using U32Map = std::unordered_map<std::u32string, V, U32Hash, std::equal_to<>>;

/// One distinct name (as written, honorific removed) with everything the rules ask of it,
/// computed once however often the name occurs.
struct Name {
  std::string written;
  SimilarityText lower;  ///< the name lower-cased
  size_t lower_words = 0;
  /// "j smith" for "J. Smith": the lower-cased initial and surname when the name can be the
  /// short side of an initial match (two words or more, the first one letter before periods).
  std::optional<std::u32string> initial_key;
  /// "j smith" for "John Smith": the lower-cased first letter and surname when the name can be
  /// the full side (two words or more).
  std::optional<std::u32string> full_key;
  std::vector<size_t> positions;  ///< where it occurs in the longest-first order
  bool used = false;
  size_t seen_by = SIZE_MAX;  ///< the opening name that last looked at it as a candidate
};

std::u32string initial_and_surname(std::u32string_view initial, std::u32string_view surname) {
  // Neither part holds white space, so the blank keeps the key unambiguous.
  return to_lower(initial) + U' ' + to_lower(surname);
}

Name describe(std::string written) {
  Name n;
  const std::u32string original = to_u32(written);
  n.lower = SimilarityText(to_lower(std::u32string_view(original)));
  n.lower_words = split_words(n.lower.text()).size();
  const auto words = split_words(original);
  if (words.size() >= 2) {
    n.full_key = initial_and_surname(std::u32string_view(words.front()).substr(0, 1), words.back());
    std::u32string_view initial = words.front();
    while (!initial.empty() && initial.back() == U'.') initial.remove_suffix(1);
    if (initial.size() == 1) n.initial_key = initial_and_surname(initial, words.back());
  }
  n.written = std::move(written);
  return n;
}

/// The later name is a variant of the opening one (the four rules, cheapest first).
bool is_variant(const Name& opening, const Name& later, SimilarityMatcher& matcher) {
  if (opening.lower.text() == later.lower.text()) return true;
  if (later.initial_key && opening.full_key && *later.initial_key == *opening.full_key) return true;
  if (later.lower_words == 1 && opening.lower_words > 1 &&
      opening.lower.text().find(later.lower.text()) != std::u32string::npos)
    return true;
  return matcher.reaches(opening.lower, later.lower, PERSON_VARIANT_SIMILARITY);
}

/// Where each rule finds its candidates, so an opening name meets only the names that can
/// join it rather than every later name.
class Candidates {
 public:
  explicit Candidates(std::vector<Name>& names) : m_names(names) {
    for (size_t u = 0; u < names.size(); ++u) {
      const Name& n = names[u];
      m_by_lower[n.lower.text()].push_back(u);
      if (n.initial_key) m_by_initial[*n.initial_key].push_back(u);
      if (n.lower_words == 1) {
        m_single_words[n.lower.text()].push_back(u);
        m_single_lengths.push_back(n.lower.size());
      }
      if (m_by_length.size() <= n.lower.size()) m_by_length.resize(n.lower.size() + 1);
      m_by_length[n.lower.size()].push_back(u);
    }
    std::sort(m_single_lengths.begin(), m_single_lengths.end());
    m_single_lengths.erase(std::unique(m_single_lengths.begin(), m_single_lengths.end()), m_single_lengths.end());
  }

  /// Calls `visit(name, by_ratio_only)` once for every name not yet used that some rule could
  /// join to `opening`. The names the first three rules can join come first, from their
  /// indexes; the rest can only join by ratio (`by_ratio_only` true).
  template <typename Visit>
  void for_each(size_t opening, Visit&& visit) {
    const Name& o = m_names[opening];
    bool by_ratio_only = false;
    auto offer = [&](size_t u) {
      Name& n = m_names[u];
      if (n.used || n.seen_by == opening) return;
      n.seen_by = opening;
      visit(u, by_ratio_only);
    };
    auto offer_all = [&](const auto& map, std::u32string_view key) {
      auto it = map.find(key);
      if (it != map.end())
        for (size_t u : it->second) offer(u);
    };
    const std::u32string& lower = o.lower.text();
    offer_all(m_by_lower, lower);
    if (o.full_key) offer_all(m_by_initial, *o.full_key);
    if (o.lower_words > 1) {
      for (size_t start = 0; start < lower.size(); ++start)
        for (size_t length : m_single_lengths) {
          if (start + length > lower.size()) break;
          offer_all(m_single_words, std::u32string_view(lower).substr(start, length));
        }
    }
    // Similar names: only lengths from which the ratio can still reach the threshold.
    by_ratio_only = true;
    const size_t a = lower.size();
    for (size_t b = a + 1; b-- > 0;) {
      if (length_bound(a, b) < PERSON_VARIANT_SIMILARITY) break;
      offer_bucket(b, offer);
    }
    for (size_t b = a + 1; b < m_by_length.size(); ++b) {
      if (length_bound(a, b) < PERSON_VARIANT_SIMILARITY) break;
      offer_bucket(b, offer);
    }
  }

 private:
  /// Offers the names of one length, dropping those that joined a group meanwhile.
  template <typename Offer>
  void offer_bucket(size_t length, Offer& offer) {
    if (length >= m_by_length.size()) return;
    auto& bucket = m_by_length[length];
    for (size_t k = 0; k < bucket.size();) {
      if (m_names[bucket[k]].used) {
        bucket[k] = bucket.back();
        bucket.pop_back();
        continue;
      }
      offer(bucket[k]);
      ++k;
    }
  }

  std::vector<Name>& m_names;
  U32Map<std::vector<size_t>> m_by_lower;
  U32Map<std::vector<size_t>> m_by_initial;
  U32Map<std::vector<size_t>> m_single_words;
  std::vector<size_t> m_single_lengths;
  std::vector<std::vector<size_t>> m_by_length;
};

}  // namespace

void group_person_variants(std::vector<Detection>& detections) {
  // The PERSON detections' names, longest first (stable), as (length, detection index).
  std::vector<std::pair<size_t, size_t>> order;
  std::vector<std::string> written;
  for (size_t i = 0; i < detections.size(); ++i) {
    if (detections[i].category != "PERSON") continue;
    written.push_back(strip_honorific(detections[i].text));
    order.emplace_back(code_point_count(written.back()), i);
  }
  if (order.size() < 2) return;
  std::vector<size_t> by_length(order.size());
  for (size_t k = 0; k < by_length.size(); ++k) by_length[k] = k;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](size_t x, size_t y) { return order[x].first > order[y].first; });

  // Identical names behave identically under every rule, so each distinct name is compared
  // once and carries all its occurrences: they always end up in one group together.
  std::vector<Name> names;
  std::unordered_map<std::string, size_t> name_of_text;
  std::vector<size_t> name_at(by_length.size());  // position in by_length -> distinct name
  for (size_t p = 0; p < by_length.size(); ++p) {
    std::string& text = written[by_length[p]];
    auto [it, inserted] = name_of_text.try_emplace(text, names.size());
    if (inserted) names.push_back(describe(text));
    names[it->second].positions.push_back(p);
    name_at[p] = it->second;
  }

  Candidates candidates(names);
  SimilarityMatcher matcher;
  std::vector<size_t> joined;
  std::vector<size_t> members;
  for (size_t p = 0; p < by_length.size(); ++p) {
    const size_t opening = name_at[p];
    if (names[opening].used) continue;
    names[opening].used = true;
    // Every name still unused occurs only after p: earlier positions have all opened or
    // joined a group, so each candidate is a later name, as the rules require.
    joined.clear();
    candidates.for_each(opening, [&](size_t u, bool by_ratio_only) {
      const bool variant = by_ratio_only
                               ? matcher.reaches(names[opening].lower, names[u].lower, PERSON_VARIANT_SIMILARITY)
                               : is_variant(names[opening], names[u], matcher);
      if (variant) joined.push_back(u);
    });
    members.clear();
    for (size_t q : names[opening].positions)
      if (q != p) members.push_back(q);
    for (size_t u : joined) {
      names[u].used = true;
      members.insert(members.end(), names[u].positions.begin(), names[u].positions.end());
    }
    if (members.empty()) continue;
    std::sort(members.begin(), members.end());

    Detection& canonical = detections[order[by_length[p]].second];
    std::vector<std::string> aliases;
    for (size_t q : members) {
      const Detection& member = detections[order[by_length[q]].second];
      if (member.text != canonical.text) aliases.push_back(member.text);
      canonical.confidence = std::min(1.0, canonical.confidence + 0.05);
    }
    canonical.aliases = std::move(aliases);
  }
}

}  // namespace velmora::engine
