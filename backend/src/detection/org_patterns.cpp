#include "detection/org_patterns.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "detection/match_starts.h"
#include "detection/placement.h"
#include "tokens/regex.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

using namespace match_starts;
using placement::Placer;

// A capitalised word in any Latin spelling, possessives and curly apostrophes included
// ("Gölcüklü", "İzmir", "Łódź", "State’s"); never a word that opens a sentence or a phrase.
const std::string kUpper = "A-Z\u00C0-\u00D6\u00D8-\u00DE\u0100-\u017F\u0130\u1E00-\u1EFF";
const std::string kLower = "a-z\u00DF-\u00F6\u00F8-\u00FF\u0100-\u017F\u0131\u1E00-\u1EFF";
const std::string kNotName =
    "(?!(?:The|A|An|In|On|At|By|For|Of|And|To|From|With|This|That|Under|See|Before|After|Mr|Mrs|Ms|Dr|Judge|"
    "Justice|Plaintiff|Defendant|Applicant|Respondent)(?![" +
    kLower + kUpper + "]))";
const std::string kWord =
    kNotName + "[" + kUpper + "][" + kLower + kUpper + "]*(?:['\u2019\\-][" + kLower + kUpper + "]+)*";
const std::string kJoin = "(?:[ \\t]+(?:of|and|for|the|&|de|du|des|la|le|der|di|del|für|für)(?=[ \\t]))?[ \\t]+";

const std::string kCourtKind =
    "(?:District|Regional|Administrative|Assize|Criminal|Civil|Supreme|Constitutional|High|Appeals?|Appellate|"
    "Family|Juvenile|Magistrates['\u2019]?|County|Circuit|Superior|Municipal|Labou?r|Commercial|Military|Cassation|"
    "Peace|Probate|Chancery|Tax|Bankruptcy|Federal|State|Provincial|Cantonal|Civil[ \\t]+and[ \\t]+Criminal)";

std::string court_pattern() {
  // "[place] District Court", "Court of Appeal of X"; a place of up to three words before.
  return "(?:" + kWord + "[ \\t]+){0,3}(?:" + kCourtKind + "[ \\t]+)+Court(?:[ \\t]+(?:of|for)[ \\t]+(?:the[ \\t]+)?" +
         kWord + "(?:" + kJoin + kWord + "){0,3})?";
}

std::string prosecutor_pattern() {
  return "(?:" + kWord +
         "[ \\t]+){1,3}(?:Chief[ \\t]+)?(?:Public|Crown|State|District)?[ \\t]*Prosecutor(?:['\u2019]s)?"
         "(?:[ \\t]+(?:Office|Service))?";
}

std::string office_pattern() {
  // Possessive offices: "State’s Attorneys Appellate Prosecutor’s Office".
  return "(?:" + kWord + "[ \\t]+){1,5}Office(?![" + kLower + "])";
}

std::string body_pattern() {
  return "(?:" + kWord +
         "[ \\t]+){0,2}(?:Department|Dept\\.|Office|Board|Bureau|Ministry|Commission|Division|Agency|"
         "Council|Administration|Directorate|Inspectorate|Authority)[ \\t]+(?:of|for|on)[ \\t]+(?:the[ \\t]+)?" +
         kWord + "(?:" + kJoin + kWord + "){0,6}";
}

// One-word companies acting as such: "Intel argues", "AMD filed", "Denny’s denied", and a
// one-word party of a caption ("AMD v. Intel").
std::string one_word_company_pattern() {
  const std::string word = "(" + kNotName +
                           "(?!(?:State|People|Commonwealth|United|Government|Republic|Kingdom|City|County|Town|"
                           "Village|Court|Plaintiffs?|Defendants?|Petitioners?|Respondents?|Appellants?|Appellees?|"
                           "Applicants?|Claimants?|Debtors?|Creditors?|Counsel|Trustee|Congress|Parliament|Section|"
                           "Article|Rule|Exhibit|It|He|She|They|We|You|Each|Both|Neither|Either|None)(?![" +
                           kLower + kUpper + "]))(?:[A-Z]{2,6}|[" + kUpper + "][" + kLower + "]{2,}(?:['\u2019]s)?))";
  const std::string verbs =
      "(?:filed|files|argues|argued|contends|contended|moved|moves|alleges|alleged|denies|denied|agreed|agrees|"
      "acquired|announced|appealed|appeals|asserts|asserted|claims|claimed|responds|responded|sued|sues|seeks|"
      "sought|concedes|conceded|admits|admitted|employs|employed|hired|terminated|fired|manufactures|sells|sold|"
      "operates|operated|disputes|disputed|countered|maintains|maintained|opposes|opposed|removed|settled|"
      "breached|infringed|licensed|shipped|paid|owes|owed)";
  return "\\b" + word + "(?:[ \\t]+(?:" + verbs + ")(?![" + kLower + "])|[ \\t]+v\\.[ \\t]+" + word + "(?![ \\t]*[" +
         kUpper + "]))";
}

struct OrgPatterns {
  Regex court = Regex::from_python(court_pattern());
  Regex prosecutor = Regex::from_python(prosecutor_pattern());
  Regex office = Regex::from_python(office_pattern());
  Regex body = Regex::from_python(body_pattern());
  Regex one_word = Regex::from_python(one_word_company_pattern());
};

const OrgPatterns& org_patterns() {
  static const OrgPatterns compiled;
  return compiled;
}

bool ner_letter(char32_t c) { return c < 0x80 ? ascii_letter(c) : u_isalpha(static_cast<UChar32>(c)) != 0; }

bool upper_at(std::u32string_view t, size_t p) {
  const char32_t c = t[p];
  return ascii_upper(c) || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x100 && c <= 0x17F) || c == 0x130 ||
         (c >= 0x1E00 && c <= 0x1EFF);
}

// The initials of the capitalised words of a name ("Department of Children and Family
// Services" -> "DCFS").
std::u32string initials(std::u32string_view name) {
  std::u32string out;
  bool start = true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (start && upper_at(name, i)) out.push_back(name[i] < 0x80 ? name[i] : U'?');
    start = name[i] == U' ' || name[i] == U'\t' || name[i] == U'-';
  }
  return out;
}

// Acronyms defined right after an organisation: "(DCFS)", "(the “DCFS”)", "(“the DCFS”)".
void define_acronyms(std::u32string_view t, DetectionCollector& out) {
  struct Defined {
    std::u32string acronym;
    size_t index;
  };
  std::vector<Defined> defined;
  for (size_t i = 0; i < out.detections().size(); ++i) {
    const Detection& d = out.detections()[i];
    if (d.category != "ORG") continue;
    size_t k = d.end;
    while (k < t.size() && (t[k] == U' ' || t[k] == U'\t' || t[k] == U',')) ++k;
    if (k >= t.size() || t[k] != U'(') continue;
    ++k;
    auto skip = [&](std::u32string_view word) {
      if (t.substr(k, word.size()) == word) k += word.size();
    };
    skip(U"the ");
    skip(U"\u201c");
    skip(U"\"");
    skip(U"the ");
    const size_t a = k;
    while (k < t.size() && ascii_upper(t[k])) ++k;
    const size_t b = k;
    skip(U"\u201d");
    skip(U"\"");
    if (b - a < 2 || b - a > 8 || k >= t.size() || t[k] != U')') continue;
    const std::u32string acronym(t.substr(a, b - a));
    const std::u32string letters = initials(t.substr(d.start, d.end - d.start));
    // The acronym's letters are the name's capitals, in order.
    size_t matched = 0;
    for (char32_t c : letters)
      if (matched < acronym.size() && c == acronym[matched]) ++matched;
    if (matched != acronym.size()) continue;
    defined.push_back({acronym, i});
  }
  for (const auto& def : defined) {
    out.add_alias(def.index, to_utf8(def.acronym));
    // Every use of the acronym as a word.
    for (size_t p = t.find(def.acronym); p != std::u32string_view::npos; p = t.find(def.acronym, p + 1)) {
      const size_t e = p + def.acronym.size();
      if ((p > 0 && (ascii_word(t[p - 1]) || t[p - 1] >= 0x80)) || (e < t.size() && (ascii_word(t[e]) || t[e] >= 0x80)))
        continue;
      out.add(def.acronym, "ORG", ORG_PATTERN_CONFIDENCE, "regex", p, e);
    }
  }
}

// The words of the full names of persons found so far, so that a surname used alone is never
// taken for a company.
std::vector<std::u32string> person_words(const DetectionCollector& out) {
  std::vector<std::u32string> words;
  for (const Detection& d : out.detections()) {
    // A one-word person may be a company the recogniser misread ("Intel argues"); the words
    // of full names are persons' for sure.
    if (d.category != "PERSON" || d.text.find(' ') == std::string::npos) continue;
    std::u32string w;
    for (char32_t c : to_u32(d.text) + U" ") {
      if (c == U' ' || c == U'\n' || c == U'\t' || c == U',') {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w.push_back(c);
      }
    }
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

}  // namespace

void detect_organisations(std::u32string_view masked, DetectionCollector& out) {
  std::u32string clean;
  if (has_invalid_code_points(masked)) {
    clean = sanitize_code_points(masked);
    masked = clean;
  }
  const std::u32string_view t = masked;
  // Capitalised words at a word start: where every name begins.
  std::vector<size_t> words;
  for (size_t p = 0; p < t.size(); ++p) {
    if (!upper_at(t, p)) continue;
    if (p > 0 && (ascii_word(t[p - 1]) || (t[p - 1] >= 0x80 && t[p - 1] != 0x2019 && t[p - 1] != 0xA0))) continue;
    words.push_back(p);
  }
  const OrgPatterns& p = org_patterns();
  static constexpr std::string_view kShorter[] = {"ORG", "LOCATION", "PERSON"};
  Placer placer(t, out);
  auto place = [&](const RegexMatch& m) {
    size_t end = m.end();
    while (end > m.start() && (t[end - 1] == U' ' || t[end - 1] == U'\t')) --end;
    placer.place_over({m.start(), end, "ORG", ORG_PATTERN_CONFIDENCE}, kShorter);
  };
  // The words that end each kind of name are themselves capitalised words: find them among
  // the word starts once, then try each pattern only at the words shortly before one.
  auto key_at = [&](size_t w, std::u32string_view key) { return t.compare(w, key.size(), key) == 0; };
  static constexpr std::u32string_view kBodies[] = {
      U"Department", U"Dept.",  U"Office",  U"Board",          U"Bureau",      U"Ministry",     U"Commission",
      U"Division",   U"Agency", U"Council", U"Administration", U"Directorate", U"Inspectorate", U"Authority"};
  std::vector<size_t> courts, prosecutors, offices, bodies;
  for (size_t w : words) {
    const char32_t c = t[w];
    if (c == U'C' && key_at(w, U"Court")) courts.push_back(w);
    if (c == U'P' && key_at(w, U"Prosecutor")) prosecutors.push_back(w);
    if (c == U'O' && key_at(w, U"Office")) offices.push_back(w);
    if (c == U'D' || c == U'O' || c == U'B' || c == U'M' || c == U'C' || c == U'A' || c == U'I')
      for (std::u32string_view key : kBodies)
        if (key[0] == c && key_at(w, key)) {
          bodies.push_back(w);
          break;
        }
  }
  auto before = [&](const std::vector<size_t>& keys, size_t reach) {
    std::vector<size_t> starts;
    size_t k = 0;
    for (size_t w : words) {
      while (k < keys.size() && keys[k] < w) ++k;
      if (k < keys.size() && keys[k] - w <= reach) starts.push_back(w);
    }
    return starts;
  };
  p.court.for_each_match_at(t, before(courts, 120), place);
  p.prosecutor.for_each_match_at(t, before(prosecutors, 80), place);
  p.office.for_each_match_at(t, before(offices, 100), place);
  p.body.for_each_match_at(t, before(bodies, 60), place);
  const auto persons = person_words(out);
  std::vector<std::string> companies;
  // A one-word company is followed by a verb of its doing or by "v.": judge the next word's
  // first letters before trying the pattern.
  static const LabelStarts kNext = {"fil", "arg", "con", "mov", "all", "den", "agr", "acq", "ann", "app",
                                    "ass", "cla", "res", "sue", "sue", "see", "sou", "adm", "emp", "hir",
                                    "ter", "fir", "man", "sel", "sol", "ope", "dis", "cou", "mai", "opp",
                                    "rem", "set", "bre", "inf", "lic", "shi", "pai", "owe", "v."};
  const auto one_word_starts = keep_if(words, [&](size_t w) {
    size_t k = w + 1;
    while (k < t.size() && (ner_letter(t[k]) || t[k] == U'\'' || t[k] == 0x2019)) ++k;
    if (k >= t.size() || (t[k] != U' ' && t[k] != U'\t')) return false;
    while (k < t.size() && (t[k] == U' ' || t[k] == U'\t')) ++k;
    return kNext.maybe_at(t, k);
  });
  p.one_word.for_each_match_at(t, one_word_starts, [&](const RegexMatch& m) {
    for (int g = 1; g <= 2; ++g) {
      if (!m.matched(g)) continue;
      // Not a word that opens the sentence after a lower-case word's full stop, nor a person's.
      const std::u32string word(t.substr(m.start(g), m.end(g) - m.start(g)));
      std::u32string bare = word;
      if (bare.size() > 2 && (bare[bare.size() - 2] == U'\'' || bare[bare.size() - 2] == 0x2019))
        bare.resize(bare.size() - 2);
      if (std::binary_search(persons.begin(), persons.end(), bare) ||
          std::binary_search(persons.begin(), persons.end(), word))
        continue;
      if (placer.holds("LOCATION", m.start(g), m.end(g))) continue;
      static constexpr std::string_view kPerson[] = {"PERSON"};
      placer.place_over({m.start(g), m.end(g), "ORG", ORG_PATTERN_CONFIDENCE - 0.1}, kPerson);
      companies.push_back(to_utf8(word));
    }
  });
  placer.finish();
  // The company is a company wherever the recogniser took its name for a person's.
  for (size_t i = 0; i < out.detections().size() && !companies.empty(); ++i) {
    const Detection& d = out.detections()[i];
    if (d.category == "PERSON" && std::find(companies.begin(), companies.end(), d.text) != companies.end())
      out.recategorise(i, "ORG", ORG_PATTERN_CONFIDENCE - 0.1);
  }
  define_acronyms(t, out);
}

}  // namespace velmora::engine
