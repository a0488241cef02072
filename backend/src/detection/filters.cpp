/*
 * Decides from spelling alone whether a text is a role, a legal term, noise, a citation, a form
 * label or a plausible organisation name. The word-based tests lower-case the text, cut it with
 * split_words and look the pieces up in built-in lists; tests on single characters work in UTF-32,
 * so a letter outside ASCII counts as one. The lists are constexpr arrays that accessors turn into
 * sets on first use and that do not change afterwards. No predicate keeps results between calls,
 * so their order is free, but their answers for empty text differ.
 */
#include "detection/filters.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "ner/tokenizer.h"
#include "tokens/regex.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// clang-format off
constexpr std::array<std::string_view, 105> kSkipPersons = {"a", "acceleration", "an", "applicable law", "april", "article", "assessment", "assessments", "august", "beneficiary", "borrower", "city", "condemnation", "condemnation proceeds", "county", "december", "deed of trust", "defendant", "dr", "environmental hazard", "environmental law", "escrow", "escrow funds", "escrow items", "exhibit", "fannie mae", "february", "fha", "fixtures", "flood insurance", "florida", "freddie mac", "friday", "ginnie mae", "governing law", "grantee", "grantor", "ground rent", "ground rents", "hazard insurance", "hud", "improvements", "insurance proceeds", "it", "its", "january", "jr", "july", "june", "lender", "march", "may", "mers", "miscellaneous", "miscellaneous proceeds", "monday", "mortgage electronic registration", "mortgage insurance", "mortgagee", "mortgagor", "mr", "mrs", "ms", "note", "november", "october", "paragraph", "personal property", "petitioner", "plaintiff", "prior lien", "prior liens", "proceeds", "prof", "promissory note", "property", "property insurance", "real property", "reinstatement", "respondent", "saturday", "section", "security instrument", "september", "servicer", "sr", "state", "substitute trustee", "successor trustee", "sunday", "tax", "taxes", "that", "the", "their", "this", "thursday", "trustee", "tuesday", "uniform covenant", "uniform covenants", "united states", "usda", "va", "wednesday"};
// No predicate here consults this list; it reaches callers only through skip_orgs().
constexpr std::array<std::string_view, 30> kSkipOrgs = {"a", "an", "article", "beneficiary", "borrower", "buyer", "city", "congress", "county", "grantee", "grantor", "house", "landlord", "lender", "mortgagee", "mortgagor", "paragraph", "section", "seller", "senate", "servicer", "state", "tenant", "the", "town", "trustee", "u.s.", "united states", "us", "village"};
// One such word makes looks_like_legal_term true, but the list also protects text: a short word
// like "deed" is not counted as weird in looks_like_ocr_garble. A lone "Trust" fails
// has_org_indicator because of it.
constexpr std::array<std::string_view, 65> kLegalTermWords = {"acceleration", "agreement", "applicable", "assessment", "assessments", "assignment", "cancellation", "condemnation", "covenant", "covenants", "deed", "default", "disbursement", "environmental", "escrow", "fixture", "fixtures", "flood", "forfeiture", "funds", "governing", "ground", "hazard", "improvement", "improvements", "inspection", "instrument", "insurance", "interest", "items", "law", "laws", "lien", "liens", "miscellaneous", "mortgage", "note", "notice", "obligation", "obligations", "payment", "payments", "prior", "proceeds", "property", "provision", "provisions", "reinstatement", "remedies", "remedy", "rent", "rents", "restoration", "right", "rights", "satisfaction", "security", "substitute", "substitution", "successor", "tax", "taxes", "termination", "trust", "uniform"};
// These words earn no credit towards an organisation name: "Principal Balance" has two capitalised
// words, yet has_org_indicator finds no strong word in it and answers false.
constexpr std::array<std::string_view, 59> kCommonWords = {"acknowledged", "amended", "among", "annual", "balance", "behalf", "between", "cents", "daily", "date", "delivered", "dollars", "executed", "fifth", "final", "first", "foregoing", "fourth", "full", "hereby", "herein", "hereof", "hereto", "hereunder", "holder", "hundred", "initial", "maker", "maturity", "monthly", "notwithstanding", "order", "partial", "payee", "payor", "principal", "promises", "provided", "pursuant", "rate", "received", "respect", "restated", "second", "series", "solely", "sum", "therefore", "thereof", "thereunder", "third", "thousand", "together", "total", "undersigned", "value", "whereas", "within", "without"};
// Compared with a whole phrase, not word by word, so entries may contain spaces.
constexpr std::array<std::string_view, 17> kLegalEntityTypes = {"business trust", "delaware corporation", "delaware limited liability company", "delaware llc", "delaware statutory trust", "florida corporation", "florida llc", "general partnership", "irrevocable trust", "joint venture", "land trust", "limited liability company", "limited partnership", "living trust", "revocable trust", "sole proprietorship", "statutory trust"};
constexpr std::array<std::string_view, 6> kEntityTypeFirstWords = {"california", "delaware", "florida", "nevada", "new", "texas"};
constexpr std::array<std::string_view, 42> kOrgIndicators = {"associates", "association", "bank", "capital", "co", "college", "committee", "company", "corp", "corporation", "council", "credit", "financial", "foundation", "fund", "funds", "group", "holdings", "hospital", "inc", "institute", "insurance", "llc", "llp", "lp", "ltd", "mortgage", "n.a.", "p.a.", "pa", "partners", "plc", "pllc", "realty", "services", "society", "solutions", "title", "trust", "union", "university", "ventures"};
// Used in two opposite ways: looks_like_ocr_garble takes such a word as a reason to look harder at
// its neighbours, while names_an_organisation lets it stand in lower case inside a name.
constexpr std::array<std::string_view, 24> kFunctionWords = {"a", "an", "and", "as", "at", "be", "but", "by", "do", "for", "from", "if", "in", "is", "it", "no", "not", "of", "on", "or", "so", "the", "to", "with"};
// clang-format on

template <size_t N>
WordSet make_set(const std::array<std::string_view, N>& words) {
  // The set holds views into the string literals, which live as long as the program. The declared
  // size of each array has to match its list: a larger one would leave empty views, and the empty
  // string would become an entry.
  return WordSet(words.begin(), words.end());
}

bool plain_vowel(char32_t c) { return c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u'; }

// A vowel in any Latin spelling: "ı", "ö", "ü" and "é" are vowels of "Kılıç", "Gölcüklü", "Étienne".
bool is_vowel(char32_t c) {
  // ASCII is tested as it stands, so 'A' is not a vowel here and callers pass lower-case text.
  // Only other letters go through the conversion to plain Latin and are then lower-cased.
  if (c < 0x80) return plain_vowel(c);
  const std::u32string plain = ner::plain_latin(std::u32string_view(&c, 1));
  return !plain.empty() && plain_vowel(ner::lower_char(plain[0]));
}

std::u32string lower_u32(std::string_view text) { return to_u32(to_lower(text)); }

// The set stores UTF-8, so the word is converted first; the temporary string lives until the
// lookup has finished. The word must already be lower case, as the entries are.
bool in_set(const WordSet& set, std::u32string_view word) { return set.count(to_utf8(word)) > 0; }

// Removes a trailing run of the given characters.
std::u32string rstrip_chars(std::u32string s, std::u32string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::u32string_view::npos) s.pop_back();
  return s;
}

// Compiled on first use and kept, so that strip_honorific does not compile the pattern for each
// name.
const Regex& honorific_pattern() {
  static const Regex re = Regex::from_python(HONORIFICS_PATTERN, CaseMode::Insensitive);
  return re;
}

}  // namespace

// Never yields an empty word, even for leading, trailing or repeated white space;
// has_org_indicator relies on this when it reads the first character of a word.
std::vector<std::u32string> split_words(std::u32string_view text) {
  std::vector<std::u32string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

const WordSet& legal_role_keyword_set() {
  static const WordSet set = [] {
    WordSet s;
    // Flattens the groups for whole-word lookups. "guardian ad litem" is a single entry, so a
    // lookup of one word cannot find it; is_legal_role, which searches for substrings, can.
    for (const auto& group : LEGAL_ROLE_KEYWORDS) s.insert(group.keywords.begin(), group.keywords.end());
    return s;
  }();
  return set;
}
const WordSet& skip_persons() {
  static const WordSet set = make_set(kSkipPersons);
  return set;
}
const WordSet& skip_orgs() {
  static const WordSet set = make_set(kSkipOrgs);
  return set;
}
const WordSet& legal_term_words() {
  static const WordSet set = make_set(kLegalTermWords);
  return set;
}
const WordSet& common_words() {
  static const WordSet set = make_set(kCommonWords);
  return set;
}
const WordSet& legal_entity_types() {
  static const WordSet set = make_set(kLegalEntityTypes);
  return set;
}
const WordSet& entity_type_first_words() {
  static const WordSet set = make_set(kEntityTypeFirstWords);
  return set;
}
const WordSet& org_indicators() {
  static const WordSet set = make_set(kOrgIndicators);
  return set;
}
const WordSet& function_words() {
  static const WordSet set = make_set(kFunctionWords);
  return set;
}

bool is_legal_role(std::string_view text) {
  const std::string lower = to_lower(text);
  for (const auto& group : LEGAL_ROLE_KEYWORDS)
    for (std::string_view keyword : group.keywords)
      if (lower.find(keyword) != std::string::npos) return true;
  return false;
}

// Three tests from strict to loose: the whole text is an entry, each of its words is one ("the
// trustee"), or the text lies inside a longer entry.
bool is_skip_person(std::string_view text) {
  const std::string t = to_lower(strip(text));
  const WordSet& skip = skip_persons();
  if (skip.count(t)) return true;
  bool all_words = true;
  for (const auto& word : split_words(to_u32(t)))
    if (!in_set(skip, word)) {
      all_words = false;
      break;
    }
  if (all_words) return true;  // also true for an empty text, which no word contradicts
  // Only entries with a space are searched for substrings. Single words are left out, so "Art" is
  // not skipped merely because "article" contains it.
  for (std::string_view entry : kSkipPersons)
    if (entry.find(' ') != std::string_view::npos && entry.find(t) != std::string_view::npos) return true;
  return false;
}

bool looks_like_legal_term(std::string_view text) {
  for (const auto& word : split_words(lower_u32(text)))
    if (in_set(legal_term_words(), word)) return true;
  return false;
}

// The count restarts at each vowel, and 'y' counts as a consonant. Digits and punctuation lengthen
// the run too, which is why looks_like_ocr_garble passes letters only.
bool has_long_consonant_cluster(std::u32string_view word, size_t length) {
  size_t run = 0;
  for (char32_t c : word) {
    if (is_vowel(c)) {
      run = 0;
    } else if (++run >= length) {
      return true;
    }
  }
  return false;
}

// Two independent tests: the first scores the letters of each word, the second looks at short
// unknown words around a function word. Either one is enough.
bool looks_like_ocr_garble(std::string_view text) {
  const std::vector<std::u32string> words = split_words(lower_u32(text));
  if (words.empty()) return true;

  size_t garble = 0;
  for (const auto& word : words) {
    std::u32string letters;
    for (char32_t c : word)
      if (u_isalpha(static_cast<UChar32>(c))) letters.push_back(c);
    // Initials and bare numbers say nothing about vowels; skipping them also avoids a division by
    // zero. They still count in words.size() below.
    if (letters.size() < 2) continue;
    size_t vowels = 0;
    for (char32_t c : letters)
      if (is_vowel(c)) ++vowels;
    // Words of four to eight letters fail only without any vowel, since 1/8 is 0.125; from nine
    // letters on, a single vowel is too few (1/9 is about 0.111).
    if (static_cast<double>(vowels) / static_cast<double>(letters.size()) < 0.12 && letters.size() > 3) ++garble;
    // A word can score twice. "hrstn" has no vowel and a run of five consonants, so it adds 2.
    if (has_long_consonant_cluster(letters, 5)) ++garble;
  }
  // The score must exceed half the word count: a score of 2 condemns a text of three words (2 >
  // 1.5) but not one of four (2 > 2 is false).
  if (static_cast<double>(garble) > static_cast<double>(words.size()) / 2.0) return true;

  if (words.size() >= 3) {
    std::vector<const std::u32string*> others;
    for (const auto& word : words)
      if (!in_set(function_words(), word)) others.push_back(&word);
    const bool had_function_word = others.size() < words.size();
    // If only function words were left, the comparison below would be 0 >= 0 and call the text
    // noise, hence the check for others.
    if (had_function_word && !others.empty()) {
      size_t weird = 0;
      // In "Bank of Avalon" the others are "bank" and "avalon". Only "bank" has four characters or
      // fewer and is on neither list, so 1 >= 2 / 2.0 holds and the text counts as noise.
      for (const auto* word : others)
        if (word->size() <= 4 && !in_set(common_words(), *word) && !in_set(legal_term_words(), *word)) ++weird;
      if (static_cast<double>(weird) >= static_cast<double>(others.size()) / 2.0) return true;
    }
  }
  return false;
}

// One word off the list is enough for false: "pursuant to" fails on "to". Text without words gives
// true, as nothing contradicts it.
bool is_common_word(std::string_view text) {
  for (const auto& word : split_words(lower_u32(text)))
    if (!in_set(common_words(), word)) return false;
  return true;
}

// Tries the exact phrase, then a state followed by a kind of trust, then the phrase without its
// article. Trailing punctuation goes first, so "a Delaware corporation," still matches through the
// last step.
bool is_legal_entity_type(std::string_view text) {
  const std::u32string t = rstrip_chars(strip(lower_u32(text)), U".,;:");
  if (in_set(legal_entity_types(), t)) return true;
  const std::vector<std::u32string> words = split_words(t);
  // Covers phrases the list does not spell out. "New York statutory trust" opens with "new", and
  // the rest, "york statutory trust", contains "statutory".
  if (words.size() >= 2 && in_set(entity_type_first_words(), words[0])) {
    std::u32string rest;
    for (size_t i = 1; i < words.size(); ++i) {
      if (i > 1) rest += U' ';
      rest += words[i];
    }
    for (std::u32string_view marker : {U"statutory", U"revocable", U"irrevocable"})
      if (rest.find(marker) != std::u32string::npos) return true;
  }
  if (t.starts_with(U"a ") || t.starts_with(U"an ")) {
    if (in_set(legal_entity_types(), std::u32string_view(t).substr(t.find(U' ') + 1))) return true;
  }
  return false;
}

bool has_org_indicator(std::string_view text) {
  const std::vector<std::u32string> words = split_words(to_u32(text));
  auto capitalised = [](const std::u32string& w) { return u_isUUppercase(static_cast<UChar32>(w.front())) != 0; };
  // A lone word has no neighbours to support it, so a legal term or boilerplate word is refused
  // outright; otherwise a capital and three characters suffice.
  if (words.size() == 1) {
    const std::u32string lower = to_lower(words[0]);
    if (in_set(common_words(), lower) || in_set(legal_term_words(), lower)) return false;
    return capitalised(words[0]) && words[0].size() >= 3;
  }
  size_t strong = 0;
  for (const auto& word : words) {
    const std::u32string lower = to_lower(word);
    // One indicator settles it whatever the other words are. Trailing punctuation is removed for
    // this lookup, so "Inc." finds "inc".
    if (in_set(org_indicators(), rstrip_chars(lower, U".,;:"))) return true;
    if (capitalised(word) && !in_set(common_words(), lower) && word.size() >= 3) ++strong;
  }
  // Without an indicator, two capitalised words of three or more characters that are not
  // boilerplate are required; text without words ends here with false.
  return strong >= 2;
}

// Stricter than has_org_indicator: a single lower-case content word or party role rejects the
// whole text. "Department of Human Services" passes with three capitalised words, of which "Human"
// is on none of the lists.
bool names_an_organisation(std::string_view text) {
  size_t capitalised = 0;
  bool distinctive = false;
  for (const auto& raw : split_words(to_u32(text))) {
    // Punctuation around a word ("Birch,", "(the") is not part of it; "&" joins names.
    std::u32string word = raw;
    while (!word.empty() && !u_isalnum(static_cast<UChar32>(word.back()))) word.pop_back();
    size_t lead = 0;
    while (lead < word.size() && !u_isalnum(static_cast<UChar32>(word[lead]))) ++lead;
    word.erase(0, lead);
    // A word of punctuation only, such as "&", is empty by now and must not reach the front() call
    // below.
    if (word.empty()) continue;
    const std::string lower = to_lower(to_utf8(word));
    if (in_set(function_words(), to_u32(lower))) continue;
    if (!u_isupper(static_cast<UChar32>(word.front()))) return false;
    ++capitalised;
    // "County" or "State" belong in a body's name; a party's role does not.
    static const WordSet kParties = [] {
      WordSet parties(ROLE_PARTIES.begin(), ROLE_PARTIES.end());
      for (std::string_view w : {"borrower", "lender", "buyer", "seller", "landlord", "tenant", "grantor", "grantee",
                                 "mortgagor", "mortgagee", "servicer", "trustee", "beneficiary"})
        parties.insert(w);
      return parties;
    }();
    if (kParties.count(lower)) return false;
    // Words from these lists count towards the capitals but cannot make a name distinctive, so
    // "Security Instrument" has its two capitals and is still refused.
    if (!legal_term_words().count(lower) && !legal_role_keyword_set().count(lower) && !common_words().count(lower) &&
        !org_indicators().count(lower))
      distinctive = true;
  }
  return capitalised >= 2 && distinctive;
}

namespace {

// The words of `text` lower-cased, with the punctuation around them kept apart in `dotted`.
struct Word {
  std::string bare;  // lower case, without surrounding punctuation
  bool dotted;       // ended in a full stop
};

// Shared by is_citation_piece and is_form_label, which need abbreviations without their closing
// punctuation. Full stops inside a word stay: "U.S.C." becomes "u.s.c" with dotted set.
std::vector<Word> citation_words(std::string_view text) {
  std::vector<Word> out;
  for (const auto& w : split_words(to_u32(to_lower(text)))) {
    std::u32string bare = w;
    bool dotted = false;
    while (!bare.empty() && (bare.back() == U'.' || bare.back() == U',' || bare.back() == U':' || bare.back() == U';' ||
                             bare.back() == U'#')) {
      // Remembers a full stop found anywhere in the stripped run, so "Civ.," is dotted although it
      // ends in a comma.
      dotted = dotted || bare.back() == U'.';
      bare.pop_back();
    }
    while (!bare.empty() && (bare.front() == U'(' || bare.front() == U'"' || bare.front() == U'\u201c'))
      bare.erase(0, 1);
    if (!bare.empty()) out.push_back({to_utf8(bare), dotted});
  }
  return out;
}

}  // namespace

bool is_citation_piece(std::string_view text) {
  // Entries are written without their last full stop, because citation_words has already removed
  // it.
  static const WordSet kTitles = {"code", "civ",  "crim",  "proc",  "stat",      "stats", "rev",   "ann",   "supp",
                                  "app",  "gen",  "laws",  "rules", "rule",      "evid",  "bankr", "const", "art",
                                  "sec",  "reg",  "fed",   "cir",   "dist",      "ct",    "u.s.c", "c.f.r", "u.s",
                                  "f.2d", "f.3d", "f.4th", "l.ed",  "s.ct",      "cal",   "ill",   "n.y",   "tex",
                                  "fla",  "p",    "r",     "civil", "procedure", "comp",  "admin", "adm",   "pub",
                                  "l",    "ch",   "tit",   "div",   "pt",        "subd",  "cl",    "para"};
  const auto words = citation_words(text);
  if (words.empty()) return false;
  bool any_dot = false;
  for (const auto& w : words) {
    any_dot = any_dot || w.dotted;
    // A short word with its full stop passes without being listed; the limit of five is measured
    // after the full stop is gone.
    const bool abbreviation = w.dotted && w.bare.size() <= 5;
    if (!abbreviation && !kTitles.count(w.bare)) return false;
  }
  // At least one full stop is required, so plain words such as "Civil Procedure" are not taken for
  // a citation even though both are listed.
  return any_dot;
}

// Each word must be a label, and unlike in is_citation_piece no full stop is needed. "SSN#:" is
// looked up as "ssn", since the colon and the "#" are stripped first.
bool is_form_label(std::string_view text) {
  static const WordSet kLabels = {
      "iban",    "ssn",       "dea",         "npi",      "mrn",       "dob",      "d.o.b",    "vin",       "mac",
      "css",     "ein",       "itin",        "tin",      "bic",       "swift",    "aba",      "no",        "nos",
      "number",  "id",        "first-class", "first",    "class",     "mail",     "priority", "certified", "return",
      "receipt", "requested", "postage",     "paid",     "presorted", "standard", "ip",       "url",       "html",
      "pdf",     "docx",      "http",        "https",    "www",       "fax",      "tel",      "mrn#",      "ssn#",
      "dl",      "dl#",       "cdl",         "a-number", "a#",        "mbi",      "hicn",     "ncic",      "sid",
      "fbi",     "dod",       "json",        "xml",      "api",       "sms",      "atm",      "pin",       "cvv"};
  const auto words = citation_words(text);
  if (words.empty()) return false;
  for (const auto& w : words)
    if (!kLabels.count(w.bare)) return false;
  return true;
}

bool is_statute_name(std::string_view text) {
  static const std::array<std::string_view, 14> kEndings = {"gesetz", "gesetzbuch", "ordnung", "verordnung", "gesetze",
                                                            "kanunu", "kanun",      "kodeks",  "kodeksu",    "wetboek",
                                                            "zakon",  "zakonik",    "lagen",   "loven"};
  const std::string low = to_lower(strip(text));
  // Only the last word decides, so "Ceza Kanunu" is judged by "kanunu".
  const std::string last = low.substr(low.find_last_of(' ') == std::string::npos ? 0 : low.find_last_of(' ') + 1);
  // The word must be longer than the ending: "Wehrgesetz" matches through "gesetz", while
  // "Ordnung" alone does not.
  for (std::string_view ending : kEndings)
    if (last.size() > ending.size() && last.compare(last.size() - ending.size(), ending.size(), ending) == 0)
      return true;
  // These two also stand as separate words after the name of the law, where the length test above
  // would refuse them.
  return last == "kanunu" || last == "kanun";
}

// Removes one honorific only: "Hon. Dr. Smith" becomes "Dr. Smith". The pattern demands white
// space after the title, so "Drake" keeps its first letters and "Mr." alone stays as it is.
std::string strip_honorific(std::string_view name) {
  const std::u32string u = to_u32(name);
  const size_t prefix = honorific_pattern().match_prefix(u);
  if (prefix == RegexMatch::npos) return to_utf8(strip(std::u32string_view(u)));
  return to_utf8(strip(std::u32string_view(u).substr(prefix)));
}

}  // namespace velmora::engine
