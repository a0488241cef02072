#pragma once
// Splits text into word tokens for the built-in recogniser. Offsets are code points so that
// spans map straight back onto the UTF-32 text the detection engine works on.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ner {

struct Token {
  uint32_t start = 0;  // code-point offset of the first character
  uint32_t end = 0;    // one past the last character
  std::u32string text;
};

/// Words keep inner apostrophes, hyphens, ampersands and dots ("O'Brien", "AT&T", "U.S.");
/// a trailing dot stays on initials, dotted abbreviations and known short forms ("Inc.",
/// "Esq.") so that a sentence-final dot elsewhere is a token of its own. A possessive "'s"
/// is split off. Every other non-space character is a token; runs of one repeated
/// punctuation character ("....") form one token.
std::vector<Token> tokenize(std::u32string_view text);

/// The word as the model's features read it: Latin letters with marks, and the letters of
/// other Latin alphabets (Turkish dotless i, Polish l with stroke, Nordic o with stroke, ash,
/// sharp s), written with the plain letters English text uses ("Kılıç" -> "Kilic",
/// "Łódź" -> "Lodz"), and a curly apostrophe as a straight one. The model learnt
/// names from English text, where such names mostly appear without their marks. A word of
/// plain ASCII comes back as it is.
std::u32string plain_latin(std::u32string_view word);

bool is_letter(char32_t c);
bool is_digit(char32_t c);
bool is_upper(char32_t c);
bool is_lower(char32_t c);
char32_t lower_char(char32_t c);
char32_t upper_char(char32_t c);
std::u32string lower(std::u32string_view s);
std::u32string upper(std::u32string_view s);

}  // namespace velmora::ner
