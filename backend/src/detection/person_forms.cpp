#include "detection/person_forms.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "detection/filters.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

constexpr std::string_view kPerson = "PERSON";

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return u_isalpha(static_cast<UChar32>(c)) != 0;
}
bool is_upper(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  return u_isupper(static_cast<UChar32>(c)) != 0;
}
bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }
bool word_char(char32_t c) {
  return is_letter(c) || (c >= U'0' && c <= U'9') || is_apostrophe(c) || c == U'-' || c == U'.';
}

std::u32string lower(std::u32string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; })) {
    std::u32string out(s);
    for (auto& c : out)
      if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return out;
  }
  return to_lower(s);
}

// A word of a name or of the text, as compared: lower case, without a final period or a
// possessive ending ("Whitcombe's" is Whitcombe, "L." is l).
struct Word {
  size_t start = 0;
  size_t end = 0;            // past the last word character
  size_t core_end = 0;       // past the name itself
  std::u32string_view norm;  // into the TextWords that holds the word
};

// The words of a text. Their compared forms lie back to back in one buffer, so that the
// hundreds of thousands of words of a long document cost no allocation each.
struct TextWords {
  std::vector<Word> list;
  std::unique_ptr<std::u32string> norms = std::make_unique<std::u32string>();  // stays put when moved

  size_t size() const { return list.size(); }
  bool empty() const { return list.empty(); }
  const Word& operator[](size_t i) const { return list[i]; }
  auto begin() const { return list.begin(); }
  auto end() const { return list.end(); }
};

// Maps keyed by a compared form, looked up with a view of one.
struct NormHash {
  using is_transparent = void;
  size_t operator()(std::u32string_view s) const { return std::hash<std::u32string_view>{}(s); }
};
template <typename V>
using NormMap = std::unordered_map<std::u32string, V, NormHash, std::equal_to<>>;

size_t core_end_of(std::u32string_view t, size_t start, size_t end) {
  size_t e = end;
  while (e > start && (t[e - 1] == U'.' || t[e - 1] == U'-' || is_apostrophe(t[e - 1]))) --e;
  if (e - start > 2 && (t[e - 1] == U's' || t[e - 1] == U'S') && is_apostrophe(t[e - 2])) e -= 2;
  return e;
}

TextWords words_of_text(std::u32string_view t) {
  TextWords out;
  std::vector<std::pair<size_t, size_t>> spans;  // of each norm in the buffer
  out.list.reserve(t.size() / 5 + 1);            // about one word in six characters of running text
  spans.reserve(t.size() / 5 + 1);
  out.norms->reserve(t.size());
  size_t i = 0;
  const size_t n = t.size();
  while (i < n) {
    if (!is_letter(t[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && word_char(t[j])) ++j;
    Word w;
    w.start = i;
    w.end = j;
    w.core_end = core_end_of(t, i, j);
    const std::u32string_view core = t.substr(i, w.core_end - i);
    const size_t at = out.norms->size();
    if (std::all_of(core.begin(), core.end(), [](char32_t c) { return c < 0x80; })) {
      for (char32_t c : core) out.norms->push_back(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    } else {
      out.norms->append(lower(core));
    }
    spans.emplace_back(at, out.norms->size() - at);
    out.list.push_back(w);
    i = j;
  }
  // Views are taken once the buffer has stopped growing.
  const std::u32string_view all = *out.norms;
  for (size_t k = 0; k < out.list.size(); ++k) out.list[k].norm = all.substr(spans[k].first, spans[k].second);
  return out;
}

std::vector<std::u32string> name_norms(std::u32string_view name) {
  std::vector<std::u32string> out;
  for (const Word& w : words_of_text(name)) out.emplace_back(w.norm);
  return out;
}

constexpr std::array<std::u32string_view, 26> kTitles = {
    U"mr",         U"mrs",        U"ms",      U"miss",      U"mx",      U"dr",        U"judge", U"justice",  U"hon",
    U"honorable",  U"honourable", U"officer", U"detective", U"det",     U"professor", U"prof",  U"attorney", U"atty",
    U"magistrate", U"sergeant",   U"sgt",     U"deputy",    U"trooper", U"agent",     U"rev",   U"reverend"};

bool is_title(std::u32string_view norm) {
  static const std::unordered_set<std::u32string_view> kTitleSet(kTitles.begin(), kTitles.end());
  return kTitleSet.count(norm) > 0;
}

bool is_name_suffix(std::u32string_view norm) {
  static const std::unordered_set<std::u32string_view> kSuffixes = {U"jr",  U"sr", U"ii",  U"iii", U"iv",
                                                                    U"esq", U"md", U"phd", U"cpa"};
  return kSuffixes.count(norm) > 0;
}

// Words after a title that make it an office, not a person ("Attorney General", "Judge
// Advocate", "Officer Training").
bool could_be_surname(std::u32string_view norm) {
  static const std::unordered_set<std::u32string_view> kOffices = {
      U"general",        U"advocate", U"emeritus",  U"emerita",   U"designate", U"elect",    U"pro",     U"tem",
      U"presiding",      U"chief",    U"assistant", U"associate", U"senior",    U"district", U"circuit", U"county",
      U"state",          U"federal",  U"united",    U"supreme",   U"superior",  U"probate",  U"family",  U"bankruptcy",
      U"administrative", U"trial",    U"appellate", U"police",    U"fire",      U"training", U"academy", U"school",
      U"program",        U"office",   U"unit",      U"team",      U"in",        U"of",       U"the",     U"and"};
  if (norm.size() < 2 || kOffices.count(norm)) return false;
  const std::string utf8 = to_utf8(norm);
  return !legal_role_keyword_set().count(utf8) && !skip_persons().count(utf8) && !common_words().count(utf8) &&
         !legal_term_words().count(utf8) && !org_indicators().count(utf8);
}

// Leading titles and honorifics are not part of a name: "Justice Ruth Farrow" is Ruth Farrow.
std::vector<std::u32string> person_name_norms(std::string_view text) {
  std::vector<std::u32string> words = name_norms(to_u32(strip_honorific(text)));
  size_t skip = 0;
  while (skip < words.size() && is_title(words[skip])) ++skip;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(skip));
  return words;
}

std::u32string surname_of(const std::vector<std::u32string>& words) {
  for (size_t k = words.size(); k-- > 0;)
    if (!is_name_suffix(words[k]) && words[k].size() >= 2) return words[k];
  return {};
}

std::u32string joined(const std::vector<std::u32string>& words) {
  std::u32string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(U' ');
    out += w;
  }
  return out;
}

std::string fold_spaces(std::string_view text) {
  const std::u32string t = strip(std::u32string_view(to_u32(text)));
  std::u32string out;
  bool space = false;
  for (char32_t c : t) {
    if (is_space(c)) {
      space = true;
      continue;
    }
    if (space) out.push_back(U' ');
    space = false;
    out.push_back(c);
  }
  return to_utf8(out);
}

struct Entity {
  size_t canonical;  // index into the detections
  std::vector<std::u32string> words;
  std::vector<std::string> forms;  // each text once, in the order first found
  std::unordered_set<std::string> form_set;

  // A long document names a person thousands of times in the same few forms.
  void add_form(const std::string& form) {
    if (form_set.insert(form).second) forms.push_back(form);
  }
};

// Finds the forms of the persons of a text's detections. The persons are learnt from the
// detections of the whole text; the text itself may then be scanned a piece at a time, each
// piece with the detections that lie in it.
class FormFinder {
 public:
  // `people` are the text's reconciled detections in order (only the persons among them
  // count); their aliases are changed by finish().
  explicit FormFinder(std::vector<Detection>& people) : m_detections(people) {
    collect_entities();
    index_words();
  }

  // Scans `masked` (tokens blanked; contexts are cut from `text`), a piece of the text that
  // begins `offset` code points into it, holding `detections` (offsets in the piece). Forms
  // found are kept with offsets in the whole text.
  void scan_piece(const std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text,
                  size_t offset) {
    m_masked = masked;
    m_text = text;
    m_offset = offset;
    m_words = words_of_text(masked);
    if (m_entities.empty()) {
      // Without persons only a title can make a form.
      const bool titles = std::any_of(m_words.begin(), m_words.end(), [](const Word& w) { return is_title(w.norm); });
      m_any_title = m_any_title || titles;
      if (!titles) return;
    }
    m_piece = &detections;
    m_owner.assign(masked.size(), kFree);
    for (size_t i = 0; i < detections.size(); ++i) occupy(detections[i].start, detections[i].end, static_cast<int>(i));
    scan();
    m_piece = nullptr;
    m_owner = {};
    m_words = {};
  }

  // Whether the text gave anything to look for: persons, or a title. Without either the
  // detections are left as they are.
  bool searched() const { return !m_entities.empty() || m_any_title; }

  // Links the forms found to their persons, as aliases of each person's canonical detection
  // (and of a titled person's first mention); every detection's aliases then list each
  // form once. Returns the forms found, in text order.
  DetectionList finish() {
    if (!searched()) return {};
    link_single_words();
    for (auto& entity : m_entities) {
      Detection& c = m_detections[entity.canonical];
      std::vector<std::string> all = c.aliases;
      all.insert(all.end(), entity.forms.begin(), entity.forms.end());
      c.aliases = distinct_forms(all, c.text);
    }
    // A person named only with a title: the first mention stands for the others.
    for (auto& [surname, titled] : m_titled) {
      std::vector<std::string> forms = std::move(titled.later);
      if (auto extra = m_titled_forms.find(surname); extra != m_titled_forms.end())
        forms.insert(forms.end(), extra->second.begin(), extra->second.end());
      m_added.set_aliases(titled.first, distinct_forms(forms, titled.first_text));
    }
    for (auto& d : m_detections)
      if (!d.aliases.empty()) d.aliases = distinct_forms(d.aliases, d.text);
    return std::move(m_added);
  }

 private:
  static constexpr int kFree = -1;
  static constexpr int kOccupied = -2;  // a stretch of text already seen as a name

  void occupy(size_t start, size_t end, int owner) {
    end = std::min(end, m_owner.size());
    for (size_t k = start; k < end; ++k)
      if (m_owner[k] == kFree) m_owner[k] = owner;
  }

  bool is_free(size_t start, size_t end) const {
    end = std::min(end, m_owner.size());
    for (size_t k = start; k < end; ++k)
      if (m_owner[k] != kFree) return false;
    return true;
  }

  int owner_at(size_t pos) const { return pos < m_owner.size() ? m_owner[pos] : kFree; }

  void collect_entities() {
    // Canonical persons first: reconciliation gave them the other forms it linked.
    std::unordered_map<std::string, size_t> by_text;
    for (size_t i = 0; i < m_detections.size(); ++i) {
      const Detection& d = m_detections[i];
      if (d.category != kPerson || d.aliases.empty()) continue;
      auto words = person_name_norms(d.text);
      if (words.size() < 2) continue;
      const size_t id = add_entity(i, std::move(words));
      by_text.emplace(d.text, id);
      for (const auto& alias : d.aliases) by_text.emplace(alias, id);
    }
    for (size_t i = 0; i < m_detections.size(); ++i) {
      Detection& d = m_detections[i];
      if (d.category != kPerson || !d.aliases.empty() || by_text.count(d.text)) continue;
      const auto& words = name_norms_of(d.text);
      if (words.size() < 2) {
        if (words.size() == 1) m_single_words.push_back(i);
        continue;
      }
      auto known = m_by_key.find(joined(words));
      if (known != m_by_key.end()) {
        m_entities[known->second].add_form(d.text);
      } else {
        add_entity(i, words);
      }
    }
    for (size_t id = 0; id < m_entities.size(); ++id) {
      const auto surname = surname_of(m_entities[id].words);
      if (!surname.empty()) m_by_surname[surname].push_back(id);
      m_by_first_word[m_entities[id].words.front()].push_back(id);
    }
  }

  // What a word of the text can be, found with one lookup per word: a title, the first word
  // of a known name, a known surname. Most words are none of these.
  struct WordRole {
    bool title = false;
    const std::vector<size_t>* first_of = nullptr;    // entities whose name starts with it
    const std::vector<size_t>* surname_of = nullptr;  // entities with it as surname
  };

  void index_words() {
    for (std::u32string_view title : kTitles) m_roles[std::u32string(title)].title = true;
    for (const auto& [word, ids] : m_by_first_word) m_roles[word].first_of = &ids;
    for (const auto& [word, ids] : m_by_surname) m_roles[word].surname_of = &ids;
  }

  const WordRole* role_of(std::u32string_view norm) const {
    auto it = m_roles.find(norm);
    return it == m_roles.end() ? nullptr : &it->second;
  }

  // person_name_norms of a detection's text, worked out once per distinct text (the keys view
  // the detections' texts, which stay put until finish()).
  const std::vector<std::u32string>& name_norms_of(std::string_view text) {
    auto [it, fresh] = m_name_norms.try_emplace(text);
    if (fresh) it->second = person_name_norms(text);
    return it->second;
  }

  // The same for a detection of the piece being scanned, which goes with its piece.
  const std::vector<std::u32string>& piece_name_norms_of(const std::string& text) {
    auto [it, fresh] = m_piece_name_norms.try_emplace(text);
    if (fresh) it->second = person_name_norms(text);
    return it->second;
  }

  size_t add_entity(size_t canonical, std::vector<std::u32string> words) {
    const size_t id = m_entities.size();
    m_by_key.emplace(joined(words), id);
    m_entities.push_back(Entity{canonical, std::move(words), {}, {}});
    return id;
  }

  bool gap_is_space(size_t from, size_t to, bool allow_line_break) const {
    for (size_t k = from; k < to; ++k) {
      const char32_t c = m_masked[k];
      if (!is_space(c)) return false;
      if (!allow_line_break && (c == U'\n' || c == U'\r' || c == U'\f')) return false;
    }
    return true;
  }

  bool starts_upper(const Word& w) const { return is_upper(m_masked[w.start]); }

  // A capitalised word right beside (same line, blanks only) makes a longer name or a
  // company's name, of which a lone surname is not the person.
  bool capitalised_neighbour(size_t i) const {
    if (i > 0) {
      const Word& p = m_words[i - 1];
      const bool sentence_end = p.end > p.start && m_masked[p.end - 1] == U'.';
      if (!sentence_end && starts_upper(p) && gap_is_space(p.end, m_words[i].start, false)) return true;
    }
    if (i + 1 < m_words.size()) {
      const Word& n = m_words[i + 1];
      if (m_words[i].end == m_words[i].core_end && starts_upper(n) && gap_is_space(m_words[i].end, n.start, false))
        return true;
    }
    return false;
  }

  const std::vector<size_t>* entities_with_surname(std::u32string_view surname) const {
    auto it = m_by_surname.find(surname);
    return it == m_by_surname.end() ? nullptr : &it->second;
  }

  // Adds a form found at [start, end) of the piece; returns its text.
  std::string add(size_t start, size_t end, double confidence, std::string source, bool ambiguous) {
    Detection d;
    d.text = to_utf8(strip(m_text.substr(start, end - start)));
    d.category = std::string(kPerson);
    d.confidence = confidence;
    d.ambiguous = ambiguous;
    d.source = std::move(source);
    d.start = start;
    d.end = end;
    d.context = context_snippet(m_text, start, end);
    m_added.add(d, m_text, m_offset);
    occupy(start, end, kOccupied);
    return std::move(d.text);
  }

  const Detection& canonical_of(size_t entity) const { return m_detections[m_entities[entity].canonical]; }

  // "Dr Whitcombe", "Justice Farrow": the title and the word after it.
  bool title_form(size_t i) {
    if (i + 1 >= m_words.size()) return false;
    const Word& title = m_words[i];
    const Word& name = m_words[i + 1];
    if (!starts_upper(name) || name.core_end - name.start < 2 || !gap_is_space(title.end, name.start, true))
      return false;
    // A capitalised word after it makes a longer name ("Judge Marcus Webb"): the recogniser's.
    if (i + 2 < m_words.size()) {
      const Word& next = m_words[i + 2];
      if (name.end == name.core_end && starts_upper(next) && !is_title(next.norm) &&
          gap_is_space(name.end, next.start, false))
        return false;
    }
    const size_t start = title.start, end = name.core_end;
    const auto* ids = entities_with_surname(name.norm);
    if (!is_free(start, end)) {
      // The recogniser found the form, or the surname in it: that detection is one of the
      // person's forms.
      const int owner = owner_at(name.start);
      if (owner >= 0 && ids && ids->size() == 1 && (*m_piece)[static_cast<size_t>(owner)].category == kPerson) {
        const std::string& found = (*m_piece)[static_cast<size_t>(owner)].text;
        const auto& words = piece_name_norms_of(found);
        if (words.size() == 1 && words[0] == name.norm) m_entities[ids->front()].add_form(found);
      }
      return true;
    }
    if (ids && ids->size() == 1) {
      const Detection& c = canonical_of(ids->front());
      m_entities[ids->front()].add_form(add(start, end, TITLE_FORM_CONFIDENCE, c.source, false));
    } else if (ids) {
      add(start, end, TITLED_PERSON_CONFIDENCE, "regex", true);  // which of them, the text does not say
    } else if (could_be_surname(name.norm)) {
      const size_t mention = m_added.size();
      std::string text = add(start, end, TITLED_PERSON_CONFIDENCE, "regex", false);
      auto [it, first] = m_titled.try_emplace(std::u32string(name.norm));
      it->second.note(mention, std::move(text), first);
    }
    return true;
  }

  // The full name of a detected person where the recogniser did not mark it: in capitals in a
  // caption, or broken over a line. Returns the number of words taken.
  size_t full_name(size_t i, const std::vector<size_t>& starting_here) {
    for (size_t id : starting_here) {
      const auto& name = m_entities[id].words;
      if (i + name.size() > m_words.size()) continue;
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) {
        same = m_words[i + k].norm == name[k] &&
               (k == 0 || gap_is_space(m_words[i + k - 1].end, m_words[i + k].start, true));
      }
      if (!same) continue;
      const Word& last = m_words[i + name.size() - 1];
      const Detection& c = canonical_of(id);
      // "Jr." keeps its period when the name has it; a sentence's period stays outside.
      const size_t end = !c.text.empty() && c.text.back() == '.' ? last.end : last.core_end;
      const size_t start = m_words[i].start;
      if (is_free(start, end)) {
        const std::string found = to_utf8(strip(m_text.substr(start, end - start)));
        if (fold_spaces(found) != fold_spaces(c.text)) {
          m_entities[id].add_form(add(start, end, std::min(1.0, c.confidence), c.source, c.confidence < 0.6));
        } else {
          occupy(start, end, kOccupied);  // encoding finds it by the canonical value itself
        }
      }
      return name.size();
    }
    return 0;
  }

  void bare_surname(size_t i, const std::vector<size_t>& ids) {
    const Word& w = m_words[i];
    if (ids.size() != 1 || !starts_upper(w) || !is_free(w.start, w.core_end) || capitalised_neighbour(i)) return;
    m_entities[ids.front()].add_form(
        add(w.start, w.core_end, BARE_SURNAME_CONFIDENCE, canonical_of(ids.front()).source, true));
  }

  void scan() {
    for (size_t i = 0; i < m_words.size(); ++i) {
      const WordRole* role = role_of(m_words[i].norm);
      if (!role) continue;
      if (role->title && title_form(i)) {
        ++i;
        continue;
      }
      if (const size_t taken = role->first_of ? full_name(i, *role->first_of) : 0) {
        i += taken - 1;
        continue;
      }
      if (role->surname_of) bare_surname(i, *role->surname_of);
    }
  }

  // Single-word persons the recogniser found ("Whitcombe", "Dr. Whitcombe") belong to the one
  // person of that surname, or to the titled person named so.
  void link_single_words() {
    for (size_t index : m_single_words) {
      const Detection& d = m_detections[index];
      const auto& words = name_norms_of(d.text);
      if (words.size() != 1) continue;
      if (const auto* ids = entities_with_surname(words[0]); ids && ids->size() == 1) {
        m_entities[ids->front()].add_form(d.text);
      } else if (auto titled = m_titled.find(words[0]); titled != m_titled.end()) {
        m_titled_forms[words[0]].push_back(d.text);
      }
    }
  }

  std::vector<Detection>& m_detections;
  const std::vector<Detection>* m_piece = nullptr;  // the detections of the piece being scanned
  std::u32string_view m_masked;
  std::u32string_view m_text;
  size_t m_offset = 0;
  bool m_any_title = false;
  std::vector<int> m_owner;  // per character of the piece: its detection there, kOccupied, or kFree
  TextWords m_words;
  std::vector<Entity> m_entities;
  std::unordered_map<std::u32string, size_t> m_by_key;
  NormMap<std::vector<size_t>> m_by_surname;
  NormMap<std::vector<size_t>> m_by_first_word;
  std::vector<size_t> m_single_words;
  // The forms found, held compactly: a long document can name people by title or surname
  // alone on every line.
  DetectionList m_added;
  // A person named only with a title: the first mention (into m_added), which stands for the
  // others, and the texts of the others, each once.
  struct Titled {
    size_t first = 0;
    std::string first_text;
    std::vector<std::string> later;
    std::unordered_set<std::string> seen;

    void note(size_t mention, std::string text, bool is_first) {
      if (is_first) {
        first = mention;
        first_text = std::move(text);
      } else if (seen.insert(text).second) {
        later.push_back(std::move(text));
      }
    }
  };
  NormMap<Titled> m_titled;  // by surname
  NormMap<WordRole> m_roles;
  std::unordered_map<std::string_view, std::vector<std::u32string>> m_name_norms;
  std::unordered_map<std::string, std::vector<std::u32string>> m_piece_name_norms;
  std::unordered_map<std::u32string, std::vector<std::string>> m_titled_forms;
};

}  // namespace

std::vector<std::string> distinct_forms(const std::vector<std::string>& forms, std::string_view canonical) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen{fold_spaces(canonical)};
  for (const auto& form : forms) {
    std::string folded = fold_spaces(form);
    if (folded.empty() || !seen.insert(folded).second) continue;
    out.push_back(std::move(folded));
  }
  return out;
}

void link_person_forms(std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text) {
  FormFinder finder(detections);
  finder.scan_piece(detections, masked, text, 0);
  const DetectionList found = finder.finish();
  if (found.empty()) return;
  std::vector<Detection> added;
  added.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) added.push_back(found.in_piece(i, text, 0));
  merge_by_start(detections, std::move(added));
}

void merge_by_start(std::vector<Detection>& detections, std::vector<Detection> added) {
  const auto by_start = [](const Detection& a, const Detection& b) { return a.start < b.start; };
  const bool sorted = std::is_sorted(detections.begin(), detections.end(), by_start);
  const auto old_end = static_cast<std::ptrdiff_t>(detections.size());
  detections.reserve(detections.size() + added.size());
  for (auto& d : added) detections.push_back(std::move(d));
  // The forms are found in text order, and reconciliation hands the detections over in text
  // order: merging keeps a long document's tens of thousands of records from being sorted.
  if (sorted && std::is_sorted(detections.begin() + old_end, detections.end(), by_start))
    std::inplace_merge(detections.begin(), detections.begin() + old_end, detections.end(), by_start);
  else
    std::stable_sort(detections.begin(), detections.end(), by_start);
}

struct PersonFormLinker::State {
  explicit State(std::vector<Detection>& people) : finder(people) {}
  FormFinder finder;
};

PersonFormLinker::PersonFormLinker(std::vector<Detection>& people) : m_state(std::make_unique<State>(people)) {}
PersonFormLinker::~PersonFormLinker() = default;

void PersonFormLinker::scan_piece(const std::vector<Detection>& detections, std::u32string_view masked,
                                  std::u32string_view text, size_t offset) {
  m_state->finder.scan_piece(detections, masked, text, offset);
}

bool PersonFormLinker::searched() const { return m_state->finder.searched(); }

DetectionList PersonFormLinker::finish() { return m_state->finder.finish(); }

}  // namespace velmora::engine
