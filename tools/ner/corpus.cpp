/*
 * Turns several kinds of source into sentences whose names carry person, organisation or place
 * labels for training a tagger. Tagged column files are read directly, while free text with
 * character spans is tokenised and its spans are moved onto words; both paths cut spans at dots
 * before trimming punctuation from their ends. The generator fills templates from loaded name
 * lists, records a character span as it writes a name, and hands the result to that same labelling
 * path. Further passes over a labelled sentence add surnames or drop role words. Word spans are
 * half-open: begin is the first word, end is one past the last.
 */
#include "corpus.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "util/text.h"

namespace velmora::ner {

// Folds the type spellings of differently tagged corpora into three classes, so "corporation" and
// "group" both become organisations and "GPE" becomes a place. The match is exact and
// case-sensitive.
int class_of_corpus_type(std::string_view t) {
  if (t == "PER" || t == "person" || t == "PERSON") return static_cast<int>(EntityClass::kPerson);
  if (t == "ORG" || t == "corporation" || t == "group" || t == "ORGANIZATION")
    return static_cast<int>(EntityClass::kOrg);
  if (t == "LOC" || t == "location" || t == "GPE" || t == "LOCATION") return static_cast<int>(EntityClass::kLoc);
  // A type outside the three classes is no error. read_conll takes -1 as unlabelled: the words
  // stay in the sentence but get no span.
  return -1;
}

// Reads one word per line, with its tag in the last column and a blank line between sentences. A
// span is opened when an entity starts and is left with end 0 until a later word, a sentence break
// or the end of the file closes it. Throws when the file cannot be opened; a file without tagged
// lines gives an empty result.
std::vector<LabeledSentence> read_conll(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<LabeledSentence> out;
  LabeledSentence cur;
  uint32_t doc = 0;
  std::string prev_type;
  // Class of the span still being read, or -1 when none is open. It stays -1 through an entity of
  // an unmapped type, so close_span then leaves the earlier spans alone.
  int open_cls = -1;
  // Must run before the current word is appended, since the word count then is the exclusive end.
  // For "John Smith testified", the untagged third word finds two words stored and closes the span
  // as 0 to 2.
  auto close_span = [&]() {
    // An end of 0 marks an unfinished span. A finished one has an end of at least 1, because its
    // first word was stored before it could be closed.
    if (open_cls >= 0 && !cur.spans.empty() && cur.spans.back().end == 0)
      cur.spans.back().end = static_cast<uint32_t>(cur.words.size());
    open_cls = -1;
  };
  // Ends the sentence: closes the open span, forgets the previous type so that an entity cannot
  // run on across the break, and stores the sentence if it has words. Repeated blank lines
  // therefore add no empty sentences.
  auto flush = [&]() {
    close_span();
    prev_type.clear();
    if (!cur.words.empty()) {
      // Splitting comes before trimming because a cut can leave punctuation at the edge of a
      // piece. "Acme , L . L . C ." is first cut to "Acme ,", and trimming then leaves "Acme".
      split_spans_at_dots(cur);
      trim_spans_to_words(cur);
      cur.doc = doc;
      out.push_back(std::move(cur));
    }
    // The sentence may just have been moved from, so a fresh one is assigned rather than relying
    // on what the move left in its words and spans.
    cur = LabeledSentence{};
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF) line = line.substr(3);  // BOM
    std::string t = strip(line);
    if (t.empty()) {
      flush();
      continue;
    }
    if (starts_with(t, "-DOCSTART-")) {
      // Flushed before the counter goes up, so a sentence not yet ended by a blank line keeps the
      // number of the document it belongs to. Sentences ahead of the first marker have number 0,
      // and those after it start at 1.
      flush();
      ++doc;
      continue;
    }
    // The first column is the word and the last is the tag; whatever lies between is ignored. "EU
    // NNP B-NP B-ORG" gives the word "EU" and the tag "B-ORG".
    size_t first_end = t.find_first_of(" \t");
    size_t last_start = t.find_last_of(" \t");
    // A line with a single column has no tag and is skipped whole. Its word is not stored, and a
    // span that is open stays open across it.
    if (first_end == std::string::npos) continue;
    std::string word = t.substr(0, first_end);
    std::string tag = t.substr(last_start + 1);
    std::string prefix, type;
    // A plain "O", or a tag with nothing after its hyphen, leaves the type empty, which the steps
    // below treat as outside an entity.
    if (tag.size() > 2 && tag[1] == '-') {
      prefix = tag.substr(0, 1);
      type = tag.substr(2);
    }
    int cls = type.empty() ? -1 : class_of_corpus_type(type);
    // IOB1 starts an entity with I- unless it follows one of the same type; IOB2 with B-.
    bool starts = !type.empty() && (prefix == "B" || type != prev_type);
    // An entity ends at an untagged word or where another starts. Two neighbours tagged B-PER and
    // B-PER thus become two spans, while B-PER followed by I-PER stays one.
    if (type.empty() || starts) close_span();
    if (starts && cls >= 0) {
      cur.spans.push_back({static_cast<uint32_t>(cur.words.size()), 0, cls});
      open_cls = cls;
    }
    // The type is kept as text, not as a class, and is emptied by an untagged word. So I-PER, O,
    // I-PER gives two spans, and "person" followed directly by "PERSON" counts as a change of type
    // although both map to the same class.
    prev_type = type;
    cur.words.push_back(to_u32(word));
  }
  flush();
  return out;
}

// Moves both ends of a span inwards past words without a letter or digit, so quotes, commas and
// dots at its edges lose the label. Punctuation between two real words stays inside. A span with
// nothing but punctuation shrinks to nothing and is dropped.
void trim_spans_to_words(LabeledSentence& s) {
  auto word = [&](uint32_t k) {
    return std::any_of(s.words[k].begin(), s.words[k].end(), [](char32_t c) { return is_letter(c) || is_digit(c); });
  };
  std::vector<TagSpan> out;
  for (auto sp : s.spans) {
    while (sp.begin < sp.end && !word(sp.begin)) ++sp.begin;
    while (sp.end > sp.begin && !word(sp.end - 1)) --sp.end;
    if (sp.end > sp.begin) out.push_back(sp);
  }
  s.spans = std::move(out);
}

// Cuts a span at words that are exactly ".", leaving the dots outside the pieces. A word such as
// "Inc." with its dot attached is not cut. "Nancy E . Funkhouser" becomes "Nancy E" and
// "Funkhouser", with the same class on both.
void split_spans_at_dots(LabeledSentence& s) {
  std::vector<TagSpan> out;
  for (const auto& sp : s.spans) {
    uint32_t b = sp.begin;
    // Runs one step past the last word so that the final piece is closed by the same code as the
    // others. The test for the end must come first in the condition below, as the word at that
    // index may not exist.
    for (uint32_t k = sp.begin; k <= sp.end; ++k) {
      if (k == sp.end || s.words[k] == U".") {
        // "U . S ." split up would teach that a lone letter is a place: drop such pieces.
        bool lone_letter = k == b + 1 && s.words[b].size() == 1;
        // "Provence S . A . S ." : a letter that opens a dotted abbreviation is no initial.
        uint32_t e = k;
        // Gives up the last letter of a piece when single letters stand on both sides of the dot
        // within the span. In "Provence S . A . S ." the cut at word 2 moves e from 2 to 1,
        // leaving "Provence". In "Nancy E . Funkhouser" the word after the dot is longer, so "E"
        // stays.
        if (e > b + 1 && k + 1 < sp.end && s.words[e - 1].size() == 1 && s.words[k + 1].size() == 1) --e;
        // A one-letter piece is dropped when a dot inside the span ends it or when an earlier dot
        // came before it. A span that is nothing but one letter meets neither condition and is
        // kept. Two dots in a row give an empty piece, which the first test drops.
        if (e > b && !(lone_letter && k < sp.end) && !(lone_letter && b > sp.begin)) out.push_back({b, e, sp.cls});
        b = k + 1;
      }
    }
  }
  s.spans = std::move(out);
}

// Joins the words of a span in lower case with one space between them, whatever spacing the source
// had. The span has to lie within the sentence's words, as no bounds are checked.
std::u32string span_text_lower(const LabeledSentence& s, const TagSpan& span) {
  std::u32string t;
  for (uint32_t k = span.begin; k < span.end; ++k) {
    if (k > span.begin) t.push_back(U' ');
    t += lower(s.words[k]);
  }
  return t;
}

// Removes a span only when its whole text equals a term: with the term "bank", a span "Bank" goes
// and "Summit Bank" stays. Terms must be given in lower case with single spaces, because that is
// the form they are compared in.
void drop_terms(std::vector<TagSpan>& spans, const std::vector<std::u32string>& words,
                const std::vector<std::u32string>& terms) {
  // span_text_lower takes a sentence, so the words are copied into a temporary one that has no
  // spans of its own.
  LabeledSentence tmp;
  tmp.words = words;
  std::erase_if(spans, [&](const TagSpan& sp) {
    std::u32string t = span_text_lower(tmp, sp);
    return std::find(terms.begin(), terms.end(), t) != terms.end();
  });
}

// Labels the surname that a dot has separated from a person's first name and initial. In "Nancy E
// . Funkhouser testified" the span 0 to 2 leads to a new person span 3 to 4. The dot stays
// unlabelled and the two spans are not joined. One word is added, so a surname of several words
// gets its first part.
void mark_surnames_after_initials(LabeledSentence& s) {
  std::vector<TagSpan> added;
  for (const auto& sp : s.spans) {
    const uint32_t k = sp.end;  // "Nancy E" "." "Funkhouser": the surname after the dot
    // Two words are needed so that an initial has a name in front of it; a lone "E" labelled as a
    // person does not spread to the next word. The last test makes sure that both the dot and the
    // word after it exist before they are read.
    if (sp.cls != static_cast<int>(EntityClass::kPerson) || sp.end - sp.begin < 2 || k + 1 >= s.words.size()) continue;
    const auto& initial = s.words[k - 1];
    const auto& next = s.words[k + 1];
    // The span must end in a single capital, and the next word must start with a capital and have
    // at least two characters. This keeps a following initial, or a lower-case word that goes on
    // with the sentence, from being labelled.
    if (initial.size() != 1 || !is_upper(initial[0]) || s.words[k] != U"." || next.size() < 2 || !is_upper(next[0]))
      continue;
    // A word already covered by a span of whatever class keeps that label, so the same word is not
    // labelled twice. This is the usual case after split_spans_at_dots has cut one full name into
    // two pieces.
    bool taken = std::any_of(s.spans.begin(), s.spans.end(),
                             [&](const TagSpan& o) { return o.begin <= k + 1 && k + 1 < o.end; });
    if (!taken) added.push_back({k + 1, k + 2, sp.cls});
  }
  // Added after the loop above, because growing the vector while walking it would invalidate the
  // iteration. The new spans land at the back, hence the sort by position that follows.
  for (const auto& a : added) s.spans.push_back(a);
  std::sort(s.spans.begin(), s.spans.end(), [](const TagSpan& a, const TagSpan& b) { return a.begin < b.begin; });
}

// Removes labels from words that describe a party without naming it. The first pass drops spans of
// every class that consist of just one of the listed words. The second drops organisation spans
// made up of nothing but legal forms, such as "Inc ." or "LLC" without a company name.
void drop_role_spans(LabeledSentence& s, const Lexicon& lexicon) {
  static const std::vector<std::u32string> kTerms = {U"borrower", U"borrowers", U"lender", U"lenders",
                                                     U"bank",     U"banks",     U"agent",  U"guarantor"};
  drop_terms(s.spans, s.words, kTerms);
  std::erase_if(s.spans, [&](const TagSpan& sp) {
    if (sp.cls != static_cast<int>(EntityClass::kOrg)) return false;
    for (uint32_t k = sp.begin; k < sp.end; ++k) {
      std::u32string w = lower(s.words[k]);
      // Dots and commas count neither for nor against the span. One word that is neither
      // punctuation nor a legal form is enough to keep it: "Acme , Inc ." stays because of its
      // first word, provided the lexicon does not flag that word as a form.
      if (w == U"." || w == U",") continue;
      // The word is looked up as written and, if that fails, without its final dot, so "inc." also
      // matches a lexicon entry "inc". The length test keeps a one-character word from being
      // looked up as an empty string.
      uint32_t f = lexicon.word_flags(w);
      if (!(f & kLegalForm) &&
          !(w.size() > 1 && w.back() == U'.' && (lexicon.word_flags(w.substr(0, w.size() - 1)) & kLegalForm)))
        return false;
    }
    return true;
  });
}

// Spans count words, not characters, and the number of words does not change, so the copied labels
// and document number still hold for the capitals version.
LabeledSentence upper_cased(const LabeledSentence& s) {
  LabeledSentence u = s;
  for (auto& w : u.words) w = upper(w);
  return u;
}

// The word count goes along with the spans because spans say nothing about the unlabelled words
// after the last name.
TrainSentence to_train(const LabeledSentence& s) { return {s.words, tags_from_spans(s.spans, s.words.size())}; }

// Turns character spans into word spans. A token takes a label only if it lies wholly inside the
// character span; one that crosses the edge stays out. Offsets are counted in the same UTF-32 text
// that is tokenised. With split_dots, tokens are first cut at their dots, and the resulting word
// spans are cut there as well.
LabeledSentence label_text(std::u32string_view text, const std::vector<CharSpan>& spans, bool split_dots) {
  LabeledSentence out;
  std::vector<Token> toks = tokenize(text);
  if (split_dots) {
    std::vector<Token> cut;
    for (const auto& t : toks) {
      // Left whole are single characters, tokens without a dot, runs of dots such as "...", and
      // tokens with a digit, so that "3.14" stays one number.
      if (t.text.size() < 2 || t.text.find(U'.') == std::u32string::npos ||
          std::all_of(t.text.begin(), t.text.end(), [](char32_t c) { return c == U'.'; }) ||
          std::any_of(t.text.begin(), t.text.end(), is_digit)) {
        cut.push_back(t);
        continue;
      }
      uint32_t b = 0;
      for (uint32_t k = 0; k <= t.text.size(); ++k) {
        // Each dot becomes a token of its own, and the pieces keep their offsets into the original
        // text so that the span matching below still works. "Inc." starting at 10 gives "Inc" at
        // 10 to 13 and "." at 13 to 14; the extra step at the end then finds nothing left to add.
        if (k == t.text.size() || t.text[k] == U'.') {
          if (k > b) cut.push_back({t.start + b, t.start + k, t.text.substr(b, k - b)});
          if (k < t.text.size()) cut.push_back({t.start + k, t.start + k + 1, U"."});
          b = k + 1;
        }
      }
    }
    toks = std::move(cut);
  }
  for (const auto& t : toks) out.words.push_back(t.text);
  for (const auto& cs : spans) {
    // UINT32_MAX means that no token has been found inside the span. Such a span, for example one
    // that covers half a token, yields no label at all. Otherwise b ends up as the first token
    // inside and e as one past the last.
    uint32_t b = UINT32_MAX, e = 0;
    for (uint32_t k = 0; k < toks.size(); ++k) {
      if (toks[k].start >= cs.start && toks[k].end <= cs.end) {
        b = std::min(b, k);
        e = k + 1;
      }
    }
    if (b != UINT32_MAX) out.spans.push_back({b, e, cs.cls});
  }
  std::sort(out.spans.begin(), out.spans.end(), [](const TagSpan& a, const TagSpan& b) { return a.begin < b.begin; });
  // Run only for dotted cutting, so that ordinary text keeps a name with a separate dot in it as
  // one span. Trimming is needed in both cases, since a character span can begin or end with
  // punctuation.
  if (split_dots) split_spans_at_dots(out);
  trim_spans_to_words(out);
  return out;
}

// ---- name lists ----

namespace {

// Returns the lines that hold data, without blank lines, lines starting with '#' or a trailing
// carriage return. Throws when the file cannot be opened, so a missing list stops the load instead
// of leaving it quietly short.
std::vector<std::string> data_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> out;
  std::string line;
  bool header_seen = false;
  const bool tsv = ends_with(path, ".tsv");
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // In a .tsv file the first line that is neither blank nor a '#' line holds the column names.
    // Comments may therefore stand above the header, but a .tsv without one would lose its first
    // row of data.
    if (tsv && !header_seen) {
      header_seen = true;
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// Capitalises a letter at the start and after anything that is not a letter, and lowers the rest.
// "O'BRIEN" becomes "O'Brien" and "SMITH-JONES" becomes "Smith-Jones".
std::u32string title_case(std::u32string_view s) {
  std::u32string out(s);
  bool start = true;
  for (auto& c : out) {
    c = start ? upper_char(c) : lower_char(c);
    start = !is_letter(c);
  }
  return out;
}

}  // namespace

// Reads four files from dir and fills the pools the generator draws from. Person names are recased
// here, while place names keep the spelling of their file. Throws if a file cannot be opened or if
// a first-name count is not a number.
NameLists load_name_lists(const std::string& dir) {
  NameLists L;
  size_t rank = 0;
  for (const auto& line : data_lines(dir + "/us_census_1990_surnames.txt")) {
    std::u32string s = title_case(to_u32(line));
    // Census spelling is "Mcdonald"; court documents write "McDonald".
    if (s.size() > 3 && s[0] == U'M' && s[1] == U'c') s[2] = upper_char(s[2]);
    // The first 5000 surnames also go into the common list, so the order of the file decides which
    // names are drawn more often. This copy has to be made before the next line moves the string
    // away.
    if (rank++ < 5000) L.surname_common.push_back(s);
    L.surname_all.push_back(std::move(s));
  }
  for (const auto& line : data_lines(dir + "/us_ssa_first_names.tsv")) {
    auto p = split(line, '\t');
    if (p.size() < 3) continue;
    long total = std::stol(p[1]) + std::stol(p[2]);
    // The two count columns are added up and rare names are left out. Counts of 600 and 500 give
    // 1100, enough for first_all but not for first_common, which needs 20000. A name with 900 in
    // total goes into neither list.
    if (total < 1000) continue;
    std::u32string s = title_case(to_u32(p[0]));
    if (total >= 20000) L.first_common.push_back(s);
    L.first_all.push_back(std::move(s));
  }
  for (const auto& line : data_lines(dir + "/geonames_us_places.tsv")) {
    auto p = split(line, '\t');
    if (p.size() < 3) continue;
    std::u32string name = to_u32(p[1]);
    // The first column tells the kind, and a kind other than "state" or "county" counts as a city.
    // State names and codes are added together, so the two lists have the same length and order.
    if (p[0] == "state") {
      L.us_states.push_back(name);
      L.us_state_codes.push_back(to_u32(p[2]));
    } else if (p[0] == "county") {
      L.us_counties.push_back(name);
    } else {
      L.us_cities.push_back(name);
    }
  }
  for (const auto& line : data_lines(dir + "/geonames_world_cities.tsv")) {
    auto p = split(line, '\t');
    // The length is measured in UTF-8 bytes, as the conversion comes after it. Names of one or two
    // ASCII letters are skipped.
    if (p.empty() || p[0].size() < 3) continue;
    L.world_cities.push_back(to_u32(p[0]));
  }
  return L;
}

// ---- generator ----

namespace {

// Entries may hold more than one word, such as "Blue Ridge". Where ORGDEF shortens a company to
// its first word, that one becomes "Blue".
const std::vector<std::u32string_view> kBrandWords = {
    U"Acme",         U"Summit",      U"Evergreen",  U"Pinnacle",    U"Horizon",      U"Liberty",    U"Eagle",
    U"Atlas",        U"Apex",        U"Keystone",   U"Cornerstone", U"Meridian",     U"Sterling",   U"Vanguard",
    U"Pioneer",      U"Heritage",    U"Frontier",   U"Granite",     U"Harbor",       U"Beacon",     U"Crescent",
    U"Silverline",   U"Blue Ridge",  U"Redwood",    U"Northstar",   U"Lakeside",     U"Riverside",  U"Global",
    U"United",       U"American",    U"National",   U"Pacific",     U"Atlantic",     U"Coastal",    U"Premier",
    U"Alliance",     U"Trinity",     U"Centennial", U"Patriot",     U"Bluewater",    U"Ironwood",   U"Oakmont",
    U"Westfield",    U"Brightpath",  U"Clearview",  U"Cascade",     U"Falcon",       U"Orion",      U"Zenith",
    U"Nova",         U"Vertex",      U"Quantum",    U"Sentinel",    U"Titan",        U"Magnolia",   U"Cypress",
    U"Willow",       U"Maple",       U"Cedar",      U"Highland",    U"Prairie",      U"Sunrise",    U"Golden Gate",
    U"Silver Creek", U"Stonebridge", U"Red Rock",   U"Big Sky",     U"Lone Star",    U"Empire",     U"Continental",
    U"Interstate",   U"Metro",       U"Tri-County", U"Allied",      U"Consolidated", U"Standard",   U"Universal",
    U"Dynamic",      U"Precision",   U"Integrated", U"Advanced",    U"Strategic",    U"Innovative", U"Reliable",
    U"Superior"};

const std::vector<std::u32string_view> kOrgNouns = {
    U"Holdings",        U"Partners",   U"Capital",       U"Ventures",      U"Properties",       U"Realty",
    U"Technologies",    U"Systems",    U"Solutions",     U"Logistics",     U"Energy",           U"Foods",
    U"Medical",         U"Healthcare", U"Construction",  U"Development",   U"Investments",      U"Manufacturing",
    U"Industries",      U"Insurance",  U"Financial",     U"Services",      U"Transport",        U"Media",
    U"Pharmaceuticals", U"Group",      U"Enterprises",   U"Associates",    U"Consulting",       U"Trucking",
    U"Roofing",         U"Motors",     U"Bank",          U"Trust Company", U"Credit Union",     U"Hospital",
    U"Medical Center",  U"Mortgage",   U"Home Builders", U"Auto Sales",    U"Restaurant Group", U"Apartments",
    U"Management"};

// Repeated entries are weights, since pick gives each position the same chance: "Inc." stands in 3
// of 18 places and "LLC" in 2, against 1 for the others. Removing the repeats would change how
// often those forms appear.
const std::vector<std::u32string_view> kLegalForms = {
    U"LLC", U"L.L.C.", U"Inc.", U"Inc.", U"Incorporated", U"Corp.", U"Corporation", U"Ltd.", U"LLP",
    U"LP",  U"L.P.",   U"P.C.", U"PLLC", U"Co.",          U"N.A.",  U"P.A.",        U"LLC",  U"Inc."};

const std::vector<std::u32string_view> kJobTitles = {U"President",       U"Chief Executive Officer",
                                                     U"Managing Member", U"Manager",
                                                     U"Vice President",  U"Chief Financial Officer",
                                                     U"Secretary",       U"Authorized Signatory",
                                                     U"General Counsel", U"Director",
                                                     U"Partner",         U"Treasurer"};

// Written without a label, as examples of capitalised words that are not names. Several look like
// parts of real ones: "Trust" and "Family Trust" are unlabelled here, while a full name built by
// trust() is an organisation.
const std::vector<std::u32string_view> kDefinedTerms = {U"Agreement",
                                                        U"Security Instrument",
                                                        U"Loan Documents",
                                                        U"Property",
                                                        U"Premises",
                                                        U"Effective Date",
                                                        U"Closing Date",
                                                        U"Collateral",
                                                        U"Obligations",
                                                        U"Note",
                                                        U"Guaranty",
                                                        U"Credit Agreement",
                                                        U"Event of Default",
                                                        U"Material Adverse Effect",
                                                        U"Business Day",
                                                        U"Confidential Information",
                                                        U"Services",
                                                        U"Term",
                                                        U"Territory",
                                                        U"Products",
                                                        U"Purchase Price",
                                                        U"Shares",
                                                        U"Board",
                                                        U"Loan",
                                                        U"Maturity Date",
                                                        U"Commitment",
                                                        U"Lease",
                                                        U"Indemnified Party",
                                                        U"Losses",
                                                        U"Intellectual Property",
                                                        U"Work Product",
                                                        U"Deliverables",
                                                        U"Escrow Agent",
                                                        U"Closing",
                                                        U"Subsidiary",
                                                        U"Affiliate",
                                                        U"Person",
                                                        U"Governmental Authority",
                                                        U"Applicable Law",
                                                        U"Permitted Liens",
                                                        U"Interest Rate",
                                                        U"Deed of Trust",
                                                        U"Trust Agreement",
                                                        U"Declaration of Trust",
                                                        U"Trust Estate",
                                                        U"Trust",
                                                        U"Department",
                                                        U"Commission",
                                                        U"Agency",
                                                        U"Office",
                                                        U"Family Trust"};

// Party words, also written without a label. Some templates add an "s" directly after the slot, so
// an entry should form its plural that way.
const std::vector<std::u32string_view> kRolesCap = {
    U"Plaintiff",  U"Defendant", U"Borrower",  U"Lender",     U"Guarantor",  U"Landlord",   U"Tenant",
    U"Buyer",      U"Seller",    U"Company",   U"Employee",   U"Employer",   U"Licensor",   U"Licensee",
    U"Contractor", U"Owner",     U"Debtor",    U"Creditor",   U"Petitioner", U"Respondent", U"Appellant",
    U"Appellee",   U"Trustee",   U"Purchaser", U"Consultant", U"Executive",  U"Agent",      U"Bank",
    U"Mortgagor",  U"Mortgagee", U"Grantor",   U"Grantee",    U"Assignor",   U"Assignee",   U"Member",
    U"Manager",    U"Holder",    U"Issuer",    U"Customer",   U"Supplier",   U"Vendor",     U"Client"};

const std::vector<std::u32string_view> kDistricts = {U"Northern", U"Southern", U"Eastern",
                                                     U"Western",  U"Central",  U"Middle"};
// "May" and the other months are written without a label. Dates use days 1 to 28, which lets each
// month be combined with each day, February included.
const std::vector<std::u32string_view> kMonths = {U"January",   U"February", U"March",    U"April",
                                                  U"May",       U"June",     U"July",     U"August",
                                                  U"September", U"October",  U"November", U"December"};
const std::vector<std::u32string_view> kStreetWords = {
    U"Main", U"Oak",   U"Elm",    U"Market", U"Broad", U"Park",   U"Washington", U"Lake",   U"Hill",
    U"Pine", U"Maple", U"Church", U"Mill",   U"High",  U"Center", U"Water",      U"Spring", U"Ridge"};
const std::vector<std::u32string_view> kStreetTypes = {U"Street", U"Avenue", U"Road", U"Boulevard",
                                                       U"Drive",  U"Lane",   U"Way",  U"Parkway"};
const std::vector<std::u32string_view> kMedical = {U"Medical Center", U"Hospital", U"Clinic", U"Memorial Hospital",
                                                   U"Health System"};
// Public bodies: a head word and what it is of, as agencies, boards and offices are named.
const std::vector<std::u32string_view> kBodyHeads = {U"Department", U"Department",     U"Office",     U"Board",
                                                     U"Bureau",     U"Division",       U"Commission", U"Agency",
                                                     U"Authority",  U"Administration", U"Council",    U"Committee"};
// Each entry follows a head word and " of ", so those that need an article carry it in lower case:
// "Office" with "the Public Defender" gives "Office of the Public Defender".
const std::vector<std::u32string_view> kBodyTopics = {U"Human Services",
                                                      U"Children and Family Services",
                                                      U"Employment Security",
                                                      U"Revenue",
                                                      U"Motor Vehicles",
                                                      U"Elections",
                                                      U"Education",
                                                      U"Public Health",
                                                      U"Health",
                                                      U"Corrections",
                                                      U"Transportation",
                                                      U"Labor",
                                                      U"Housing",
                                                      U"Insurance",
                                                      U"Financial and Professional Regulation",
                                                      U"Natural Resources",
                                                      U"Environmental Protection",
                                                      U"Veterans Affairs",
                                                      U"Homeland Security",
                                                      U"Justice",
                                                      U"the Public Defender",
                                                      U"the State Appellate Defender",
                                                      U"the Inspector General",
                                                      U"the Attorney General",
                                                      U"the State's Attorney",
                                                      U"the Comptroller",
                                                      U"the Treasurer",
                                                      U"Zoning Appeals",
                                                      U"Review",
                                                      U"Immigration Appeals",
                                                      U"Prisons",
                                                      U"Land Management",
                                                      U"Workers' Compensation",
                                                      U"Child Support Services",
                                                      U"Aging",
                                                      U"Juvenile Justice",
                                                      U"Professional Responsibility",
                                                      U"Consumer Affairs",
                                                      U"Fair Employment and Housing",
                                                      U"Unemployment Appeals"};
// Bodies known by a name of their own.
const std::vector<std::u32string_view> kNamedBodies = {U"Social Security Administration",
                                                       U"Internal Revenue Service",
                                                       U"Equal Employment Opportunity Commission",
                                                       U"Federal Bureau of Investigation",
                                                       U"Drug Enforcement Administration",
                                                       U"Securities and Exchange Commission",
                                                       U"Federal Trade Commission",
                                                       U"National Labor Relations Board",
                                                       U"Consumer Financial Protection Bureau",
                                                       U"Environmental Protection Agency",
                                                       U"Occupational Safety and Health Administration",
                                                       U"Department of Homeland Security",
                                                       U"Department of Veterans Affairs",
                                                       U"Small Business Administration",
                                                       U"Attorney Registration and Disciplinary Commission",
                                                       U"Human Rights Commission",
                                                       U"Civil Service Commission",
                                                       U"Public Utilities Commission",
                                                       U"Workers' Compensation Commission",
                                                       U"Housing Authority",
                                                       U"Transit Authority",
                                                       U"Park District",
                                                       U"School District",
                                                       U"Sanitary District",
                                                       U"Board of Education",
                                                       U"Board of Review",
                                                       U"Police Pension Board",
                                                       U"Zoning Board of Appeals",
                                                       U"Liquor Control Commission"};
// The words a body is called by once named, which name nobody ("the Department").
const std::vector<std::u32string_view> kBodyShortWords = {U"Department",     U"Board",     U"Commission", U"Agency",
                                                          U"Office",         U"Authority", U"Bureau",     U"Division",
                                                          U"Administration", U"District",  U"Council",    U"Committee"};
// Follows a surname or a person's name. The whole result is one organisation, so the person's name
// inside a trust gets no person label of its own.
const std::vector<std::u32string_view> kTrustKinds = {U"Family Trust",
                                                      U"Revocable Trust",
                                                      U"Living Trust",
                                                      U"Irrevocable Trust",
                                                      U"Trust",
                                                      U"Revocable Living Trust",
                                                      U"Children's Trust",
                                                      U"Family Irrevocable Trust",
                                                      U"Marital Trust",
                                                      U"Land Trust",
                                                      U"Charitable Remainder Trust"};
// Forms of professional firms; the suffix is written in any case by some ("Llp", "llp").
const std::vector<std::u32string_view> kFirmForms = {
    U"LLP",  U"L.L.P.", U"P.C.",      U"PC",   U"P.A.", U"PLLC",   U"P.L.L.C.", U"P.L.",   U"PL",   U"LLC",
    U"Ltd.", U"Chtd.",  U"Chartered", U"S.C.", U"P.S.", U"L.P.A.", U"APC",      U"A.P.C.", U"APLC", U"LLLP"};

// Templates. Slots: {PER} person, {SUR} surname alone (a person), {ORG} company, {FIRM} law
// firm, {CITY} US city, {STATE} US state, {ST} state code, {COUNTY} county, {WCITY} city
// abroad, {COUNTRY} country, {US} United States, {MED} hospital (org), {ROLE} capitalised
// role word, {DEF} defined term, {JOB} job title, {DATE}, {NUM}, {YEAR}, {DIST} district,
// {STREET} street address, {STZIP} state and postal code, {ORGDEF} a company with its short
// name defined, {SHORT} that short name, {SAME} the last person again (signature lines), {CASE} case number, {MONTH},
// {STATEO} a state of incorporation ("a Delaware corporation": not an entity), {BANK} a bank, {BRANCH} the place of a
// bank's branch followed by "Branch", {FSTREET} a street address abroad, {FZIP} a postal code abroad (not an entity),
// {FTOWN} a town abroad, listed or not. A leading '^' marks a caption: usually written in capitals.
const std::vector<std::u32string_view> kTemplates = {
    U"^{PER}, Plaintiff, v. {ORG}, Defendant.",
    U"^{PER} and {PER}, Plaintiffs, v. {PER}, et al., Defendants.",
    U"^{PER}, individually and on behalf of all others similarly situated, Plaintiff, vs. {ORG}, Defendant.",
    U"^IN THE UNITED STATES DISTRICT COURT FOR THE {DIST} DISTRICT OF {STATE}",
    U"^IN THE CIRCUIT COURT OF {COUNTY}, {STATE}",
    U"^SUPERIOR COURT OF THE STATE OF {STATE} IN AND FOR THE COUNTY OF {CITY}",
    U"^{ORG}, Plaintiff-Appellant, v. {PER}, Defendant-Appellee.",
    U"^In re {PER}, Debtor. Case No. {CASE} Chapter 11",
    U"^In re: {ORG}, Debtor.",
    U"^ESTATE OF {PER}, Deceased.",
    U"^{PER}, Petitioner, v. {PER}, Respondent.",
    U"^STATE OF {STATE} ) ) ss. COUNTY OF {CITY} )",
    U"Plaintiff {PER} brings this action against Defendant {ORG} for breach of contract.",
    U"Plaintiff {PER} (\"Plaintiff\"), by and through undersigned counsel, hereby files this Complaint against {ORG}.",
    U"This Loan Agreement (this \"Agreement\") is entered into as of {DATE} by and between {ORG}, a {STATEO} limited "
    U"liability company (the \"Borrower\"), and {ORG} (the \"Lender\").",
    U"The {ROLE} shall repay the {DEF} to the {ROLE} on the {DEF}.",
    U"{ROLE} hereby grants to {ROLE} a security interest in the {DEF}.",
    U"IN WITNESS WHEREOF, the parties have executed this {DEF} as of the date first written above.",
    U"{ORG}\nBy: /s/ {PER}\nName: {PER}\nTitle: {JOB}",
    U"By: ______________________\nName: {PER}\nTitle: {JOB}\n{ORG}",
    U"{PER} (argued), of {FIRM}, of {CITY}, for appellant.",
    U"{PER} and {PER}, of {FIRM}, {CITY}, {STATE}, for Defendant-Appellee.",
    U"{PER}, Esq.\n{FIRM}\n{STREET}\n{CITY}, {STZIP}\nAttorneys for Plaintiff",
    U"NOTICE IS HEREBY GIVEN that {PER}, of {CITY}, {COUNTY}, {STATE}, has filed a petition for the probate of the "
    U"will of {PER}.",
    U"Before the Court is Defendant {ORG}'s Motion to Dismiss the {DEF}.",
    U"Judge {SUR} denied the motion on {DATE}.",
    U"The Honorable {PER}, United States District Judge, presiding.",
    U"Mr. {SUR} testified that he moved to {CITY}, {STATE} in {YEAR}.",
    U"Ms. {SUR} was employed by {ORG} from {YEAR} until {YEAR}.",
    U"Dr. {PER} examined the {ROLE} at {MED} in {CITY}.",
    U"Sworn to and subscribed before me this {NUM} day of {MONTH}, {YEAR}.\n{PER}\nNotary Public, State of {STATE}",
    U"{SUR} v. {ORG}, {NUM} F.3d {NUM} ({NUM}th Cir. {YEAR}).",
    U"See {SUR} v. {SUR}, {NUM} U.S. {NUM} ({YEAR}).",
    U"WHEREAS, {ORG} (the \"Company\") desires to engage {PER} (the \"Consultant\") to provide the {DEF};",
    U"This Employment Agreement is made between {ORG} (\"Employer\") and {PER} (\"Employee\").",
    U"Defendant {PER} is an individual residing in {CITY}, {STATE}.",
    U"{ORG} is a corporation organized under the laws of the State of {STATE} with its principal place of business in "
    U"{CITY}, {STATE}.",
    U"Plaintiff was born in {WCITY}, {COUNTRY}, and moved to the {US} in {YEAR}.",
    U"The {DEF}, the {DEF} and the other {DEF} remain in full force and effect.",
    U"\"{DEF}\" means any day other than a Saturday, Sunday or legal holiday in {STATE}.",
    U"\"{DEF}\" shall have the meaning set forth in Section {NUM}.",
    U"Counsel for {ORG}: {PER}, {FIRM}.",
    U"Q. Mr. {SUR}, where were you on {DATE}? A. I was at home in {CITY}.",
    U"Respectfully submitted,\n{FIRM}\nBy: /s/ {PER}\n{PER} (Bar No. {NUM})\nCounsel for {ROLE}",
    U"cc: {PER}, {ORG}",
    U"The {ROLE}, {PER}, resides at {STREET}, {CITY}, {STATE}.",
    U"Deponent {PER} was represented by {PER} of {FIRM}.",
    U"Pursuant to Section {NUM} of the {DEF}, the {ROLE} shall deliver notice to the {ROLE}.",
    U"^FIRST CAUSE OF ACTION (Breach of Contract Against All Defendants)",
    U"^ARTICLE {NUM} DEFINITIONS AND INTERPRETATION",
    U"The {ROLE} shall indemnify the {ROLE} against all {DEF}.",
    U"{ROLE} and {ROLE} agree that the {DEF} shall be governed by the laws of the State of {STATE}.",
    U"Notices to the {ROLE} shall be sent to: {ORG}, {STREET}, {CITY}, {STATE}, Attention: {PER}.",
    U"On {DATE}, {PER} signed the {DEF} on behalf of {ORG}.",
    U"The deposition of {PER} was taken in {CITY}, {STATE}, on {DATE}.",
    U"{PER}, a resident of {COUNTY}, {STATE}, and {PER} (together, the \"{ROLE}s\") filed suit.",
    U"Officer {SUR} of the {CITY} Police Department arrested {PER} on {DATE}.",
    U"The {ROLE} is {ORG}, a {STATEO} corporation, whose registered agent is {PER}.",
    U"Dear Mr. {SUR}:",
    U"Very truly yours,\n{PER}\n{JOB}\n{ORG}",
    U"Attorneys for {ROLE} {ORG}",
    U"{PER}, Trustee of the {SUR} Family Trust, and {ORG}",
    U"PLAINTIFF {PER}'S RESPONSES TO DEFENDANT {ORG}'S FIRST SET OF INTERROGATORIES",
    U"The {DEF} was recorded in the Office of the County Recorder of {COUNTY}, {STATE}.",
    U"{PER} was born in {WCITY} and is a citizen of {COUNTRY}.",
    U"{ORG} has offices in {CITY}, {WCITY} and {WCITY}.",
    U"The parties met in {CITY} on {DATE} to discuss the {DEF}.",
    U"{ORG}, a {STATEO} limited partnership, and {ORG}, a {STATEO} corporation (collectively, the \"{ROLE}s\")",
    U"This {DEF} shall be construed in accordance with the laws of the State of {STATE}.",
    U"Address: {STREET}, {CITY}, {STZIP}\nAttention: {PER}\nTelephone: ({NUM}) {NUM}-{NUM}",
    U"{ORG}\n{STREET}\n{CITY}, {STZIP}\nAttn: {PER}, {JOB}",
    U"Signed by {PER} for and on behalf of {ORG}",
    U"{ORGDEF} shall deliver to the {ROLE} the {DEF}, and {SHORT} shall pay all {DEF}.",
    U"This {DEF} is made by {ORGDEF}. {SHORT} is the {ROLE} under the {DEF}.",
    U"The obligations of {SHORT} under the {DEF} are guaranteed by {PER}.",
    U"{ORG}\n{STREET}\n{CITY}\n{STZIP}\nAttention: {PER}",
    U"If to {SHORT}: {STREET}, {CITY}, {STZIP}, Attention: {PER}, {JOB}",
    U"{PER}\n{STREET}\n{CITY}, {STZIP}",
    U"Before {SURC}, {SURC}, and {SURC}, Circuit Judges.",
    U"{HEAD}",
    U"{HEAD}\n\n{ROLE} {PER} filed this action on {DATE}.",
    U"{HEAD} The {ROLE} moved for summary judgment under the Fair Labor Standards Act.",
    U"{SURC}, Circuit Judge. {SUR} sued {ORG} in {CITY}.",
    U"{SURC}, J., delivered the opinion of the Court, in which {SURC} and {SURC}, JJ., joined.",
    U"Opinion by Judge {SUR}; Dissent by Judge {SUR}.",
    U"{SURC}, Chief Judge, and {SURC} and {SURC}, District Judges, concurring.",
    U"Appeal from the United States District Court for the {DIST} District of {STATE}, {PER}, Judge.",
    U"{ORG} (\"{SHORTNODEF}\") moved to dismiss, and {SHORTNODEF}'s motion was granted.",
    U"By: /s/ {PER}\n{SAME}\nTitle: {JOB}",
    U"SIGNED by {PER}\n{SAME}\nfor and on behalf of {ORG}",
    U"/s/ {PER} {SAME} Title: {JOB} Address: {STREET}, {CITY}, {STZIP}",
    U"{ORGDEF} and {ORGDEF} entered into the {DEF} with {ORG}.",
    U"The {DEF} between {ORG} and {ORG} was signed in {WCITY}, {COUNTRY}.",
    U"The {DEF} is held by {ORG} as {ROLE} for the benefit of the {ROLE}s.",
    U"Bank: {BANK}, {BRANCH}\nAccount Number: {NUM}\nBeneficiary: {ORG}",
    U"All payments shall be made by wire transfer to {BANK}, {BRANCH}, for the account of {ORG}.",
    U"{ORG}\n{FSTREET}\n{FZIP} {FTOWN}\n{COUNTRY}\nAttention: {PER}",
    U"{ORG}, a company incorporated under the laws of {COUNTRY}, whose registered office is at {FSTREET}, {FZIP} "
    U"{FTOWN}, {COUNTRY}, represented by {PER}.",
    U"The {AGENCY} denied the application of {PER} on {DATE}.",
    U"^{PER}, Petitioner, v. {AGENCY}, Respondent.",
    U"^{AGENCY}, Plaintiff, v. {PER}, Defendant.",
    U"^{PER}, Plaintiff, v. {AGENCY} and {PER}, in his official capacity, Defendants.",
    U"Petitioner seeks review of a final administrative decision of the {AGENCY}.",
    U"{PER} was represented at trial by the {AGENCY}.",
    U"Notice of the hearing was mailed by the {AGENCY} to {PER} at {STREET}, {CITY}, {STZIP}.",
    U"The {AGENCY} and the {AGENCY} filed a joint stipulation on {DATE}.",
    U"The {AGENCY} (the \"{BODYSHORT}\") found that the {BODYSHORT} lacked jurisdiction over {ORG}.",
    U"Appeal from the {AGENCY}; {PER}, Hearing Officer.",
    U"{PER}, as trustee of the {TRUST}, conveyed the {DEF} to {ORG}.",
    U"The {TRUST} (the \"Trust\") owns the real estate at {STREET}, {CITY}, {STATE}.",
    U"Grantor: {TRUST}\nGrantee: {PER}",
    U"{PER} and {PER}, Trustees of the {TRUST} dated {DATE}",
    U"The Trust is not a party; the {DEF} was signed by {PER} for the {TRUST}.",
    U"Respectfully submitted,\n{FIRM}\nBy: /s/ {PER}\nAttorneys for {ROLE}",
    U"{PER}, of {FIRM}, appeared for the {ROLE}; {PER} appeared for the {AGENCY}.",
    U"Counsel: {FIRM} ({CITY}, {STATE}) for {ORG}.",
    U"^{FIRM}\n{STREET}\n{CITY}, {STZIP}",
};

// Writes one sentence at a time from a random template. fill picks a value for a slot, and emit
// appends it to the text and notes its span if it is a name. The sentence's casing and its short
// names are kept in members between slots, so an object can work on just one sentence at a time.
class Generator {
 public:
  // Keeps a reference to the lists without copying them, so they have to outlive the generator.
  Generator(const NameLists& l, uint64_t seed) : L(l), rng(seed) {}

  // Picks a template and its casing, copies literal text and fills slots from left to right, then
  // labels the result. The order matters: a slot that repeats an earlier value, such as {SHORT} or
  // {SAME}, finds it only if the defining slot came first.
  LabeledSentence sentence() {
    text.clear();
    spans.clear();
    // The short names belong to one sentence. Left over, they would make {SHORT} or {BODYSHORT}
    // refer to a company or body that the new sentence never mentions.
    m_short.clear();
    m_body_short.clear();
    std::u32string_view tpl = kTemplates[rng.below(kTemplates.size())];
    bool caption = !tpl.empty() && tpl[0] == U'^';
    if (caption) tpl.remove_prefix(1);
    // How the sentence is cased: captions mostly in capitals; elsewhere sometimes only the
    // names in capitals (as in "Plaintiff JANE ROE") or the whole line.
    double r = rng.unit();
    // A caption is set wholly in capitals 70% of the time, other sentences 6%.
    bool all_caps = caption ? r < 0.7 : r < 0.06;
    // Has to be settled before the slots are filled, since emit reads it for each name. It applies
    // to half of the captions not already in capitals, about 15% of captions overall, and to about
    // 11% of other sentences.
    names_caps = !all_caps && rng.unit() < (caption ? 0.5 : 0.12);
    size_t i = 0;
    while (i < tpl.size()) {
      if (tpl[i] == U'{') {
        // Every '{' in a template needs its '}'. Without one, j would be npos, j + 1 would wrap
        // round to 0, and the loop would begin the template again without end.
        size_t j = tpl.find(U'}', i);
        fill(tpl.substr(i + 1, j - i - 1));
        i = j + 1;
      } else {
        text.push_back(tpl[i++]);
      }
    }
    // The spans were measured before this step, so it depends on upper() keeping the number of
    // characters. A mapping that made one character into two would shift the labels behind it.
    if (all_caps) text = upper(text);
    // Some text arrives cut into words by another tool, dots apart: learn that form too.
    return label_text(text, spans, rng.unit() < 0.15);
  }

 private:
  // Each entry has the same chance, so repeats in a list act as weights. The list must not be
  // empty; generate_legal_sentences tests the main name lists before a Generator is made. Returns
  // an owned string from lists of views and of strings alike.
  template <typename V>
  std::u32string pick(const V& v) {
    return std::u32string(v[rng.below(v.size())]);
  }

  // Appends a value and, for a class of 0 or more, records the characters it takes up. With -1 the
  // text is written without a label and is not touched by names_caps. Text that must stay outside
  // a span is therefore added to the member directly, after the call.
  void emit(const std::u32string& s, int cls) {
    // Remembered as given, before capitals are applied, so that {SAME} can repeat the name. Names
    // built by person() inside a firm or trust do not pass through here as persons and leave this
    // value alone.
    if (cls == static_cast<int>(EntityClass::kPerson)) m_last_person = s;
    uint32_t start = static_cast<uint32_t>(text.size());
    text += (names_caps && cls >= 0) ? upper(s) : s;
    if (cls >= 0) spans.push_back({start, static_cast<uint32_t>(text.size()), cls});
  }

  // Favours common names but still reaches the long tail: 70% come from the common list, the rest
  // from the full one, which holds the common names too.
  std::u32string first() { return rng.unit() < 0.7 ? pick(L.first_common) : pick(L.first_all); }
  // A little over half come from the common list. About 3% get a second surname with a hyphen, as
  // in "Smith-Jones", so that double names are seen as one person.
  std::u32string surname() {
    std::u32string s = rng.unit() < 0.55 ? pick(L.surname_common) : pick(L.surname_all);
    if (rng.unit() < 0.03) {
      s.push_back(U'-');
      s += pick(L.surname_common);
    }
    return s;
  }
  // Half are first name and surname, a quarter have a middle initial, 10% two given names, 7% a
  // "Jr." or "III", and 8% just an initial and a surname. The suffix belongs to the name and so
  // falls inside the span.
  std::u32string person() {
    double r = rng.unit();
    std::u32string f = first(), s = surname();
    if (r < 0.5) return f + U" " + s;
    if (r < 0.75) return f + U" " + std::u32string(1, U'A' + static_cast<char32_t>(rng.below(26))) + U". " + s;
    if (r < 0.85) return f + U" " + first() + U" " + s;
    if (r < 0.92) return f + U" " + s + (rng.unit() < 0.5 ? U" Jr." : U" III");
    return std::u32string(1, f[0]) + U". " + s;
  }
  // After the 15% that go to foreign_org, the shapes are: surname and trade word 30%, brand and
  // trade word 30%, brand alone 10%, initials 8%, a "First National Bank of" city 8%, a city's
  // company 7%, and two surnames 7%. People and places inside these names get no label of their
  // own, as the caller marks the whole as one organisation.
  std::u32string org() {
    if (rng.unit() < 0.15) return foreign_org();
    double r = rng.unit();
    std::u32string form = pick(kLegalForms);
    // Funds and ventures are numbered: "Summit Capital Fund III, L.P."
    if (rng.unit() < 0.1) form = std::u32string(rng.unit() < 0.5 ? U"II" : U"III") + U", " + form;
    // Chosen once per name, so both "Summit Capital, LLC" and "Summit Capital LLC" occur. The
    // legal form is part of the company's span either way.
    std::u32string comma = rng.unit() < 0.5 ? U", " : U" ";
    if (r < 0.3) return surname() + U" " + pick(kOrgNouns) + comma + form;
    if (r < 0.6) return pick(kBrandWords) + U" " + pick(kOrgNouns) + comma + form;
    if (r < 0.7) return pick(kBrandWords) + comma + form;
    if (r < 0.78) {
      std::u32string acr;
      for (int k = 0; k < 3; ++k) acr.push_back(U'A' + static_cast<char32_t>(rng.below(26)));
      // A sponsor's initials before a name ("JKM Harlow Properties LLC") belong to the
      // company, and are no one's initials.
      if (rng.unit() < 0.5) return acr + U" " + surname() + U" " + pick(kOrgNouns) + comma + form;
      return acr + U" " + pick(kOrgNouns) + comma + form;
    }
    if (r < 0.86) return U"First National Bank of " + pick(L.us_cities);
    if (r < 0.93) return pick(L.us_cities) + U" " + pick(kOrgNouns) + comma + form;
    return surname() + U" & " + surname() + U" " + pick(kOrgNouns);
  }
  // Random capital letters from A to Z; the result need not be pronounceable or unique.
  std::u32string acronym(int len) {
    std::u32string acr;
    for (int k = 0; k < len; ++k) acr.push_back(U'A' + static_cast<char32_t>(rng.below(26)));
    return acr;
  }
  // Companies abroad and funds, whose names carry forms and words of other languages.
  std::u32string foreign_org() {
    static const std::vector<std::u32string_view> kForms = {
        U"SAS",    U"S.A.S.", U"SA",  U"S.A.",    U"SARL", U"GmbH",    U"AG", U"B.V.", U"N.V.",
        U"S.p.A.", U"S.r.l.", U"Ltd", U"Limited", U"plc",  U"Pty Ltd", U"KG", U"AB",   U"Oy"};
    static const std::vector<std::u32string_view> kLinks = {U"de", U"du", U"des", U"di", U"von", U"van"};
    // Gives four shapes: brand, link word, city and form, as in "Atlas de Lyon SAS", 35%; city,
    // trade word and form 25%; three to five letters with a numeral 20%; and a numbered fund or
    // venture 20%.
    double r = rng.unit();
    if (r < 0.35) return pick(kBrandWords) + U" " + pick(kLinks) + U" " + pick(L.world_cities) + U" " + pick(kForms);
    if (r < 0.6) return pick(L.world_cities) + U" " + pick(kOrgNouns) + U" " + pick(kForms);
    if (r < 0.8)
      return acronym(3 + static_cast<int>(rng.below(3))) + U" " + std::u32string(rng.unit() < 0.5 ? U"III" : U"II");
    return acronym(3) + U" " + pick(kBrandWords) + U" " + std::u32string(rng.unit() < 0.5 ? U"Fund" : U"Venture") +
           U" " + std::u32string(rng.unit() < 0.5 ? U"I" : U"IV") + U" " + pick(kLegalForms);
  }
  // Section headings of briefs and opinions: "I. BACKGROUND", "B. Standard of Review".
  std::u32string heading() {
    // Roman numerals and single letters with a dot look like initials before a surname. A heading
    // such as "B. ANALYSIS" is written without a label to show that this shape alone makes no
    // person.
    static const std::vector<std::u32string_view> kNumbers = {U"I.", U"II.", U"III.", U"IV.", U"V.", U"VI.",
                                                              U"A.", U"B.",  U"C.",   U"D.",  U"1.", U"2."};
    static const std::vector<std::u32string_view> kHeads = {U"Background",
                                                            U"Factual Background",
                                                            U"Procedural History",
                                                            U"Discussion",
                                                            U"Analysis",
                                                            U"Conclusion",
                                                            U"Legal Standard",
                                                            U"Standard of Review",
                                                            U"Jurisdiction",
                                                            U"Findings of Fact",
                                                            U"Conclusions of Law",
                                                            U"Order",
                                                            U"Introduction",
                                                            U"Statement of Facts",
                                                            U"Argument",
                                                            U"Breach of Contract",
                                                            U"Damages",
                                                            U"Relief Requested",
                                                            U"Summary of Argument",
                                                            U"Venue"};
    std::u32string h = pick(kHeads);
    if (rng.unit() < 0.6) h = upper(h);
    return pick(kNumbers) + U" " + h;
  }
  std::u32string bank() {
    static const std::vector<std::u32string_view> kForms = {U"AG", U"S.A.", U"N.V.", U"plc", U"N.A.", U"SA"};
    double r = rng.unit();
    // Starts with the space that separates the form from "Bank", so the three shapes below can
    // append it as it is: "Atlas Bank AG".
    std::u32string form(1, U' ');
    form += kForms[rng.below(kForms.size())];
    if (r < 0.35) return pick(kBrandWords) + U" Bank" + form;
    if (r < 0.7) return acronym(2 + static_cast<int>(rng.below(3))) + U" Bank" + form;
    return pick(L.world_cities) + U" Bank" + form;
  }
  std::u32string firm_form() {
    std::u32string form = pick(kFirmForms);
    // Some write the suffix in lower or mixed case ("Llp", "pllc").
    const double r = rng.unit();
    // In 8% of cases the whole form is lowered, so "P.C." becomes "p.c."; in the next 8% just the
    // first letter stays a capital, "LLP" becoming "Llp". Dotted forms are left out of the second
    // case and keep their listed spelling.
    if (r < 0.08)
      form = lower(form);
    else if (r < 0.16 && form.find(U'.') == std::u32string::npos)
      form = form.substr(0, 1) + lower(form.substr(1));
    return form;
  }
  // Builds the name of a law firm from surnames or a full person's name. fill marks the whole
  // string as one organisation, commas and "&" included, so "Thomas K. Ruiz & Associates" teaches
  // that a person's name can be part of a firm.
  std::u32string firm() {
    double r = rng.unit();
    std::u32string out;
    if (r < 0.2)
      out = surname() + U" & " + surname() + U", P.C.";
    else if (r < 0.35)
      out = surname() + U", " + surname() + U" & " + surname() + U" LLP";
    else if (r < 0.45)
      out = surname() + U" " + surname() + U" PLLC";
    else if (r < 0.52)
      out = surname() + U" Law Group, P.A.";
    // A partnership of three surnames, without a comma or "&".
    else if (r < 0.64)
      out = surname() + U" " + surname() + U" " + surname() + U" " + firm_form();
    // A lawyer's own firm: "Thomas K. Ruiz & Associates", "Nadia R. Osei, P.C.".
    else if (r < 0.72)
      out = person() + U" & Associates";
    else if (r < 0.8)
      out = person() + U", " + firm_form();
    else if (r < 0.88)
      out = surname() + U" " + surname() + U", " + firm_form();
    else if (r < 0.94)
      out = U"Law Offices of " + person();
    else
      out = surname() + U" & " + surname() + U" " + firm_form();
    // Firms set in capitals on letterheads and signature blocks.
    if (rng.unit() < 0.25) out = upper(out);
    return out;
  }
  // A quarter of the names come from kNamedBodies; the others join a head word and a topic. Both
  // ways set m_body_short, which a later {BODYSHORT} in the same sentence repeats without a label.
  std::u32string agency() {
    double r = rng.unit();
    std::u32string out;
    if (r < 0.25) {
      out = pick(kNamedBodies);
    } else {
      const std::u32string head = pick(kBodyHeads);
      // Stored before a place is put around the name: for "Ohio Department of Revenue" the short
      // word is still "Department".
      m_body_short = head;
      out = head + U" of " + pick(kBodyTopics);
      // About three in four of these bodies get a jurisdiction, in front as a state, county or
      // "United States", or behind as a county, city or state. The place becomes part of the
      // organisation's span and is not labelled as a place.
      const double where = rng.unit();
      if (where < 0.3)
        out = pick(L.us_states) + U" " + out;
      else if (where < 0.4)
        out = pick(L.us_counties) + U" " + out;
      else if (where < 0.48)
        out = U"United States " + out;
      else if (where < 0.56)
        out = out + U" of the County";
      else if (where < 0.62)
        out = out + U" of the County of " + pick(L.us_cities);
      else if (where < 0.7)
        out = out + U" of the City of " + pick(L.us_cities);
      else if (where < 0.76)
        out = out + U" of " + pick(L.us_states);
      // The built name is complete here. What follows is for the bodies from the fixed list, which
      // have no separate head word to remember.
      return out;
    }
    // Takes the last word as the short name, "Federal Trade Commission" giving "Commission". A
    // name without a space would be used whole.
    const size_t space = out.rfind(U' ');
    m_body_short = space == std::u32string::npos ? out : out.substr(space + 1);
    if (rng.unit() < 0.3) out = pick(L.us_states) + U" " + out;
    return out;
  }
  // Half are named after a surname, 35% after a full person and 15% after a couple, as in "Mary
  // and John Smith Living Trust".
  std::u32string trust() {
    double r = rng.unit();
    std::u32string name = r < 0.5 ? surname() : (r < 0.85 ? person() : first() + U" and " + person());
    return name + U" " + pick(kTrustKinds);
  }

  // Chooses the value and label for one slot name, given without its braces. A name that matches
  // no branch writes nothing and raises no error, so a misspelt slot in a template shows up merely
  // as a gap in the sentence. A new slot needs a branch here.
  void fill(std::u32string_view slot) {
    constexpr int P = static_cast<int>(EntityClass::kPerson), O = static_cast<int>(EntityClass::kOrg),
                  Lc = static_cast<int>(EntityClass::kLoc);
    if (slot == U"PER")
      emit(person(), P);
    else if (slot == U"SUR")
      emit(surname(), P);
    else if (slot == U"ORG")
      emit(org(), O);
    else if (slot == U"FIRM")
      emit(firm(), O);
    else if (slot == U"MED")
      emit(pick(L.us_cities) + U" " + pick(kMedical), O);
    else if (slot == U"CITY")
      emit(pick(L.us_cities), Lc);
    else if (slot == U"STATE")
      emit(pick(L.us_states), Lc);
    // A state of incorporation ("a Delaware corporation") describes the company, not a
    // place anything is; the annotated filings leave it unmarked too.
    else if (slot == U"STATEO")
      emit(pick(L.us_states), -1);
    else if (slot == U"ST")
      emit(pick(L.us_state_codes), Lc);
    else if (slot == U"COUNTY")
      emit(pick(L.us_counties), Lc);
    else if (slot == U"WCITY")
      emit(pick(L.world_cities), Lc);
    else if (slot == U"COUNTRY") {
      // Draws from the first 130 entries of the built-in list, or from the whole list if it is
      // shorter, which keeps the index in range. Entries after that are not generated.
      const auto& c = builtin_countries();
      emit(std::u32string(c[rng.below(std::min<size_t>(c.size(), 130))]), Lc);
    } else if (slot == U"US")
      emit(U"United States", Lc);
    else if (slot == U"ROLE")
      emit(pick(kRolesCap), -1);
    else if (slot == U"DEF")
      emit(pick(kDefinedTerms), -1);
    else if (slot == U"JOB")
      emit(pick(kJobTitles), -1);
    else if (slot == U"DIST")
      emit(pick(kDistricts), -1);
    else if (slot == U"MONTH")
      emit(pick(kMonths), -1);
    else if (slot == U"DATE")
      emit(pick(kMonths) + U" " + to_u32(std::to_string(1 + rng.below(28))) + U", " +
               to_u32(std::to_string(1990 + rng.below(35))),
           -1);
    else if (slot == U"YEAR")
      emit(to_u32(std::to_string(1970 + rng.below(55))), -1);
    else if (slot == U"NUM")
      emit(to_u32(std::to_string(1 + rng.below(900))), -1);
    else if (slot == U"CASE")
      emit(to_u32(std::to_string(10 + rng.below(14)) + "-" + std::to_string(10000 + rng.below(89999))), -1);
    // Street addresses are places, as in the annotated filings.
    else if (slot == U"STREET")
      emit(to_u32(std::to_string(1 + rng.below(9000))) + U" " + pick(kStreetWords) + U" " + pick(kStreetTypes), Lc);
    // "California 95054": the state is a place, the postal code after it is not part of the
    // name (so the filings annotate it, and a postal code is a number, not a place name).
    else if (slot == U"STZIP") {
      // Written as the full state name or its code with equal chance, and labelled on its own.
      emit(rng.unit() < 0.5 ? pick(L.us_state_codes) : pick(L.us_states), Lc);
      // Added to the text directly, so the code falls outside the state's span. The sum gives
      // 10000 to 99998, which is five digits without padding.
      text += U" " + to_u32(std::to_string(10000 + rng.below(89999)));
    } else if (slot == U"ORGDEF") {
      // A company with its short name defined, as contracts do: Acme Holdings, LLC ("Acme").
      std::u32string name = org();
      // The first word serves as the short name: "Summit Capital LLC" gives "Summit". A name
      // without a space is taken whole, because find then returns npos.
      std::u32string short_name = name.substr(0, name.find(U' '));
      // A first word of one or two characters, or one that does not begin with a capital, is too
      // weak as a name, so the full name is used instead.
      if (short_name.size() < 3 || !is_upper(short_name[0])) short_name = name;
      // Kept for a later {SHORT} in this sentence. When a template defines two companies, the
      // second definition replaces the first.
      m_short = short_name;
      // The full and the short name are two separate organisation spans. The bracket and quotes
      // between them are added straight to the text and stay unlabelled.
      emit(name, O);
      text += U" (\"";
      emit(short_name, O);
      text += U"\")";
    } else if (slot == U"SHORT")
      emit(m_short.empty() ? org() : m_short, O);
    // Judges named by surname in capitals, as opinions list a panel.
    else if (slot == U"SURC")
      emit(upper(surname()), P);
    else if (slot == U"SHORTNODEF")
      emit(m_short.empty() ? pick(kBrandWords) : m_short, O);
    else if (slot == U"HEAD")
      emit(heading(), -1);
    else if (slot == U"BANK")
      emit(bank(), O);
    // Addresses abroad: the street type in lower case after the number ("12 rue Monge",
    // "24/26 boulevard Carnot"), the postal code before the town and, as at home, outside it.
    else if (slot == U"FSTREET") {
      static const std::vector<std::u32string_view> kTypes = {U"rue",   U"boulevard", U"avenue", U"via",   U"calle",
                                                              U"place", U"quai",      U"chemin", U"allée", U"viale"};
      std::u32string number = to_u32(std::to_string(1 + rng.below(200)));
      // About 15% have a double number such as "24/26". The halves are drawn independently, so the
      // second may be the smaller one.
      if (rng.unit() < 0.15) number += U"/" + to_u32(std::to_string(2 + rng.below(200)));
      // The number, the street type and the name form a single place span. In 60% of cases the
      // street bears a surname, which is labelled as part of the place and not as a person.
      emit(number + U" " + pick(kTypes) + U" " + (rng.unit() < 0.6 ? surname() : pick(L.world_cities)), Lc);
    } else if (slot == U"FTOWN") {
      // Many towns are too small for the place lists: between a postal code and the country
      // the context alone has to say that a name is a town.
      static const std::vector<std::u32string_view> kLead = {U"Saint", U"Sainte", U"San", U"Santa", U"Sankt",
                                                             U"Le",    U"La",     U"Bad", U"Villa", U"Porto"};
      // Half of the towns are listed cities. A quarter join a lead word and a surname, as in
      // "Saint Martin", and the last quarter are a bare surname labelled as a place, so the same
      // word can be a person in one sentence and a town in another.
      double r = rng.unit();
      if (r < 0.5)
        emit(pick(L.world_cities), Lc);
      else if (r < 0.75)
        emit(pick(kLead) + U" " + title_case(lower(surname())), Lc);
      else
        emit(surname(), Lc);
    } else if (slot == U"FZIP") {
      // Five digits and the closing zero take six characters. The value runs from 1000 to 98999,
      // and "%05u" pads the small ones, so 1000 is written "01000".
      char digits[8];
      std::snprintf(digits, sizeof digits, "%05u", 1000 + static_cast<unsigned>(rng.below(98000)));
      std::u32string code = to_u32(digits);
      // French codes are often written with a space: "04 600".
      if (rng.unit() < 0.25) code = code.substr(0, 2) + U" " + code.substr(2);
      // Not passed to emit, so the postal code gets no label and the town after it begins a span
      // of its own.
      text += code;
    }
    // A bank's branch abroad ("..., Paris Branch"): the place is a place, "Branch" is not a
    // surname of anyone.
    else if (slot == U"BRANCH") {
      // Half of the branches are named after a city and half after a country. In both cases the
      // word added afterwards lies outside the place's span.
      if (rng.unit() < 0.5)
        emit(pick(L.world_cities), Lc);
      else {
        const auto& c = builtin_countries();
        emit(std::u32string(c[rng.below(std::min<size_t>(c.size(), 130))]), Lc);
      }
      text += U" Branch";
    } else if (slot == U"SAME")
      emit(m_last_person.empty() ? person() : std::u32string(m_last_person), P);
    else if (slot == U"AGENCY")
      emit(agency(), O);
    // The body called by its head word alone: no one's name.
    else if (slot == U"BODYSHORT")
      emit(m_body_short.empty() ? pick(kBodyShortWords) : m_body_short, -1);
    else if (slot == U"TRUST")
      emit(trust(), O);
  }

  const NameLists& L;
  Rng rng;
  std::u32string text;
  // Half-open character ranges into text, in the order the names were written. They are valid only
  // as long as nothing is inserted before them, which is why the text just grows at its end.
  std::vector<CharSpan> spans;
  bool names_caps = false;
  // Short name set by {ORGDEF}. While it is empty, {SHORT} writes a newly drawn company instead,
  // which is how templates without a definition use it.
  std::u32string m_short;
  // Not cleared between sentences. That does no harm as long as a template places {PER} before
  // {SAME}, as those here do, because the new name then overwrites the old one first.
  std::u32string m_last_person;
  std::u32string m_body_short;
};

}  // namespace

// Builds count sentences from one generator and numbers them from 0, each as a separate document.
// The seed sets the course of the random draws, so adding or removing a draw in the generator
// changes the sentences that follow it.
std::vector<LabeledSentence> generate_legal_sentences(const NameLists& lists, size_t count, uint64_t seed) {
  // Every generated sentence is a document of its own.
  std::vector<LabeledSentence> out;
  // Tested once up front because pick cannot draw from an empty list. The state codes are not
  // tested here; load_name_lists fills them together with the state names, so one list is empty
  // only if the other is.
  if (lists.first_all.empty() || lists.surname_all.empty() || lists.us_cities.empty() || lists.us_states.empty() ||
      lists.us_counties.empty() || lists.world_cities.empty() || lists.first_common.empty() ||
      lists.surname_common.empty())
    throw std::runtime_error("name lists are incomplete");
  // One generator serves the whole run, so its random sequence continues from sentence to
  // sentence. Making a new one with the same seed inside the loop would restart that sequence and
  // repeat the first sentence.
  Generator g(lists, seed);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(g.sentence());
    out.back().doc = static_cast<uint32_t>(i);
  }
  return out;
}

}  // namespace velmora::ner
