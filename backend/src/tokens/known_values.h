#pragma once
// Finding a matter's known values in any text: every value and alias of the entity map,
// compared as the value key compares them (letter case ignored, surrounding white space
// trimmed, any run of white space standing for any other), on whole words only. The encoded
// originals, the leak check and the names of shared downloads all look for values this way.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tokens/entity_map.h"

namespace velmora::engine {

/// Which records a matcher takes its values from.
enum class EntityScope {
  Active,  ///< the entities encoding uses
  Any,     ///< active, retired and merged: a retired value is still a client's data
};

/// One occurrence of a known value, as code-point offsets into the searched text.
struct ValueHit {
  size_t start = 0;
  size_t end = 0;
  std::string token;  ///< the token of the entity whose value or alias this is
};

class ValueFinder;

class KnownValues {
 public:
  /// Collects the values and aliases of the map's records in `scope`. Where two records give
  /// the same value key, an active record wins over the others and a later record over an
  /// earlier one, as the map's own lookup does.
  KnownValues(const EntityMap& map, EntityScope scope);
  ~KnownValues();
  KnownValues(KnownValues&&) noexcept;
  KnownValues& operator=(KnownValues&&) noexcept;

  bool empty() const { return m_values.empty(); }

  /// Whether `value` has the key of one of the values.
  bool knows(std::string_view value) const;

  /// The occurrences in `text`, left to right and without overlap. Longer values are taken
  /// before shorter ones (so "John Smith" wins over "Smith"), a value only matches where it
  /// is not part of a longer word, and canonical tokens in the text are never matched into.
  std::vector<ValueHit> find(std::u32string_view text) const;

  /// `text` with every occurrence replaced by its token.
  std::u32string encode(std::u32string_view text) const;
  std::string encode(std::string_view utf8) const;

 private:
  struct Value {
    std::u32string form;  // trimmed, white space runs as one blank, characters folded
    std::string token;
  };
  std::vector<Value> m_values;  // longest form first
  std::unordered_set<std::u32string> m_forms;
  std::unique_ptr<ValueFinder> m_finder;
};

/// A letter, digit, combining mark or underscore: what a value must not continue into.
bool is_word_char(char32_t c);

}  // namespace velmora::engine
