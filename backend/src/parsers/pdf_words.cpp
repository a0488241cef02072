/*
 * Opens a PDF from bytes through MuPDF and gives its page count, one page's words with their
 * boxes, or the sizes of its pages. The count and the words go through OpenPdf, which is built
 * anew for each call, so no state is shared between calls. MuPDF failures arrive as mupdf::Error
 * and leave as PdfError, once the handles opened so far are dropped. Page sizes take another path,
 * through PdfDocument.
 */
#include "parsers/pdf_words.h"

#include <algorithm>
#include <memory>

#include "parsers/pdf_mupdf.h"
#include "parsers/pdf_parser.h"
#include "util/text.h"

namespace velmora::parsers {

namespace {

/// A context with one document open, both dropped together.
class OpenPdf {
 public:
  // The handles are declared outside the lambda so that the catch can drop whatever was opened
  // before a call failed. `bytes` must outlive the object, since fz_open_memory reads them in
  // place.
  explicit OpenPdf(std::string_view bytes) : m_ctx(new_pdf_context(bytes.size())) {
    fz_context* ctx = m_ctx.get();
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    bool locked = false;
    int pages = 0;
    try {
      mupdf::run(ctx, [&] {
        stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
        locked = fz_needs_password(ctx, doc) != 0;
        if (!locked) pages = fz_count_pages(ctx, doc);
      });
    } catch (const mupdf::Error& e) {
      fz_drop_stream(ctx, stream);
      if (doc) fz_drop_document(ctx, doc);
      throw PdfError("cannot open the PDF", e.what());
    }
    // The document holds its own reference to the stream, so this one can go.
    fz_drop_stream(ctx, stream);
    m_doc = doc;
    if (locked) throw PdfPasswordError("cannot open the PDF", "the PDF is password-protected");
    m_pages = pages;
  }
  OpenPdf(const OpenPdf&) = delete;
  OpenPdf& operator=(const OpenPdf&) = delete;
  // Runs before m_ctx is destroyed, so the document is dropped while its context still exists.
  ~OpenPdf() {
    if (m_doc) fz_drop_document(m_ctx.get(), m_doc);
  }

  fz_context* ctx() const { return m_ctx.get(); }
  fz_document* doc() const { return m_doc; }
  int pages() const { return m_pages; }

 private:
  // MuPDF's memory is held to what a file of this size may fairly need, as for every reader.
  static mupdf::ContextPtr new_pdf_context(size_t input_size) {
    try {
      return mupdf::new_context(mupdf::heap_limit_for(input_size));
    } catch (const mupdf::Error& e) {
      throw PdfError("cannot create the PDF extractor context", e.what());
    }
  }

  mupdf::ContextPtr m_ctx;
  fz_document* m_doc = nullptr;
  int m_pages = 0;
};

// Control characters and negative codes pass the first test too, so they part words just as a
// space does.
bool is_space(int c) { return c <= 0x20 || c == 0xA0 || c == 0x2002 || c == 0x2003 || c == 0x2009 || c == 0x3000; }

}  // namespace

// Opens the whole document for the count alone and drops it again.
int pdf_page_total(std::string_view pdf_bytes) { return OpenPdf(pdf_bytes).pages(); }

PageWords pdf_page_words(std::string_view pdf_bytes, int index) {
  OpenPdf pdf(pdf_bytes);
  // `index` counts from 0 but the message from 1: index 0 is reported as "page 1".
  if (index < 0 || index >= pdf.pages()) throw PdfError("no such page", "page " + std::to_string(index + 1));
  fz_context* ctx = pdf.ctx();
  fz_page* page = nullptr;
  fz_stext_page* stext = nullptr;
  fz_rect bounds = fz_empty_rect;
  const fz_stext_options options{};
  try {
    mupdf::run(ctx, [&] {
      page = fz_load_page(ctx, pdf.doc(), index);
      bounds = fz_bound_page(ctx, page);
      stext = fz_new_stext_page_from_page(ctx, page, &options);
    });
  } catch (const mupdf::Error& e) {
    if (stext) fz_drop_stext_page(ctx, stext);
    if (page) fz_drop_page(ctx, page);
    throw PdfError("cannot read the page", e.what());
  }
  PageWords out;
  out.width = std::max(0.0f, bounds.x1 - bounds.x0);
  out.height = std::max(0.0f, bounds.y1 - bounds.y0);
  PageWord word;
  bool open = false;
  auto close_word = [&] {
    if (open && !word.text.empty()) out.words.push_back(word);
    word = PageWord();
    open = false;
  };
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    // The union member u.t holds lines only in a text block; other blocks keep different data
    // there.
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        if (is_space(ch->c)) {
          close_word();
          continue;
        }
        const fz_rect r = fz_rect_from_quad(ch->quad);
        // Boxes are shifted to the page's own corner: with bounds starting at x = 10, a glyph at x
        // = 110 gets x0 = 100.
        const double x0 = r.x0 - bounds.x0, y0 = r.y0 - bounds.y0, x1 = r.x1 - bounds.x0, y1 = r.y1 - bounds.y0;
        // The first glyph sets the box outright, because a minimum taken with the zeros of a fresh
        // PageWord would stretch it to the page corner.
        if (!open) {
          word.x0 = x0, word.y0 = y0, word.x1 = x1, word.y1 = y1;
          open = true;
        } else {
          word.x0 = std::min(word.x0, x0), word.y0 = std::min(word.y0, y0);
          word.x1 = std::max(word.x1, x1), word.y1 = std::max(word.y1, y1);
        }
        int c = ch->c;
        // Surrogates and values past U+10FFFF have no UTF-8 form, so they become U+FFFD.
        if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        word.text += to_utf8(static_cast<char32_t>(c));
      }
      close_word();  // a word never runs on across lines
    }
  }
  fz_drop_stext_page(ctx, stext);
  fz_drop_page(ctx, page);
  return out;
}

}  // namespace velmora::parsers

namespace velmora::parsers {

std::vector<std::pair<double, double>> pdf_page_sizes(std::string_view pdf_bytes) {
  // Through the reader's page map: measuring every page by its number alone walks the page
  // tree from its root for each one.
  const PdfDocument pdf = PdfDocument::open(pdf_bytes);
  std::vector<std::pair<double, double>> sizes;
  sizes.reserve(static_cast<size_t>(pdf.page_count()));
  for (int i = 0; i < pdf.page_count(); ++i) {
    const auto [width, height] = pdf.page_size(i);
    sizes.emplace_back(std::max(0.0, width), std::max(0.0, height));
  }
  return sizes;
}

}  // namespace velmora::parsers
