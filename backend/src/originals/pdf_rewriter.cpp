#include "originals/pdf_rewriter.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

// Use qpdf's std::shared_ptr interfaces only, without its transition warnings.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "originals/pdf_rewriter_spill.h"
#include "parsers/ocr.h"
#include "parsers/pdf_actions.h"
#include "parsers/pdf_mupdf.h"
#include "parsers/pdf_page_map.h"
#include "parsers/pdf_parser.h"
#include "parsers/pdf_text.h"
#include "tokens/entity_map.h"
#include "util/text.h"

namespace velmora::originals {

namespace {

const char* const kNotPdf = "This file could not be read: it may be damaged or not really a PDF file";
const char* const kTooLarge =
    "This PDF is too large to encode in one piece: split it into smaller files with the PDF tools and encode each";

using MuError = parsers::mupdf::Error;

template <typename Body>
void mu(fz_context* ctx, Body&& body) {
  parsers::mupdf::run(ctx, std::forward<Body>(body));
}

// Only plain values live across MuPDF's jump here.
pdf_document* open_document(fz_context* ctx, const unsigned char* data, size_t size, int* locked) {
  fz_stream* stream = nullptr;
  pdf_document* doc = nullptr;
  int needs_password = 0;
  int failed = 0;
  fz_var(stream);
  fz_var(doc);
  fz_var(needs_password);
  fz_var(failed);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, data, size);
    doc = pdf_open_document_with_stream(ctx, stream);
    // A file with an empty user password opens in every viewer without asking: so here too.
    needs_password = pdf_needs_password(ctx, doc) && !pdf_authenticate_password(ctx, doc, "");
    // As upload judges it: a file that had to be repaired and gave no page is damaged, not
    // an empty document.
    if (!needs_password && pdf_count_pages(ctx, doc) == 0 && doc->repair_attempted) failed = 1;
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) { failed = 1; }
  *locked = needs_password;
  if (failed) {
    pdf_drop_document(ctx, doc);
    return nullptr;
  }
  return doc;
}

/// A PDF opened from memory, with the handles dropped in the right order.
class OpenPdf {
 public:
  explicit OpenPdf(std::string_view bytes)
      : m_ctx(parsers::mupdf::new_context(parsers::mupdf::heap_limit_for(bytes.size()))) {
    int locked = 0;
    m_doc = open_document(m_ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &locked);
    if (!m_doc) throw UnreadableFileError(kNotPdf);
    if (locked) {
      // A constructor that throws runs no destructor: the document is dropped here.
      pdf_drop_document(m_ctx.get(), m_doc);
      m_doc = nullptr;
      throw PasswordProtectedError();
    }
  }
  ~OpenPdf() {
    if (m_doc) pdf_drop_document(m_ctx.get(), m_doc);
  }
  OpenPdf(const OpenPdf&) = delete;
  OpenPdf& operator=(const OpenPdf&) = delete;

  fz_context* ctx() const { return m_ctx.get(); }
  pdf_document* doc() const { return m_doc; }

 private:
  parsers::mupdf::ContextPtr m_ctx;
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

/// Drops an object made inside `mu` when the scope ends, also when a later step failed.
class ObjectGuard {
 public:
  ObjectGuard(fz_context* ctx, pdf_obj*& obj) : m_ctx(ctx), m_obj(obj) {}
  ~ObjectGuard() { pdf_drop_obj(m_ctx, m_obj); }
  ObjectGuard(const ObjectGuard&) = delete;
  ObjectGuard& operator=(const ObjectGuard&) = delete;

 private:
  fz_context* m_ctx;
  pdf_obj*& m_obj;
};

// ---- text drawn by a content stream ----

struct CharBox {
  fz_quad quad;
  fz_point origin;
  fz_point dir;  // of the line
  float size;
  int line;
  int c;
};

/// Text as one string, laid out as the stored text lays out a page: lines end with a line
/// feed, blocks with a blank line, letter-spaced words are joined, and a word broken by a
/// hyphen at a line end is whole again. box_of[i] indexes `boxes` (-1 for the separators);
/// `joins` holds the hyphens taken out, each before the code point it stood in front of.
struct PageText {
  std::u32string text;
  std::vector<int> box_of;
  std::vector<CharBox> boxes;
  std::vector<std::pair<size_t, int>> joins;
};

bool starts_lower_case(const fz_stext_line* line) {
  for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
    if (ch->c == ' ') continue;
    return u_hasBinaryProperty(static_cast<UChar32>(ch->c), UCHAR_LOWERCASE);
  }
  return false;
}

PageText page_text_of(const fz_stext_page* stext) {
  PageText out;
  int line_number = 0;
  std::vector<const fz_stext_char*> chars;
  // Walking the finished structure calls nothing that can fail.
  for (const fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next, ++line_number) {
      const size_t line_start = out.text.size();
      chars.clear();
      parsers::append_stext_line(line, out.text, &chars);
      for (const fz_stext_char* ch : chars) {
        out.box_of.push_back(static_cast<int>(out.boxes.size()));
        out.boxes.push_back({ch->quad, ch->origin, line->dir, ch->size, line_number, ch->c});
      }
      // As cleaning does: "Rappahan-" before a line that starts in lower case is one word
      // with it.
      size_t end = out.text.size();
      while (end > line_start && (out.text[end - 1] == U' ' || out.text[end - 1] == U'\t')) --end;
      if (end > line_start + 1 && out.text[end - 1] == U'-' && line->next && starts_lower_case(line->next)) {
        out.joins.emplace_back(end - 1, out.box_of[end - 1]);
        out.text.resize(end - 1);
        out.box_of.resize(end - 1);
        continue;
      }
      out.text += U'\n';
      out.box_of.push_back(-1);
    }
    out.text += U'\n';
    out.box_of.push_back(-1);
  }
  return out;
}

/// The text that `draw` sends to a structured-text device over the page's area, in the
/// page's coordinates. Ligatures come apart into their letters.
template <class Draw>
PageText read_drawn_text(fz_context* ctx, pdf_page* page, Draw draw) {
  fz_stext_page* stext = nullptr;
  fz_device* dev = nullptr;
  mu(ctx, [&] {
    fz_stext_options options{};
    options.flags = FZ_STEXT_MEDIABOX_CLIP;
    stext = fz_new_stext_page(ctx, fz_bound_page(ctx, &page->super));
    fz_try(ctx) {
      dev = fz_new_stext_device(ctx, stext, &options);
      draw(dev);
      fz_close_device(ctx, dev);
    }
    fz_always(ctx) { fz_drop_device(ctx, dev); }
    fz_catch(ctx) {
      fz_drop_stext_page(ctx, stext);
      stext = nullptr;
      fz_rethrow(ctx);
    }
  });
  PageText out = page_text_of(stext);
  fz_drop_stext_page(ctx, stext);
  return out;
}

/// The text a page's own content draws (its annotations are read apart).
PageText read_page_contents(fz_context* ctx, pdf_page* page) {
  return read_drawn_text(ctx, page,
                         [&](fz_device* dev) { fz_run_page_contents(ctx, &page->super, dev, fz_identity, nullptr); });
}

/// The text an annotation's appearance draws, in the page's coordinates.
PageText read_annotation(fz_context* ctx, pdf_page* page, pdf_annot* annot) {
  return read_drawn_text(ctx, page, [&](fz_device* dev) { pdf_run_annot(ctx, annot, dev, fz_identity, nullptr); });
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
/// `font` and `opening` (the "q" that opens the page's own content, one stream for every
/// page) are made on the first call and kept by the caller.
void append_stamps(fz_context* ctx, pdf_document* doc, pdf_page* page, pdf_obj*& font, pdf_obj*& opening,
                   const std::vector<Stamp>& stamps, const Helvetica& helvetica) {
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
  fz_buffer* first = nullptr;
  fz_buffer* closing = nullptr;
  const BufferGuard guard_first(ctx, first);
  const BufferGuard guard_closing(ctx, closing);
  mu(ctx, [&] {
    if (!opening) {
      first = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>("q\n"), 2);
      opening = pdf_add_stream(ctx, doc, first, nullptr, 0);
    }
    closing =
        fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  });
  mu(ctx, [&] {
    pdf_dict_puts(ctx, fonts, font_key, font);
    pdf_obj* old = pdf_dict_get(ctx, page->obj, PDF_NAME(Contents));
    pdf_obj* contents = pdf_new_array(ctx, doc, 4);
    pdf_array_push(ctx, contents, opening);
    if (pdf_is_array(ctx, old)) {
      for (int i = 0; i < pdf_array_len(ctx, old); ++i) pdf_array_push(ctx, contents, pdf_array_get(ctx, old, i));
    } else if (old) {
      pdf_array_push(ctx, contents, old);
    }
    pdf_array_push_drop(ctx, contents, pdf_add_stream(ctx, doc, closing, nullptr, 0));
    pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Contents), contents);
  });
}

// ---- removal of glyphs ----

/// A character to take out: where its glyph stands (the origin the structured text gave) and
/// what it reads as.
struct Doomed {
  fz_point origin;
  int c;
};

/// The glyphs to take out of one content stream, by where they stand and what they read as.
/// Deciding by the glyph's own origin, not by an area, leaves every glyph no value covers
/// where it was, however close the lines stand or however tall a font's box is; the
/// character tells apart two glyphs set at one spot (text drawn over other text).
struct Removal {
  std::vector<Doomed> glyphs;
  fz_matrix to_page = fz_identity;  // from the stream's space to the structured text's
  int removed = 0;
};

// Origins closer than this (in points) are the same glyph.
constexpr float kSameOrigin = 0.05f;

bool reads_as(const int* ucs, int len, int c) {
  // A glyph without a known character, or a character without a known glyph, is judged by
  // its place alone.
  if (len <= 0 || c == 0xFFFD || c <= 0) return true;
  for (int i = 0; i < len; ++i)
    if (ucs[i] == c || ucs[i] == 0xFFFD || ucs[i] <= 0) return true;
  return false;
}

int remove_listed_glyph(fz_context*, void* opaque, int* ucs, int len, fz_matrix trm, fz_matrix ctm, fz_rect) {
  auto* removal = static_cast<Removal*>(opaque);
  const fz_matrix m = fz_concat(trm, ctm);
  const fz_point at = fz_transform_point(fz_make_point(m.e, m.f), removal->to_page);
  for (const Doomed& g : removal->glyphs) {
    if (std::abs(g.origin.x - at.x) <= kSameOrigin && std::abs(g.origin.y - at.y) <= kSameOrigin &&
        reads_as(ucs, len, g.c)) {
      ++removal->removed;
      return 1;
    }
  }
  return 0;
}

pdf_filter_options removal_options(Removal& removal) {
  pdf_filter_options options{};
  options.opaque = &removal;
  options.text_filter = remove_listed_glyph;
  // Into the Form XObjects the content draws, each copied for this use so that another page
  // that draws the same form keeps it as it was.
  options.recurse = 1;
  options.instance_forms = 1;
  options.sanitize = 1;
  return options;
}

void remove_from_page(fz_context* ctx, pdf_document* doc, pdf_page* page, Removal& removal) {
  if (removal.glyphs.empty()) return;
  mu(ctx, [&] {
    pdf_page_transform(ctx, page, nullptr, &removal.to_page);
    pdf_filter_options options = removal_options(removal);
    pdf_filter_page_contents(ctx, doc, page, &options);
  });
}

void remove_from_annotation(fz_context* ctx, pdf_document* doc, pdf_page* page, pdf_annot* annot, Removal& removal) {
  if (removal.glyphs.empty()) return;
  mu(ctx, [&] {
    fz_matrix page_ctm = fz_identity;
    pdf_page_transform(ctx, page, nullptr, &page_ctm);
    removal.to_page = fz_concat(pdf_annot_transform(ctx, annot), page_ctm);
    pdf_filter_options options = removal_options(removal);
    pdf_filter_annot_contents(ctx, doc, annot, &options);
  });
}

/// The edits of a text: each span's glyphs are listed for removal, and its replacement is
/// written on the line where the span starts.
void plan_text_edits(const PageText& text, const std::vector<TextEdit>& edits, Removal& removal,
                     std::vector<Stamp>& stamps) {
  for (const auto& edit : edits) {
    const CharBox* first = nullptr;
    const CharBox* last_on_first_line = nullptr;
    for (size_t i = edit.start; i < edit.end && i < text.box_of.size(); ++i) {
      if (text.box_of[i] < 0) continue;
      const CharBox& box = text.boxes[static_cast<size_t>(text.box_of[i])];
      removal.glyphs.push_back({box.origin, box.c});
      if (!first) first = &box;
      if (box.line == first->line) last_on_first_line = &box;
    }
    // The hyphen of a word broken at the line end goes with the word.
    for (const auto& [at, box] : text.joins)
      if (at > edit.start && at < edit.end && box >= 0) {
        const CharBox& hyphen = text.boxes[static_cast<size_t>(box)];
        removal.glyphs.push_back({hyphen.origin, hyphen.c});
      }
    // The rest of a value begun on the page before is only taken out.
    if (!first || edit.replacement.empty()) continue;
    const fz_point span = {last_on_first_line->quad.ur.x - first->quad.ul.x,
                           last_on_first_line->quad.ur.y - first->quad.ul.y};
    const float width = span.x * first->dir.x + span.y * first->dir.y;
    stamps.push_back({first->origin, first->dir, std::max(width, 1.0f), first->size, edit.replacement, std::nullopt});
  }
}

/// How far into the next page a value begun at the foot of a page is followed: further than
/// any value of the map reaches.
constexpr size_t kNextPageReach = 2 * engine::MAX_VALUE_CHARS;

/// The edits of one page's text. A value may begin at the foot of a page and end at the top
/// of the next, so the edits are found over the page followed by a line break and the start
/// of the next page's text (`next`, when there is one). A value running over is edited here
/// up to the page's end, its token standing where it begins, and `carried` becomes how much
/// of the next page it takes; on entry, `carried` is what the value begun on the page before
/// takes of this one, which is only taken out.
std::vector<TextEdit> page_edits(const EditFinder& find_edits, const std::u32string& text, const std::u32string* next,
                                 size_t& carried) {
  std::vector<TextEdit> found;
  if (next && !next->empty()) {
    std::u32string window = text;
    window += U'\n';
    window.append(*next, 0, std::min(next->size(), kNextPageReach));
    found = find_edits(window);
  } else {
    found = find_edits(text);
  }
  std::vector<TextEdit> edits;
  const size_t from_before = std::min(carried, text.size());
  carried = 0;
  if (from_before > 0) edits.push_back({0, from_before, ""});
  for (auto& edit : found) {
    if (edit.start < from_before) continue;  // inside the value carried over
    if (edit.start >= text.size()) break;    // the next page's own, found with that page
    if (edit.end > text.size() + 1) carried = edit.end - text.size() - 1;
    edit.end = std::min(edit.end, text.size());
    edits.push_back(std::move(edit));
  }
  return edits;
}

// ---- redaction of scanned pages ----

/// Marks quads for removal; each group of quads becomes one redaction.
void add_redaction(fz_context* ctx, pdf_page* page, const std::vector<fz_quad>& quads) {
  if (quads.empty()) return;
  fz_rect area = fz_empty_rect;
  for (const auto& q : quads) area = fz_union_rect(area, fz_rect_from_quad(q));
  pdf_annot* annot = nullptr;
  const fz_quad* data = quads.data();
  const size_t count = quads.size();
  try {
    mu(ctx, [&] {
      // What pdf_create_annot makes of a redaction, without it: MuPDF 1.21 drops an
      // annotation it never made when the making fails (a page repaired while it was read).
      annot = pdf_create_annot_raw(ctx, page, PDF_ANNOT_REDACT);
      pdf_dict_put(ctx, pdf_annot_obj(ctx, annot), PDF_NAME(P), page->obj);
      pdf_dict_put_int(ctx, pdf_annot_obj(ctx, annot), PDF_NAME(F), PDF_ANNOT_IS_PRINT);
      pdf_set_annot_rect(ctx, annot, area);
      for (size_t i = 0; i < count; ++i) pdf_add_annot_quad_point(ctx, annot, data[i]);
    });
  } catch (const MuError&) {
    pdf_drop_annot(ctx, annot);
    throw;
  }
  pdf_drop_annot(ctx, annot);
}

/// Paints over the pixels of the images under the page's redactions; images and drawings
/// elsewhere stay as they are.
void apply_redactions(fz_context* ctx, pdf_document* doc, pdf_page* page) {
  mu(ctx, [&] {
    pdf_redact_options options{};
    options.black_boxes = 0;
    options.image_method = PDF_REDACT_IMAGE_PIXELS;
    pdf_redact_page(ctx, doc, page, &options);
  });
}

// ---- scanned pages ----

// 300 DPI, as OCR reads pages, unless the page is so large that the image would not fit in
// a sensible amount of memory.
constexpr double kOcrScale = parsers::OCR_DPI / 72.0;
constexpr double kMaxOcrPixels = 16e6;

struct OcrPage {
  std::u32string text;
  std::vector<int> word_of;    // per character, -1 for separators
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
    std::copy(row, row + static_cast<ptrdiff_t>(pixmap->w) * 3,
              image.pixels.begin() + static_cast<ptrdiff_t>(y) * pixmap->w * 3);
  }
  fz_drop_pixmap(ctx, pixmap);

  OcrPage out;
  int line = 0;
  for (const auto& word : parsers::ocr_words_with_tesseract(image)) {
    const std::u32string text = to_u32(word.text);
    // A pixel or two around the box catches the edges of the letters.
    const float pad = 2.0f;
    const fz_rect box = {static_cast<float>((word.left - pad + origin_x) / scale),
                         static_cast<float>((word.top - pad + origin_y) / scale),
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
    stamps.push_back({{first_line.x0, first_line.y1 - height * 0.15f},
                      {1, 0},
                      first_line.x1 - first_line.x0,
                      height,
                      edit.replacement,
                      first_line});
  }
}

// ---- strings of the document ----

/// Runs a text string through the edits; true when it changed.
bool edit_text_object(fz_context* ctx, pdf_obj* holder, pdf_obj* value, const EditFinder& find_edits,
                      const std::function<void(pdf_obj*)>& put) {
  const char* raw = nullptr;
  mu(ctx, [&] {
    if (pdf_is_string(ctx, value)) raw = pdf_to_text_string(ctx, value);
  });
  (void)holder;
  if (!raw || !*raw) return false;
  const std::u32string text = to_u32(raw);
  const auto edits = find_edits(text);
  if (edits.empty()) return false;
  const std::string edited = to_utf8(apply_edits(text, edits));
  const char* utf8 = edited.c_str();
  pdf_obj* replacement = nullptr;
  mu(ctx, [&] { replacement = pdf_new_text_string(ctx, utf8); });
  put(replacement);
  return true;
}

/// Runs the string `key` of `dict` through the edits; true when it changed.
bool edit_string(fz_context* ctx, pdf_obj* dict, const char* key, const EditFinder& find_edits) {
  pdf_obj* value = nullptr;
  mu(ctx, [&] { value = pdf_dict_gets(ctx, dict, key); });
  return edit_text_object(ctx, dict, value, find_edits, [&](pdf_obj* replacement) {
    mu(ctx, [&] { pdf_dict_puts_drop(ctx, dict, key, replacement); });
  });
}

/// A field's value (a text, or the chosen items of a list) through the edits.
bool edit_field_value(fz_context* ctx, pdf_obj* field, const char* key, const EditFinder& find_edits) {
  pdf_obj* value = nullptr;
  int count = 0;
  mu(ctx, [&] {
    value = pdf_dict_gets(ctx, field, key);
    count = pdf_is_array(ctx, value) ? pdf_array_len(ctx, value) : 0;
  });
  if (count == 0) return edit_string(ctx, field, key, find_edits);
  bool changed = false;
  for (int i = 0; i < count; ++i) {
    pdf_obj* item = nullptr;
    mu(ctx, [&] { item = pdf_array_get(ctx, value, i); });
    changed |= edit_text_object(ctx, value, item, find_edits, [&](pdf_obj* replacement) {
      mu(ctx, [&] { pdf_array_put_drop(ctx, value, i, replacement); });
    });
  }
  return changed;
}

int object_number(fz_context* ctx, pdf_obj* obj) {
  int n = 0;
  mu(ctx, [&] { n = pdf_is_indirect(ctx, obj) ? pdf_to_num(ctx, obj) : 0; });
  return n;
}

// Trees visited at most this far (a damaged file's may loop).
constexpr size_t kMaxTreeNodes = 200000;

/// The values of every form field go through the edits; the XFA form, which repeats them in
/// a form of its own, goes. Returns the numbers of the fields whose value changed.
std::unordered_set<int> rewrite_form_fields(fz_context* ctx, pdf_document* doc, const EditFinder& find_edits) {
  pdf_obj* acroform = nullptr;
  pdf_obj* fields = nullptr;
  int count = 0;
  mu(ctx, [&] {
    acroform = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/AcroForm");
    if (pdf_is_dict(ctx, acroform)) pdf_dict_del(ctx, acroform, PDF_NAME(XFA));
    fields = pdf_dict_get(ctx, acroform, PDF_NAME(Fields));
    count = pdf_array_len(ctx, fields);
  });
  std::unordered_set<int> changed;
  std::unordered_set<int> seen;
  std::vector<pdf_obj*> pending;
  for (int i = 0; i < count; ++i) {
    pdf_obj* f = nullptr;
    mu(ctx, [&] { f = pdf_array_get(ctx, fields, i); });
    pending.push_back(f);
  }
  size_t visited = 0;
  while (!pending.empty() && ++visited < kMaxTreeNodes) {
    pdf_obj* field = pending.back();
    pending.pop_back();
    const int number = object_number(ctx, field);
    if (number > 0 && !seen.insert(number).second) continue;
    bool dict = false;
    pdf_obj* kids = nullptr;
    int kid_count = 0;
    mu(ctx, [&] {
      dict = pdf_is_dict(ctx, field);
      kids = pdf_dict_get(ctx, field, PDF_NAME(Kids));
      kid_count = pdf_array_len(ctx, kids);
    });
    if (!dict) continue;
    bool edited = false;
    for (const char* key : {"V", "DV"}) edited |= edit_field_value(ctx, field, key, find_edits);
    edit_string(ctx, field, "TU", find_edits);
    if (edited && number > 0) changed.insert(number);
    for (int k = 0; k < kid_count; ++k) {
      pdf_obj* kid = nullptr;
      mu(ctx, [&] { kid = pdf_array_get(ctx, kids, k); });
      pending.push_back(kid);
    }
  }
  return changed;
}

/// Whether the widget's value, or that of a field above it, was changed.
bool field_changed(fz_context* ctx, pdf_obj* widget, const std::unordered_set<int>& changed) {
  pdf_obj* at = widget;
  for (int depth = 0; at && depth < 32; ++depth) {
    if (changed.count(object_number(ctx, at))) return true;
    mu(ctx, [&] { at = pdf_dict_get(ctx, at, PDF_NAME(Parent)); });
  }
  return false;
}

/// Annotations that carry a file or play media: what they hold cannot be rewritten, so they go.
bool is_removed_annotation(fz_context* ctx, pdf_obj* annot) {
  pdf_obj* subtype = nullptr;
  mu(ctx, [&] { subtype = pdf_dict_get(ctx, annot, PDF_NAME(Subtype)); });
  const char* name = nullptr;
  mu(ctx, [&] { name = pdf_to_name(ctx, subtype); });
  static const std::unordered_set<std::string> removed = {"FileAttachment", "Sound",     "Movie",
                                                          "Screen",         "RichMedia", "3D"};
  return name && removed.count(name);
}

/// A new appearance for an annotation whose words changed, drawn by MuPDF from them. Where
/// MuPDF cannot draw one, the old one still goes, and viewers draw their own.
void renew_appearance(fz_context* ctx, pdf_annot* annot) {
  mu(ctx, [&] { pdf_dict_del(ctx, pdf_annot_obj(ctx, annot), PDF_NAME(AP)); });
  try {
    mu(ctx, [&] {
      pdf_dirty_annot(ctx, annot);
      pdf_update_annot(ctx, annot);
    });
  } catch (const MuError&) {
    mu(ctx, [&] { pdf_dict_del(ctx, pdf_annot_obj(ctx, annot), PDF_NAME(AP)); });
  }
}

/// Notes, links and form fields of a page: their words are edited; an appearance that
/// showed old words is drawn anew, and the glyphs of values inside other appearances are
/// removed as those of the page are, with their tokens written on the page.
void rewrite_annotations(fz_context* ctx, pdf_document* doc, pdf_page* page, const EditFinder& find_edits,
                         const std::unordered_set<int>& changed_fields, std::vector<Stamp>& stamps) {
  // Annotations that carry files or media go first.
  pdf_obj* annots = nullptr;
  int count = 0;
  mu(ctx, [&] {
    annots = pdf_dict_get(ctx, page->obj, PDF_NAME(Annots));
    count = pdf_array_len(ctx, annots);
  });
  for (int i = count - 1; i >= 0; --i) {
    pdf_obj* annot = nullptr;
    mu(ctx, [&] { annot = pdf_array_get(ctx, annots, i); });
    if (is_removed_annotation(ctx, annot)) mu(ctx, [&] { pdf_array_delete(ctx, annots, i); });
  }

  std::vector<pdf_annot*> all;
  mu(ctx, [&] {
    for (pdf_annot* a = pdf_first_annot(ctx, page); a; a = pdf_next_annot(ctx, a)) all.push_back(a);
  });
  const size_t annotations = all.size();
  mu(ctx, [&] {
    for (pdf_annot* w = pdf_first_widget(ctx, page); w; w = pdf_next_widget(ctx, w)) all.push_back(w);
  });
  for (size_t i = 0; i < all.size(); ++i) {
    pdf_annot* annot = all[i];
    pdf_obj* obj = nullptr;
    pdf_obj* action = nullptr;
    mu(ctx, [&] {
      obj = pdf_annot_obj(ctx, annot);
      action = pdf_dict_get(ctx, obj, PDF_NAME(A));
    });
    bool changed = false;
    for (const char* key : {"Contents", "T", "Subj", "TU", "RC"}) changed |= edit_string(ctx, obj, key, find_edits);
    if (action) edit_string(ctx, action, "URI", find_edits);
    if (i >= annotations) {
      changed |= edit_field_value(ctx, obj, "V", find_edits);
      changed |= field_changed(ctx, obj, changed_fields);
    }
    // An appearance drawn anew from the edited words shows the tokens itself.
    if (changed) {
      renew_appearance(ctx, annot);
      continue;
    }
    const PageText text = read_annotation(ctx, page, annot);
    const auto edits = find_edits(text.text);
    if (edits.empty()) continue;
    Removal removal;
    plan_text_edits(text, edits, removal, stamps);
    remove_from_annotation(ctx, doc, page, annot, removal);
  }
}

// ---- the document's own entries ----

bool is_active_action(const char* type) { return type && parsers::is_active_action_type(type); }

/// Takes out everything that acts by itself or carries a file: the open action and the
/// document's scripts, every additional action (what runs on opening, closing, printing,
/// keystrokes), script and launch actions wherever they stand, attached files, thumbnails
/// and page-piece data of the writing application. Every object of the file is visited, and
/// what would not be written back soundly is mended on the way.
void remove_active_content(fz_context* ctx, pdf_document* doc, PdfObjectSpill& spill) {
  mu(ctx, [&] {
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
    if (!pdf_is_dict(ctx, root)) return;
    // An open action that only shows a page is no script: it stays.
    pdf_obj* open = pdf_dict_gets(ctx, root, "OpenAction");
    if (pdf_is_dict(ctx, open)) pdf_dict_dels(ctx, root, "OpenAction");
    pdf_dict_del(ctx, root, PDF_NAME(AA));
    pdf_dict_dels(ctx, root, "PieceInfo");
    pdf_dict_dels(ctx, root, "Collection");
    pdf_obj* names = pdf_dict_get(ctx, root, PDF_NAME(Names));
    if (pdf_is_dict(ctx, names)) {
      pdf_dict_del(ctx, names, PDF_NAME(JavaScript));
      pdf_dict_del(ctx, names, PDF_NAME(EmbeddedFiles));
    }
  });
  int count = 0;
  mu(ctx, [&] { count = pdf_xref_len(ctx, doc); });
  for (int num = 1; num < count; ++num) {
    // Every object is read here: those read before are written out or let go now and then.
    spill.release_if_grown();
    try {
      mu(ctx, [&] {
        pdf_obj* obj = pdf_load_object(ctx, doc, num);
        fz_try(ctx) {
          if (pdf_is_dict(ctx, obj)) {
            // The empty name (`/`) MuPDF would write run together with the value after it;
            // such a key names nothing a viewer looks up, and gets a name of its own.
            if (pdf_obj* value = pdf_dict_gets(ctx, obj, "")) {
              pdf_dict_puts(ctx, obj, "VelmoraEmptyName", value);
              pdf_dict_dels(ctx, obj, "");
            }
            for (const char* key : {"AA", "Thumb", "PieceInfo", "EF", "RF"})  // EF: an attachment's embedded file
              pdf_dict_dels(ctx, obj, key);
            if (is_active_action(pdf_to_name(ctx, pdf_dict_get(ctx, obj, PDF_NAME(S))))) {
              for (const char* key : {"JS", "F", "Win", "Mac", "Unix", "Next", "Fields"}) pdf_dict_dels(ctx, obj, key);
            }
            pdf_obj* action = pdf_dict_get(ctx, obj, PDF_NAME(A));
            if (is_active_action(pdf_to_name(ctx, pdf_dict_get(ctx, action, PDF_NAME(S)))))
              pdf_dict_del(ctx, obj, PDF_NAME(A));
            pdf_obj* next = pdf_dict_get(ctx, obj, PDF_NAME(Next));
            if (is_active_action(pdf_to_name(ctx, pdf_dict_get(ctx, next, PDF_NAME(S)))))
              pdf_dict_del(ctx, obj, PDF_NAME(Next));
          }
        }
        fz_always(ctx) { pdf_drop_obj(ctx, obj); }
        fz_catch(ctx) { fz_rethrow(ctx); }
      });
    } catch (const MuError& e) {
      // Memory running out says nothing of the object: writing it as null would lose it.
      if (e.out_of_memory()) throw;
      // An object MuPDF cannot load (a broken object stream) showed nothing when the file
      // was read, and would stop the writing: it is written as null.
      try {
        mu(ctx, [&] { pdf_update_object(ctx, doc, num, PDF_NULL); });
      } catch (const MuError&) {
      }
    }
  }
}

void scrub_info_and_metadata(fz_context* ctx, pdf_document* doc, const EditFinder& find_edits) {
  pdf_obj* info = nullptr;
  int count = 0;
  mu(ctx, [&] {
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
    // XMP repeats the information in a form we do not rewrite: it goes.
    if (pdf_is_dict(ctx, root)) pdf_dict_del(ctx, root, PDF_NAME(Metadata));
    info = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Info));
    if (pdf_is_dict(ctx, info)) {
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
  size_t visited = 0;
  while (!pending.empty() && ++visited < kMaxTreeNodes) {
    pdf_obj* item = pending.back();
    pending.pop_back();
    bool dict = false;
    pdf_obj* next = nullptr;
    pdf_obj* child = nullptr;
    mu(ctx, [&] {
      dict = pdf_is_dict(ctx, item);
      next = pdf_dict_get(ctx, item, PDF_NAME(Next));
      child = pdf_dict_get(ctx, item, PDF_NAME(First));
    });
    const int number = object_number(ctx, item);
    if (!dict || (number > 0 && !seen.insert(number).second)) continue;
    edit_string(ctx, item, "Title", find_edits);
    if (next) pending.push_back(next);
    if (child) pending.push_back(child);
  }
}

size_t visible_characters(std::u32string_view text) { return strip(text).size(); }

/// The output's text as upload reads it (pages, then the texts on no page), with the OCR
/// text of each scanned page after that page's text layer, and where each part lies in it.
/// Built in UTF-8, walking the text once: a long document with one scanned page is not
/// widened whole to place it.
parsers::ExtractedText residual_text(const std::string& output, const std::vector<std::string>& scanned) {
  parsers::PdfTextLayers layers;
  try {
    layers = parsers::read_text_layers(output);
  } catch (const parsers::PdfError&) {
    throw UnreadableFileError(kNotPdf);
  }
  if (std::all_of(scanned.begin(), scanned.end(), [](const std::string& s) { return s.empty(); }))
    return {std::move(layers.text), std::move(layers.parts)};
  const std::string& text = layers.text;
  parsers::ExtractedText out;
  out.parts.reserve(layers.parts.size());
  size_t byte = 0, code_point = 0;  // how far `text` is copied
  size_t inserted = 0;              // code points of OCR text placed so far
  size_t page = 0;
  for (parsers::TextPart& part : layers.parts) {
    const bool has_text = part.end > part.start;
    part.start += inserted;
    if (part.kind == "page") {
      const size_t from = byte;
      for (; code_point < part.end && byte < text.size(); ++code_point) {
        ++byte;
        while (byte < text.size() && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80) ++byte;
      }
      out.text.append(text, from, byte - from);
      if (page < scanned.size() && !scanned[page].empty()) {
        if (has_text) {
          out.text += '\n';
          ++inserted;
        }
        out.text += scanned[page];
        inserted += code_point_count(scanned[page]);
      }
      ++page;
    }
    part.end += inserted;
    out.parts.push_back(std::move(part));
  }
  out.text.append(text, byte, std::string::npos);
  return out;
}

/// The file as qpdf writes it back after reading it, with its own repair of broken object
/// streams and cross-reference tables and without encryption; nothing when qpdf cannot read
/// it either.
std::optional<std::string> rewritten_by_qpdf(std::string_view bytes) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("original", bytes.data(), bytes.size(), "");
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setPreserveEncryption(false);
    writer.setObjectStreamMode(qpdf_o_disable);
    writer.write();
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// The document as MuPDF writes it, in one piece (an encrypted document, which cannot be
/// written an object at a time here).
std::string write_whole(fz_context* ctx, pdf_document* doc, size_t size_hint) {
  fz_buffer* buffer = nullptr;
  const BufferGuard guard_buffer(ctx, buffer);
  mu(ctx, [&] {
    buffer = fz_new_buffer(ctx, size_hint + 1024);
    fz_output* out = fz_new_output_with_buffer(ctx, buffer);
    // The output holds a reference to the buffer: it is dropped also when writing fails.
    fz_try(ctx) {
      pdf_write_options options = pdf_default_write_options;
      // Objects no longer used (the old content streams, with the removed text) are not
      // kept; objects that merely look alike stay apart (merging them would make two
      // equal pages one object listed twice in the page tree).
      options.do_garbage = 2;
      options.do_compress = 1;
      options.do_encrypt = PDF_ENCRYPT_NONE;
      pdf_write_document(ctx, doc, out, &options);
      fz_close_output(ctx, out);
    }
    fz_always(ctx) { fz_drop_output(ctx, out); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  unsigned char* data = nullptr;
  const size_t size = fz_buffer_storage(ctx, buffer, &data);
  return std::string(reinterpret_cast<const char*>(data), size);
}

/// The rewritten file, with the OCR text of each scanned page after its edits in `scanned`.
PdfRewrite rewrite_once(std::string_view bytes, const EditFinder& find_edits, std::vector<std::string>& scanned);

/// The rewrite, read back once the rewriter's document is let go: the two are never held at
/// once, and a long output's text is read at what reading it costs alone.
PdfRewrite rewrite_and_read_back(std::string_view bytes, const EditFinder& find_edits) {
  std::vector<std::string> scanned;
  PdfRewrite result = rewrite_once(bytes, find_edits, scanned);
  parsers::ExtractedText after = residual_text(result.bytes, scanned);
  result.text_after = std::move(after.text);
  result.parts_after = std::move(after.parts);
  return result;
}

}  // namespace

PdfRewrite rewrite_pdf(std::string_view bytes, const EditFinder& find_edits) {
  try {
    return rewrite_and_read_back(bytes, find_edits);
  } catch (const UnreadableFileError&) {
    // A file upload reads but MuPDF cannot write back (an object stream that names itself)
    // is rewritten from qpdf's copy of it. One upload refuses is refused here too.
    try {
      parsers::PdfDocument::open(bytes);
    } catch (const parsers::PdfError&) {
      throw UnreadableFileError(kNotPdf);
    }
    const auto repaired = rewritten_by_qpdf(bytes);
    if (!repaired) throw;
    return rewrite_and_read_back(*repaired, find_edits);
  }
}

namespace {

PdfRewrite rewrite_once(std::string_view bytes, const EditFinder& find_edits, std::vector<std::string>& scanned) {
  OpenPdf pdf(bytes);
  fz_context* ctx = pdf.ctx();
  pdf_document* doc = pdf.doc();
  PdfRewrite result;
  try {
    PdfObjectSpill spill(ctx, doc, bytes);
    const Helvetica helvetica(ctx);
    int pages = 0;
    mu(ctx, [&] { pages = pdf_count_pages(ctx, doc); });
    const std::unordered_set<int> changed_fields = rewrite_form_fields(ctx, doc, find_edits);
    pdf_obj* font = nullptr;
    const ObjectGuard guard_font(ctx, font);
    pdf_obj* opening = nullptr;
    const ObjectGuard guard_opening(ctx, opening);
    scanned.assign(static_cast<size_t>(pages), std::string());
    parsers::PdfPageMap page_map(ctx, doc, pages);
    using PageGuard = std::unique_ptr<pdf_page, std::function<void(pdf_page*)>>;
    auto load_page = [&](int index) {
      pdf_page* page = nullptr;
      mu(ctx, [&] { page = pdf_load_page(ctx, doc, index); });
      return PageGuard(page, [ctx](pdf_page* p) { fz_drop_page(ctx, &p->super); });
    };
    // The next page's text, read ahead to follow values over the page break, and what of it
    // the last value of this page takes.
    std::optional<PageText> next_text;
    size_t carried = 0;
    for (int index = 0; index < pages; ++index) {
      // What the pages before changed is written out, what they read let go: memory stays
      // near what one page needs however many pages are edited.
      spill.release_if_grown();
      if (spill.repaired_after_spill()) throw UnreadableFileError(kNotPdf);
      const parsers::PdfPageMap::PageObjectHold hold(page_map, index);
      PageGuard page_guard = load_page(index);
      pdf_page* page = page_guard.get();
      // Through the map, MuPDF gives the page its object itself where the tree gives a
      // reference to it; an annotation made on the page would then hold a copy of the page
      // instead of pointing at it. The page is given the reference the tree holds.
      if (hold.number() > 0 && !pdf_is_indirect(ctx, page->obj)) {
        pdf_obj* reference = nullptr;
        mu(ctx, [&] { reference = pdf_new_indirect(ctx, doc, hold.number(), hold.generation()); });
        pdf_drop_obj(ctx, page->obj);
        page->obj = reference;
      }
      std::vector<Stamp> stamps;
      // Taking the glyphs out of one page leaves the next page's content as it was, so the
      // text read ahead is the page's text.
      const PageText text = next_text ? std::move(*next_text) : read_page_contents(ctx, page);
      next_text.reset();
      if (index + 1 < pages) {
        const parsers::PdfPageMap::PageObjectHold next_hold(page_map, index + 1);
        next_text = read_page_contents(ctx, load_page(index + 1).get());
      }
      const auto edits = page_edits(find_edits, text.text, next_text ? &next_text->text : nullptr, carried);
      if (!edits.empty()) {
        Removal removal;
        plan_text_edits(text, edits, removal, stamps);
        remove_from_page(ctx, doc, page, removal);
      }
      rewrite_annotations(ctx, doc, page, find_edits, changed_fields, stamps);
      // A page whose text layer is too short to be its text is judged scanned, as upload
      // judges it, and read from its image.
      if (visible_characters(text.text) < parsers::OCR_THRESHOLD) {
        const OcrPage ocr = read_scanned_page(ctx, page);
        const auto ocr_edits = find_edits(ocr.text);
        if (!ocr_edits.empty()) {
          const size_t before = stamps.size();
          redact_scanned_words(ctx, page, ocr, ocr_edits, stamps);
          if (stamps.size() > before) apply_redactions(ctx, doc, page);
        }
        scanned[static_cast<size_t>(index)] = strip(to_utf8(apply_edits(ocr.text, ocr_edits)));
      }
      if (!stamps.empty()) append_stamps(ctx, doc, page, font, opening, stamps, helvetica);
    }
    // What follows may add or renumber objects: pages are no longer looked up by number.
    page_map.drop();
    scrub_info_and_metadata(ctx, doc, find_edits);
    scrub_outline(ctx, doc, find_edits);
    remove_active_content(ctx, doc, spill);
    if (spill.repaired_after_spill()) throw UnreadableFileError(kNotPdf);

    bool root_indirect = false;
    mu(ctx, [&] { root_indirect = pdf_is_indirect(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root))); });
    // A document repaired while it was read is written as MuPDF writes it, from what it holds.
    if (spill.active() && root_indirect && !spill.repaired_since_made()) {
      // Written an object at a time, each let go once written.
      spill.release();
      spill.write(result.bytes);
    } else {
      result.bytes = write_whole(ctx, doc, bytes.size());
    }
  } catch (const MuError& e) {
    if (e.out_of_memory()) throw TooLargeToRewriteError(kTooLarge);
    throw UnreadableFileError(kNotPdf);
  }
  return result;
}

}  // namespace

std::string read_pdf_text(std::string_view bytes) {
  { OpenPdf check(bytes); }
  try {
    return parsers::pdf_parser::extract_text(bytes);
  } catch (const parsers::PdfError&) {
    throw UnreadableFileError(kNotPdf);
  }
}

}  // namespace velmora::originals
