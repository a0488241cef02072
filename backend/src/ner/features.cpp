#include "ner/features.h"

#include <algorithm>
#include <array>

namespace velmora::ner {

namespace {

// Feature templates: each key is a hash of its template number and its value, so values of
// different templates never meet in the weight table.
enum Tpl : uint32_t {
  kBias = 1,
  kForm,
  kLower,
  kPrefix,
  kSuffix,
  kShape,
  kShortShape,
  kPrevWord,
  kNextWord,
  kPrev2Word,
  kNext2Word,
  kPrevBigram,
  kNextBigram,
  kShapeTri,
  kShapePrev,
  kShapeNext,
  kFlag,
  kFlagPrev,
  kFlagNext,
  kNameSig,
  kCapsFlag,
  kCaps,
  kCapsShapeSig,
  kPrevCue,
  kNextCue,
  kLegalAhead,
  kPlacePos,
  kFirst,
  kLast,
  kLength,
  kCapsWord,
  kPrevCueWord,
  kFlagPrev2,
  kFlagNext2,
  kInitCapCommon,
  kQuoted,
  kNameSigPrev,
  kNameSigNext,
  kRepeatBack,
};

inline uint64_t key_str(uint32_t tpl, std::u32string_view value) {
  return hash_u32(value, kFnvSeed ^ (static_cast<uint64_t>(tpl) * 0x9E3779B97F4A7C15ull));
}

inline uint64_t key_num(uint32_t tpl, uint64_t value) {
  return mix_hash((static_cast<uint64_t>(tpl) << 40) ^ (value * 0x9E3779B97F4A7C15ull) ^ 0x5bd1e995ull);
}

inline uint64_t key_pair(uint32_t tpl, uint64_t a, uint64_t b) {
  return mix_hash(key_num(tpl, a) ^ (b * 0xC2B2AE3D27D4EB4Full + 0x165667B19E3779F9ull));
}

const std::u32string kBos = U"<s>";
const std::u32string kEos = U"</s>";

std::u32string short_shape(std::u32string_view shape) {
  std::u32string out;
  for (char32_t c : shape)
    if (out.empty() || out.back() != c) out.push_back(c);
  return out;
}

// Which name lists a word is on. Countries and states are in it because many of them are
// also given names or surnames ("France", "Georgia", "Virginia"): the model has to learn
// that such a word is the place unless the context says otherwise.
uint32_t name_signature(uint32_t f) {
  return f & (kFirstName | kFirstNameTop | kSurname | kSurnameTop | kOrdinaryWord | kProperWord | kFunctionWord |
              kCountry | kUsState);
}

}  // namespace

std::u32string word_shape(std::u32string_view word) {
  std::u32string out;
  char32_t last = 0;
  int run = 0;
  for (char32_t c : word) {
    char32_t m = is_upper(c) ? U'X' : is_lower(c) ? U'x' : is_digit(c) ? U'd' : is_letter(c) ? U'x' : c;
    if (m == last) {
      if (++run > 2) continue;
    } else {
      last = m;
      run = 1;
    }
    out.push_back(m);
    if (out.size() >= 8) break;
  }
  return out;
}

bool is_all_caps(std::u32string_view word) {
  int letters = 0;
  for (char32_t c : word) {
    if (is_lower(c)) return false;
    if (is_letter(c)) ++letters;
  }
  return letters >= 2;
}

uint32_t FeatureExtractor::word_flags(std::u32string_view lw) const {
  uint32_t f = m_lexicon.word_flags(lw);
  if (f == 0 && lw.size() > 1 && lw.back() == U'.') f = m_lexicon.word_flags(lw.substr(0, lw.size() - 1));
  return f;
}

SentenceFeatures FeatureExtractor::extract(const std::vector<std::u32string>& words) const {
  const size_t n = words.size();
  SentenceFeatures out;
  out.offsets.reserve(n + 1);
  out.no_edge.reserve(n);
  out.keys.reserve(n * 56);

  std::vector<std::u32string> low(n), shape(n);
  std::vector<uint32_t> flags(n), place_pos(n, 0);
  std::vector<char> caps(n), has_letter(n), init_cap(n);
  for (size_t i = 0; i < n; ++i) {
    low[i] = lower(words[i]);
    shape[i] = word_shape(words[i]);
    flags[i] = word_flags(low[i]);
    caps[i] = is_all_caps(words[i]);
    has_letter[i] = std::any_of(words[i].begin(), words[i].end(), is_letter);
    out.no_edge.push_back(!has_letter[i] && !std::any_of(words[i].begin(), words[i].end(), is_digit));
    init_cap[i] = !words[i].empty() && is_upper(words[i][0]);
  }
  // Places of several words ("New York", "Cook County"): mark where each token sits in the
  // longest listed phrase that covers it.
  for (size_t i = 0; i < n; ++i) {
    if (!has_letter[i]) continue;
    uint64_t state = fnv_u32(low[i], kFnvSeed);
    for (size_t len = 2; len <= Lexicon::kMaxPhrase && i + len <= n; ++len) {
      state = fnv_u32(low[i + len - 1], fnv_u32(U" ", state));
      uint32_t f = m_lexicon.flags(mix_hash(state)) & (kPlaceMask | kNationality);
      if (!f) continue;
      for (size_t k = i; k < i + len; ++k) {
        uint32_t pos = k == i ? 1u : (k + 1 == i + len ? 3u : 2u);
        place_pos[k] = (pos << 24) | f;
      }
    }
  }
  // Capitals context: most words with letters around the token are in capitals, as in a
  // caption or a heading. Word shape says little there, so the model needs to know.
  std::vector<char> caps_ctx(n, 0);
  for (size_t i = 0; i < n; ++i) {
    int letters = 0, upper_words = 0;
    size_t lo = i >= 4 ? i - 4 : 0, hi = std::min(n, i + 5);
    for (size_t k = lo; k < hi; ++k) {
      if (!has_letter[k]) continue;
      ++letters;
      if (caps[k] || (words[k].size() == 1 && is_upper(words[k][0]))) ++upper_words;
    }
    caps_ctx[i] = letters >= 2 && upper_words * 4 >= letters * 3;
  }

  auto word_at = [&](long k) -> const std::u32string& {
    if (k < 0) return kBos;
    if (k >= static_cast<long>(n)) return kEos;
    return low[k];
  };
  auto shape_at = [&](long k) -> std::u32string_view {
    if (k < 0) return kBos;
    if (k >= static_cast<long>(n)) return kEos;
    return shape[k];
  };
  auto flags_at = [&](long k) -> uint32_t {
    if (k < 0 || k >= static_cast<long>(n)) return 0;
    return flags[k];
  };

  for (size_t ii = 0; ii < n; ++ii) {
    out.offsets.push_back(static_cast<uint32_t>(out.keys.size()));
    const long i = static_cast<long>(ii);
    auto& K = out.keys;
    const std::u32string& lw = low[ii];
    const bool cx = caps_ctx[ii];

    K.push_back(key_num(kBias, 0));
    K.push_back(key_str(kLower, lw));
    if (!cx)
      K.push_back(key_str(kForm, words[ii]));
    else
      K.push_back(key_str(kCapsWord, lw));
    const std::u32string_view lv(lw);
    for (size_t k = 1; k <= 3 && k < lv.size(); ++k) K.push_back(key_str(kPrefix, lv.substr(0, k)));
    for (size_t k = 1; k <= 4 && k < lv.size(); ++k) K.push_back(key_str(kSuffix, lv.substr(lv.size() - k)));
    K.push_back(key_pair(kShape, cx, hash_u32(shape[ii])));
    K.push_back(key_pair(kShortShape, cx, hash_u32(short_shape(shape[ii]))));
    K.push_back(key_str(kPrevWord, word_at(i - 1)));
    K.push_back(key_str(kNextWord, word_at(i + 1)));
    K.push_back(key_str(kPrev2Word, word_at(i - 2)));
    K.push_back(key_str(kNext2Word, word_at(i + 2)));
    K.push_back(key_pair(kPrevBigram, hash_u32(word_at(i - 1)), hash_u32(lw)));
    K.push_back(key_pair(kNextBigram, hash_u32(lw), hash_u32(word_at(i + 1))));
    uint64_t sp = hash_u32(shape_at(i - 1)), sc = hash_u32(shape[ii]), sn = hash_u32(shape_at(i + 1));
    K.push_back(key_pair(kShapeTri, cx, sp * 31 + sc * 17 + sn));
    K.push_back(key_pair(kShapePrev, sp, sc));
    K.push_back(key_pair(kShapeNext, sc, sn));

    const uint32_t f = flags[ii];
    for (uint32_t b = 0; b < 21; ++b) {
      if (f & (1u << b)) {
        K.push_back(key_num(kFlag, b));
        K.push_back(key_pair(kCapsFlag, cx * 2 + init_cap[ii], b));
      }
      if (flags_at(i - 1) & (1u << b)) K.push_back(key_num(kFlagPrev, b));
      if (flags_at(i + 1) & (1u << b)) K.push_back(key_num(kFlagNext, b));
    }
    const uint32_t fp2 = flags_at(i - 2), fn2 = flags_at(i + 2);
    for (uint32_t b : {7u, 8u, 6u, 0u, 2u})
      if (fp2 & (1u << b)) K.push_back(key_num(kFlagPrev2, b));
    for (uint32_t b : {6u, 8u, 0u, 2u, 10u, 12u})
      if (fn2 & (1u << b)) K.push_back(key_num(kFlagNext2, b));
    const uint32_t sig = name_signature(f);
    K.push_back(key_pair(kNameSig, cx * 2 + init_cap[ii], sig));
    K.push_back(key_pair(kNameSigPrev, sig, name_signature(flags_at(i - 1))));
    K.push_back(key_pair(kNameSigNext, sig, name_signature(flags_at(i + 1))));
    if (cx) K.push_back(key_num(kCaps, 1));
    K.push_back(key_pair(kCapsShapeSig, cx,
                         (caps[ii] ? 1 : 0) + (init_cap[ii] ? 2 : 0) + (has_letter[ii] ? 4 : 0) + (sig ? 8 : 0)));
    if (init_cap[ii] && (f & kOrdinaryWord) && !(f & (kFirstName | kSurname)))
      K.push_back(key_pair(kInitCapCommon, cx, f & (kRole | kOrgWord | kLocWord)));

    // Cues on the left: a title or role word one or two tokens back ("Judge Roe",
    // "Plaintiff JANE ROE"), skipping a comma.
    for (long d = 1; d <= 3; ++d) {
      uint32_t pf = flags_at(i - d);
      if (pf & (kTitle | kRole)) {
        K.push_back(key_pair(kPrevCue, d, pf & (kTitle | kRole)));
        if (d == 1) K.push_back(key_pair(kPrevCueWord, cx, hash_u32(word_at(i - d))));
      }
    }
    // Cues on the right: a role after a comma ("JANE ROE, Plaintiff") or a legal form
    // ahead ("Acme Holdings, LLC").
    for (long d = 1; d <= 3; ++d) {
      uint32_t nf = flags_at(i + d);
      if (nf & (kRole | kSuffixName)) K.push_back(key_pair(kNextCue, d, nf & (kRole | kSuffixName)));
      if (nf & kLegalForm) K.push_back(key_num(kLegalAhead, d));
    }
    if (place_pos[ii]) K.push_back(key_num(kPlacePos, place_pos[ii]));
    if (ii == 0) K.push_back(key_num(kFirst, 1));
    if (ii + 1 == n) K.push_back(key_num(kLast, 1));
    K.push_back(key_pair(kLength, cx, std::min<size_t>(lw.size(), 8)));
    // A name typed again right after itself, as in a signature block ("/s/ Jane Roe" then
    // "Jane Roe" on the next line): the repeated word starts a new mention.
    if (init_cap[ii] && has_letter[ii])
      for (long d = 2; d <= 4 && d <= i; ++d)
        if (low[ii - d] == lw) {
          K.push_back(key_num(kRepeatBack, d));
          break;
        }
    const std::u32string& pw = word_at(i - 1);
    if (pw == U"\"" || pw == U"“" || pw == U"(\"" || pw == U"(“") K.push_back(key_num(kQuoted, init_cap[ii]));
  }
  out.offsets.push_back(static_cast<uint32_t>(out.keys.size()));
  return out;
}

}  // namespace velmora::ner
