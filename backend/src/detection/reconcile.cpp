/*
 * Turns the raw detections of a text into the reviewed-ready list, working on one vector that each
 * step edits in place or shortens. The list is sorted and thinned first, then variants of a
 * person's name are grouped, then roles found by two regular expressions over the text are
 * attached to persons, and ambiguity is judged last on the final confidences. The steps can also
 * be called one by one, in which case the caller has to keep that order. The compiled role
 * patterns are the only state shared between calls, and they are not changed once built.
 */
#include "detection/reconcile.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <numeric>

#include "detection/filters.h"
#include "detection/person_variants.h"
#include "tokens/regex.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

constexpr std::string_view kPerson = "PERSON";

// Joins the keywords into one alternation. Case is ignored only inside this group, so the name
// part of the patterns still insists on capitals.
std::string role_group_source() {
  std::string group = "(?i:";
  bool first = true;
  for (const auto& g : LEGAL_ROLE_KEYWORDS)
    for (std::string_view keyword : g.keywords) {
      if (!first) group += '|';
      group += keyword;  // letters and blanks only: literal as written
      first = false;
    }
  return group + ")";
}

// Two to four words, each a capital followed by at least one small ASCII letter: "John Smith"
// fits, "JOHN SMITH" and "J. Smith" do not.
constexpr std::string_view kNameSource = R"(([A-Z][a-z]+(?:\s+[A-Z][a-z]+){1,3}))";

struct RolePatterns {
  // Group 1 is the role and group 2 the name; the article stays outside both, so "the Plaintiff,
  // John Smith" yields "Plaintiff" and "John Smith".
  Regex role_first = Regex::from_python(R"((?:(?:the|The|THE)\s+)?()" + role_group_source() + R"()[\s,;:]+?)" +
                                        std::string(kNameSource));
  // The groups are swapped here: 1 is the name, 2 the role. The closing \b keeps a keyword from
  // matching at the start of a longer word.
  Regex name_first = Regex::from_python(std::string(kNameSource) + R"([\s,;:(]+(?:(?:the|The)\s+)?()" +
                                        role_group_source() + R"()\b)");
};

// Compiled on first use and kept; initialisation of a local static is thread-safe.
const RolePatterns& role_patterns() {
  static const RolePatterns patterns;
  return patterns;
}

std::u32string lower_u32(std::string_view text) { return to_u32(to_lower(text)); }

bool contains_legal_term_word(std::string_view text) {
  for (const auto& word : split_words(lower_u32(text)))
    if (legal_term_words().count(to_utf8(word))) return true;
  return false;
}

// Compares each detection with the last one kept, so the input must be sorted by start. A PERSON
// at 0..10 with 0.7 gives way to one at 5..15 with 0.9; on equal confidence the earlier stays, and
// one starting at 10 only touches and is kept.
std::vector<Detection> reduce_overlaps(std::vector<Detection> sorted) {
  std::vector<Detection> kept;
  kept.reserve(sorted.size());
  for (auto& d : sorted) {
    if (!kept.empty() && d.start < kept.back().end && d.category == kept.back().category) {
      if (d.confidence > kept.back().confidence) kept.back() = std::move(d);
      continue;
    }
    kept.push_back(std::move(d));
  }
  return kept;
}

}  // namespace

// The gathered pointers lead into `detections`, which must not grow or shrink meanwhile. Each pair
// stops at its first matching person, and a later pair overwrites the role an earlier one gave.
void assign_roles(std::vector<Detection>& detections, const std::vector<RolePair>& pairs) {
  // Persons in list order with their lower-cased texts, gathered once: a long document has
  // thousands of role pairs and detections.
  std::vector<std::pair<Detection*, std::string>> persons;
  for (auto& d : detections)
    if (d.category == kPerson) persons.emplace_back(&d, to_lower(d.text));
  if (persons.empty()) return;
  for (const RolePair& pair : pairs) {
    const std::string name = to_lower(pair.name);
    for (auto& [d, own] : persons) {
      if (own == name || own.find(name) != std::string::npos || name.find(own) != std::string::npos) {
        d->role = title_case(strip(pair.role));
        break;
      }
    }
  }
}

void flag_ambiguity(Detection& d) {
  const double threshold = ambiguity_threshold(d.category);
  if (d.confidence < threshold) {
    d.ambiguous = true;
  } else if (d.category == kPerson && d.text.find(' ') == std::string::npos) {
    // Reached only at or above the threshold, so even a confident single-word name is flagged.
    d.ambiguous = true;  // a lone first or last name is too weak to encode unseen
  } else if (is_named_entity_source(d.source) && d.confidence < threshold + 0.1 && contains_legal_term_word(d.text)) {
    // Just above the threshold a legal term still casts doubt: an ORG at 0.65 from "spacy" lies
    // below 0.6 + 0.1 and is flagged if it holds such a word, while the same from "regex" is not.
    d.ambiguous = true;
  }
}

double ambiguity_threshold(std::string_view category) {
  static constexpr std::pair<std::string_view, double> kThresholds[] = {
      {"PERSON", 0.6}, {"ORG", 0.6},    {"LOCATION", 0.55},   {"ADDRESS", 0.7}, {"SSN", 0.8},
      {"PHONE", 0.8},  {"EMAIL", 0.85}, {"CASE_NUMBER", 0.8}, {"ACCOUNT", 0.7}, {"PARCEL", 0.8},
  };
  for (const auto& [name, threshold] : kThresholds)
    if (name == category) return threshold;
  return 0.65;
}

bool is_named_entity_source(std::string_view source) { return source != "regex"; }

void collect_role_pairs(std::u32string_view text, std::vector<RolePair>& role_first,
                        std::vector<RolePair>& name_first) {
  auto collect = [&](const Regex& re, int role_group, int name_group, std::vector<RolePair>& pairs) {
    re.for_each_match(text, [&](const RegexMatch& m) {
      RolePair pair{to_utf8(text.substr(m.start(role_group), m.end(role_group) - m.start(role_group))),
                    to_utf8(strip(text.substr(m.start(name_group), m.end(name_group) - m.start(name_group))))};
      if (!is_legal_role(pair.name)) pairs.push_back(std::move(pair));
    });
  };
  collect(role_patterns().role_first, 1, 2, role_first);
  collect(role_patterns().name_first, 2, 1, name_first);
}

std::vector<RolePair> find_role_pairs(std::u32string_view text) {
  std::vector<RolePair> pairs, name_first;
  collect_role_pairs(text, pairs, name_first);
  // Name-first pairs go last, so in assign_roles they win over role-first pairs that reach the
  // same person.
  pairs.insert(pairs.end(), std::make_move_iterator(name_first.begin()), std::make_move_iterator(name_first.end()));
  return pairs;
}

// The order of arguments matters, since only `short_name` may be abbreviated. First and last words
// alone are compared, so "J. Smith" also matches "John Paul Smith".
bool name_initial_match(std::string_view short_name, std::string_view full_name) {
  const auto s = split_words(to_u32(short_name));
  const auto f = split_words(to_u32(full_name));
  if (s.size() < 2 || f.size() < 2) return false;
  if (to_lower(std::u32string_view(s.back())) != to_lower(std::u32string_view(f.back()))) return false;
  std::u32string initial = s.front();
  while (!initial.empty() && initial.back() == U'.') initial.pop_back();
  // Only trailing periods were dropped, so "J." passes as one letter while "J.P." leaves "J.P" and
  // fails.
  if (initial.size() != 1) return false;
  return to_lower(std::u32string_view(initial)) == to_lower(std::u32string_view(f.front()).substr(0, 1));
}

// Any uncased character restarts a word, not just a blank: "o'brien" becomes "O'Brien".
std::string title_case(std::string_view text) {
  std::u32string out;
  bool previous_cased = false;
  for (char32_t c : to_u32(text)) {
    if (previous_cased) {
      out += to_lower(std::u32string_view(&c, 1));
    } else {
      out += static_cast<char32_t>(u_totitle(static_cast<UChar32>(c)));
    }
    previous_cased = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
  }
  return to_utf8(out);
}

std::vector<Detection> reduce_overlapping(std::vector<Detection> detections) {
  if (detections.empty()) return detections;
  std::stable_sort(detections.begin(), detections.end(), [](const Detection& a, const Detection& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.confidence > b.confidence;
  });
  return reduce_overlaps(std::move(detections));
}

std::vector<Detection> reconcile_detections(std::vector<Detection> detections, std::u32string_view text) {
  if (detections.empty()) return detections;
  std::vector<Detection> result = reduce_overlapping(std::move(detections));
  // Runs on the thinned list, so a confidence raised here cannot change which overlapping
  // detection was kept, and no role is later given to a dropped record.
  group_person_variants(result);
  // The role patterns run over the whole text: only worth it when someone may take a role.
  if (std::any_of(result.begin(), result.end(), [](const Detection& d) { return d.category == kPerson; }))
    assign_roles(result, find_role_pairs(text));
  for (auto& d : result) flag_ambiguity(d);
  return result;
}

}  // namespace velmora::engine
