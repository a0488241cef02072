#include "originals/pdf_rewriter.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "parsers/ocr.h"
#include "parsers/pdf_parser.h"
#include "util/text.h"

namespace velmora::originals {

namespace {

const char* const kNotPdf = "This file could not be read: it may be damaged or not really a PDF file";

// MuPDF reports errors by longjmp. Every body run through `mu` calls MuPDF and assigns plain
// values only: no object with a destructor lives inside it and no C++ exception can leave
// it, so the jump never skips a destructor and MuPDF's own error stack stays balanced.
class MuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename Body>
void mu(fz_context* ctx, Body&& body) {
  bool failed = false;
  fz_try(ctx) { body(); }
  fz_catch(ctx) { failed = true; }
  if (failed) throw MuError(fz_caught_message(ctx));
}

struct ContextDeleter {
  void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};

std::unique_ptr<fz_context, ContextDeleter> new_context() {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) throw std::runtime_error("cannot create the PDF context");
  // Warnings printed while damaged files are repaired are not ours to show.
  fz_set_warning_callback(ctx, [](void*, const char*) {}, nullptr);
  fz_set_error_callback(ctx, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<fz_context, ContextDeleter>(ctx);
}

/// A PDF opened from memory, with the handles dropped in the right order.
class OpenPdf {
 public:
  explicit OpenPdf(std::string_view bytes) : m_ctx(new_context()) {
    fz_context* ctx = m_ctx.get();
    fz_stream* stream = nullptr;
    pdf_document* doc = nullptr;
    bool failed = false;
    int needs_password = 0;
    fz_var(stream);
    fz_var(doc);
    fz_try(ctx) {
      stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      doc = pdf_open_document_with_stream(ctx, stream);
      needs_password = pdf_needs_password(ctx, doc);
      if (!needs_password) pdf_count_pages(ctx, doc);
    }
    fz_always(ctx) { fz_drop_stream(ctx, stream); }
    fz_catch(ctx) { failed = true; }
    m_doc = doc;
    if (failed) throw UnreadableFileError(kNotPdf);
    if (needs_password) throw PasswordProtectedError();
  }
  ~OpenPdf() {
    if (m_doc) pdf_drop_document(m_ctx.get(), m_doc);
  }
  OpenPdf(const OpenPdf&) = delete;
  OpenPdf& operator=(const OpenPdf&) = delete;

  fz_context* ctx() const { return m_ctx.get(); }
  pdf_document* doc() const { return m_doc; }

 private:
  std::unique_ptr<fz_context, ContextDeleter> m_ctx;
  pdf_document* m_doc = nullptr;
};

/// Drops a buffer made inside `mu` when the scope ends, also when a later step failed.
class BufferGuard {
 public:
  BufferGuard(fz_context* ctx, fz_buffer*& buffer) : m_ctx(ctx), m_buffer(buffer) {}
  ~BufferGuard() { fz_drop_buffer(m_ctx, m_buffer); }
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;

 private:
  fz_context* m_ctx;
  fz_buffer*& m_buffer;
};

// ---- page text ----

struct CharBox {
  fz_quad quad;
  fz_point origin;
  fz_point dir;  // of the line
  float size;
  int line;
};

/// A page's text layer as one text: lines end with a line feed, blocks with a blank line;
/// box_of[i] indexes `boxes` (or is -1 for the separators).
struct PageText {
  std::u32string text;
  std::vector<int> box_of;
  std::vector<CharBox> boxes;
};

PageText read_page_text(fz_context* ctx, pdf_page* page) {
  fz_stext_page* stext = nullptr;
  mu(ctx, [&] {
    fz_stext_options options{};
    options.flags = FZ_STEXT_MEDIABOX_CLIP;  // ligatures come apart into their letters
    stext = fz_new_stext_page_from_page(ctx, &page->super, &options);
  });
  PageText out;
  int line_number = 0;
  // Walking the finished structure calls nothing that can fail.
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next, ++line_number) {
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        int c = ch->c;
        if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        out.text += static_cast<char32_t>(c);
        out.box_of.push_back(static_cast<int>(out.boxes.size()));
        out.boxes.push_back({ch->quad, ch->origin, line->dir, ch->size, line_number});
      }
      out.text += U'\n';
      out.box_of.push_back(-1);
    }
    out.text += U'\n';
    out.box_of.push_back(-1);
  }
  fz_drop_stext_page(ctx, stext);
  return out;
}

// ---- what is written where a value stood ----

struct Stamp {
  fz_point origin;  // start of the baseline, page space
  fz_point dir;     // baseline direction
  float width;      // room along the baseline
  float size;       // font size of the text it replaces
  std::string text;
  std::optional<fz_rect> backdrop;  // painted white first (scanned pages)
};

/// Advance widths (in em) of the standard Helvetica, read from MuPDF's copy of it.
class Helvetica {
 public:
  explicit Helvetica(fz_context* ctx) {
    fz_font* font = nullptr;
    mu(ctx, [&] {
      font = fz_new_base14_font(ctx, "Helvetica");
      for (int c = 32; c < 256; ++c) m_widths[c] = fz_advance_glyph(ctx, font, fz_encode_character(ctx, font, c), 0);
    });
    fz_drop_font(ctx, font);
  }
  /// Width in em of `text` as the stamp writes it (characters outside Latin-1 as '?').
  float width(std::string_view latin1) const {
    float w = 0;
    for (unsigned char c : latin1) w += m_widths[c < 32 ? '?' : c];
    return w;
  }

 private:
  float m_widths[256] = {};
};

/// The token in the one-byte encoding of the stamp font.
std::string latin1_of(const std::string& utf8) {
  std::string out;
  for (char32_t c : to_u32(utf8)) out += c >= 32 && c < 256 && !(c >= 0x7F && c < 0xA0) ? static_cast<char>(c) : '?';
  return out;
}

std::string pdf_literal(std::string_view latin1) {
  std::string out = "(";
  for (char c : latin1) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", std::abs(v) < 1e-6 ? 0.0 : v);
  return buf;
}

/// Content that draws the stamps, in page space (y down) mapped back to the PDF's own space.
std::string stamp_content(const std::vector<Stamp>& stamps, fz_matrix page_ctm, const std::string& font_name,
                          const Helvetica& helvetica) {
  const fz_matrix inv = fz_invert_matrix(page_ctm);
  std::string out = "Q q " + num(inv.a) + " " + num(inv.b) + " " + num(inv.c) + " " + num(inv.d) + " " + num(inv.e) +
                    " " + num(inv.f) + " cm\n";
  for (const Stamp& s : stamps) {
    if (s.backdrop)
      out += "1 g " + num(s.backdrop->x0) + " " + num(s.backdrop->y0) + " " + num(s.backdrop->x1 - s.backdrop->x0) +
             " " + num(s.backdrop->y1 - s.backdrop->y0) + " re f\n";
    const std::string text = latin1_of(s.text);
    const float natural = helvetica.width(text) * s.size;
    float size = s.size;
    float scale = 1.0f;
    // Narrow the letters first, down to 60 %, then make them smaller.
    if (natural > s.width && natural > 0) {
      scale = std::max(0.6f, s.width / natural);
      if (natural * scale > s.width) size = s.size * s.width / (natural * scale);
    }
    size = std::max(size, 0.5f);
    out += "0 g BT /" + font_name + " " + num(size) + " Tf " + num(scale * 100) + " Tz " + num(s.dir.x) + " " +
           num(s.dir.y) + " " + num(s.dir.y) + " " + num(-s.dir.x) + " " + num(s.origin.x) + " " + num(s.origin.y) +
           " Tm " + pdf_literal(text) + " Tj ET\n";
  }
  return out + "Q\n";
}

/// Appends the stamps to the page's content, with the font they need in its resources.
void append_stamps(fz_context* ctx, pdf_document* doc, pdf_page* page, pdf_obj*& font, const std::vector<Stamp>& stamps,
                   const Helvetica& helvetica) {
  fz_matrix ctm = fz_identity;
  pdf_obj* fonts = nullptr;
  mu(ctx, [&] {
    pdf_page_transform(ctx, page, nullptr, &ctm);
    if (!font) {
      font = pdf_new_dict(ctx, doc, 4);
      pdf_dict_put(ctx, font, PDF_NAME(Type), PDF_NAME(Font));
      pdf_dict_put(ctx, font, PDF_NAME(Subtype), PDF_NAME(Type1));
      pdf_dict_put_name(ctx, font, PDF_NAME(BaseFont), "Helvetica");
      pdf_dict_put(ctx, font, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
      font = pdf_add_object_drop(ctx, doc, font);
    }
    pdf_obj* resources = pdf_dict_get(ctx, page->obj, PDF_NAME(Resources));
    if (!resources) {
      pdf_obj* inherited = pdf_dict_get_inheritable(ctx, page->obj, PDF_NAME(Resources));
      resources = inherited ? pdf_copy_dict(ctx, inherited) : pdf_new_dict(ctx, doc, 1);
      pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Resources), resources);
    }
    fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
    if (!fonts) fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
  });
  // A name of our own that the page's fonts do not use yet.
  std::string name = "VelmoraToken";
  for (int n = 1;; ++n) {
    pdf_obj* taken = nullptr;
    const char* candidate = name.c_str();
    mu(ctx, [&] { taken = pdf_dict_gets(ctx, fonts, candidate); });
    if (!taken || pdf_objcmp(ctx, taken, font) == 0) break;
    name = "VelmoraToken" + std::to_string(n);
  }
  // The page's own content is closed in a q/Q pair, so whatever state it leaves behind does
  // not reach the stamps.
  const std::string content = stamp_content(stamps, ctm, name, helvetica);
  const char* font_key = name.c_str();
  fz_buffer* opening = nullptr;
  fz_buffer* closing = nullptr;
  const BufferGuard guard_opening(ctx, opening);
  const BufferGuard guard_closing(ctx, closing);
  mu(ctx, [&] {
    opening = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>("q\n"), 2);
    closing = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  });
  mu(ctx, [&] {
    pdf_dict_puts(ctx, fonts, font_key, font);
    pdf_obj* old = pdf_dict_get(ctx, page->obj, PDF_NAME(Contents));
    pdf_obj* contents = pdf_new_array(ctx, doc, 4);
    pdf_array_push_drop(ctx, contents, pdf_add_stream(ctx, doc, opening, nullptr, 0));
    if (pdf_is_array(ctx, old)) {
      for (int i = 0; i < pdf_array_len(ctx, old); ++i) pdf_array_push(ctx, contents, pdf_array_get(ctx, old, i));
    } else if (old) {
      pdf_array_push(ctx, contents, old);
    }
    pdf_array_push_drop(ctx, contents, pdf_add_stream(ctx, doc, closing, nullptr, 0));
    pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Contents), contents);
  });
}

// ---- redaction ----

/// Marks quads for removal; each group of quads becomes one redaction.
void add_redaction(fz_context* ctx, pdf_page* page, const std::vector<fz_quad>& quads) {
  if (quads.empty()) return;
  fz_rect area = fz_empty_rect;
  for (const auto& q : quads) area = fz_union_rect(area, fz_rect_from_quad(q));
  pdf_annot* annot = nullptr;
  const fz_quad* data = quads.data();
  const size_t count = quads.size();
  mu(ctx, [&] {
    annot = pdf_create_annot(ctx, page, PDF_ANNOT_REDACT);
    pdf_set_annot_rect(ctx, annot, area);
    for (size_t i = 0; i < count; ++i) pdf_add_annot_quad_point(ctx, annot, data[i]);
  });
  pdf_drop_annot(ctx, annot);
}

/// Removes the glyphs under the page's redactions, and paints over the pixels of images
/// under them; images and drawings elsewhere stay as they are.
void apply_redactions(fz_context* ctx, pdf_document* doc, pdf_page* page) {
  mu(ctx, [&] {
    pdf_redact_options options{};
    options.black_boxes = 0;
    options.image_method = PDF_REDACT_IMAGE_PIXELS;
    pdf_redact_page(ctx, doc, page, &options);
  });
}

// The edits of the text layer: each span's glyphs go, and its replacement is written on the
// line where the span starts.
void redact_text_layer(fz_context* ctx, pdf_page* page, const PageText& text, const std::vector<TextEdit>& edits,
                       std::vector<Stamp>& stamps) {
  for (const auto& edit : edits) {
    std::vector<fz_quad> quads;
    const CharBox* first = nullptr;
    const CharBox* last_on_first_line = nullptr;
    for (size_t i = edit.start; i < edit.end && i < text.box_of.size(); ++i) {
      if (text.box_of[i] < 0) continue;
      const CharBox& box = text.boxes[static_cast<size_t>(text.box_of[i])];
      quads.push_back(box.quad);
      if (!first) first = &box;
      if (box.line == first->line) last_on_first_line = &box;
    }
    if (!first) continue;
    add_redaction(ctx, page, quads);
    const fz_point span = {last_on_first_line->quad.ur.x - first->quad.ul.x, last_on_first_line->quad.ur.y - first->quad.ul.y};
    const float width = span.x * first->dir.x + span.y * first->dir.y;
    stamps.push_back({first->origin, first->dir, std::max(width, 1.0f), first->size, edit.replacement, std::nullopt});
  }
}

// ---- scanned pages ----

// 300 DPI, as OCR reads pages, unless the page is so large that the image would not fit in
// a sensible amount of memory.
constexpr double kOcrScale = parsers::OCR_DPI / 72.0;
constexpr double kMaxOcrPixels = 60e6;

struct OcrPage {
  std::u32string text;
  std::vector<int> word_of;  // per character, -1 for separators
  std::vector<fz_rect> words;  // page space
  std::vector<int> line_of_word;
};

OcrPage read_scanned_page(fz_context* ctx, pdf_page* page) {
  fz_rect bounds = fz_empty_rect;
  mu(ctx, [&] { bounds = fz_bound_page(ctx, &page->super); });
  const double area = static_cast<double>(bounds.x1 - bounds.x0) * (bounds.y1 - bounds.y0);
  double scale = kOcrScale;
  if (area > 0 && area * scale * scale > kMaxOcrPixels) scale = std::sqrt(kMaxOcrPixels / area);
  fz_pixmap* pixmap = nullptr;
  mu(ctx, [&] {
    const float s = static_cast<float>(scale);
    pixmap = fz_new_pixmap_from_page(ctx, &page->super, fz_scale(s, s), fz_device_rgb(ctx), 0);
  });
  parsers::RgbImage image;
  image.width = pixmap->w;
  image.height = pixmap->h;
  const int origin_x = pixmap->x;
  const int origin_y = pixmap->y;
  image.pixels.resize(static_cast<size_t>(pixmap->w) * static_cast<size_t>(pixmap->h) * 3);
  for (int y = 0; y < pixmap->h; ++y) {
    const unsigned char* row = pixmap->samples + static_cast<ptrdiff_t>(y) * pixmap->stride;
    std::copy(row, row + static_cast<ptrdiff_t>(pixmap->w) * 3, image.pixels.begin() + static_cast<ptrdiff_t>(y) * pixmap->w * 3);
  }
  fz_drop_pixmap(ctx, pixmap);

  OcrPage out;
  int line = 0;
  for (const auto& word : parsers::ocr_words_with_tesseract(image)) {
    const std::u32string text = to_u32(word.text);
    // A pixel or two around the box catches the edges of the letters.
    const float pad = 2.0f;
    const fz_rect box = {static_cast<float>((word.left - pad + origin_x) / scale), static_cast<float>((word.top - pad + origin_y) / scale),
                         static_cast<float>((word.right + pad + origin_x) / scale),
                         static_cast<float>((word.bottom + pad + origin_y) / scale)};
    out.word_of.insert(out.word_of.end(), text.size(), static_cast<int>(out.words.size()));
    out.text += text;
    out.words.push_back(box);
    out.line_of_word.push_back(line);
    out.text += word.line_end ? U'\n' : U' ';
    out.word_of.push_back(-1);
    if (word.line_end) ++line;
  }
  return out;
}

// The edits of a scanned page: the pixels under each word of a span are painted over and
// the replacement is written on a white ground over the span's first line.
void redact_scanned_words(fz_context* ctx, pdf_page* page, const OcrPage& ocr, const std::vector<TextEdit>& edits,
                          std::vector<Stamp>& stamps) {
  for (const auto& edit : edits) {
    std::vector<int> words;
    for (size_t i = edit.start; i < edit.end && i < ocr.word_of.size(); ++i)
      if (ocr.word_of[i] >= 0 && (words.empty() || words.back() != ocr.word_of[i])) words.push_back(ocr.word_of[i]);
    if (words.empty()) continue;
    std::vector<fz_quad> quads;
    fz_rect first_line = fz_empty_rect;
    const int line = ocr.line_of_word[static_cast<size_t>(words.front())];
    for (int w : words) {
      const fz_rect& box = ocr.words[static_cast<size_t>(w)];
      quads.push_back(fz_quad_from_rect(box));
      if (ocr.line_of_word[static_cast<size_t>(w)] == line) first_line = fz_union_rect(first_line, box);
    }
    add_redaction(ctx, page, quads);
    // A word box reaches from the tallest letter to the lowest: about the font size.
    const float height = first_line.y1 - first_line.y0;
    stamps.push_back({{first_line.x0, first_line.y1 - height * 0.15f}, {1, 0}, first_line.x1 - first_line.x0, height,
                      edit.replacement, first_line});
  }
}

// ---- document-wide text ----

/// Runs a string of the document through the edits; true when it changed.
bool edit_string(fz_context* ctx, pdf_obj* dict, const char* key, const EditFinder& find_edits) {
  const char* raw = nullptr;
  mu(ctx, [&] {
    pdf_obj* value = pdf_dict_gets(ctx, dict, key);
    if (pdf_is_string(ctx, value)) raw = pdf_to_text_string(ctx, value);
  });
  if (!raw || !*raw) return false;
  const std::u32string text = to_u32(raw);
  const auto edits = find_edits(text);
  if (edits.empty()) return false;
  const std::string edited = to_utf8(apply_edits(text, edits));
  const char* value = edited.c_str();
  mu(ctx, [&] { pdf_dict_puts_drop(ctx, dict, key, pdf_new_text_string(ctx, value)); });
  return true;
}

void scrub_info_and_metadata(fz_context* ctx, pdf_document* doc, const EditFinder& find_edits) {
  pdf_obj* info = nullptr;
  int count = 0;
  mu(ctx, [&] {
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
    // XMP repeats the information in a form we do not rewrite: it goes.
    if (root) pdf_dict_del(ctx, root, PDF_NAME(Metadata));
    info = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info));
    if (info) {
      pdf_dict_del(ctx, info, PDF_NAME(Author));
      count = pdf_dict_len(ctx, info);
    }
  });
  for (int i = 0; i < count; ++i) {
    const char* key = nullptr;
    mu(ctx, [&] { key = pdf_to_name(ctx, pdf_dict_get_key(ctx, info, i)); });
    if (key && *key) edit_string(ctx, info, key, find_edits);
  }
}

void scrub_outline(fz_context* ctx, pdf_document* doc, const EditFinder& find_edits) {
  pdf_obj* first = nullptr;
  mu(ctx, [&] {
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
    first = pdf_dict_getp(ctx, root, "Outlines/First");
  });
  std::vector<pdf_obj*> pending = {first};
  std::unordered_set<int> seen;  // a damaged outline may loop
  while (!pending.empty()) {
    pdf_obj* item = pending.back();
    pending.pop_back();
    int number = 0;
    pdf_obj* next = nullptr;
    pdf_obj* child = nullptr;
    mu(ctx, [&] {
      if (!pdf_is_dict(ctx, item)) return;
      number = pdf_to_num(ctx, item);
      next = pdf_dict_get(ctx, item, PDF_NAME(Next));
      child = pdf_dict_get(ctx, item, PDF_NAME(First));
    });
    if (!item || (number > 0 && !seen.insert(number).second) || seen.size() > 100000) continue;
    edit_string(ctx, item, "Title", find_edits);
    if (next) pending.push_back(next);
    if (child) pending.push_back(child);
  }
}

/// Notes, links and form fields keep their words in strings of their own.
void scrub_annotations(fz_context* ctx, pdf_page* page, const EditFinder& find_edits) {
  pdf_obj* annots = nullptr;
  int count = 0;
  mu(ctx, [&] {
    annots = pdf_dict_get(ctx, page->obj, PDF_NAME(Annots));
    count = pdf_array_len(ctx, annots);
  });
  for (int i = 0; i < count; ++i) {
    pdf_obj* annot = nullptr;
    pdf_obj* action = nullptr;
    mu(ctx, [&] {
      annot = pdf_array_get(ctx, annots, i);
      action = pdf_dict_get(ctx, annot, PDF_NAME(A));
    });
    bool changed = false;
    for (const char* key : {"Contents", "T", "Subj", "TU", "V", "RC"}) changed |= edit_string(ctx, annot, key, find_edits);
    if (action) changed |= edit_string(ctx, action, "URI", find_edits);
    // The drawn appearance still shows the old words: viewers draw a new one without it.
    if (changed) mu(ctx, [&] { pdf_dict_del(ctx, annot, PDF_NAME(AP)); });
  }
}

std::string page_text_after(fz_context* ctx, pdf_page* page) {
  const PageText text = read_page_text(ctx, page);
  return to_utf8(text.text);
}

size_t visible_characters(std::u32string_view text) {
  const std::u32string trimmed = strip(text);
  return trimmed.size();
}

}  // namespace

PdfRewrite rewrite_pdf(std::string_view bytes, const EditFinder& find_edits) {
  OpenPdf pdf(bytes);
  fz_context* ctx = pdf.ctx();
  pdf_document* doc = pdf.doc();
  PdfRewrite result;
  try {
    const Helvetica helvetica(ctx);
    int pages = 0;
    mu(ctx, [&] { pages = pdf_count_pages(ctx, doc); });
    pdf_obj* font = nullptr;
    for (int index = 0; index < pages; ++index) {
      pdf_page* page = nullptr;
      mu(ctx, [&] { page = pdf_load_page(ctx, doc, index); });
      std::unique_ptr<pdf_page, std::function<void(pdf_page*)>> page_guard(
          page, [ctx](pdf_page* p) { fz_drop_page(ctx, &p->super); });
      if (index > 0) {
        result.text_before += '\f';
        result.text_after += '\f';
      }
      std::vector<Stamp> stamps;
      const PageText text = read_page_text(ctx, page);
      result.text_before += to_utf8(text.text);
      const auto edits = find_edits(text.text);
      if (!edits.empty()) {
        redact_text_layer(ctx, page, text, edits, stamps);
        apply_redactions(ctx, doc, page);
      }
      // A page whose text layer is too short to be its text is judged scanned, as upload
      // judges it, and read from its image.
      std::string scanned_after;
      if (visible_characters(text.text) < parsers::OCR_THRESHOLD) {
        const OcrPage ocr = read_scanned_page(ctx, page);
        result.text_before += to_utf8(ocr.text);
        const auto ocr_edits = find_edits(ocr.text);
        if (!ocr_edits.empty()) {
          const size_t before = stamps.size();
          redact_scanned_words(ctx, page, ocr, ocr_edits, stamps);
          if (stamps.size() > before) apply_redactions(ctx, doc, page);
        }
        scanned_after = to_utf8(apply_edits(ocr.text, ocr_edits));
      }
      if (!stamps.empty()) append_stamps(ctx, doc, page, font, stamps, helvetica);
      scrub_annotations(ctx, page, find_edits);
      result.text_after += page_text_after(ctx, page);
      result.text_after += scanned_after;
    }
    if (font) mu(ctx, [&] { pdf_drop_obj(ctx, font); });
    scrub_info_and_metadata(ctx, doc, find_edits);
    scrub_outline(ctx, doc, find_edits);

    fz_buffer* buffer = nullptr;
    const BufferGuard guard_buffer(ctx, buffer);
    fz_output* out = nullptr;
    mu(ctx, [&] {
      buffer = fz_new_buffer(ctx, bytes.size() + 1024);
      out = fz_new_output_with_buffer(ctx, buffer);
      pdf_write_options options = pdf_default_write_options;
      options.do_garbage = 3;  // the old content streams, with the removed text, are not kept
      options.do_compress = 1;
      options.do_encrypt = PDF_ENCRYPT_NONE;
      pdf_write_document(ctx, doc, out, &options);
      fz_close_output(ctx, out);
    });
    fz_drop_output(ctx, out);
    unsigned char* data = nullptr;
    const size_t size = fz_buffer_storage(ctx, buffer, &data);
    result.bytes.assign(reinterpret_cast<const char*>(data), size);
  } catch (const MuError&) {
    throw UnreadableFileError(kNotPdf);
  }
  return result;
}

std::string read_pdf_text(std::string_view bytes) {
  { OpenPdf check(bytes); }
  try {
    return parsers::pdf_parser::extract_text(bytes);
  } catch (const parsers::PdfError&) {
    throw UnreadableFileError(kNotPdf);
  }
}

}  // namespace velmora::originals
