#pragma once
// What the pattern passes share for finding where their matches can start. A scan of the text
// lists the positions where each pattern can begin and the anchored patterns are tried there
// only. The tests judge ASCII characters only and let every other character through, so that
// Unicode digits, word characters and white space, which the patterns accept, are never missed.
#include <algorithm>
#include <bitset>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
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

// The first letters of a set of labels (lower-case ASCII). maybe_at(t, p) is true when the
// text at `p` can begin one of them, letter case aside; a character beyond ASCII may be any
// letter under case folding and is let through. Two letters are judged by one table lookup,
// since nearly every word of a text is asked.
class LabelStarts {
 public:
  LabelStarts(std::initializer_list<std::string_view> prefixes) : m_prefixes(prefixes) { index(); }
  /// From prefixes that outlive this (a table built once).
  explicit LabelStarts(const std::vector<std::string>& prefixes) {
    for (const auto& prefix : prefixes) m_prefixes.emplace_back(prefix);
    index();
  }

  bool maybe_at(std::u32string_view t, size_t p) const {
    const char32_t c0 = char_at(t, p), c1 = char_at(t, p + 1);
    if (c0 < 0x80 && c1 < 0x80) {
      // Only the prefixes that begin with these two letters, or with the first alone.
      return bucket_matches(t, p, pair_index(c0, c1)) || bucket_matches(t, p, pair_index(c0, 0));
    }
    for (std::string_view prefix : m_prefixes)
      if (matches(t, p, prefix)) return true;
    return false;
  }

 private:
  void index() {
    for (std::string_view prefix : m_prefixes) {
      const size_t key = pair_index(prefix[0], prefix.size() > 1 ? prefix[1] : 0);
      m_pairs.set(key);
      if (prefix.size() <= 2) m_whole.set(key);  // the two letters are the whole prefix
      m_buckets.emplace_back(key, prefix);
    }
    std::sort(m_buckets.begin(), m_buckets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  bool bucket_matches(std::u32string_view t, size_t p, size_t key) const {
    if (!m_pairs.test(key)) return false;
    if (m_whole.test(key)) return true;
    auto it = std::lower_bound(m_buckets.begin(), m_buckets.end(), key,
                               [](const std::pair<size_t, std::string_view>& b, size_t k) { return b.first < k; });
    for (; it != m_buckets.end() && it->first == key; ++it)
      if (matches(t, p, it->second)) return true;
    return false;
  }
  static bool matches(std::u32string_view t, size_t p, std::string_view prefix) {
    for (size_t k = 0; k < prefix.size(); ++k) {
      const char32_t c = char_at(t, p + k);
      if (c < 0x80 && fold(c) != static_cast<unsigned char>(prefix[k])) return false;
    }
    return true;
  }
  static char32_t fold(char32_t c) { return ascii_upper(c) ? c - U'A' + U'a' : c; }
  static size_t pair_index(char32_t a, char32_t b) { return fold(a) * 128 + fold(b); }
  std::vector<std::string_view> m_prefixes;
  std::vector<std::pair<size_t, std::string_view>> m_buckets;  // by pair index
  std::bitset<128 * 128> m_pairs;
  std::bitset<128 * 128> m_whole;
};

}  // namespace velmora::engine::match_starts
