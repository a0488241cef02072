#include <gtest/gtest.h>

#include <regex>

#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

using namespace velmora;

TEST(Text, Utf32RoundTripAndMalformedBytes) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::u32string u = to_u32(s);
  ASSERT_EQ(u.size(), 4u);
  EXPECT_EQ(u[3], U'\U0001F600');
  EXPECT_EQ(to_utf8(u), s);
  EXPECT_EQ(to_u32("a\xFF"
                   "b"),
            (std::u32string{U'a', 0xFFFD, U'b'}));
  EXPECT_EQ(code_point_count(s), 4u);
}

TEST(Text, PiecesCoverTheTextAndEndAtBreaksNeverInsideACharacter) {
  struct Case {
    std::string name, text;
    size_t limit;
    std::vector<std::string> pieces;
  } cases[] = {
      {"short text is one piece", "one line\n", 64, {"one line\n"}},
      {"a paragraph break wins over a line break", "aaaa\n\nbbb\ncc dd", 12, {"aaaa\n\nbbb\n", "cc dd"}},
      {"a line break in the second half", "aaaaaaa\nbbbbbb", 10, {"aaaaaaa\n", "bbbbbb"}},
      {"a sentence end, then white space", "aaaa. bb cc", 8, {"aaaa. ", "bb cc"}},
      // Two-byte letters with nowhere to break: cut hard, but between characters.
      {"hard cut between characters", "\xc3\xa4\xc3\xa4\xc3\xa4", 3, {"\xc3\xa4", "\xc3\xa4", "\xc3\xa4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const TextPiece& p : text_pieces(std::string_view(c.text), c.limit))
      got.push_back(c.text.substr(p.start, p.end - p.start));
    EXPECT_EQ(got, c.pieces);
  }
  // Malformed bytes read a piece at a time give what the whole text gives.
  std::string bytes;
  for (int i = 0; bytes.size() < (3u << 20); ++i) bytes += i % 7 ? "Z\xc3\xbcrich \xff\xc3 " : "\xe2\x82\xac\n";
  EXPECT_EQ(well_formed_utf8(bytes), to_utf8(to_u32(bytes)));
}

// Spans read by code-point offsets from the UTF-8 text are the spans of its wide form, in
// any order of asking, malformed bytes counted as to_u32 counts them.
TEST(Text, CodePointIndexReadsTheSpansOfTheWideForm) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += i % 5 ? "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80 " : "ab\xff\xc3 cd\n";
  const std::u32string wide = to_u32(text);
  CodePointIndex index(text);
  ASSERT_EQ(index.size(), wide.size());
  EXPECT_EQ(index.byte_at(wide.size()), text.size());
  auto expect_span = [&](size_t from, size_t to) {
    const std::string_view got = index.slice(from, to);
    EXPECT_EQ(to_utf8(to_u32(got)), to_utf8(std::u32string_view(wide).substr(from, to - from))) << from << ".." << to;
  };
  for (size_t from = 0; from + 50 < wide.size(); from += 97) expect_span(from, from + 50);  // rising
  for (size_t from = wide.size() - 60; from > 1100; from -= 1013) expect_span(from - 40, from + 45);  // falling
  expect_span(0, wide.size());
  EXPECT_TRUE(index.slice(10, 5).empty());
  EXPECT_EQ(index.slice(wide.size() - 3, wide.size() + 100).size(), index.slice(wide.size() - 3, wide.size()).size());
}

TEST(Text, StripAndLowerFollowPython) {
  EXPECT_EQ(strip(" \t\x1c hi \xC2\xA0"), "hi");
  EXPECT_EQ(to_lower("\xC4\xB0stanbul"), "i\xCC\x87stanbul");  // full mapping, not ASCII
  EXPECT_EQ(to_lower("ACME"), "acme");
  EXPECT_EQ(value_key("  John SMITH "), "john smith");
  EXPECT_EQ(value_key("DANIEL R.\n  FITZGERALD\f"), "daniel r. fitzgerald");
}

TEST(Text, OneValueKeyForEveryWayAValueIsWritten) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Rappahan-\nnock", "Rappahannock", true},  // a line-end hyphen joins its word
      {"Rappahan-\r\n  nock", "rappahannock", true},
      {"F.\nLaden", "F. Laden", true},         // a line break is a blank
      {"Smith-\nJones", "Smith-Jones", true},  // before a capital the hyphen is the name's
      {"Smith-\nJones", "SmithJones", false},
      {"Nazl\u0131 Kaya", "Nazli Kaya", true},  // capitals erase the dot: NAZLI is both
      {"NAZLI KAYA", "Nazl\u0131 Kaya", true},
      {"\u0130zmir", "izmir", true},
      {"G\u00f6lc\u00fckl\u00fc", "Golcuklu", false},                  // accents are letters of the name
      {"Sta\u00adtion", "Station", true},                              // a soft hyphen is never seen
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", true},  // final sigma folds too
      {"well-known", "well-\nknown", false},
      {"555-234-5678", "555-234-5678 ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(value_key(c.a) == value_key(c.b), c.same) << c.a << " / " << c.b;
  // Folding keeps one character for one.
  EXPECT_EQ(fold_key_char(U'\u0130'), U'i');
  EXPECT_EQ(fold_key_char(U'\u0131'), U'i');
  EXPECT_EQ(fold_key_char(U'\u00c9'), U'\u00e9');
}

TEST(Text, NewlinesAndLines) {
  // The copy and the in-place form agree, on breaks at either end and runs of them.
  for (const std::string text : {"a\r\nb\rc\n", "", "\r", "\r\n", "\r\r\n\n", "x\r", "\rx", "\r\n\r\r\nx\r\n",
                                 "no breaks", "caf\xc3\xa9\r\n\xe2\x82\xac\r"}) {
    std::string in_place = text;
    normalize_newlines_in_place(in_place);
    EXPECT_EQ(in_place, normalize_newlines(text)) << text;
    EXPECT_EQ(in_place.find('\r'), std::string::npos) << text;
  }
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(split_lines("a\n\nb\r\nc"), (std::vector<std::string>{"a", "", "b", "c"}));
}

TEST(Ids, UuidAndHashForms) {
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(uuid4(), uuid));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Time, IsoStampForm) {
  std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$)");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(now_iso(), form));
}

TEST(Text, Base64FollowsRfc4648) {
  // The standard's own test vectors, plus bytes above 0x7f.
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"f", "Zg=="},
                                                        {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},
                                                        {"foob", "Zm9vYg=="},
                                                        {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"},
                                                        {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(base64_encode(in), out) << in;
  }
}
