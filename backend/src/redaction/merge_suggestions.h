#pragma once
// Merge suggestions: active entities of one category whose values look alike, proposed to the
// user as candidates for merging, most similar first.
#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>

#include "tokens/entity_map.h"
#include "util/json.h"

namespace velmora::engine {

/// Whether values of `category` are numbers or addresses, which two look-alike values can
/// never be the same entity unless their digits are the same ("555-0100" and "555-0101").
bool pairs_by_digits(std::string_view category);

/// Whether two values of people can name one person (persons_compatible of their parsed names).
bool may_be_one_person(std::string_view a, std::string_view b);

/// Whether two values of `category` may ever be proposed as one entity: numbers and addresses
/// only with the same digits, people only when they can be one person; anything else may.
bool may_pair(std::string_view category, std::string_view a, std::string_view b);

struct MergeSuggestionOptions {
  double threshold = 0.75;
  /// How many suggestions to return at most (the most similar ones).
  size_t limit = std::numeric_limits<size_t>::max();
  /// Asked now and then; once true, the search ends with what it found so far.
  std::function<bool()> should_stop;
};

struct MergeSuggestions {
  Json suggestions = Json::array();  ///< at most `limit`, most similar first
  size_t total = 0;                  ///< how many were found before the limit was applied
  bool stopped = false;              ///< should_stop ended the search early
};

/// Pairs (i before j in map order) of active entities of one category (a missing category
/// counts as "") whose lower-cased canonical values have a similarity ratio of at least the
/// threshold; for numbers and addresses (pairs_by_digits) only pairs with the same digits,
/// for people only pairs that can be one person (may_be_one_person), and never a pair the
/// user kept apart. Each suggestion: category, entity_a (i's canonical), entity_b (j's),
/// similarity (3 decimals), suggested_keep (the longer lower-cased value, entity_a on a tie),
/// token_a, token_b. Ordered by
/// rounded similarity, highest first; equal ones by category (first appearance), i, j.
/// A matter of thousands of entities takes well under a second: only values whose lengths
/// and letters can reach the threshold are compared.
MergeSuggestions suggest_merges(const EntityMap& map, const MergeSuggestionOptions& options = {});

/// suggest_merges(map, {threshold}).suggestions.
Json find_similar_entities(const EntityMap& map, double threshold = 0.75);

}  // namespace velmora::engine
