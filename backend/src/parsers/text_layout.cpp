#include "parsers/text_layout.h"

#include <hpdf.h>

#include <stdexcept>

#include "parsers/docx_parser.h"
#include "util/text.h"

namespace velmora::parsers {

std::vector<LayoutElement> layout_text(std::string_view text) {
  std::vector<LayoutElement> elements;
  const std::vector<std::string> pages = split(text, '\f');
  for (size_t p = 0; p < pages.size(); ++p) {
    if (p > 0) elements.push_back({LayoutElement::Kind::PageBreak, {}});
    bool previous_blank = false;
    for (const std::string& raw : split(pages[p], '\n')) {
      std::string line = strip(raw);
      if (line.empty()) {
        if (!previous_blank) elements.push_back({LayoutElement::Kind::Blank, {}});
        previous_blank = true;
      } else {
        elements.push_back({LayoutElement::Kind::Paragraph, std::move(line)});
        previous_blank = false;
      }
    }
  }
  return elements;
}

std::string generate_docx_bytes(std::string_view text) {
  DocxWriter writer;
  for (const LayoutElement& e : layout_text(text)) {
    switch (e.kind) {
      case LayoutElement::Kind::PageBreak: writer.add_page_break(); break;
      case LayoutElement::Kind::Blank: writer.add_paragraph(""); break;
      case LayoutElement::Kind::Paragraph: writer.add_paragraph(e.text); break;
    }
  }
  return writer.to_bytes();
}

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
constexpr double kCourierCharWidth = 6.0;  // every Courier glyph is 600/1000 em
constexpr double kFrameLeft = kMargin + kFramePadding;
constexpr double kFrameTop = kPageHeight - kMargin - kFramePadding;
constexpr double kFrameBottom = kMargin + kFramePadding;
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

/// Greedy word wrap to `width` characters; words are separated by single spaces and a word
/// longer than a line is cut.
std::vector<std::string> wrap_line(std::string_view utf8, size_t width) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : to_u32(utf8)) {
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += to_win_ansi(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::vector<std::string> lines;
  std::string current;
  for (std::string& w : words) {
    while (w.size() > width) {
      if (!current.empty()) {
        lines.push_back(std::move(current));
        current.clear();
      }
      lines.push_back(w.substr(0, width));
      w.erase(0, width);
    }
    if (w.empty()) continue;
    if (current.empty()) {
      current = std::move(w);
    } else if (current.size() + 1 + w.size() <= width) {
      current += ' ';
      current += w;
    } else {
      lines.push_back(std::move(current));
      current = std::move(w);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

struct HpdfErrorState {
  HPDF_STATUS error = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void on_hpdf_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
  auto* state = static_cast<HpdfErrorState*>(user_data);
  if (state->error == HPDF_OK) {
    state->error = error_no;
    state->detail = detail_no;
  }
}

class PdfBuilder {
 public:
  PdfBuilder() {
    m_pdf = HPDF_New(on_hpdf_error, &m_error);
    if (!m_pdf) throw std::runtime_error("cannot create PDF document");
    HPDF_SetCompressionMode(m_pdf, HPDF_COMP_ALL);
    m_font = HPDF_GetFont(m_pdf, "Courier", "WinAnsiEncoding");
    check();
  }
  ~PdfBuilder() { HPDF_Free(m_pdf); }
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

  void paragraph(const std::string& text) {
    for (const std::string& line : wrap_line(text, kCharsPerLine)) {
      if (m_y - kLeading < kFrameBottom && m_page_has_content) new_page();
      const double baseline = m_y - kFontSize;
      HPDF_Page_BeginText(m_page);
      HPDF_Page_SetFontAndSize(m_page, m_font, kFontSize);
      HPDF_Page_TextOut(m_page, kFrameLeft, baseline, line.c_str());
      HPDF_Page_EndText(m_page);
      check();
      m_y -= kLeading;
      m_page_has_content = true;
    }
    m_y -= kSpaceAfter;
  }

  void spacer() {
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
    HPDF_UINT32 got = size;
    HPDF_ReadFromStream(m_pdf, reinterpret_cast<HPDF_BYTE*>(out.data()), &got);
    if (got != size) throw std::runtime_error("cannot read PDF stream");
    return out;
  }

 private:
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
  pdf.new_page();
  size_t done = 0;
  for (const LayoutElement& e : layout_text(text)) {
    if (should_stop && ++done % 256 == 0 && should_stop()) throw LayoutStopped();
    switch (e.kind) {
      case LayoutElement::Kind::PageBreak: pdf.new_page(); break;
      case LayoutElement::Kind::Blank: pdf.spacer(); break;
      case LayoutElement::Kind::Paragraph: pdf.paragraph(e.text); break;
    }
  }
  return pdf.bytes();
}

}  // namespace velmora::parsers
