/*
 * Turns an entity map into a search table and uses it to find known values in text and swap them
 * for tokens. The constructor reduces values to key forms, keeps one token per form and hands the
 * forms to a ValueFinder. Searching folds the text the same way, maps positions back to the
 * caller's text and settles overlaps; both encode overloads build on that. The finder's results
 * are indexed like m_values, so that order must not change after construction.
 */
#include "tokens/known_values.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>

#include "tokens/tokens.h"
#include "tokens/value_finder.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// The matching form of a value is its value key, the map's own: a value found in a text
// then always takes the token the map gives it.
std::u32string matching_form(std::string_view value) { return to_u32(value_key(value)); }

std::vector<std::string> values_of(const Json& record) {
  std::vector<std::string> out;
  if (auto it = record.find("canonical"); it != record.end() && it->is_string()) out.push_back(it->get<std::string>());
  if (auto it = record.find("aliases"); it != record.end() && it->is_array())
    for (const auto& alias : *it)
      if (alias.is_string()) out.push_back(alias.get<std::string>());
  return out;
}

bool has_token(const Json& record) {
  auto type = record.find("type");
  auto ordinal = record.find("ordinal");
  return type != record.end() && type->is_string() && ordinal != record.end() && ordinal->is_number_integer();
}

}  // namespace

// Combining marks count so that a decomposed accent continues a word: "Jose" followed by U+0301 is
// not a hit for the value "Jose".
bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_isdigit(cp) || (U_GET_GC_MASK(cp) & U_GC_M_MASK) != 0;
}

KnownValues::KnownValues(const EntityMap& map, EntityScope scope) {
  // form -> index into m_values; active records are laid over the others.
  std::unordered_map<std::u32string, size_t> index;
  // A form seen again keeps its slot but takes the newer token, so the order of the two passes
  // below decides who wins: active records come last and override the others.
  auto take = [&](const Json& record) {
    if (!has_token(record)) return;
    const std::string token = EntityMap::token_of(record);
    for (const auto& value : values_of(record)) {
      std::u32string form = matching_form(value);
      if (form.empty()) continue;
      // The form is copied here because it is moved into m_values below.
      auto [it, inserted] = index.emplace(form, m_values.size());
      if (inserted) {
        m_values.push_back({std::move(form), token});
      } else {
        m_values[it->second].token = token;
      }
    }
  };
  if (scope == EntityScope::Any)
    for (const auto& record : map.entities())
      if (record.is_object() && !EntityMap::is_active(record)) take(record);
  for (const auto& record : map.entities())
    if (EntityMap::is_active(record)) take(record);

  // Sorting makes the positions held in `index` stale, so nothing may use it afterwards. Longest
  // first lets find() give longer values first claim on the text.
  std::stable_sort(m_values.begin(), m_values.end(),
                   [](const Value& a, const Value& b) { return a.form.size() > b.form.size(); });
  std::vector<std::u32string> forms;
  forms.reserve(m_values.size());
  for (const auto& v : m_values) forms.push_back(v.form);
  m_forms.insert(forms.begin(), forms.end());
  m_finder = std::make_unique<ValueFinder>(forms);
}

// Defined here, where ValueFinder is complete, because unique_ptr needs the full type to delete
// it.
KnownValues::~KnownValues() = default;
KnownValues::KnownValues(KnownValues&&) noexcept = default;
KnownValues& KnownValues::operator=(KnownValues&&) noexcept = default;

bool KnownValues::knows(std::string_view value) const { return m_forms.count(matching_form(value)) > 0; }

std::vector<ValueHit> KnownValues::find(std::u32string_view text) const {
  std::vector<ValueHit> hits;
  if (m_values.empty() || text.empty()) return hits;

  // The subject folds as the forms do; origin[k] is where its k-th character came from.
  std::vector<size_t> origin;
  std::u32string subject = fold_value_breaks(text, &origin);
  for (auto& c : subject) c = fold_key_char(c);
  const auto occurrences = m_finder->find_all(subject);

  // Marks in original text offsets what is already claimed, starting with existing tokens.
  std::vector<uint8_t> taken(text.size(), 0);
  for (const auto& span : find_tokens(text))
    std::fill(taken.begin() + static_cast<std::ptrdiff_t>(span.start),
              taken.begin() + static_cast<std::ptrdiff_t>(span.end), 1);

  for (size_t v = 0; v < m_values.size(); ++v) {
    const std::u32string& form = m_values[v].form;
    const bool word_start = is_word_char(form.front());
    const bool word_end = is_word_char(form.back());
    size_t last_end = 0;
    for (size_t s : occurrences[v]) {
      // Compares folded offsets, unlike `taken`. Only an accepted hit moves last_end, so a
      // rejected occurrence does not block a later one overlapping it.
      if (s < last_end) continue;
      const size_t e = s + form.size();
      // A form never starts or ends with a blank, so its ends map to real characters.
      const size_t start = origin[s];
      // Taken from the last matched character, so collapsed blanks count: "John  Smith" with two
      // blanks folds to 10 characters, origin[9] is 10 and the end is 11.
      const size_t end = origin[e - 1] + 1;
      if (word_start && start > 0 && is_word_char(text[start - 1])) continue;
      if (word_end && end < text.size() && is_word_char(text[end])) continue;
      if (std::find(taken.begin() + static_cast<std::ptrdiff_t>(start),
                    taken.begin() + static_cast<std::ptrdiff_t>(end),
                    1) != taken.begin() + static_cast<std::ptrdiff_t>(end))
        continue;
      std::fill(taken.begin() + static_cast<std::ptrdiff_t>(start), taken.begin() + static_cast<std::ptrdiff_t>(end),
                1);
      hits.push_back({start, end, m_values[v].token});
      last_end = e;
    }
  }
  // Hits were gathered by value length; encode() needs them in text order to copy the gaps between
  // them.
  std::sort(hits.begin(), hits.end(), [](const ValueHit& a, const ValueHit& b) { return a.start < b.start; });
  return hits;
}

std::u32string KnownValues::encode(std::u32string_view text) const {
  std::u32string out;
  size_t last = 0;
  for (const auto& hit : find(text)) {
    out.append(text.substr(last, hit.start - last));
    out += to_u32(hit.token);
    last = hit.end;
  }
  out.append(text.substr(last));
  return out;
}

std::string KnownValues::encode(std::string_view utf8) const {
  // The temporary UTF-32 string lives until the full expression ends, so the view stays valid
  // during the call.
  return to_utf8(encode(std::u32string_view(to_u32(utf8))));
}

}  // namespace velmora::engine
