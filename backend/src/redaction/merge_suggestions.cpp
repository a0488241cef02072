/*
 * Turns the active entities of a map into a ranked list of look-alike pairs. Entities are first
 * sorted into blocks, and only members of one block are compared, so the block key already rules
 * out pairs that could never be one entity. The pairs found are then filtered by the user's
 * earlier decisions and by name compatibility, sorted, and cut to the limit before any JSON is
 * built. may_pair applies the same category rules to two single values.
 */
#include "redaction/merge_suggestions.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "detection/person_variants.h"
#include "detection/similarity.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

/// The decimal digits of a value in order ("(305) 555-0100" -> "3055550100").
std::u32string digits_of(std::u32string_view value) {
  std::u32string digits;
  for (char32_t c : value) {
    const int d = u_charDigitValue(static_cast<UChar32>(c));
    // Digits of any script become ASCII ones, so the same number written in two scripts compares
    // equal; other characters give -1 and are dropped.
    if (d >= 0) digits += static_cast<char32_t>(U'0' + d);
  }
  return digits;
}

/// The entities that may be paired with each other: one category, and for numbers and
/// addresses one digit string too. Members are in map order.
struct Block {
  size_t category;  ///< index into the categories in order of first appearance
  // The four vectors run in parallel: one index means the same entity in each, and the pairs found
  // for a block hold such indexes.
  std::vector<std::string> canonicals;
  std::vector<std::string> tokens;
  std::vector<SimilarityText> lowered;
  std::vector<size_t> ranks;  ///< each member's place among the active entities
};

}  // namespace

bool may_be_one_person(std::string_view a, std::string_view b) {
  const auto x = parse_person_name(a);
  const auto y = parse_person_name(b);
  // A value that does not parse as a name fits nobody, not even an equal value.
  return x && y && persons_compatible(*x, *y);
}

bool may_pair(std::string_view category, std::string_view a, std::string_view b) {
  if (category == "PERSON") return may_be_one_person(a, b);
  // Two values without a digit both give an empty string and so may pair.
  if (pairs_by_digits(category)) return digits_of(to_u32(a)) == digits_of(to_u32(b));
  return true;
}

bool pairs_by_digits(std::string_view category) {
  static constexpr std::string_view kNumbers[] = {"SSN",     "PHONE", "ACCOUNT",   "CASE_NUMBER", "PARCEL",
                                                  "ADDRESS", "DATE",  "ID_NUMBER", "VEHICLE",     "NETWORK"};
  return std::find(std::begin(kNumbers), std::end(kNumbers), category) != std::end(kNumbers);
}

MergeSuggestions suggest_merges(const EntityMap& map, const MergeSuggestionOptions& options) {
  std::vector<Json> categories;
  std::vector<Block> blocks;
  // "(305) 555-0100" and "305-555-0101" get different keys and are never compared. Other
  // categories leave the digits empty, which puts each of them in a single block.
  std::map<std::pair<size_t, std::u32string>, size_t> block_of;  // (category, digits) -> block
  size_t rank = 0;
  for (const auto& record : map.entities()) {
    if (!EntityMap::is_active(record)) continue;
    auto it = record.find("category");
    const Json category = it == record.end() ? Json("") : *it;
    auto known = std::find(categories.begin(), categories.end(), category);
    const auto category_index = static_cast<size_t>(known - categories.begin());
    if (known == categories.end()) categories.push_back(category);

    std::string canonical = record.at("canonical").get<std::string>();
    std::u32string lowered = to_lower(std::u32string_view(to_u32(canonical)));
    std::u32string digits;
    if (category.is_string() && pairs_by_digits(category.get<std::string>())) digits = digits_of(lowered);
    // blocks.size() is the index the new block is about to get, so the push_back must follow
    // before anything else is added.
    auto [slot, added] = block_of.try_emplace({category_index, std::move(digits)}, blocks.size());
    if (added) blocks.push_back(Block{category_index, {}, {}, {}, {}});
    Block& block = blocks[slot->second];
    block.canonicals.push_back(std::move(canonical));
    block.tokens.push_back(EntityMap::token_of(record));
    block.lowered.emplace_back(std::move(lowered));
    // Ranks count active entities across all blocks, which lets pairs from different blocks be put
    // in map order.
    block.ranks.push_back(rank++);
  }

  struct Found {
    double rounded;
    size_t category;
    size_t block;
    SimilarPair pair;
  };
  std::vector<Found> found;
  MergeSuggestions result;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (options.should_stop && options.should_stop()) {
      result.stopped = true;
      break;
    }
    const Block& block = blocks[b];
    const bool people = categories[block.category] == Json("PERSON");
    for (const SimilarPair& pair : find_similar_pairs(block.lowered, options.threshold, options.should_stop)) {
      // What the user said are two, and two people who cannot be one, are never proposed.
      if (map.kept_apart(block.tokens[pair.first], block.tokens[pair.second])) continue;
      if (people && !may_be_one_person(block.canonicals[pair.first], block.canonicals[pair.second])) continue;
      // Rounding comes before sorting: 0.8514 and 0.8506 both become 0.851 and tie, so map order
      // decides between them.
      found.push_back({round_to(pair.ratio, 3), block.category, b, pair});
    }
  }
  // A stop during the last block's search leaves the loop without reaching the check at its top,
  // so it is asked for once more.
  if (!result.stopped && options.should_stop && options.should_stop()) result.stopped = true;

  // Equal similarities keep the order of a plain pass over the map: category, then i, then j.
  std::stable_sort(found.begin(), found.end(), [&](const Found& x, const Found& y) {
    if (x.rounded != y.rounded) return x.rounded > y.rounded;
    if (x.category != y.category) return x.category < y.category;
    // Block order would not do here: with ranks 0, 3, 4 in one block and 1, 2 in the next, pair
    // (1, 2) must precede (3, 4).
    const size_t xi = blocks[x.block].ranks[x.pair.first], yi = blocks[y.block].ranks[y.pair.first];
    if (xi != yi) return xi < yi;
    return blocks[x.block].ranks[x.pair.second] < blocks[y.block].ranks[y.pair.second];
  });

  result.total = found.size();
  const size_t kept = std::min(found.size(), options.limit);
  for (size_t k = 0; k < kept; ++k) {
    const Found& f = found[k];
    const Block& block = blocks[f.block];
    const std::string& a = block.canonicals[f.pair.first];
    const std::string& b = block.canonicals[f.pair.second];
    Json suggestion = Json::object();
    suggestion["category"] = categories[f.category];
    suggestion["entity_a"] = a;
    suggestion["entity_b"] = b;
    suggestion["similarity"] = f.rounded;
    suggestion["suggested_keep"] = block.lowered[f.pair.first].size() >= block.lowered[f.pair.second].size() ? a : b;
    suggestion["token_a"] = block.tokens[f.pair.first];
    suggestion["token_b"] = block.tokens[f.pair.second];
    result.suggestions.push_back(std::move(suggestion));
  }
  return result;
}

Json find_similar_entities(const EntityMap& map, double threshold) {
  // The limit and should_stop keep their defaults, so the list is complete.
  MergeSuggestionOptions options;
  options.threshold = threshold;
  return suggest_merges(map, options).suggestions;
}

}  // namespace velmora::engine
