/*
 * Lays plain text out as a sequence of paragraphs, blanks and page breaks, and writes that
 * sequence as a DOCX or a PDF. for_each_layout_element is the single walk behind both generators,
 * so they agree on what the elements are; each generator maps an element to a call on its writer.
 * For the PDF, PdfBuilder wraps paragraphs into Courier lines and moves a cursor down the page,
 * opening pages as they fill. A should_stop callback is polled now and then, and a true answer
 * ends the work by throwing LayoutStopped.
 */
#include "parsers/text_layout.h"

#include <hpdf.h>

#include <algorithm>
#include <stdexcept>

#include "parsers/docx_parser.h"
#include "util/text.h"

namespace velmora::parsers {

// Form feeds part pages and line feeds part lines; a run of blank lines within a page is reported
// once. "a\n\n\nb\fc" gives paragraph a, one blank, paragraph b, a page break, paragraph c. Empty
// text still gives one blank. The same element is reused for each visit, so a visitor must copy
// what it wants to keep.
void for_each_layout_element(std::string_view text, const std::function<void(const LayoutElement&)>& visit) {
  // Read in place, a line at a time: only the line being laid out is copied.
  LayoutElement element;
  size_t page_start = 0;
  for (bool first_page = true;; first_page = false) {
    const size_t page_end = std::min(text.find('\f', page_start), text.size());
    if (!first_page) {
      element.kind = LayoutElement::Kind::PageBreak;
      element.text.clear();
      visit(element);
    }
    const std::string_view page = text.substr(page_start, page_end - page_start);
    // Starts afresh on each page, so a blank line at the top of a page is reported even if the
    // page before ended with one.
    bool previous_blank = false;
    size_t line_start = 0;
    while (true) {
      const size_t line_end = std::min(page.find('\n', line_start), page.size());
      element.text = strip(page.substr(line_start, line_end - line_start));
      if (element.text.empty()) {
        element.kind = LayoutElement::Kind::Blank;
        if (!previous_blank) visit(element);
        previous_blank = true;
      } else {
        element.kind = LayoutElement::Kind::Paragraph;
        visit(element);
        previous_blank = false;
      }
      // Without a further line feed, line_end is the page's size. A closing line feed therefore
      // leaves one more empty line to visit: "a\n" gives a paragraph and a blank.
      if (line_end == page.size()) break;
      line_start = line_end + 1;
    }
    if (page_end == text.size()) break;
    page_start = page_end + 1;
  }
}

std::vector<LayoutElement> layout_text(std::string_view text) {
  std::vector<LayoutElement> elements;
  for_each_layout_element(text, [&](const LayoutElement& e) { elements.push_back(e); });
  return elements;
}

std::string generate_docx_bytes(std::string_view text, const std::function<bool()>& should_stop) {
  DocxWriter writer;
  size_t done = 0;
  for_each_layout_element(text, [&](const LayoutElement& e) {
    // Polled at each 256th element, so the callback's cost stays small; the exception leaves
    // through the walk and no bytes are returned.
    if (should_stop && ++done % 256 == 0 && should_stop()) throw LayoutStopped();
    switch (e.kind) {
      case LayoutElement::Kind::PageBreak:
        writer.add_page_break();
        break;
      case LayoutElement::Kind::Blank:
        writer.add_paragraph("");
        break;
      case LayoutElement::Kind::Paragraph:
        writer.add_paragraph(e.text);
        break;
    }
  });
  return writer.to_bytes();
}

// Bypasses the layout walk: lines are not stripped here, and a form feed is not turned into a page
// break.
std::string docx_from_lines(std::string_view text) {
  DocxWriter writer;
  for (const std::string& line : split(text, '\n')) writer.add_paragraph(line);
  return writer.to_bytes();
}

namespace {

// Page geometry in points. The text sits in a frame 6 pt inside the 1-inch margins.
constexpr double kPageWidth = 612.0;
constexpr double kPageHeight = 792.0;
constexpr double kMargin = 72.0;
constexpr double kFramePadding = 6.0;
constexpr double kFontSize = 10.0;
constexpr double kLeading = 13.0;
constexpr double kSpaceAfter = 2.0;
constexpr double kBlankSpacer = 8.0;
// Tied to kFontSize: 10 pt * 600/1000 = 6 pt. Changing one without the other would make the wrap
// width wrong.
constexpr double kCourierCharWidth = 6.0;  // every Courier glyph is 600/1000 em
constexpr double kFrameLeft = kMargin + kFramePadding;
constexpr double kFrameTop = kPageHeight - kMargin - kFramePadding;
constexpr double kFrameBottom = kMargin + kFramePadding;
// (612 - 144 - 12) / 6 = 76 characters. Downwards the frame runs from 714 to 78, which holds 48
// lines of 13 pt.
constexpr size_t kCharsPerLine =
    static_cast<size_t>((kPageWidth - 2 * kMargin - 2 * kFramePadding) / kCourierCharWidth);

/// Windows-1252, the encoding of the standard Latin fonts; '?' for anything else.
char to_win_ansi(char32_t c) {
  if (c < 0x80) return (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  if (c >= 0xA0 && c <= 0xFF) return static_cast<char>(c);
  static const char32_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] != 0 && kHigh[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

/// Greedy word wrap to `width` characters, each line given to `emit`; words are separated by
/// single spaces and a word longer than a line is cut. The text is decoded a piece at a time,
/// so that a line of hundreds of megabytes is never held in a wide form.
void wrap_line(std::string_view utf8, size_t width, const std::function<void(const std::string&)>& emit) {
  std::string current;
  std::string word;
  // Leaves `w` empty whichever way it goes. At width 76, a current line of 70 takes a word of 5
  // (70 + 1 + 5 = 76), while a word of 6 starts a new line.
  auto place = [&](std::string& w) {
    while (w.size() > width) {
      if (!current.empty()) {
        emit(current);
        current.clear();
      }
      emit(w.substr(0, width));
      w.erase(0, width);
    }
    if (w.empty()) return;
    if (current.empty()) {
      current = std::move(w);
    } else if (current.size() + 1 + w.size() <= width) {
      current += ' ';
      current += w;
    } else {
      emit(current);
      current = std::move(w);
    }
    w.clear();
  };
  // `word` lives outside this loop, so a word that runs across two pieces is still put together
  // whole.
  for (const TextPiece& piece : text_pieces(utf8, size_t{1} << 16)) {
    for (char32_t c : to_u32(utf8.substr(piece.start, piece.end - piece.start))) {
      if (is_space(c)) {
        if (!word.empty()) place(word);
      } else {
        word += to_win_ansi(c);
        // A word longer than a line is cut as it grows, not held whole.
        if (word.size() > 2 * width) {
          const size_t keep = word.size() % width == 0 ? width : word.size() % width;
          std::string head = word.substr(0, word.size() - keep);
          word.erase(0, word.size() - keep);
          place(head);
        }
      }
    }
  }
  if (!word.empty()) place(word);
  if (!current.empty()) emit(current);
}

struct HpdfErrorState {
  HPDF_STATUS error = HPDF_OK;
  HPDF_STATUS detail = 0;
};

// Only records, and keeps the first error, since later ones may just follow from it. Throwing is
// left to check(), outside libharu's C frames.
void on_hpdf_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
  auto* state = static_cast<HpdfErrorState*>(user_data);
  if (state->error == HPDF_OK) {
    state->error = error_no;
    state->detail = detail_no;
  }
}

// Draws text from the top of the frame downwards. PDF coordinates grow upwards, so m_y falls as
// lines are added. new_page() must come before any paragraph() or spacer(), and bytes() last.
class PdfBuilder {
 public:
  PdfBuilder() {
    m_pdf = HPDF_New(on_hpdf_error, &m_error);
    if (!m_pdf) throw std::runtime_error("cannot create PDF document");
    HPDF_SetCompressionMode(m_pdf, HPDF_COMP_ALL);
    // The encoding must match the bytes that to_win_ansi produces.
    m_font = HPDF_GetFont(m_pdf, "Courier", "WinAnsiEncoding");
    check();
  }
  ~PdfBuilder() { HPDF_Free(m_pdf); }
  // libharu holds the address of m_error, so the builder must stay where it was made.
  PdfBuilder(const PdfBuilder&) = delete;
  PdfBuilder& operator=(const PdfBuilder&) = delete;

  void new_page() {
    m_page = HPDF_AddPage(m_pdf);
    check();
    HPDF_Page_SetSize(m_page, HPDF_PAGE_SIZE_LETTER, HPDF_PAGE_PORTRAIT);
    m_y = kFrameTop;
    m_page_has_content = false;
    check();
  }

  void paragraph(const std::string& text, const std::function<bool()>& should_stop) {
    size_t lines = 0;
    wrap_line(text, kCharsPerLine, [&](const std::string& line) {
      // A single paragraph can wrap into very many lines, so the callback is polled here as well
      // as between elements.
      if (should_stop && ++lines % 4096 == 0 && should_stop()) throw LayoutStopped();
      // Breaks before a line that would cross the frame's bottom, but not on a page that is still
      // empty, where a new page would gain no room.
      if (m_y - kLeading < kFrameBottom && m_page_has_content) new_page();
      const double baseline = m_y - kFontSize;
      HPDF_Page_BeginText(m_page);
      HPDF_Page_SetFontAndSize(m_page, m_font, kFontSize);
      // c_str() carries the whole line, because to_win_ansi turns a NUL into a space.
      HPDF_Page_TextOut(m_page, kFrameLeft, baseline, line.c_str());
      HPDF_Page_EndText(m_page);
      check();
      m_y -= kLeading;
      m_page_has_content = true;
    });
    // May push m_y below the frame; the next line or spacer then opens a new page.
    m_y -= kSpaceAfter;
  }

  void spacer() {
    // A gap that does not fit is replaced by the page break and is not carried over to the new
    // page.
    if (m_y - kBlankSpacer < kFrameBottom) {
      new_page();
      return;
    }
    m_y -= kBlankSpacer;
    m_page_has_content = true;
  }

  std::string bytes() {
    HPDF_SaveToStream(m_pdf);
    check();
    HPDF_UINT32 size = HPDF_GetStreamSize(m_pdf);
    std::string out(size, '\0');
    // Goes in as the buffer's size and comes back as the number of bytes read.
    HPDF_UINT32 got = size;
    HPDF_ReadFromStream(m_pdf, reinterpret_cast<HPDF_BYTE*>(out.data()), &got);
    if (got != size) throw std::runtime_error("cannot read PDF stream");
    return out;
  }

 private:
  // The stored error is never cleared, so one call can cover several libharu calls before it, and
  // after a failure each later check throws too.
  void check() const {
    if (m_error.error != HPDF_OK) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "libharu error 0x%04X (detail %u)", static_cast<unsigned>(m_error.error),
                    static_cast<unsigned>(m_error.detail));
      throw std::runtime_error(buf);
    }
  }
  HpdfErrorState m_error;
  HPDF_Doc m_pdf = nullptr;
  HPDF_Font m_font = nullptr;
  HPDF_Page m_page = nullptr;
  double m_y = kFrameTop;
  bool m_page_has_content = false;
};

}  // namespace

std::string generate_pdf_bytes(std::string_view text, const std::function<bool()>& should_stop) {
  PdfBuilder pdf;
  // The walk reports page breaks only between pages, so the first page has to be opened here.
  pdf.new_page();
  size_t done = 0;
  for_each_layout_element(text, [&](const LayoutElement& e) {
    if (should_stop && ++done % 256 == 0 && should_stop()) throw LayoutStopped();
    switch (e.kind) {
      case LayoutElement::Kind::PageBreak:
        pdf.new_page();
        break;
      case LayoutElement::Kind::Blank:
        pdf.spacer();
        break;
      case LayoutElement::Kind::Paragraph:
        pdf.paragraph(e.text, should_stop);
        break;
    }
  });
  return pdf.bytes();
}

}  // namespace velmora::parsers
