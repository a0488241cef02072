#pragma once
// What the pattern passes share for finding where their matches can start. A scan of the text
// lists the positions where each pattern can begin and the anchored patterns are tried there
// only. The tests judge ASCII characters only and let every other character through, so that
// Unicode digits, word characters and white space, which the patterns accept, are never missed.
#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora::engine::match_starts {

inline bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
inline bool ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
inline bool ascii_word(char32_t c) { return ascii_digit(c) || ascii_letter(c) || c == U'_'; }
/// A digit, or a character beyond ASCII that may be one.
inline bool maybe_digit(char32_t c) { return ascii_digit(c) || c >= 0x80; }

/// The character at `p`, or U+0000 past the end.
inline char32_t char_at(std::u32string_view t, size_t p) { return p < t.size() ? t[p] : U'\0'; }

/// The positions of `starts` for which `pred` holds, in order.
template <typename Pred>
std::vector<size_t> keep_if(const std::vector<size_t>& starts, Pred&& pred) {
  std::vector<size_t> out;
  out.reserve(starts.size());
  for (size_t p : starts)
    if (pred(p)) out.push_back(p);
  return out;
}

}  // namespace velmora::engine::match_starts
