#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "parser_test_support.h"
#include "parsers/pdf_mupdf.h"
#include "parsers/pdf_parser.h"
#include "parsers/text_layout.h"

namespace velmora::parsers {
namespace {

using testing::fixture;

TEST(PdfParser, TextLayerPagesJoinedByFormFeeds) {
  const std::string bytes = fixture("text_3pages.pdf");
  const std::string text = pdf_parser::extract_text(bytes);
  const std::vector<std::string> pages = split(text, '\f');
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find("Harriet Quinlan"), std::string::npos);
  EXPECT_NE(pages[1].find("42 Larkspur"), std::string::npos);
  EXPECT_NE(pages[2].find("Martin Cole"), std::string::npos);
  // Cleaning rejoins the line that LibreOffice broke before a lower-case word.
  EXPECT_NE(pages[0].find("described below."), std::string::npos);
  // Stripping a page again must change nothing, which shows that no white space is left around the
  // form feeds.
  for (const auto& page : pages) EXPECT_EQ(page, strip(page));

  const auto records = detect_ocr_pages(bytes);
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].page, i + 1);
    EXPECT_FALSE(records[i].requires_ocr);
    EXPECT_GT(records[i].char_count, OCR_THRESHOLD);
  }
}

TEST(PdfParser, LongDocumentsReadByTwoThreadsKeepPageOrder) {
  // Long enough to be read in two halves at once; every fifth page is too short to count as
  // a text layer, so the records' order shows too.
  std::string text;
  // Pages 5, 10 and so on up to 40 hold just "Page N", far below the threshold, while the others
  // run past 50 characters. With 41 pages the two halves cannot be equal, so a wrong split point
  // would lose or repeat a page.
  for (int p = 1; p <= 41; ++p) {
    if (p > 1) text += '\f';
    text += p % 5 == 0 ? "Page " + std::to_string(p)
                       : "Page " + std::to_string(p) + " of the deposition of witness number " + std::to_string(p) +
                             ", taken at the courthouse.";
  }
  const std::string bytes = generate_pdf_bytes(text);
  const PdfTextLayers layers = read_text_layers(bytes);
  // The expected text is rebuilt one page at a time from the same bytes, which gives a sequential
  // reference for the threaded result.
  const PdfDocument doc = PdfDocument::open(bytes);
  ASSERT_EQ(doc.page_count(), 41);
  ASSERT_EQ(layers.pages.size(), 41u);
  std::string expected;
  for (int i = 0; i < 41; ++i) {
    if (i) expected += '\f';
    expected += clean_extracted_text(doc.text_layer(i));
    EXPECT_EQ(layers.pages[i].page, i + 1);
    EXPECT_EQ(layers.pages[i].requires_ocr, (i + 1) % 5 == 0) << "page " << i + 1;
  }
  EXPECT_EQ(layers.text, expected);
  EXPECT_NE(layers.text.find("witness number 41,"), std::string::npos);
  // Cutting the file to a third removes its end, where a PDF keeps its cross-reference data. The
  // failure must reach the caller as a PdfError.
  EXPECT_THROW(read_text_layers(bytes.substr(0, bytes.size() / 3)), PdfError);
}

/// The text of `part` (offsets in code points).
std::string part_text(const std::string& text, const TextPart& part) {
  const std::u32string u = to_u32(text);
  return to_utf8(std::u32string_view(u).substr(part.start, part.end - part.start));
}

TEST(PdfParser, ReadsEveryPartOfTheFileAfterItsPages) {
  testing::ScratchDir dir;
  const PdfTextLayers layers = read_text_layers(testing::pdf_with_every_part(dir));
  ASSERT_EQ(layers.pages.size(), 2u);
  // Still two pages by the form-feed rule: the other parts follow the last page.
  EXPECT_EQ(std::count(layers.text.begin(), layers.text.end(), '\f'), 1);
  ASSERT_GE(layers.parts.size(), 2u);
  EXPECT_EQ(layers.parts[0].kind, "page");
  EXPECT_EQ(layers.parts[0].label, "Page 1");
  EXPECT_EQ(layers.parts[1].label, "Page 2");
  const std::string page1 = part_text(layers.text, layers.parts[0]);
  EXPECT_NE(page1.find("Harriet Quinlan of 42 Larkspur Avenue"), std::string::npos) << page1;
  EXPECT_NE(page1.find("Abernathy and Cole"), std::string::npos) << "text drawn by a Form XObject";
  // Written letter by letter, read as words.
  EXPECT_NE(page1.find("Quinlan Estate"), std::string::npos) << page1;
  EXPECT_NE(page1.find("Rappahannock river"), std::string::npos) << page1;

  struct Placed {
    std::string kind, label_start, value;
  } placed[] = {
      {"form_field", "Form field insured", "Marigold Pennywhistle"},
      {"form_field", "Form data claimant", "Bartholomew Fairweather"},
      {"annotation", "Annotation by Ophelia Thistlewood on page 2", "Call Cornelius Ashdown"},
      {"annotation", "Annotation author", "Ophelia Thistlewood"},
      {"bookmark", "Bookmark", "Dossier of Leopold Vandermeer"},
      {"attachment", "Attached file", "Tobias_Wrenfield_medical.txt"},
      {"metadata", "Metadata Author", "Genevieve Starling"},
      {"metadata", "Metadata Title", "Matter of Percival Oakhurst"},
      {"metadata", "Metadata dc:description", "Estate of Winifred Holloway"},
  };
  for (const auto& p : placed) {
    auto at = std::find_if(layers.parts.begin(), layers.parts.end(), [&](const TextPart& part) {
      return part.kind == p.kind && part.label.rfind(p.label_start, 0) == 0 && part_text(layers.text, part) == p.value;
    });
    EXPECT_NE(at, layers.parts.end()) << p.kind << " " << p.value;
  }
  // Each part after the pages stands in its own block; parts never overlap.
  for (size_t i = 1; i < layers.parts.size(); ++i) {
    EXPECT_LE(layers.parts[i - 1].end, layers.parts[i].start);
    if (layers.parts[i].kind != "page") {
      const std::u32string u = to_u32(layers.text);
      EXPECT_EQ(to_utf8(std::u32string_view(u).substr(layers.parts[i].start - 2, 2)), "\n\n");
    }
  }
  // The writing application and the script are not text of the document.
  EXPECT_EQ(layers.text.find("ReportLab"), std::string::npos);
  EXPECT_EQ(layers.text.find("Velmora fixture writer"), std::string::npos);
  EXPECT_EQ(layers.text.find("app.alert"), std::string::npos);
  // The upload text is what extract_text gives.
  EXPECT_EQ(pdf_parser::extract_text(testing::pdf_with_every_part(dir, "again.pdf")), layers.text);
}

TEST(PdfParser, EmptyUserPasswordOpensAndARealOneRefuses) {
  testing::ScratchDir dir;
  const std::string plain = testing::pdf_with_every_part(dir);
  const auto in = dir.path() / "parts.pdf";
  const auto open_file = dir.path() / "open.pdf";
  const auto locked_file = dir.path() / "locked.pdf";
  const std::string open =
      testing::pdf_parts_tool("encrypt '" + in.string() + "' '" + open_file.string() + "'", open_file);
  const std::string locked =
      testing::pdf_parts_tool("locked '" + in.string() + "' '" + locked_file.string() + "'", locked_file);
  EXPECT_EQ(pdf_parser::extract_text(open), pdf_parser::extract_text(plain));
  EXPECT_THROW(pdf_parser::extract_text(locked), PdfPasswordError);
}

TEST(PdfParser, ThresholdIsFiftyCharacters) {
  const auto records = detect_ocr_pages(fixture("threshold_50_49.pdf"));
  ASSERT_EQ(records.size(), 2u);
  // The boundary itself counts as text: 50 characters need no OCR, 49 do.
  EXPECT_EQ(records[0].char_count, 50u);
  EXPECT_FALSE(records[0].requires_ocr);
  EXPECT_EQ(records[1].char_count, 49u);
  EXPECT_TRUE(records[1].requires_ocr);
}

TEST(PdfParser, ScannedPagesHaveNoTextAndNeedOcr) {
  const std::string bytes = fixture("scanned_3pages.pdf");
  // Three empty pages still give two separators, so the page count survives in the text.
  EXPECT_EQ(pdf_parser::extract_text(bytes), "\f\f");
  const auto records = detect_ocr_pages(bytes);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.char_count, 0u);
    EXPECT_TRUE(r.requires_ocr);
  }
  // The decision is made page by page; one scanned page does not send its text neighbour to OCR.
  const auto mixed = detect_ocr_pages(fixture("mixed_text_scan.pdf"));
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_FALSE(mixed[0].requires_ocr);
  EXPECT_TRUE(mixed[1].requires_ocr);
}

TEST(PdfParser, PdfWithoutPages) {
  const std::string bytes = fixture("empty_no_pages.pdf");
  // A readable document with no pages is not an error, unlike the damaged and empty inputs in
  // UnreadableInputThrows.
  EXPECT_EQ(pdf_parser::extract_text(bytes), "");
  EXPECT_TRUE(detect_ocr_pages(bytes).empty());
}

TEST(PdfParser, UnreadableInputThrows) {
  for (const char* name : {"damaged.pdf", "legacy.doc"}) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(name);
    EXPECT_THROW(pdf_parser::extract_text(bytes), PdfError);
    EXPECT_THROW(detect_ocr_pages(bytes), PdfError);
  }
  // Empty input is refused rather than taken for a document without pages.
  EXPECT_THROW(pdf_parser::extract_text(""), PdfError);
}

TEST(PdfParser, RendersPagePngAtScale) {
  const std::string bytes = fixture("text_3pages.pdf");
  PdfDocument doc = PdfDocument::open(bytes);
  // The scale is in pixels per point, so 150 DPI is 150 / 72.
  const std::string png = doc.render_png(0, 150.0 / 72.0);
  // A PNG has an 8-byte signature, then the IHDR length and type, which puts the width at byte 16
  // and the height at byte 20. Reading both needs 24 bytes.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG stores integers with the high byte first. Each char goes through uint8_t before widening,
  // or a byte above 127 would be sign-extended and spoil the higher bits.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // US Letter (612 x 792 pt) at 150 DPI.
  EXPECT_EQ(be32(16), 1275u);
  // 792 pt x 150 / 72 = 1650, and likewise 612 pt gives the 1275 above.
  EXPECT_EQ(be32(20), 1650u);
  EXPECT_THROW(doc.render_png(3, 1.0), PdfError);
}

TEST(RenderBounds, ScaleFitsPixelsAndSides) {
  RenderLimits limits;
  // A Letter page at 300 DPI is within the bounds and keeps its scale.
  EXPECT_DOUBLE_EQ(fit_render_scale(612, 792, 300 / 72.0, limits), 300 / 72.0);
  struct Case {
    double width, height, scale;
  };
  // The cases strain the bounds in different ways: a large square, a tall strip, a wide strip and
  // an enormous square. The tall one would be 2000 x 400 = 800,000 pixels high without a limit.
  for (const Case& c : {Case{14400, 14400, 150 / 72.0}, Case{1, 2000, 400}, Case{200000, 3, 1}, Case{5e6, 5e6, 3}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const double s = fit_render_scale(c.width, c.height, c.scale, limits);
    EXPECT_GT(s, 0);
    // The 2 added to each side leaves room for a renderer that rounds up, so the final raster
    // stays within the limits as well as the exact product.
    EXPECT_LE((c.width * s + 2) * (c.height * s + 2), limits.max_pixels);
    EXPECT_LE(std::max(c.width, c.height) * s + 2, limits.max_side);
  }
  // Sizes that measure nothing leave the scale alone.
  EXPECT_DOUBLE_EQ(fit_render_scale(0, 792, 2, limits), 2);
  // Comparisons with NaN are false, so a plain test for sizes of zero or less would not catch it.
  EXPECT_DOUBLE_EQ(fit_render_scale(std::nan(""), 792, 2, limits), 2);
}

TEST(RenderBounds, HostilePageSizesRenderSmall) {
  // A 200-inch poster at 150 DPI would be 900 million pixels, a 1-point strip 400 pixels wide
  // 800,000 tall; each is drawn within the bounds, in a child whose memory is capped so
  // that a render asking for gigabytes fails instead of taking the machine's memory.
  struct Case {
    const char* fixture;
    double scale;
    RenderLimits limits;
  };
  // Tighter limits than the defaults. At a longest side of 1600 the 2000 pt strip is scaled below
  // 0.8, which makes its 1 pt width less than a pixel; the check for a width above 0 covers that.
  RenderLimits thumbnail;
  thumbnail.max_side = 1600;
  thumbnail.max_pixels = 1600 * 400;
  for (const Case& c : {Case{"poster_page.pdf", 150 / 72.0, RenderLimits{}}, Case{"strip_page.pdf", 400, thumbnail}}) {
    SCOPED_TRACE(c.fixture);
    const std::string bytes = fixture(c.fixture);
    // Both render paths are run in the child, since each has to apply the limits. Running out of
    // memory there ends in an exit code other than 0 or in a signal, and either fails the test.
    EXPECT_EXIT(
        {
          testing::limit_memory(1536);
          const PdfDocument doc = PdfDocument::open(bytes);
          const PdfDocument::Raster raster = doc.render_rgb(0, c.scale, c.limits);
          const std::string png = doc.render_png(0, c.scale, c.limits);
          const bool within = raster.width > 0 && raster.height > 0 && raster.width <= c.limits.max_side &&
                              raster.height <= c.limits.max_side &&
                              double(raster.width) * raster.height <= c.limits.max_pixels && png.size() > 8;
          std::_Exit(within ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

/// A one-page PDF that draws one image over the whole page: `image` is the image's
/// dictionary entries, `data` its stream.
std::string pdf_with_image(const std::string& image, const std::string& data) {
  const std::string content = "q 612 0 0 792 0 0 cm /Im0 Do Q\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> >> "
      "/Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /XObject /Subtype /Image " + image + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
          data + "\nendstream",
  };
  return testing::pdf_from_objects(objects);
}

/// A JBIG2 stream of one empty page that declares itself `side` x `side` pixels: a page
/// information segment and an end of page, 41 bytes.
std::string jbig2_page(uint32_t side) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string page_info = be32(side) + be32(side) + be32(0) + be32(0) + std::string(3, '\0');
  return be32(0) + std::string("\x30\x00\x01", 3) + be32(static_cast<uint32_t>(page_info.size())) + page_info +
         be32(1) + std::string("\x31\x00\x01", 3) + be32(0);
}

/// The most memory this process has held, in MB.
long peak_resident_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

TEST(RenderBounds, ImagesThatDeclareHugeSizesOrLieStayWithinMemory) {
  // Images of 65535 x 65535 pixels in a few bytes: a JBIG2 page (whose bitmap alone is half
  // a gigabyte) and a fax-coded image whose every row repeats the one above; a JPEG 2000
  // stream whose header lies about its size is a damaged image. Each renders (without the
  // image) or is refused with PdfError, in a child whose memory is capped, and the child
  // never holds more than a render may.
  const std::string huge_jbig2 = pdf_with_image(
      "/Width 65535 /Height 65535 /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /JBIG2Decode", jbig2_page(65535));
  const std::string huge_fax = pdf_with_image(
      "/Width 65535 /Height 65535 /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /CCITTFaxDecode "
      "/DecodeParms << /K -1 /Columns 65535 /Rows 65535 >>",
      std::string(8192, '\xff'));
  std::string lying_jpx = std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) +
                          std::string(
                              "\0\0\0\x14"
                              "ftypjp2 \0\0\0\0jp2 ",
                              20) +
                          std::string(
                              "\0\0\0\x2d"
                              "jp2h"
                              "\0\0\0\x16"
                              "ihdr"
                              "\xff\xff\xff\xff\xff\xff\xff\xff\0\x03\x07\x07\0\0",
                              30) +
                          std::string(64, '\x42');
  const std::string jpx = pdf_with_image("/Width 60000 /Height 60000 /Filter /JPXDecode", lying_jpx);
  for (const auto& [name, bytes] :
       {std::pair{"jbig2", huge_jbig2}, std::pair{"fax", huge_fax}, std::pair{"jpx", jpx}}) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          testing::limit_memory(1536);
          try {
            const PdfDocument doc = PdfDocument::open(bytes);
            (void)doc.render_png(0, 150 / 72.0);
            (void)doc.render_rgb(0, 300 / 72.0);
          } catch (const PdfError&) {
          }
          std::_Exit(peak_resident_mb() < 400 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct CleanCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Names the case in test listings instead of dumping its bytes (which hold addresses).
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class CleanExtractedText : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanExtractedText, Cleans) { EXPECT_EQ(clean_extracted_text(GetParam().input), GetParam().expected); }

// A single line break becomes a space before a lower-case letter, or vanishes together with a
// hyphen. Blank lines block the join, as do digits, capitals and punctuation. Runs of newlines are
// cut to three before trailing spaces go: in spaces_break_feed_run the space splits the run into
// two and three, both short enough, and removing it afterwards leaves five.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanExtractedText,
    ::testing::Values(CleanCase{"empty", "", ""}, CleanCase{"sentence_join", "Hello\nworld", "Hello world"},
                      CleanCase{"hyphen_join", "exam-\nple", "example"},
                      CleanCase{"blank_line_blocks_join", "Hello\n\nsmith", "Hello\n\nsmith"},
                      CleanCase{"digit_not_joined", "Total\n42 items", "Total\n42 items"},
                      CleanCase{"upper_not_joined", "Dear\nSir", "Dear\nSir"},
                      CleanCase{"punctuation_not_joined", "one\n(two)", "one\n(two)"},
                      CleanCase{"five_feeds_to_three", "A\n\n\n\n\nB", "A\n\n\nB"},
                      CleanCase{"three_feeds_kept", "A\n\n\nB", "A\n\n\nB"},
                      CleanCase{"spaces_break_feed_run", "A\n\n \n\n\nB", "A\n\n\n\n\nB"},
                      CleanCase{"trailing_spaces", "A  \nB\t", "A\nB"},
                      CleanCase{"leading_spaces_stay", "  A\n  B", "  A\n  B"},
                      CleanCase{"chain_of_joins", "a long-\nword and\nmore", "a longword and more"},
                      CleanCase{"unicode_lower", "Zurich\n\u00e9t\u00e9", "Zurich \u00e9t\u00e9"},
                      CleanCase{"hyphen_before_upper", "Smith-\nJones", "Smith-\nJones"},
                      CleanCase{"first_line_lower", "lower\nnext", "lower next"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that needs more than its heap is told apart from a damaged one, so that callers can
// say which it is instead of calling a large file broken.
TEST(MupdfErrors, MemoryRunningOutIsToldApartFromOtherFailures) {
  const auto ctx = mupdf::new_context(size_t{16} << 20);
  struct Case {
    const char* name;
    void (*body)(fz_context*);
    bool out_of_memory;
  } cases[] = {
      {"past the heap", [](fz_context* c) { fz_free(c, fz_malloc(c, size_t{64} << 20)); }, true},
      {"damaged", [](fz_context* c) { fz_throw(c, FZ_ERROR_SYNTAX, "broken object"); }, false},
      {"generic", [](fz_context* c) { fz_throw(c, FZ_ERROR_GENERIC, "cannot"); }, false},
  };
  for (const auto& c : cases) {
    try {
      mupdf::run(ctx.get(), [&] { c.body(ctx.get()); });
      ADD_FAILURE() << c.name << ": no error";
    } catch (const mupdf::Error& e) {
      EXPECT_EQ(e.out_of_memory(), c.out_of_memory) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora::parsers
