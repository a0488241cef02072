/*
 * Trims or drops detections whose span runs over a boundary of the text. crosses_boundary is a
 * cheap first test; for a span that fails it, boundaries_in lists the cuts together with the
 * blanks around them, and keep_within_boundaries chooses among the pieces left between. It prefers
 * the piece that holds the whole value, else one piece that can stand as a value alone. Offsets
 * are code points, and the list is changed in place with its order kept.
 */
#include "detection/boundaries.h"

#include <algorithm>

#include "detection/filters.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

bool hard_break(char32_t c) { return c == U'\f' || c == U'\t' || c == 0x2029 || c == 0x0B; }
bool line_break(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x85; }

// Where each boundary inside [start, end) begins and ends.
std::vector<std::pair<size_t, size_t>> boundaries_in(std::u32string_view t, size_t start, size_t end) {
  // The ranges ascend and do not overlap, since each one takes in the blanks on both sides and the
  // scan resumes at its end. "A \t B" gives (1, 4).
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = start; i < end; ++i) {
    const char32_t c = t[i];
    if (hard_break(c)) {
      size_t j = i + 1;
      while (j < end && (is_space(t[j]))) ++j;
      size_t b = i;
      while (b > start && is_space(t[b - 1])) --b;
      out.emplace_back(b, j);
      i = j - 1;
      continue;
    }
    if (!line_break(c)) continue;
    // A line break, then only blanks, then another line break: a blank line.
    size_t j = i + 1;
    // "\r\n" is one break, here and in the count below: "\r\n" alone counts 1 and is no boundary,
    // "\r\n\r\n" counts 2 and is one.
    if (c == U'\r' && j < end && t[j] == U'\n') ++j;
    size_t breaks = 1;
    size_t k = j;
    while (k < end && is_space(t[k])) {
      if (line_break(t[k]) && !(t[k] == U'\n' && t[k - 1] == U'\r')) ++breaks;
      // A hard break among the blanks makes the whole run a boundary, even after a single line
      // break.
      if (hard_break(t[k])) breaks = 2;
      ++k;
    }
    if (breaks >= 2) {
      size_t b = i;
      while (b > start && is_space(t[b - 1])) --b;
      out.emplace_back(b, k);
      i = k - 1;
    } else {
      i = j - 1;
    }
  }
  return out;
}

bool is_named(std::string_view category) { return category == "PERSON" || category == "ORG" || category == "LOCATION"; }

}  // namespace

bool crosses_boundary(std::u32string_view text, size_t start, size_t end) {
  end = std::min(end, text.size());
  for (size_t i = start; i < end; ++i) {
    const char32_t c = text[i];
    if (c >= 0x20 && c != 0x2028 && c != 0x2029 && c != 0x85) continue;
    if (hard_break(c) || c == 0x2029) return true;
    // The first line break settles the answer, because boundaries_in scans the whole span,
    // including what follows this point.
    if (line_break(c)) return !boundaries_in(text, start, end).empty();
  }
  return false;
}

void keep_within_boundaries(std::vector<Detection>& detections, std::u32string_view text) {
  std::vector<bool> drop(detections.size(), false);
  bool any = false;
  for (size_t i = 0; i < detections.size(); ++i) {
    Detection& d = detections[i];
    // Empty spans and spans that reach past the text are left as they are, not dropped.
    if (d.end > text.size() || d.start >= d.end || !crosses_boundary(text, d.start, d.end)) continue;
    const auto cuts = boundaries_in(text, d.start, d.end);
    // The pieces between the boundaries.
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t from = d.start;
    for (const auto& [b, e] : cuts) {
      // A cut at the very start of the span leaves no empty piece.
      if (b > from) pieces.emplace_back(from, b);
      from = e;
    }
    if (d.end > from) pieces.emplace_back(from, d.end);
    // Where the value lies in the span (a label may come before it).
    const std::u32string value = to_u32(d.text);
    const std::u32string_view span = text.substr(d.start, d.end - d.start);
    const size_t at = span.find(value);
    // In "Phone:\t555-0100" the value starts at 7 and the pieces are (0, 6) and (7, 15), so the
    // span shrinks to the second; text and aliases stay.
    if (at != std::u32string_view::npos) {
      const size_t vs = d.start + at, ve = vs + value.size();
      auto holder =
          std::find_if(pieces.begin(), pieces.end(), [&](const auto& p) { return p.first <= vs && ve <= p.second; });
      if (holder != pieces.end()) {
        d.start = holder->first;
        d.end = holder->second;
        d.context = context_snippet(text, d.start, d.end);
        continue;
      }
    }
    // The value itself is split. A name keeps its largest piece if that is still a name; a
    // number or an address keeps its first piece that holds a digit (or the e-mail's "@"),
    // where the value began.
    auto largest = std::max_element(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) {
      return a.second - a.first < b.second - b.first;
    });
    if (!is_named(d.category)) {
      largest = std::find_if(pieces.begin(), pieces.end(), [&](const auto& p) {
        const auto piece_text = text.substr(p.first, p.second - p.first);
        return std::any_of(piece_text.begin(), piece_text.end(),
                           [](char32_t c) { return (c >= U'0' && c <= U'9') || c == U'@'; });
      });
    }
    bool keep = false;
    std::u32string piece;
    if (largest != pieces.end()) {
      piece = strip(text.substr(largest->first, largest->second - largest->first));
      while (!piece.empty() && (piece.back() == U',' || piece.back() == U';' || piece.back() == U':')) piece.pop_back();
      const auto words = split_words(piece);
      if (is_named(d.category)) {
        keep = words.size() >= 2 && !is_common_word(to_utf8(piece));
      } else {
        const size_t digits = static_cast<size_t>(
            std::count_if(piece.begin(), piece.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; }));
        // Only the chosen piece is judged: an account split as "12", "3456" has two digits in its
        // first piece and is dropped.
        keep = d.category == "EMAIL" ? piece.find(U'@') != std::u32string::npos
                                     : digits >= (d.category == "ADDRESS" || d.category == "DATE" ? 1u : 4u);
      }
    }
    if (!keep) {
      drop[i] = any = true;
      continue;
    }
    // The piece was trimmed at its ends only, so its offset is the number of blanks stripped from
    // the front.
    const size_t offset = text.substr(largest->first, largest->second - largest->first).find(piece);
    d.start = largest->first + offset;
    d.end = d.start + piece.size();
    d.text = to_utf8(piece);
    d.context = context_snippet(text, d.start, d.end);
    // The aliases were forms of the uncut value.
    d.aliases.clear();
  }
  if (!any) return;
  size_t kept = 0;
  for (size_t i = 0; i < detections.size(); ++i)
    if (!drop[i]) {
      if (kept != i) detections[kept] = std::move(detections[i]);
      ++kept;
    }
  detections.resize(kept);
}

}  // namespace velmora::engine
