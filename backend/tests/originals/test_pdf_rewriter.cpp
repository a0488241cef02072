// PDFs rewritten in place, checked with qpdf, pdfinfo, pdftotext, pdftoppm, pdfimages and
// Tesseract's command line.
#include "originals/pdf_rewriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_set>

#include "originals/originals_test_support.h"
#include "parsers/pdf_parser.h"
#include "support/pdf_checks.h"

namespace velmora::originals {
namespace {

using testing::client_words;
using testing::fixture;
using testing::run_command;

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

struct Word {
  int page;
  double x0, y0, x1, y1;
  std::string text;
};

/// The words pdftotext finds with their boxes.
std::vector<Word> pdf_words_with_boxes(const std::filesystem::path& pdf) {
  const auto r = run_command("pdftotext -q -bbox " + quoted(pdf) + " -", testing::Stderr::Keep);
  std::vector<Word> words;
  int page = 0;
  static const std::regex word_re(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*)</word>)re");
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("<page ") != std::string::npos) ++page;
    std::smatch m;
    if (!std::regex_search(line, m, word_re)) continue;
    std::string text = std::regex_replace(m[5].str(), std::regex("&amp;"), "&");
    words.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), text});
  }
  return words;
}

bool is_client_word(const std::string& word) {
  const std::string lower = to_lower(word);
  for (const auto& w : client_words())
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

/// Words that no value covers: stripped of value words, tokens and the words that only some
/// values hold ("and", "Cole", "42", "Avenue").
std::vector<Word> uncovered(const std::vector<Word>& words) {
  static const std::regex value_part(R"(^(and|Cole[.,]?|42|Avenue[.,]?)$)");
  std::vector<Word> out;
  for (const auto& w : words)
    if (!is_client_word(w.text) && w.text.find("[[") == std::string::npos && !std::regex_match(w.text, value_part))
      out.push_back(w);
  return out;
}

bool is_placed(const std::string& word) {
  const std::string lower = to_lower(word);
  for (const auto& w : {"rappahan", "pennywhistle", "fairweather", "ashdown", "thistlewood", "vandermeer", "wrenfield",
                        "starling", "oakhurst", "holloway", "marigold", "cornelius"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

/// Every word of `before` has a word of the same text on the same page of `after` within a
/// point of where it was (punctuation left over from a value stands alone afterwards).
void expect_kept_in_place(const std::vector<Word>& before, std::vector<Word> after) {
  static const std::regex punctuation(R"(^[[:punct:]]+$)");
  size_t compared = 0;
  for (const auto& w : before) {
    if (std::regex_match(w.text, punctuation)) continue;
    auto same = std::find_if(after.begin(), after.end(), [&](const Word& a) {
      return a.page == w.page && a.text == w.text && std::abs(a.x0 - w.x0) <= 1.0 && std::abs(a.y0 - w.y0) <= 1.0 &&
             std::abs(a.x1 - w.x1) <= 1.0;
    });
    EXPECT_NE(same, after.end()) << "'" << w.text << "' on page " << w.page << " moved or went";
    if (same != after.end()) after.erase(same);
    ++compared;
  }
  EXPECT_GT(compared, 5u);
}

std::string page_sizes(const std::filesystem::path& pdf) {
  const auto r = run_command("pdfinfo -f 1 -l 1000 " + quoted(pdf) + " | grep -E '^Page +[0-9]+ size'");
  return r.output;
}

void expect_sound_pdf(const std::filesystem::path& pdf) {
  const auto check = run_command("qpdf --check " + quoted(pdf));
  EXPECT_EQ(check.status, 0) << check.output;
}

class PdfRewriter : public testing::RewriterTest {
 protected:
  /// Rewrites a fixture file into the scratch directory; the output must pass qpdf's check
  /// and keep the pages' sizes.
  PdfRewrite rewritten(const std::string& bytes, const std::string& name) {
    PdfRewrite out = rewrite_pdf(bytes, encoding_edits(known));
    const auto in_path = dir.write(name + ".pdf", bytes);
    const auto out_path = dir.write(name + "_out.pdf", out.bytes);
    expect_sound_pdf(out_path);
    EXPECT_EQ(page_sizes(out_path), page_sizes(in_path));
    return out;
  }
};

TEST_F(PdfRewriter, RemovesTheGlyphsAndWritesTheTokenInTheirPlace) {
  const PdfRewrite out = rewritten(fixture("text_3pages.pdf"), "in");
  const auto in_path = dir.path() / "in.pdf";
  const auto out_path = dir.path() / "in_out.pdf";
  EXPECT_EQ(testing::pdfinfo_pages(out_path), 3);

  const auto before = pdf_words_with_boxes(in_path);
  const auto after = pdf_words_with_boxes(out_path);
  for (const auto& w : after) EXPECT_FALSE(is_client_word(w.text)) << w.text;
  // Each token stands where its value began.
  struct Expected {
    int page;
    std::string first_word, token;
  } expected[] = {{1, "Harriet", "[[PERSON:001]]"},
                  {1, "Abernathy", "[[ORG:001]]"},
                  {2, "42", "[[ADDRESS:001]]"},
                  {3, "Harriet", "[[PERSON:001]]"}};
  for (const auto& e : expected) {
    auto value = std::find_if(before.begin(), before.end(),
                              [&](const Word& w) { return w.page == e.page && w.text == e.first_word; });
    ASSERT_NE(value, before.end()) << e.first_word;
    auto token = std::find_if(after.begin(), after.end(), [&](const Word& w) {
      return w.page == e.page && w.text.rfind(e.token, 0) == 0 && std::abs(w.x0 - value->x0) <= 1.0;
    });
    ASSERT_NE(token, after.end()) << e.token << " on page " << e.page;
    EXPECT_LE(std::abs(token->y1 - value->y1), 3.0) << e.token;
  }
  // Every word no value covers keeps its place, within a point.
  expect_kept_in_place(uncovered(before), uncovered(after));
  EXPECT_NE(out.text_after.find("[[ADDRESS:001]]"), std::string::npos);
  EXPECT_EQ(std::count(out.text_after.begin(), out.text_after.end(), '\f'), 2);
}

/// A PDF written by hand so that every place a value can hide is filled: the page content
/// (a standard font, so the words stand in the file as they are), a drawing, a note, an
/// outline entry, the document information and the XMP metadata.
std::string hand_made_pdf() {
  const std::string content =
      "BT /F1 12 Tf 72 700 Td (Letter for Harriet Quinlan of Abernathy and Cole.) Tj ET\n"
      "BT /F1 12 Tf 72 680 Td (Nothing on this line is private at all.) Tj ET\n"
      "0 0 1 rg 400 500 100 50 re f\n";
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Harriet Quinlan</dc:creator>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R /Outlines 8 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R /Annots [7 0 R] >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) + " >>\nstream\n" + xmp + "\nendstream",
      "<< /Type /Annot /Subtype /Text /Rect [500 700 520 720] /Contents (Call Harriet Quinlan) /T (Abernathy and Cole) "
      ">>",
      "<< /Type /Outlines /First 9 0 R /Last 9 0 R /Count 1 >>",
      "<< /Title (Quinlan letter) /Parent 8 0 R /Dest [3 0 R /Fit] >>",
      "<< /Title (Letter to Harriet Quinlan) /Author (Harriet Quinlan) /Subject (Abernathy and Cole LLP) >>",
  };
  return testing::pdf_from_objects(objects, " /Info 10 0 R");
}

/// The colour of one pixel of page 1 rendered at 72 DPI (x, y in points from the top left).
std::array<int, 3> pixel_at(const std::filesystem::path& pdf, int x, int y) {
  const auto r = run_command("pdftoppm -r 72 -f 1 -l 1 " + quoted(pdf), testing::Stderr::Keep);
  // P6, width, height, 255, then RGB bytes.
  std::istringstream in(r.output);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
  if (magic != "P6" || at + 2 >= data.size()) return {-1, -1, -1};
  return {static_cast<uint8_t>(data[at]), static_cast<uint8_t>(data[at + 1]), static_cast<uint8_t>(data[at + 2])};
}

TEST_F(PdfRewriter, LeavesNoValueAnywhereInTheFileAndKeepsWhatNoValueCovers) {
  rewritten(hand_made_pdf(), "hand");
  const auto in_path = dir.path() / "hand.pdf";
  const auto out_path = dir.path() / "hand_out.pdf";

  // Every object and stream of the file, uncompressed.
  const auto qdf = run_command("qpdf --qdf --object-streams=disable " + quoted(out_path) + " -", testing::Stderr::Keep);
  const std::string all = to_lower(qdf.output);
  ASSERT_FALSE(all.empty());
  for (const auto& w : client_words()) EXPECT_EQ(all.find(w), std::string::npos) << w;

  const auto info = run_command("pdfinfo " + quoted(out_path)).output;
  EXPECT_NE(info.find("Letter to [[PERSON:001]]"), std::string::npos) << info;
  EXPECT_EQ(info.find("Author:"), std::string::npos) << info;

  expect_kept_in_place(uncovered(pdf_words_with_boxes(in_path)), uncovered(pdf_words_with_boxes(out_path)));
  EXPECT_NE(testing::pdf_words(out_path).find("Letter for [[PERSON:001]] of [[ORG:001]]"), std::string::npos)
      << testing::pdf_words(out_path);
  // The drawing no value covers is still there (the blue box at 400..500 x 242..292 from the top).
  EXPECT_EQ(pixel_at(out_path, 450, 267), (std::array<int, 3>{0, 0, 255}));
}

/// Three pages alike to the byte, each its own object, and a dictionary with an empty key
/// (`/`), as some writers leave them.
std::string pdf_with_equal_pages_and_an_empty_key() {
  const std::string content =
      "BT /F1 12 Tf 72 700 Td (Minutes kept for Harriet Quinlan today, at the office of the firm.) Tj ET\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R / 9 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
  };
  for (int page = 0; page < 3; ++page)
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 6 0 R >> >> "
        "/Contents " +
        std::to_string(7 + (page == 2 ? 1 : 0)) + " 0 R >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  objects.push_back("<< /Note (kept) >>");
  return testing::pdf_from_objects(objects);
}

TEST_F(PdfRewriter, EqualPagesStayApartAndAnEmptyKeyIsWrittenSoundly) {
  const std::string input = pdf_with_equal_pages_and_an_empty_key();
  const auto in_path = dir.write("equal.pdf", input);
  ASSERT_EQ(run_command("qpdf --check " + quoted(in_path)).status, 0);
  const PdfRewrite out = rewritten(input, "equal");
  const auto out_path = dir.path() / "equal_out.pdf";
  EXPECT_EQ(testing::pdfinfo_pages(out_path), 3);
  // Three page objects, each listed once.
  const auto pages = run_command("qpdf --show-pages " + quoted(out_path)).output;
  std::set<std::string> objects;
  static const std::regex page_line(R"(page \d+: (\d+) 0 R)");
  for (auto it = std::sregex_iterator(pages.begin(), pages.end(), page_line); it != std::sregex_iterator(); ++it)
    objects.insert((*it)[1].str());
  EXPECT_EQ(objects.size(), 3u) << pages;
  EXPECT_EQ(std::count(out.text_after.begin(), out.text_after.end(), '\f'), 2);
  EXPECT_EQ(to_lower(out.text_after).find("quinlan"), std::string::npos);
}

/// Two pages of a letter whose values run over the page break: "Abernathy and" ends page 1,
/// "Cole," begins page 2, and the same across pages 2 and 3 with "Harriet" / "Quinlan".
std::string pdf_with_values_over_page_breaks() {
  auto content = [](const std::string& top, const std::string& bottom) {
    const std::string text =
        "BT /F1 12 Tf 72 700 Td (" + top + ") Tj ET\nBT /F1 12 Tf 72 100 Td (" + bottom + ") Tj ET\n";
    return "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "endstream";
  };
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
      ">> /Contents ";
  return testing::pdf_from_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R] /Count 3 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      page + "5 0 R >>",
      content("The lease was signed on the first of May.", "It was drafted for Abernathy and"),
      page + "7 0 R >>",
      content("Cole, by their counsel, who wrote to Ms.", "Rent is due monthly. A copy went to Harriet"),
      page + "9 0 R >>",
      content("Quinlan, the tenant, the same week.", "Nothing on this line is private."),
  });
}

TEST_F(PdfRewriter, AValueRunningOverAPageBreakIsReplacedOnBothPages) {
  const PdfRewrite out = rewritten(pdf_with_values_over_page_breaks(), "breaks");
  const auto in_path = dir.path() / "breaks.pdf";
  const auto out_path = dir.path() / "breaks_out.pdf";
  const auto after = pdf_words_with_boxes(out_path);
  for (const auto& w : after) EXPECT_FALSE(is_client_word(w.text)) << w.text << " on page " << w.page;
  for (const auto& w : after) EXPECT_NE(w.text.rfind("Cole", 0), 0u) << "on page " << w.page;
  // The token stands where the value begins; the rest of it leaves the next page's first line.
  auto token_on = [&](int page, const std::string& token) {
    return std::any_of(after.begin(), after.end(),
                       [&](const Word& w) { return w.page == page && w.text.rfind(token, 0) == 0; });
  };
  EXPECT_TRUE(token_on(1, "[[ORG:001]]"));
  EXPECT_TRUE(token_on(2, "[[PERSON:001]]"));
  EXPECT_FALSE(token_on(2, "[[ORG:001]]"));
  EXPECT_FALSE(token_on(3, "[[PERSON:001]]"));
  // What follows the carried part, and every other word, keeps its place.
  expect_kept_in_place(uncovered(pdf_words_with_boxes(in_path)), uncovered(after));
  const std::string text = to_lower(out.text_after);
  for (const auto& w : client_words()) EXPECT_EQ(text.find(w), std::string::npos) << w;
  EXPECT_NE(text.find("by their counsel"), std::string::npos);
  EXPECT_NE(text.find("the tenant"), std::string::npos);
}

/// Netpbm images as pdfimages writes them (P4 bitmaps, P5 grey, P6 colour): is the pixel white?
struct Netpbm {
  std::string magic;
  int width = 0, height = 0;
  std::string data;

  static Netpbm read(const std::string& bytes) {
    Netpbm img;
    std::istringstream in(bytes);
    int max = 1;
    in >> img.magic >> img.width >> img.height;
    if (img.magic != "P4") in >> max;
    in.get();
    img.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return img;
  }
  bool white(int x, int y) const {
    if (magic == "P4") {
      const size_t row = (static_cast<size_t>(width) + 7) / 8;
      const auto byte = static_cast<uint8_t>(data[static_cast<size_t>(y) * row + static_cast<size_t>(x) / 8]);
      return ((byte >> (7 - x % 8)) & 1) == 0;
    }
    const size_t channels = magic == "P6" ? 3 : 1;
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * channels;
    for (size_t c = 0; c < channels; ++c)
      if (static_cast<uint8_t>(data[at + c]) < 200) return false;
    return true;
  }
};

struct Box {
  std::string text;
  int left, top, width, height;
};

/// Tesseract's words on a page image, with their boxes in pixels.
std::vector<Box> tesseract_words(const std::filesystem::path& image) {
  const auto r = run_command("tesseract " + quoted(image) + " - --psm 6 tsv", testing::Stderr::Keep);
  std::vector<Box> boxes;
  std::istringstream in(r.output);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
    if (f.size() == 12 && !f[11].empty())
      boxes.push_back({f[11], std::stoi(f[6]), std::stoi(f[7]), std::stoi(f[8]), std::stoi(f[9])});
  }
  return boxes;
}

TEST_F(PdfRewriter, PaintsOverTheWordsOfScannedPages) {
  const PdfRewrite out = rewritten(fixture("scanned_3pages.pdf"), "scan");
  EXPECT_NE(out.text_after.find("[[PERSON:001]]"), std::string::npos) << out.text_after;
  EXPECT_NE(out.text_after.find("[[ORG:001]]"), std::string::npos) << out.text_after;

  run_command("cd " + quoted(dir.path()) +
              " && pdftoppm -r 300 -f 1 -l 2 -png scan.pdf in && pdftoppm -r 300 -f 1 -l 2 -png "
              "scan_out.pdf out && pdfimages -f 1 -l 2 scan_out.pdf img");
  for (int page = 1; page <= 2; ++page) {
    // OCR of the output finds none of the values.
    const auto ocr =
        run_command("tesseract " + quoted(dir.path() / ("out-" + std::to_string(page) + ".png")) + " - --psm 6",
                    testing::Stderr::Keep);
    for (const auto& w : client_words())
      EXPECT_EQ(to_lower(ocr.output).find(w), std::string::npos) << page << ": " << ocr.output;

    // The page image itself is painted white over every box where OCR of the input read a value word.
    const auto image = Netpbm::read(read_file((dir.path() / ("img-00" + std::to_string(page - 1))).string() + ".pbm"));
    ASSERT_EQ(image.magic, "P4");
    int checked = 0;
    for (const auto& box : tesseract_words(dir.path() / ("in-" + std::to_string(page) + ".png"))) {
      if (!is_client_word(box.text)) continue;
      for (int y = box.top + 2; y < box.top + box.height - 2; ++y)
        for (int x = box.left + 2; x < box.left + box.width - 2; ++x) ASSERT_TRUE(image.white(x, y)) << box.text;
      ++checked;
    }
    EXPECT_GE(checked, 1) << "page " << page;
  }
}

/// Every value the parts fixture places, by the words that must not survive anywhere.
struct PlacedValue {
  const char* category;
  const char* value;
};
constexpr PlacedValue kPlacedValues[] = {
    {"LOCATION", "Rappahannock"},    {"PERSON", "Marigold Pennywhistle"}, {"PERSON", "Bartholomew Fairweather"},
    {"PERSON", "Cornelius Ashdown"}, {"PERSON", "Ophelia Thistlewood"},   {"PERSON", "Leopold Vandermeer"},
    {"PERSON", "Tobias Wrenfield"},  {"PERSON", "Genevieve Starling"},    {"PERSON", "Percival Oakhurst"},
    {"PERSON", "Winifred Holloway"},
};
const std::vector<std::string>& placed_words() {
  static const std::vector<std::string> words = {"rappahan", "nock river",  "pennywhistle", "fairweather",
                                                 "ashdown",  "thistlewood", "vandermeer",   "wrenfield",
                                                 "starling", "oakhurst",    "holloway"};
  return words;
}

class PdfRewriterParts : public PdfRewriter {
 protected:
  void SetUp() override {
    for (const auto& v : kPlacedValues) map.encode(v.category, v.value);
    known = engine::KnownValues(map, engine::EntityScope::Active);
  }
};

TEST_F(PdfRewriterParts, EveryPartOfTheFileIsRewrittenAndWhatActsByItselfGoes) {
  const std::string input = testing::pdf_with_every_part(dir);
  const PdfRewrite out = rewritten(input, "parts");
  const auto in_path = dir.path() / "parts.pdf";
  const auto out_path = dir.path() / "parts_out.pdf";

  // Every object and stream of the file, uncompressed, holds none of the values, no script,
  // no launch action and no attached file.
  const auto qdf = run_command("qpdf --qdf --object-streams=disable " + quoted(out_path) + " -", testing::Stderr::Keep);
  const std::string all = to_lower(qdf.output);
  ASSERT_GT(all.size(), 1000u);
  std::vector<std::string> words = client_words();
  words.insert(words.end(), placed_words().begin(), placed_words().end());
  for (const auto& w : words) {
    EXPECT_EQ(all.find(w), std::string::npos) << w;
    EXPECT_EQ(to_lower(out.text_after).find(w), std::string::npos) << w;
  }
  for (const char* active : {"/javascript", "app.alert", "/launch", "calc.exe", "/embeddedfile", "/openaction"})
    EXPECT_EQ(all.find(active), std::string::npos) << active;
  EXPECT_FALSE(std::regex_search(all, std::regex("/aa[^a-z]"))) << "an additional action";

  // What a reader sees: the tokens where the values were, in the page and in the form.
  const std::string seen = testing::pdf_words(out_path);
  EXPECT_NE(seen.find("Engagement letter for [[PERSON:001]] of [[ADDRESS:001]]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Counsel: [[ORG:001]]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("lies by the [[LOCATION:001]] river"), std::string::npos) << seen;
  const auto token_of = [&](const char* category, const char* value) { return map.encode(category, value); };
  EXPECT_NE(seen.find(token_of("PERSON", "Marigold Pennywhistle")), std::string::npos) << seen;
  // The residual text is read as upload reads it: the form field is there with its token.
  const parsers::PdfTextLayers after = parsers::read_text_layers(out.bytes);
  EXPECT_EQ(after.text, out.text_after);
  auto field = std::find_if(after.parts.begin(), after.parts.end(),
                            [](const parsers::TextPart& p) { return p.kind == "form_field"; });
  ASSERT_NE(field, after.parts.end());
  EXPECT_NE(out.text_after.find(token_of("PERSON", "Marigold Pennywhistle")), std::string::npos) << out.text_after;
  EXPECT_NE(out.text_after.find(token_of("PERSON", "Cornelius Ashdown")), std::string::npos) << out.text_after;
  EXPECT_NE(out.text_after.find(token_of("PERSON", "Leopold Vandermeer")), std::string::npos) << out.text_after;

  // No glyph that no value covers went or moved: the line that ends in a broken value, the
  // line after the letter-spaced one and the second page are as they were.
  static const std::regex value_word(R"(^(Rappahan-|nock|\[\[.*|Quinlan|Estate|Q|u|i|n|l|a|E|s|t|e)$)");
  auto kept = [&](const std::vector<Word>& ws) {
    std::vector<Word> out_words;
    for (const auto& w : uncovered(ws))
      if (!std::regex_match(w.text, value_word) && !is_placed(w.text)) out_words.push_back(w);
    return out_words;
  };
  const auto before_words = kept(pdf_words_with_boxes(in_path));
  expect_kept_in_place(before_words, kept(pdf_words_with_boxes(out_path)));
  for (const char* word : {"Windows", "either", "river,", "exactly", "second"})
    EXPECT_TRUE(std::any_of(before_words.begin(), before_words.end(), [&](const Word& w) { return w.text == word; }))
        << word;
}

TEST_F(PdfRewriterParts, EmptyUserPasswordIsRewrittenAndARealOneRefused) {
  testing::pdf_with_every_part(dir);
  const auto in = dir.path() / "parts.pdf";
  const auto open_file = dir.path() / "open.pdf";
  const std::string open = testing::pdf_parts_tool("encrypt " + quoted(in) + " " + quoted(open_file), open_file);
  const PdfRewrite out = rewritten(open, "open");
  EXPECT_NE(out.text_after.find("[[PERSON:001]]"), std::string::npos);
  EXPECT_EQ(to_lower(out.text_after).find("pennywhistle"), std::string::npos);
  // Written out without encryption: qpdf reads it as it is.
  const auto info = run_command("qpdf --show-encryption " + quoted(dir.path() / "open_out.pdf"));
  EXPECT_NE(info.output.find("not encrypted"), std::string::npos) << info.output;
}

/// The first word of five or more letters in `text` that pdftotext sees as often as a word of
/// its own, to stand for a value found in the file (where the two readers part, as over text
/// drawn on top of other text, the word says nothing of the rewriter).
std::string value_word_of(const std::string& text, const std::vector<Word>& words) {
  static const std::regex letters(R"(\b[A-Za-z]{5,}\b)");
  std::map<std::string, int> seen;
  for (const auto& w : words) ++seen[to_lower(w.text)];
  std::map<std::string, int> ours;
  const std::string lower = to_lower(text);
  for (auto it = std::sregex_iterator(lower.begin(), lower.end(), letters); it != std::sregex_iterator(); ++it)
    ++ours[it->str()];
  for (auto it = std::sregex_iterator(text.begin(), text.end(), letters); it != std::sregex_iterator(); ++it) {
    const std::string w = to_lower(it->str());
    if (seen[w] == ours[w]) return it->str();
  }
  return std::string();
}

int qpdf_check(const std::filesystem::path& pdf) { return run_command("qpdf --check " + quoted(pdf)).status; }

TEST(PdfRewriterRealFiles, StaySoundKeepTheirWordsAndLoseTheValue) {
  const std::filesystem::path folder = std::filesystem::path(VELMORA_ROOT) / ".." / "shared" / "realfiles" / "pdf";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no real files at " << folder;
  testing::ScratchDir dir;
  int rewritten = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (to_lower(entry.path().extension().string()) != ".pdf") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string bytes = read_file(entry.path().string());
    parsers::PdfTextLayers layers;
    try {
      layers = parsers::read_text_layers(bytes);
    } catch (const parsers::PdfError&) {
      // Refused at upload (damaged, or locked by a password): the rewriter refuses it too.
      EXPECT_ANY_THROW(rewrite_pdf(bytes, [](std::u32string_view) { return std::vector<TextEdit>{}; }));
      continue;
    }
    const auto before = pdf_words_with_boxes(entry.path());
    const std::string value = value_word_of(layers.text, before);
    engine::EntityMap map;
    if (!value.empty()) map.encode("ORG", value);
    const engine::KnownValues known(map, engine::EntityScope::Active);
    PdfRewrite out;
    try {
      out = rewrite_pdf(bytes, encoding_edits(known));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "read at upload but not rewritten: " << e.what();
      continue;
    }
    ++rewritten;
    const auto out_path = dir.write("out.pdf", out.bytes);
    const int in_status = qpdf_check(entry.path());
    const int out_status = qpdf_check(out_path);
    // qpdf: 0 clean, 3 warnings only, 2 errors.
    if (in_status == 0) {
      EXPECT_EQ(out_status, 0);
    } else if (in_status == 3) {
      EXPECT_NE(out_status, 2);
    }
    const auto after = pdf_words_with_boxes(out_path);
    const std::string lower_value = to_lower(value);
    for (const auto& w : after) {
      if (!value.empty()) {
        EXPECT_NE(to_lower(w.text), lower_value) << "the value is still there";
      }
    }
    // Every other word keeps its place, within a point.
    std::vector<Word> remaining = after;
    int moved = 0;
    for (const auto& w : before) {
      if (!value.empty() && to_lower(w.text).find(lower_value) != std::string::npos) continue;
      auto same = std::find_if(remaining.begin(), remaining.end(), [&](const Word& a) {
        return a.page == w.page && a.text == w.text && std::abs(a.x0 - w.x0) <= 1.0 && std::abs(a.y0 - w.y0) <= 1.0;
      });
      if (same == remaining.end()) {
        if (++moved <= 3)
          ADD_FAILURE() << "'" << w.text << "' on page " << w.page << " moved or went (value " << value << ")";
      } else {
        remaining.erase(same);
      }
    }
  }
  EXPECT_GT(rewritten, 40);
}

TEST_F(PdfRewriter, RefusesEncryptedAndDamagedFiles) {
  const auto plain = dir.write("plain.pdf", fixture("text_3pages.pdf"));
  const auto locked = dir.path() / "locked.pdf";
  ASSERT_EQ(run_command("qpdf --encrypt secret secret 256 -- " + quoted(plain) + " " + quoted(locked)).status, 0);
  const std::string locked_bytes = read_file(locked.string());
  EXPECT_THROW(rewrite_pdf(locked_bytes, encoding_edits(known)), PasswordProtectedError);
  EXPECT_THROW(read_pdf_text(locked_bytes), PasswordProtectedError);
  for (const std::string& bytes : {fixture("damaged.pdf"), std::string("not a pdf at all"), std::string()}) {
    EXPECT_THROW(rewrite_pdf(bytes, encoding_edits(known)), UnreadableFileError);
    EXPECT_THROW(read_pdf_text(bytes), UnreadableFileError);
  }
}

}  // namespace
}  // namespace velmora::originals
