/*
 * Searches the CATEGORIES table row by row, by exact and case-sensitive name, and writes tokens
 * from a label and a number. The row pointers handed out point into that constant table, so they
 * stay valid for the whole run and nobody frees them.
 */
#include "util/categories.h"

#include <algorithm>

#include "util/text.h"

namespace velmora {

const Category* find_category(std::string_view category) {
  for (const auto& row : CATEGORIES)
    if (row.category == category) return &row;
  return nullptr;
}

const Category* find_category_by_label(std::string_view label) {
  for (const auto& row : CATEGORIES)
    if (row.label == label) return &row;
  return nullptr;
}

std::string category_for_label(std::string_view label) {
  const Category* row = find_category_by_label(label);
  return std::string(row ? row->category : label);
}

std::string token_label_for(std::string_view category) {
  const Category* row = find_category(category);
  return row ? std::string(row->label) : to_upper(category);
}

std::vector<const Category*> categories_in_display_order() {
  std::vector<const Category*> out;
  for (const auto& row : CATEGORIES) out.push_back(&row);
  // The sort is not stable, so the order is fixed only because no two rows share a display_rank.
  std::sort(out.begin(), out.end(),
            [](const Category* a, const Category* b) { return a->display_rank < b->display_rank; });
  return out;
}

std::string make_token(std::string_view label, int64_t ordinal) {
  // Same as "%03d": the sign counts towards the width.
  std::string digits = std::to_string(ordinal < 0 ? -ordinal : ordinal);
  // 7 gives "007", -7 gives "-07", and 1234 keeps its four digits.
  const size_t width = ordinal < 0 ? 2 : 3;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  std::string out = "[[";
  out.append(label);
  out += ':';
  if (ordinal < 0) out += '-';
  out += digits;
  out += "]]";
  return out;
}

}  // namespace velmora
