#pragma once
// Word and phrase lists the tagger consults: given names, surnames, places, legal forms,
// ordinary English words and a few hand-made cue lists. Entries are kept as 64-bit hashes of
// their lower-cased, tokenised, space-joined form, so a list lookup costs one hash probe and
// the lists travel inside the model file.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ner/tokenizer.h"

namespace velmora::ner {

enum LexFlag : uint32_t {
  kFirstName = 1u << 0,
  kFirstNameTop = 1u << 1,
  kSurname = 1u << 2,
  kSurnameTop = 1u << 3,
  kOrdinaryWord = 1u << 4,   // in the dictionary in lower case
  kProperWord = 1u << 5,     // in the dictionary only capitalised
  kLegalForm = 1u << 6,      // Inc, LLC, GmbH, ...
  kTitle = 1u << 7,          // Mr, Judge, Hon, ...
  kRole = 1u << 8,           // Plaintiff, Borrower, ...
  kOrgWord = 1u << 9,        // Bank, University, Holdings, ...
  kUsState = 1u << 10,
  kUsCounty = 1u << 11,
  kUsPlace = 1u << 12,
  kWorldCity = 1u << 13,
  kCountry = 1u << 14,
  kNationality = 1u << 15,
  kCalendar = 1u << 16,      // months and weekdays
  kLocWord = 1u << 17,       // Street, County, River, ...
  kStateCode = 1u << 18,     // two-letter postal codes
  kSuffixName = 1u << 19,    // Jr, Sr, III, Esq
  kFunctionWord = 1u << 20,  // the, of, and, ...
  kPlaceMask = kUsState | kUsCounty | kUsPlace | kWorldCity | kCountry,
};

constexpr uint64_t kFnvSeed = 1469598103934665603ull;
/// FNV-1a over code points without the final mix: phrase hashes are built from it word by word.
uint64_t fnv_u32(std::u32string_view s, uint64_t state);
uint64_t mix_hash(uint64_t h);
uint64_t hash_u32(std::u32string_view s, uint64_t seed = kFnvSeed);

/// Hash of a phrase given as tokens (lower-cased, joined by single spaces).
uint64_t phrase_hash(const std::vector<std::u32string>& lower_tokens, size_t begin, size_t end);

class Lexicon {
 public:
  static constexpr size_t kMaxPhrase = 5;

  void add(std::u32string_view phrase, uint32_t flags);
  void add_hash(uint64_t key, uint32_t flags) { m_entries[key] |= flags; }
  uint32_t flags(uint64_t key) const {
    auto it = m_entries.find(key);
    return it == m_entries.end() ? 0u : it->second;
  }
  uint32_t word_flags(std::u32string_view lower_word) const { return flags(hash_u32(lower_word)); }
  size_t size() const { return m_entries.size(); }
  void reserve(size_t n) { m_entries.reserve(n); }
  const std::unordered_map<uint64_t, uint32_t>& entries() const { return m_entries; }

  /// Hand-made cue lists (titles, roles, countries, months, ...); built into every lexicon.
  void add_builtin_lists();

 private:
  std::unordered_map<uint64_t, uint32_t> m_entries;
};

/// Builds the training lexicon from the gazetteer folder and a word list (one word a line).
Lexicon build_lexicon(const std::string& gazetteer_dir, const std::string& words_file);

/// Hand lists the legal-sentence generator also draws on.
const std::vector<std::u32string_view>& builtin_roles();
const std::vector<std::u32string_view>& builtin_countries();
const std::vector<std::u32string_view>& builtin_org_words();

}  // namespace velmora::ner
