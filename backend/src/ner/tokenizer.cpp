#include "ner/tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace velmora::ner {

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isalpha(static_cast<UChar32>(c));
}
bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_isdigit(static_cast<UChar32>(c));
}
bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isupper(static_cast<UChar32>(c));
}
bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_islower(static_cast<UChar32>(c));
}
char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}
char32_t upper_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}
std::u32string lower(std::u32string_view s) {
  std::u32string out(s);
  // One code point maps to one code point, so the length and every offset into the text stay the
  // same.
  for (auto& c : out) c = lower_char(c);
  return out;
}
std::u32string upper(std::u32string_view s) {
  std::u32string out(s);
  for (auto& c : out) c = upper_char(c);
  return out;
}

namespace {

// Plain forms of U+00C0..U+024F and U+1E00..U+1EFF (Vietnamese), built once: the base letter
// of the canonical decomposition where that is ASCII, else a spelled-out form.
struct PlainTable {
  static constexpr char32_t kFirstBlockEnd = 0x250;
  std::u32string forms[0x250 - 0xC0 + 0x100];

  PlainTable() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    auto fill = [&](char32_t c, size_t slot) {
      if (U_SUCCESS(status) && nfd) {
        icu::UnicodeString in(static_cast<UChar32>(c)), out;
        UErrorCode e = U_ZERO_ERROR;
        nfd->normalize(in, out, e);
        if (U_SUCCESS(e) && out.length() > 0) {
          const UChar32 base = out.char32At(0);
          if (base < 0x80 && ((base >= 'a' && base <= 'z') || (base >= 'A' && base <= 'Z')))
            forms[slot] = std::u32string(1, static_cast<char32_t>(base));
        }
      }
    };
    for (char32_t c = 0xC0; c < kFirstBlockEnd; ++c) fill(c, c - 0xC0);
    for (char32_t c = 0x1E00; c < 0x1F00; ++c) fill(c, (kFirstBlockEnd - 0xC0) + (c - 0x1E00));
    static const std::pair<char32_t, const char32_t*> kSpelled[] = {
        {0x131, U"i"}, {0x130, U"I"},  {0x141, U"L"},  {0x142, U"l"}, {0xD8, U"O"},  {0xF8, U"o"},
        {0x110, U"D"}, {0x111, U"d"},  {0x126, U"H"},  {0x127, U"h"}, {0xDF, U"ss"}, {0xC6, U"AE"},
        {0xE6, U"ae"}, {0x152, U"OE"}, {0x153, U"oe"}, {0xDE, U"Th"}, {0xFE, U"th"}, {0xD0, U"D"},
        {0xF0, U"d"},  {0x166, U"T"},  {0x167, U"t"},  {0x18F, U"E"}, {0x259, U"e"}};
    for (const auto& [c, form] : kSpelled) forms[c - 0xC0] = form;
  }

  const std::u32string* find(char32_t c) const {
    size_t slot;
    if (c >= 0xC0 && c < kFirstBlockEnd)
      slot = c - 0xC0;
    else if (c >= 0x1E00 && c < 0x1F00)
      slot = (kFirstBlockEnd - 0xC0) + (c - 0x1E00);
    else
      return nullptr;
    return forms[slot].empty() ? nullptr : &forms[slot];
  }
};

bool is_space_char(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || (c >= 0x1C && c <= 0x1F) ||
         c == 0x85 || c == 0xA0 || (c > 0x7F && u_isUWhiteSpace(static_cast<UChar32>(c)));
}

bool is_alnum(char32_t c) { return is_letter(c) || is_digit(c); }

bool is_apostrophe(char32_t c) { return c == '\'' || c == 0x2019; }

// Short forms that end in a dot in legal text; the dot belongs to the word.
bool is_abbreviation(std::u32string_view word) {
  static const std::array<std::u32string_view, 44> kAbbrev = {
      U"mr",     U"mrs", U"ms",  U"dr",  U"prof", U"hon",  U"esq",  U"jr",  U"sr",  U"inc",  U"corp",
      U"co",     U"ltd", U"llc", U"lp",  U"llp",  U"no",   U"nos",  U"st",  U"ave", U"blvd", U"rd",
      U"mt",     U"ft",  U"gen", U"gov", U"sen",  U"rep",  U"capt", U"col", U"lt",  U"sgt",  U"rev",
      U"messrs", U"vs",  U"v",   U"cir", U"dist", U"supp", U"cal",  U"app", U"ct",  U"dept", U"assn"};
  if (word.size() > 6) return false;
  std::u32string low = lower(word);
  return std::find(kAbbrev.begin(), kAbbrev.end(), std::u32string_view(low)) != kAbbrev.end();
}

}  // namespace

std::u32string plain_latin(std::u32string_view word) {
  if (std::all_of(word.begin(), word.end(), [](char32_t c) { return c < 0x80; })) return std::u32string(word);
  static const PlainTable kTable;
  std::u32string out;
  out.reserve(word.size());
  for (char32_t c : word) {
    if (c < 0x80) {
      out.push_back(c);
    } else if (c == 0x2019 || c == 0x2018) {
      out.push_back(U'\'');
    } else if (c >= 0x300 && c <= 0x36F) {
      // A combining mark written apart from its letter.
    } else if (const std::u32string* form = kTable.find(c)) {
      out += *form;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<Token> tokenize(std::u32string_view text) {
  std::vector<Token> out;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char32_t c = text[i];
    if (is_space_char(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool hyphenated = false;
    if (is_alnum(c)) {
      bool has_inner_dot = false;
      while (j < n) {
        char32_t d = text[j];
        if (is_alnum(d) || d == 0x300 || (d >= 0x301 && d <= 0x36F)) {
          ++j;
          continue;
        }
        if (d == '-' && is_letter(text[j - 1])) {
          // A word hyphenated at a line end ("Rappahan-\nnock") is one word when it goes on
          // in lower case on the next line.
          size_t k = j + 1;
          bool line_end = false;
          while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n'))
            line_end |= text[k++] == '\n';
          if (line_end && k < n && is_lower(text[k])) {
            hyphenated = true;
            j = k;
            continue;
          }
        }
        bool joiner = d == '-' || d == '&' || d == '.' || is_apostrophe(d) || (d == ',' && is_digit(text[j - 1]));
        if (joiner && j + 1 < n && is_alnum(text[j + 1])) {
          if (d == ',' && !is_digit(text[j + 1])) break;
          if (d == '.') has_inner_dot = true;
          j += 2;
          continue;
        }
        break;
      }
      if (j < n && text[j] == '.') {
        std::u32string_view word = text.substr(i, j - i);
        bool single_letter = word.size() == 1 && is_letter(word[0]);
        if (single_letter || has_inner_dot || is_abbreviation(word)) ++j;
      }
      // A possessive ending is a token of its own, as in the annotated corpora.
      if (j - i > 2 && (text[j - 1] == 's' || text[j - 1] == 'S') && is_apostrophe(text[j - 2])) {
        out.push_back(
            {static_cast<uint32_t>(i), static_cast<uint32_t>(j - 2), std::u32string(text.substr(i, j - 2 - i))});
        out.push_back({static_cast<uint32_t>(j - 2), static_cast<uint32_t>(j), std::u32string(text.substr(j - 2, 2))});
        i = j;
        continue;
      }
    } else {
      while (j < n && text[j] == c && !is_alnum(c)) ++j;
    }
    std::u32string word(text.substr(i, j - i));
    if (hyphenated) {
      // The word as it reads, without the hyphen and the line break.
      std::u32string joined;
      for (size_t k = 0; k < word.size(); ++k) {
        if (word[k] == '-' && k + 1 < word.size() && is_space_char(word[k + 1])) {
          while (k + 1 < word.size() && is_space_char(word[k + 1])) ++k;
          continue;
        }
        joined.push_back(word[k]);
      }
      word = std::move(joined);
    }
    out.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j), std::move(word)});
    i = j;
  }
  return out;
}

}  // namespace velmora::ner
