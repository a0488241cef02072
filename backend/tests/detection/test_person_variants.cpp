// Person-variant grouping against the straightforward algorithm it replaced (kept below as
// the oracle): every opening name compared with every later unused name, the rules tested in
// order. Both must give the same aliases and confidences on real recogniser output and on
// generated lists of thousands of names.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "detection/filters.h"
#include "detection/person_variants.h"
#include "detection/reconcile.h"
#include "detection/similarity.h"
#include "ner_pass/ner.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// ---- the oracle: the grouping written as plainly as possible ----

// Two full names whose given names cannot be one person's never join; a lone surname that
// several such people share joins no one.
bool oracle_is_variant(const std::u32string& opening, const std::u32string& later, const std::string& later_name,
                       const std::string& opening_name, const std::set<std::string>& shared_surnames) {
  // Equal names join before any parsing, so two that parse_person_name cannot read, or that differ
  // only in letter case, still group.
  if (opening == later) return true;
  const auto a = parse_person_name(opening_name);
  const auto b = parse_person_name(later_name);
  // This veto needs a given name on both sides, and has to come before the looser rules: a shared
  // surname can make two different people's names similar enough to pass the ratio at the end.
  if (a && b && !a->given.empty() && !b->given.empty() && !persons_compatible(*a, *b)) return false;
  if (name_initial_match(later_name, opening_name)) return true;
  // Only the later name is looked up, because it is the one that may be a bare surname. A name
  // that does not parse is never treated as shared.
  const bool shared = b && shared_surnames.count(b->surname);
  // The containment test works on letters, not words: "anne" is found inside "joanne baker" and
  // joins it. Being shared switches off this rule alone; such a surname still goes on to the
  // similarity test.
  if (!shared && split_words(later).size() == 1 && split_words(opening).size() > 1 &&
      opening.find(later) != std::u32string::npos)
    return true;
  return similarity_ratio(opening, later) >= PERSON_VARIANT_SIMILARITY;
}

// Edits the detections in place, changing only the aliases and confidence of the name that opens a
// group. Members stay in the list as detections of their own.
void oracle_group_person_variants(std::vector<Detection>& detections) {
  struct Name {
    // Position in the detections vector. It survives the sort below and skips non-person entries,
    // so results can be written back to the right detection.
    size_t index;
    std::string name;
    std::u32string lower;
    size_t length;
  };
  std::vector<Name> names;
  for (size_t i = 0; i < detections.size(); ++i) {
    if (detections[i].category != "PERSON") continue;
    // Comparison uses the name without its title, while aliases are later taken from the untouched
    // detection text, title included.
    std::string name = strip_honorific(detections[i].text);
    // Length is in code points, not bytes: "İlker" counts 5 although it takes 6 bytes in UTF-8.
    // Counting bytes would move accented names forward in the sort and change who opens a group.
    size_t length = code_point_count(name);
    names.push_back({i, name, to_u32(to_lower(name)), length});
  }
  if (names.size() < 2) return;
  // The longest name opens a group, so "John Smith" (10) is tried before "J. Smith" (8). The sort
  // must be stable: among equal lengths the earlier detection opens, and the aliases depend on
  // that choice.
  std::stable_sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.length > b.length; });
  // Surnames of several full names that cannot be one person.
  std::set<std::string> shared_surnames;
  // Only names with a given name count here; a bare surname says nothing about how many people
  // bear it.
  std::vector<PersonName> full;
  for (const auto& n : names)
    if (auto p = parse_person_name(n.name); p && !p->given.empty()) full.push_back(*p);
  // Every pair is checked, since one incompatible pair is enough to make a surname shared, however
  // many compatible pairs also carry it.
  for (size_t x = 0; x < full.size(); ++x)
    for (size_t y = x + 1; y < full.size(); ++y)
      if (full[x].surname == full[y].surname && !persons_compatible(full[x], full[y]))
        shared_surnames.insert(full[x].surname);
  // Marks names already placed. A name joins the first opening that accepts it and can then
  // neither join another group nor open one.
  std::vector<bool> used(names.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    if (used[i]) continue;
    used[i] = true;
    std::vector<size_t> members;
    // Later names are compared with the opening name only, never with members already taken. If B
    // joins A and C resembles only B, C stays out and may open its own group.
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (used[j]) continue;
      if (oracle_is_variant(names[i].lower, names[j].lower, names[j].name, names[i].name, shared_surnames)) {
        used[j] = true;
        members.push_back(j);
      }
    }
    // A name without variants keeps the confidence and aliases it came with.
    if (members.empty()) continue;
    Detection& canonical = detections[names[i].index];
    std::vector<std::string> aliases;
    for (size_t j : members) {
      const Detection& member = detections[names[j].index];
      // A member with the same text as the canonical adds no alias but still raises the confidence
      // below. Two members both reading "J. Smith" are both listed, as nothing here removes
      // repeats.
      if (member.text != canonical.text) aliases.push_back(member.text);
      // Each member adds 0.05 up to 1.0: three members take 0.7 to about 0.85, and a single one
      // takes 0.97 to the cap.
      canonical.confidence = std::min(1.0, canonical.confidence + 0.05);
    }
    canonical.aliases = std::move(aliases);
  }
}

// ---- inputs ----

Detection detection(std::string text, std::string category, double confidence, size_t start) {
  Detection d;
  d.text = std::move(text);
  d.category = std::move(category);
  d.confidence = confidence;
  d.source = "builtin";
  d.start = start;
  // The span is one position long whatever the text. The oracle reads only text, category and
  // confidence, so the end need not fit the name.
  d.end = start + 1;
  return d;
}

/// Names in the forms documents write them: full, with a middle initial, initial and surname,
/// surname alone, with an honorific, in capitals, misspelt, and the odd letter-case trap.
std::vector<Detection> generated_names(unsigned seed, size_t count, size_t cast) {
  // Both lists hold near twins such as Jon and John or Stone and Stoner, so that names fall on
  // either side of the similarity threshold.
  static const char* first[] = {"John",  "Jon",    "Joanne", "Anne",   "Maria",  "Mario", "David",  "Dawid",
                                "Grace", "Luis",   "Louis",  "Hannah", "Wei",    "Sofia", "Sophia", "Ahmed",
                                "Ann",   "Jo Ann", "Mary",   "İlker",  "Jürgen", "Zoë",   "Kyle",   "Ray"};
  static const char* last[] = {"Smith",  "Smyth",  "Gonzalez", "González", "O'Neill", "ONeill", "Nakamura",
                               "Okafor", "Rossi",  "Rossini",  "Kowalski", "Baker",   "Becker", "Şahin",
                               "Müller", "Muller", "Lee",      "Li",       "Stone",   "Stoner", "Delgado-Ruiz"};
  static const char* honorific[] = {"Mr. ", "Mrs. ", "Ms. ", "Dr. ", "Dr ", "Hon. ", "Judge "};
  std::mt19937 rng(seed);
  // Draws straight from the generator by remainder, so the seed alone decides the list within a
  // build and a failing seed can be run again.
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  // A cast of people the document keeps returning to, as a real one does.
  std::vector<std::pair<std::string, std::string>> people;
  // People may repeat: there are 24 × 21 = 504 possible pairs, so a cast of 1500 is bound to
  // contain duplicates.
  for (size_t k = 0; k < cast; ++k) people.emplace_back(pick(first), pick(last));
  std::vector<Detection> out;
  for (size_t k = 0; k < count; ++k) {
    const auto& [f, l] = people[rng() % people.size()];
    std::string text;
    switch (rng() % 12) {
      case 0:
        text = f + " " + l;
        break;
      case 1:
        text = f + " " + std::string(1, static_cast<char>('A' + rng() % 26)) + ". " + l;
        break;
      case 2:
        text = f.substr(0, 1) + ". " + l;
        break;
      case 3:
        text = l;
        break;
      case 4:
        text = pick(honorific) + f + " " + l;
        break;
      case 5:
        text = pick(honorific) + l;
        break;
      case 6:
        text = to_upper(f + " " + l);
        break;
      case 7:
        text = f;
        break;
      case 8: {  // a misspelling: one letter dropped or doubled
        text = f + " " + l;
        // The position runs from 1 to size - 1, so the first byte is never touched: for "John
        // Smith" (10 bytes) it is 1 to 9.
        const size_t at = 1 + rng() % (text.size() - 1);
        if (rng() % 2)
          text.erase(at, 1);
        else
          text.insert(at, 1, text[at]);
        break;
      }
      case 9:
        text = f.substr(0, 1) + " " + l;
        break;
      case 10:
        text = f + "  " + l;
        break;  // two blanks
      default:
        text = f + " " + l + (rng() % 2 ? " Jr." : "");
        break;
    }
    // The last entry varies from 0.31 to 0.90. The array is rebuilt each round, so that draw is
    // made even when another entry is picked; moving it would change every list that follows.
    const double confidences[] = {0.55, 0.6, 0.75, 0.9, 0.97, 0.31 + (rng() % 60) / 100.0};
    out.push_back(detection(text, "PERSON", confidences[rng() % 6], k * 10));
    // About one name in five is followed by an organisation, which grouping must pass over. It
    // also makes positions among the names differ from positions in the detections.
    if (rng() % 5 == 0) out.push_back(detection(l + " Holdings LLC", "ORG", 0.75, k * 10 + 5));
  }
  return out;
}

// Takes the list by value and copies it once more, so both algorithms start from the same data and
// the caller's list stays as it was.
void expect_same_grouping(std::vector<Detection> detections) {
  std::vector<Detection> expected = detections;
  oracle_group_person_variants(expected);
  group_person_variants(detections);
  ASSERT_EQ(detections.size(), expected.size());
  size_t grouped = 0;
  for (size_t i = 0; i < detections.size(); ++i) {
    EXPECT_EQ(detections[i].aliases, expected[i].aliases) << i << ": " << detections[i].text;
    // Exact equality is intended: the 0.05 steps and the cap must be applied in a way that gives
    // the very same double, not merely a close one.
    EXPECT_EQ(detections[i].confidence, expected[i].confidence) << i << ": " << detections[i].text;
    if (!expected[i].aliases.empty()) ++grouped;
  }
  // Small lists may legitimately contain no group with aliases. For longer ones, agreement would
  // prove little if neither side had grouped anything.
  if (detections.size() > 100) {
    EXPECT_GT(grouped, 0u);  // the lists must exercise grouping at all
  }
}

TEST(PersonVariants, SameAsTheOracleOnTheRuleCases) {
  const char* names[] = {
      "John Smith", "J. Smith",     "Smith",      "Mr. John Smith", "Joanne Baker",    "Anne",
      "Jane Doe",   "John Doe",     "Jon Smith",  "John Smyth",     "Johnathan Smith", "J. R. Smith",
      "Jo Smith",   "Mary Ann Lee", "Ann Lee",    "Jane Q. Public", "Public",          "Alexandra Stone",
      "Stoner",     "JOHN SMITH",   "john smith", "j.. smith",      "İ. Smith",        "İlker Smith",
      "",           "Dr Mr. Smith"};
  std::vector<Detection> detections;
  for (size_t i = 0; i < std::size(names); ++i) detections.push_back(detection(names[i], "PERSON", 0.7, i));
  expect_same_grouping(detections);
  // Reversing changes who opens among names of equal length: "John Smith" and "JOHN SMITH" both
  // have 10 characters, so the one detected first wins the tie.
  std::reverse(detections.begin(), detections.end());
  expect_same_grouping(detections);
}

TEST(PersonVariants, SameAsTheOracleOnTheRecognisersOutput) {
  std::shared_ptr<const BuiltinEntitySource> recogniser;
  try {
    recogniser = default_builtin_loader()();
  } catch (const std::exception& e) {
    FAIL() << "the built-in recogniser does not load: " << e.what();
  }
  ASSERT_TRUE(recogniser) << "the built-in recogniser's model is missing";
  // The generated list includes organisations too, and these also appear as witnesses, so the
  // recogniser meets company names among the people.
  std::string text = read_file(std::string(VELMORA_TEST_DATA) + "/detection/legal_sample.txt");
  // The sample again with the names of a longer pleading, so the recogniser finds hundreds.
  for (const auto& d : generated_names(7, 400, 60)) text += "\n\nThe witness " + d.text + " testified before us.";
  std::vector<Detection> detections;
  // A recogniser entity may come without a score; 0.75 then stands in, so that the grouping has a
  // confidence to raise.
  for (const auto& e : recogniser->entities(to_u32(text)))
    if (e.label == "PERSON") detections.push_back(detection(e.text, "PERSON", e.score.value_or(0.75), e.start));
  // More than 200 names also puts the list above the size at which expect_same_grouping insists
  // that some group was formed.
  ASSERT_GT(detections.size(), 200u);
  expect_same_grouping(detections);
}

TEST(PersonVariants, SameAsTheOracleOnThousandsOfGeneratedNames) {
  struct Case {
    unsigned seed;
    size_t count;
    size_t cast;
  };
  // The ratio of names to people sets the group sizes: 3000 names over 40 people is about 75
  // mentions each, while 1500 over 1500 leaves most groups small. The last case has at most 80
  // detections, so it may pass without any group.
  for (const Case& c : {Case{1, 3000, 40}, Case{2, 2500, 400}, Case{3, 1500, 1500}, Case{4, 40, 5}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    expect_same_grouping(generated_names(c.seed, c.count, c.cast));
  }
}

}  // namespace
}  // namespace velmora::engine
