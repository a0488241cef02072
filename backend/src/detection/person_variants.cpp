#include "detection/person_variants.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "detection/filters.h"
#include "detection/reconcile.h"
#include "detection/similarity.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A word as names are compared: folded as value keys fold, full stops and a possessive
// ending dropped.
// Plain ASCII words (nearly all of them) are folded here, as value keys fold them.
std::string folded_word(std::string_view word) {
  if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out;
    out.reserve(word.size());
    for (char c : word)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  return value_key(word);
}

std::string name_word(std::string_view word) {
  std::string out;
  for (char c : folded_word(word))
    if (c != '.' && c != ',') out += c;
  if (out.size() > 2 && (ends_with(out, "'s") || ends_with(out, "\xe2\x80\x99s")))
    out.erase(out.size() - (ends_with(out, "'s") ? 2 : 4));
  return out;
}

NameGender title_gender_of(std::string_view title) {
  if (in_list(title, {"mrs", "ms", "miss", "madam", "madame", "lady", "dame", "mme", "mlle"}))
    return NameGender::Female;
  if (in_list(title, {"mr", "mister", "sir", "lord", "monsieur"})) return NameGender::Male;
  return NameGender::Unknown;
}

bool is_title(std::string_view word) {
  return title_gender_of(word) != NameGender::Unknown ||
         in_list(word, {"mx",      "dr",        "doctor",     "prof",  "professor", "judge",  "justice",
                        "hon",     "honorable", "honourable", "rev",   "reverend",  "atty",   "attorney",
                        "officer", "det",       "detective",  "sgt",   "capt",      "col",    "gen",
                        "gov",     "sen",       "rep",        "chief", "father",    "sister", "brother"});
}

bool is_suffix(std::string_view word) {
  return in_list(word,
                 {"jr", "sr", "ii", "iii", "iv", "v", "esq", "phd", "md", "cpa", "dds", "jd", "llm", "rn", "ret"});
}

size_t letter_count(std::string_view utf8) {
  size_t n = 0;
  for (char32_t c : to_u32(utf8))
    if (u_isalpha(static_cast<UChar32>(c))) ++n;
  return n;
}

}  // namespace

bool is_name_title(std::string_view word) { return is_title(name_word(word)); }

std::optional<PersonName> parse_person_name(std::string_view value) {
  std::vector<std::string> raw;
  {
    std::string word;
    for (char c : std::string(value) + " ") {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        if (!word.empty()) raw.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
  }
  PersonName name;
  size_t first = 0;
  while (first < raw.size() && is_title(name_word(raw[first]))) {
    const NameGender g = title_gender_of(name_word(raw[first]));
    if (g != NameGender::Unknown) name.title_gender = g;
    name.titled = true;
    ++first;
  }
  size_t last = raw.size();
  while (last > first + 1 && is_suffix(name_word(raw[last - 1]))) --last;
  // "WHITCOMBE, MARGARET E.": the surname comes first, before its comma.
  bool surname_first = last - first >= 2 && ends_with(raw[first], ",");
  std::vector<std::string> words;
  for (size_t i = first; i < last; ++i) {
    std::string w = name_word(raw[i]);
    if (w.empty()) continue;
    // "M.E." is two initials.
    const std::string& written = raw[i];
    if (letter_count(w) == w.size() && w.size() > 1 && w.size() <= 3 &&
        std::count(written.begin(), written.end(), '.') >= 2) {
      for (char c : w) words.push_back(std::string(1, c));
      continue;
    }
    words.push_back(std::move(w));
  }
  if (words.empty()) return std::nullopt;
  if (surname_first) {
    name.surname = words.front();
    words.erase(words.begin());
  } else {
    name.surname = words.back();
    words.pop_back();
  }
  for (auto& w : words) {
    // One letter, whatever lower-casing made of it ("İ" lower-cases to two code points).
    const std::u32string u = to_u32(w);
    const bool initial =
        !u.empty() && u_isalpha(static_cast<UChar32>(u[0])) && std::all_of(u.begin() + 1, u.end(), [](char32_t c) {
          return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
        });
    name.initial.push_back(initial);
    name.given.push_back(std::move(w));
  }
  return name;
}

bool persons_compatible(const PersonName& a, const PersonName& b) {
  if (a.surname.empty() || a.surname != b.surname) return false;
  // A woman's title never names a man, nor a man's a woman, as a title or a given name says.
  const auto gender_of = [](const PersonName& n) {
    if (n.title_gender != NameGender::Unknown) return n.title_gender;
    if (!n.given.empty() && !n.initial.front()) return given_name_gender(n.given.front());
    return NameGender::Unknown;
  };
  const NameGender ga = gender_of(a), gb = gender_of(b);
  if (ga != NameGender::Unknown && gb != NameGender::Unknown && ga != gb) return false;
  const size_t n = std::min(a.given.size(), b.given.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.given[i];
    const std::string& y = b.given[i];
    if (x == y) continue;
    if (a.initial[i] && starts_with(y, x)) continue;
    if (b.initial[i] && starts_with(x, y)) continue;
    return false;
  }
  return true;
}

NameGender given_name_gender(std::string_view given) {
  const std::string w = name_word(given);
  static const std::initializer_list<std::string_view> female = {
      "mary",      "patricia", "jennifer", "linda",    "elizabeth", "barbara",   "susan",      "jessica",   "sarah",
      "karen",     "nancy",    "lisa",     "margaret", "betty",     "sandra",    "ashley",     "dorothy",   "kimberly",
      "emily",     "donna",    "michelle", "carol",    "amanda",    "melissa",   "deborah",    "stephanie", "rebecca",
      "laura",     "sharon",   "cynthia",  "kathleen", "amy",       "shirley",   "angela",     "helen",     "anna",
      "anne",      "ann",      "brenda",   "pamela",   "nicole",    "emma",      "samantha",   "katherine", "catherine",
      "christine", "debra",    "rachel",   "carolyn",  "janet",     "virginia",  "maria",      "heather",   "diane",
      "julie",     "joyce",    "victoria", "olivia",   "kelly",     "christina", "lauren",     "joan",      "evelyn",
      "judith",    "megan",    "cheryl",   "andrea",   "hannah",    "martha",    "jacqueline", "frances",   "gloria",
      "ann",       "teresa",   "kathryn",  "sara",     "janice",    "jean",      "alice",      "madison",   "doris",
      "abigail",   "julia",    "judy",     "grace",    "denise",    "amber",     "marilyn",    "beverly",   "danielle",
      "theresa",   "sophia",   "marie",    "diana",    "brittany",  "natalie",   "isabella",   "charlotte", "rose",
      "alexis",    "kayla",    "eleanor",  "jane",     "gretchen",  "peggy",     "clara",      "ruth",      "lucy",
      "ellen",     "claire",   "louise",   "edith",    "irene",     "agnes",     "harriet",    "vivian",    "priya",
      "fatima",    "mei"};
  static const std::initializer_list<std::string_view> male = {
      "james",   "robert",      "john",     "michael", "david",     "william",  "richard", "joseph",    "thomas",
      "charles", "christopher", "daniel",   "matthew", "anthony",   "mark",     "donald",  "steven",    "paul",
      "andrew",  "joshua",      "kenneth",  "kevin",   "brian",     "george",   "timothy", "ronald",    "edward",
      "jason",   "jeffrey",     "ryan",     "jacob",   "gary",      "nicholas", "eric",    "jonathan",  "stephen",
      "larry",   "justin",      "scott",    "brandon", "benjamin",  "samuel",   "gregory", "alexander", "frank",
      "patrick", "raymond",     "jack",     "dennis",  "jerry",     "tyler",    "aaron",   "jose",      "adam",
      "nathan",  "henry",       "douglas",  "zachary", "peter",     "kyle",     "ethan",   "walter",    "noah",
      "jeremy",  "christian",   "keith",    "roger",   "terry",     "gerald",   "harold",  "sean",      "austin",
      "carl",    "arthur",      "lawrence", "dylan",   "jesse",     "jordan",   "bryan",   "billy",     "joe",
      "bruce",   "gabriel",     "logan",    "albert",  "willie",    "alan",     "juan",    "wayne",     "elijah",
      "randy",   "roy",         "vincent",  "ralph",   "eugene",    "russell",  "bobby",   "mason",     "philip",
      "louis",   "tom",         "harry",    "fred",    "frederick", "hugh",     "ian",     "colin",     "graham",
      "neil",    "martin",      "simon",    "tony",    "xavier",    "victor",   "oliver",  "leo",       "hans",
      "ahmed",   "raj"};
  if (in_list(w, female)) return NameGender::Female;
  if (in_list(w, male)) return NameGender::Male;
  return NameGender::Unknown;
}

bool fuller_person_form(const PersonName& a, std::string_view a_text, const PersonName& b, std::string_view b_text) {
  if (a.given.size() != b.given.size()) return a.given.size() > b.given.size();
  const auto written = [](const PersonName& n) { return std::count(n.initial.begin(), n.initial.end(), false); };
  if (written(a) != written(b)) return written(a) > written(b);
  return code_point_count(strip(a_text)) > code_point_count(strip(b_text));
}

std::string organisation_key(std::string_view value) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&]() {
    if (!word.empty()) words.push_back(word);
    word.clear();
  };
  for (char c : value_key(value)) {
    if (c == ' ') {
      flush();
    } else if (c == '&') {
      flush();
      words.push_back("and");
    } else if (c != '.' && c != ',') {
      word += c;
    }
  }
  flush();
  if (!words.empty() && words.front() == "the") words.erase(words.begin());
  while (words.size() > 1 &&
         in_list(words.back(),
                 {"llp", "llc", "lp", "pllc", "inc",  "incorporated", "corp", "corporation", "co", "ltd", "limited",
                  "plc", "pc",  "pa", "na",   "gmbh", "ag",           "sa",   "bv",          "nv", "srl", "spa"}))
    words.pop_back();
  std::string key;
  for (const auto& w : words) key += (key.empty() ? "" : " ") + w;
  return key;
}

std::string running_text_case(std::string_view form, const std::vector<std::string>& other_forms) {
  const std::u32string text = to_u32(form);
  if (std::any_of(text.begin(), text.end(), [](char32_t c) { return u_islower(static_cast<UChar32>(c)) != 0; }) ||
      !std::any_of(text.begin(), text.end(), [](char32_t c) { return u_isupper(static_cast<UChar32>(c)) != 0; }))
    return std::string(form);
  // How other forms with lower-case letters write each word.
  std::unordered_map<std::string, std::string> written;
  for (const auto& other : other_forms) {
    if (running_text_case(other) != other) continue;  // itself in capitals
    std::string w;
    for (char c : other + " ") {
      if (c == ' ') {
        if (!w.empty()) written.emplace(value_key(w), w);
        w.clear();
      } else {
        w += c;
      }
    }
  }
  std::string out;
  std::string w;
  auto flush = [&]() {
    if (w.empty()) return;
    if (auto it = written.find(value_key(w)); it != written.end()) {
      out += it->second;
    } else if (is_suffix(name_word(w)) && name_word(w).size() > 1 && name_word(w) != "jr" && name_word(w) != "sr" &&
               name_word(w) != "esq" && name_word(w) != "ret") {
      out += w;  // III, MD, PhD-like letters stay as written
    } else {
      std::u32string u = to_u32(w);
      bool start = true;
      for (auto& c : u) {
        const bool letter = u_isalpha(static_cast<UChar32>(c)) != 0;
        if (letter)
          c = start ? static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)))
                    : static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        // A new part after a hyphen or an apostrophe: "Smith-Jones", "O'Brien".
        start = !letter && (c == U'-' || c == U'\'' || c == U'\u2019');
        if (letter) start = false;
      }
      out += to_utf8(u);
    }
    w.clear();
  };
  for (char c : std::string(form)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
      out += c;
    } else {
      w += c;
    }
  }
  flush();
  return out;
}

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
  std::optional<PersonName> parsed;
  /// A single word that is the surname of several people who cannot be one (Margaret and
  /// Thomas Whitcombe): it names neither of them for sure, so it joins no one.
  bool shared_surname = false;
  size_t length = 0;   ///< code points
  uint32_t first = 0;  ///< its first mention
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
  n.parsed = parse_person_name(written);
  n.written = std::move(written);
  return n;
}

/// Two names with given names that no person can carry both of ("Thomas A." and "Margaret
/// E.", "Jon" and "John") are never variants, however alike they look.
bool names_may_join(const Name& a, const Name& b) {
  if (!a.parsed || !b.parsed || a.parsed->given.empty() || b.parsed->given.empty()) return true;
  return persons_compatible(*a.parsed, *b.parsed);
}

/// The later name is a variant of the opening one (the four rules, cheapest first).
bool is_variant(const Name& opening, const Name& later, SimilarityMatcher& matcher) {
  if (opening.lower.text() == later.lower.text()) return true;
  if (!names_may_join(opening, later)) return false;
  if (later.initial_key && opening.full_key && *later.initial_key == *opening.full_key) return true;
  if (later.lower_words == 1 && opening.lower_words > 1 && !later.shared_surname &&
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

double grouped_confidence(double confidence, size_t members) {
  // Added one member at a time, as the figures have always been made.
  for (size_t k = 0; k < members && confidence != 1.0; ++k) confidence = std::min(1.0, confidence + 0.05);
  return confidence;
}

std::vector<PersonGroup> group_person_mentions(const std::vector<std::string>& texts,
                                               const std::vector<uint32_t>& mention_text) {
  std::vector<PersonGroup> groups;
  if (mention_text.size() < 2) return groups;
  // Each distinct text without its honorific, once: identical names behave identically under
  // every rule, so each distinct name is compared once and carries all its mentions, which
  // always end up in one group together.
  std::vector<Name> names;
  std::vector<uint32_t> name_of_text(texts.size(), UINT32_MAX);
  {
    std::unordered_map<std::string, uint32_t> name_of_written;
    for (size_t m = 0; m < mention_text.size(); ++m) {
      uint32_t& name = name_of_text[mention_text[m]];
      if (name != UINT32_MAX) continue;
      std::string written = strip_honorific(texts[mention_text[m]]);
      auto [it, fresh] = name_of_written.try_emplace(written, static_cast<uint32_t>(names.size()));
      if (fresh) {
        names.push_back(describe(std::move(written)));
        names.back().length = code_point_count(names.back().written);
        names.back().first = static_cast<uint32_t>(m);
      }
      name = it->second;
    }
  }
  // Longest first, and in text order among names of one length: the order in which names
  // open groups (each name opens at its first mention in that order).
  {
    std::vector<uint32_t> order(names.size());
    for (size_t u = 0; u < order.size(); ++u) order[u] = static_cast<uint32_t>(u);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      if (names[x].length != names[y].length) return names[x].length > names[y].length;
      return names[x].first < names[y].first;
    });
    std::vector<uint32_t> rank(names.size());
    std::vector<Name> sorted;
    sorted.reserve(names.size());
    for (size_t r = 0; r < order.size(); ++r) {
      rank[order[r]] = static_cast<uint32_t>(r);
      sorted.push_back(std::move(names[order[r]]));
    }
    names = std::move(sorted);
    for (uint32_t& name : name_of_text)
      if (name != UINT32_MAX) name = rank[name];
  }
  // The mentions of each name, in text order, back to back.
  std::vector<uint32_t> mentions_from(names.size() + 1, 0);
  for (uint32_t t : mention_text) ++mentions_from[name_of_text[t] + 1];
  for (size_t u = 0; u < names.size(); ++u) mentions_from[u + 1] += mentions_from[u];
  std::vector<uint32_t> mentions(mention_text.size());
  {
    std::vector<uint32_t> next(mentions_from.begin(), mentions_from.end() - 1);
    for (size_t m = 0; m < mention_text.size(); ++m)
      mentions[next[name_of_text[mention_text[m]]]++] = static_cast<uint32_t>(m);
  }

  // Surnames that several incompatible full names share.
  {
    std::unordered_map<std::string, std::vector<size_t>> full_by_surname;
    for (size_t u = 0; u < names.size(); ++u)
      if (names[u].parsed && !names[u].parsed->given.empty()) full_by_surname[names[u].parsed->surname].push_back(u);
    for (auto& n : names) {
      if (n.lower_words != 1 || !n.parsed) continue;
      auto it = full_by_surname.find(n.parsed->surname);
      if (it == full_by_surname.end()) continue;
      const auto& full = it->second;
      for (size_t x = 0; x < full.size() && !n.shared_surname; ++x)
        for (size_t y = x + 1; y < full.size(); ++y)
          if (!persons_compatible(*names[full[x]].parsed, *names[full[y]].parsed)) {
            n.shared_surname = true;
            break;
          }
    }
  }

  Candidates candidates(names);
  SimilarityMatcher matcher;
  std::vector<size_t> joined;
  std::vector<uint32_t> members;
  for (size_t opening = 0; opening < names.size(); ++opening) {
    if (names[opening].used) continue;
    names[opening].used = true;
    // Every name still unused opens later, so each candidate is a later name, as the rules
    // require.
    joined.clear();
    candidates.for_each(opening, [&](size_t u, bool by_ratio_only) {
      const bool variant = by_ratio_only
                               ? names_may_join(names[opening], names[u]) &&
                                     matcher.reaches(names[opening].lower, names[u].lower, PERSON_VARIANT_SIMILARITY)
                               : is_variant(names[opening], names[u], matcher);
      if (variant) joined.push_back(u);
    });
    members.assign(mentions.begin() + mentions_from[opening] + 1, mentions.begin() + mentions_from[opening + 1]);
    for (size_t u : joined) {
      names[u].used = true;
      members.insert(members.end(), mentions.begin() + mentions_from[u], mentions.begin() + mentions_from[u + 1]);
    }
    if (members.empty()) continue;
    // Group order: longest name first, then text order.
    std::sort(members.begin(), members.end(), [&](uint32_t x, uint32_t y) {
      const size_t a = names[name_of_text[mention_text[x]]].length, b = names[name_of_text[mention_text[y]]].length;
      return a != b ? a > b : x < y;
    });
    PersonGroup& group = groups.emplace_back();
    group.canonical = names[opening].first;
    group.members = static_cast<uint32_t>(members.size());
    const uint32_t own = mention_text[group.canonical];
    for (uint32_t m : members)
      if (mention_text[m] != own) group.aliases.push_back(mention_text[m]);
  }
  return groups;
}

void group_person_variants(std::vector<Detection>& detections) {
  std::vector<std::string> texts;
  std::vector<uint32_t> mention_text;
  std::vector<size_t> detection_of;  // per mention
  {
    std::unordered_map<std::string_view, uint32_t> of_text;  // views of the detections' texts
    for (size_t i = 0; i < detections.size(); ++i) {
      if (detections[i].category != "PERSON") continue;
      auto [it, fresh] = of_text.try_emplace(detections[i].text, static_cast<uint32_t>(texts.size()));
      if (fresh) texts.push_back(detections[i].text);
      mention_text.push_back(it->second);
      detection_of.push_back(i);
    }
  }
  for (PersonGroup& group : group_person_mentions(texts, mention_text)) {
    Detection& canonical = detections[detection_of[group.canonical]];
    canonical.confidence = grouped_confidence(canonical.confidence, group.members);
    std::vector<std::string> aliases;
    aliases.reserve(group.aliases.size());
    for (uint32_t t : group.aliases) aliases.push_back(texts[t]);
    canonical.aliases = std::move(aliases);
  }
}

}  // namespace velmora::engine
