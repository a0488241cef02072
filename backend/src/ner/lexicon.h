#pragma once
// Word and phrase lists the tagger consults: given names, surnames, places, legal forms,
// ordinary English words and a few hand-made cue lists. Entries are kept as 64-bit hashes of
// their lower-cased, tokenised, space-joined form, so a list lookup costs one hash probe and
// the lists travel inside the model file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ner/tokenizer.h"

namespace velmora::ner {

enum LexFlag : uint32_t {
  kFirstName = 1u << 0,
  kFirstNameTop = 1u << 1,
  kSurname = 1u << 2,
  kSurnameTop = 1u << 3,
  kOrdinaryWord = 1u << 4,  // in the dictionary in lower case
  kProperWord = 1u << 5,    // in the dictionary only capitalised
  kLegalForm = 1u << 6,     // Inc, LLC, GmbH, ...
  kTitle = 1u << 7,         // Mr, Judge, Hon, ...
  kRole = 1u << 8,          // Plaintiff, Borrower, ...
  kOrgWord = 1u << 9,       // Bank, University, Holdings, ...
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
  void add_hash(uint64_t key, uint32_t flags);
  uint32_t flags(uint64_t key) const;
  uint32_t word_flags(std::u32string_view lower_word) const { return flags(hash_u32(lower_word)); }
  size_t size() const { return m_keys.size(); }
  /// Entries sorted by key, as the model file stores them.
  std::vector<std::pair<uint64_t, uint32_t>> sorted_entries() const;
  /// Replaces the contents with entries already sorted and distinct (a model file's).
  void assign_sorted(std::vector<uint64_t> keys, std::vector<uint32_t> flags);
  size_t memory_bytes() const;

  /// Hand-made cue lists (titles, roles, countries, months, ...); built into every lexicon.
  void add_builtin_lists();

 private:
  void rehash(size_t capacity);

  // Open addressing over the key array: one probe in the common case, and loading a model
  // is two array copies and one pass to fill the slots.
  std::vector<uint64_t> m_keys;
  std::vector<uint32_t> m_flags;
  std::vector<uint32_t> m_slots;  // index + 1; 0 is empty
  uint64_t m_mask = 0;
};

/// Builds the training lexicon from the gazetteer folder and a word list (one word a line).
Lexicon build_lexicon(const std::string& gazetteer_dir, const std::string& words_file);

/// Hand lists the legal-sentence generator also draws on.
const std::vector<std::u32string_view>& builtin_roles();
const std::vector<std::u32string_view>& builtin_countries();
const std::vector<std::u32string_view>& builtin_org_words();

}  // namespace velmora::ner
