#include "parsers/pdf_parser.h"

#include <malloc.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "parsers/pdf_mupdf.h"
#include "parsers/pdf_page_map.h"
#include "parsers/pdf_text.h"
#include "util/text.h"

namespace velmora::parsers {

namespace {

// MuPDF reports errors with setjmp/longjmp. Every fz_try body below calls MuPDF functions
// only, so no C++ object with a destructor is ever jumped over; the error text is copied out
// and turned into a PdfError after the try block has ended.
[[noreturn]] void throw_pdf_error(const std::string& what, const std::string& message) {
  throw PdfError(what, message);
}

mupdf::ContextPtr new_context(size_t input_size) {
  try {
    return mupdf::new_context(mupdf::heap_limit_for(input_size));
  } catch (const mupdf::Error& e) {
    throw PdfError(e.what());
  }
}

}  // namespace

struct PdfDocument::Impl {
  mupdf::ContextPtr ctx;
  fz_document* doc = nullptr;
  int pages = 0;
  // Pages are found through MuPDF's map of the page tree while it holds.
  std::unique_ptr<PdfPageMap> page_map;

  pdf_document* pdf() const { return pdf_specifics(ctx.get(), doc); }

  ~Impl() {
    if (!doc) return;
    page_map.reset();
    fz_drop_document(ctx.get(), doc);
  }
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// A moved-from document holds no Impl; it may only be destroyed or assigned to.
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
// Defined here because destroying the unique_ptr needs the complete Impl type.
PdfDocument::~PdfDocument() = default;

namespace {

struct Opened {
  fz_document* doc = nullptr;
  int pages = 0;
  bool locked = false;
  bool repaired = false;
  bool failed = false;
};

// What each page costs the server while an upload or an analysis reads it: its entry in
// MuPDF's table of objects and in the page map, and the few bytes the reader keeps of it
// (measured on sparse files of 1,000,000 and 2,000,000 pages: 143 bytes a page for an upload,
// 101 for an analysis).
constexpr size_t kMemoryPerPage = 160;
// What a file may take is 4 times its size and 200 MB. The server holds 3 times its size (the
// request, and the file taken from it) and some 30 MB before it reads a page.
constexpr size_t kMemoryForPages = size_t{170} << 20;

/// The most pages a file of `size` bytes may have: only a file of nearly empty pages (a
/// few bytes each, in compressed object streams) comes near it, and a real document never
/// does (a page of text takes a kilobyte or more of the file).
size_t most_pages_for(size_t size) {
  return (size + kMemoryForPages) / kMemoryPerPage;
}

std::string with_digit_groups(size_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string too_many_pages(int pages, size_t size) {
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.1f", static_cast<double>(size) / 1048576.0);
  return "it has " + with_digit_groups(static_cast<size_t>(pages)) + " pages, more than the " +
         with_digit_groups(most_pages_for(size)) + " that can be read from a file of " + megabytes +
         " MB (each page read takes about " + std::to_string(kMemoryPerPage) +
         " bytes of memory); split it into smaller files first";
}

// Only plain values live across MuPDF's jump here.
Opened open_document(fz_context* ctx, const unsigned char* data, size_t size) {
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  int pages = 0;
  int locked = 0;
  int repaired = 0;
  int failed = 0;
  fz_var(stream);
  fz_var(doc);
  fz_var(pages);
  fz_var(locked);
  fz_var(repaired);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, data, size);
    doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
    // A document that opens with the empty password (restrictions only) reads as any other.
    locked = fz_needs_password(ctx, doc) != 0 && !fz_authenticate_password(ctx, doc, "");
    if (!locked) {
      pages = fz_count_pages(ctx, doc);
      pdf_document* pdf = pdf_specifics(ctx, doc);
      repaired = pdf && pdf->repair_attempted;
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) { failed = 1; }
  return {doc, pages, locked != 0, repaired != 0, failed != 0};
}

}  // namespace

PdfDocument PdfDocument::open(std::string_view bytes) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = new_context(bytes.size());
  fz_context* ctx = impl->ctx.get();
  const Opened opened = open_document(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (opened.failed) {
    std::string message = fz_caught_message(ctx);
    if (opened.doc) fz_drop_document(ctx, opened.doc);
    throw_pdf_error("cannot open PDF", message);
  }
  if (opened.locked || (opened.repaired && opened.pages == 0)) {
    fz_drop_document(ctx, opened.doc);
    if (opened.locked) throw PdfPasswordError("cannot open PDF", "the document is encrypted");
    throw PdfError("cannot open PDF", "the file is damaged or incomplete and no page could be recovered");
  }
  if (static_cast<size_t>(opened.pages) > most_pages_for(bytes.size())) {
    fz_drop_document(ctx, opened.doc);
    throw PdfError("cannot open PDF", too_many_pages(opened.pages, bytes.size()));
  }
  impl->doc = opened.doc;
  impl->pages = opened.pages;
  // A document opened here is only read: what a page needed is given back after it.
  impl->page_map = std::make_unique<PdfPageMap>(ctx, impl->pdf(), opened.pages, PageObjects::Released);
  return PdfDocument(std::move(impl));
}

int PdfDocument::page_count() const { return m_impl->pages; }

std::string PdfDocument::page_text(int index) const {
  if (index < 0 || index >= m_impl->pages) throw PdfError("page index out of range");
  const PdfPageMap::PageObjectHold hold(*m_impl->page_map, index);
  fz_context* ctx = m_impl->ctx.get();
  fz_page* page = nullptr;
  fz_stext_page* stext = nullptr;
  bool failed = false;
  fz_var(page);
  fz_var(stext);
  fz_try(ctx) {
    page = fz_load_page(ctx, m_impl->doc, index);
    fz_stext_options options{};
    options.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
    stext = fz_new_stext_page_from_page(ctx, page, &options);
  }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    std::string message = fz_caught_message(ctx);
    if (stext) fz_drop_stext_page(ctx, stext);
    if (page) fz_drop_page(ctx, page);
    throw_pdf_error("cannot read page " + std::to_string(index + 1), message);
  }
  // Walking the finished structure calls no MuPDF function that can throw.
  std::u32string text;
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      append_stext_line(line, text, nullptr);
      text += U'\n';
    }
    text += U'\n';
  }
  fz_drop_stext_page(ctx, stext);
  fz_drop_page(ctx, page);
  return to_utf8(text);
}

std::vector<PdfPartText> PdfDocument::other_parts() const {
  m_impl->page_map->holds();
  try {
    return read_other_parts(m_impl->ctx.get(), pdf_specifics(m_impl->ctx.get(), m_impl->doc), m_impl->page_map.get());
  } catch (const mupdf::Error& e) {
    throw PdfError("cannot read the document's forms, notes and metadata", e.what());
  }
}

std::string PdfDocument::text_layer(int index) const { return strip(page_text(index)); }

std::string PdfDocument::render_png(int index, double scale, const RenderLimits& limits) const {
  if (index < 0 || index >= m_impl->pages) throw PdfError("page index out of range");
  const PdfPageMap::PageObjectHold hold(*m_impl->page_map, index);
  fz_context* ctx = m_impl->ctx.get();
  fz_page* page = nullptr;
  fz_pixmap* pixmap = nullptr;
  fz_buffer* buffer = nullptr;
  bool failed = false;
  fz_var(page);
  fz_var(pixmap);
  fz_var(buffer);
  fz_try(ctx) {
    page = fz_load_page(ctx, m_impl->doc, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    const auto s = static_cast<float>(fit_render_scale(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0, scale, limits));
    pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(s, s), fz_device_rgb(ctx), 0);
    buffer = fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params);
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    std::string message = fz_caught_message(ctx);
    fz_drop_buffer(ctx, buffer);
    throw_pdf_error("cannot render page " + std::to_string(index + 1), message);
  }
  unsigned char* data = nullptr;
  size_t size = fz_buffer_storage(ctx, buffer, &data);
  std::string png(reinterpret_cast<const char*>(data), size);
  fz_drop_buffer(ctx, buffer);
  return png;
}

PdfDocument::Raster PdfDocument::render_rgb(int index, double scale, const RenderLimits& limits) const {
  if (index < 0 || index >= m_impl->pages) throw PdfError("page index out of range");
  const PdfPageMap::PageObjectHold hold(*m_impl->page_map, index);
  fz_context* ctx = m_impl->ctx.get();
  fz_page* page = nullptr;
  fz_pixmap* pixmap = nullptr;
  bool failed = false;
  fz_var(page);
  fz_var(pixmap);
  fz_try(ctx) {
    page = fz_load_page(ctx, m_impl->doc, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    const auto s = static_cast<float>(fit_render_scale(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0, scale, limits));
    pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(s, s), fz_device_rgb(ctx), 0);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    std::string message = fz_caught_message(ctx);
    fz_drop_pixmap(ctx, pixmap);
    throw_pdf_error("cannot render page " + std::to_string(index + 1), message);
  }
  Raster raster;
  const bool rgb = pixmap->n == 3;
  if (rgb) {
    raster.width = pixmap->w;
    raster.height = pixmap->h;
    const size_t row = static_cast<size_t>(pixmap->w) * 3;
    raster.rgb.reserve(row * static_cast<size_t>(pixmap->h));
    for (int y = 0; y < pixmap->h; ++y)
      raster.rgb.append(reinterpret_cast<const char*>(pixmap->samples + static_cast<ptrdiff_t>(y) * pixmap->stride),
                        row);
  }
  fz_drop_pixmap(ctx, pixmap);
  if (!rgb) throw PdfError("unexpected pixel layout of page " + std::to_string(index + 1));
  return raster;
}

double PdfDocument::page_width(int index) const { return page_size(index).first; }

std::pair<double, double> PdfDocument::page_size(int index) const {
  if (index < 0 || index >= m_impl->pages) throw PdfError("page index out of range");
  const PdfPageMap::PageObjectHold hold(*m_impl->page_map, index);
  fz_context* ctx = m_impl->ctx.get();
  fz_page* page = nullptr;
  fz_rect bounds{};
  bool failed = false;
  fz_var(page);
  fz_try(ctx) {
    page = fz_load_page(ctx, m_impl->doc, index);
    bounds = fz_bound_page(ctx, page);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) { failed = true; }
  if (failed) throw_pdf_error("cannot measure page " + std::to_string(index + 1), fz_caught_message(ctx));
  return {bounds.x1 - bounds.x0, bounds.y1 - bounds.y0};
}

// Returns the requested scale or a smaller one, never enlarging a page beyond the request. A scale
// that is not a positive finite number counts as 1.0.
double fit_render_scale(double width, double height, double scale, const RenderLimits& limits) {
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return scale;
  // The renderer rounds both edges outwards: up to two pixels more along each side.
  const double longest = std::max(width, height);
  // With max_side 2002, a longest side of 1000 and scale 4, this gives 2000 / 1000 = 2.
  double fit = std::min(scale, (limits.max_side - 2) / longest);
  if ((width * fit + 2) * (height * fit + 2) > limits.max_pixels) {
    // The largest f with (w f + 2)(h f + 2) <= max_pixels, a little under for rounding.
    const double wh = width * height;
    // Solves wh f² + 2 (w + h) f + 4 = max_pixels for its positive root. For a 100 x 100 page and
    // max_pixels 10404, sum is 200 and the root is (-200 + 10200) / 10000 = 1, and indeed 102 *
    // 102 = 10404.
    const double sum = width + height;
    fit = (-sum + std::sqrt(sum * sum + wh * (limits.max_pixels - 4))) / wh * (1 - 1e-9);
  }
  // A max_side below 2 would make the scale negative.
  return std::max(fit, 0.0);
}

namespace {

// How often a reader asks whether to stop: a page takes a fraction of a millisecond.
constexpr int kPagesBetweenStopChecks = 64;

// Text layers of pages [from, to) with their OCR judgement, cleaned, in page order: joined
// as the document's text joins them, with each page's length, so that a long document of
// short pages costs a few bytes a page rather than a string each.
struct LayerRange {
  std::string text;             ///< the cleaned pages, joined by form feeds
  std::vector<size_t> lengths;  ///< of each cleaned page, in code points
  std::vector<OcrPageDetection> pages;

  void append(std::string_view page_text) {
    if (!lengths.empty()) text += '\f';
    text += page_text;
    lengths.push_back(code_point_count(page_text));
  }
};

LayerRange read_layer_range(const PdfDocument& doc, int from, int to, const std::function<bool()>& should_stop) {
  LayerRange out;
  out.pages.reserve(static_cast<size_t>(to - from));
  out.lengths.reserve(static_cast<size_t>(to - from));
  for (int i = from; i < to; ++i) {
    if (should_stop && (i - from) % kPagesBetweenStopChecks == 0 && should_stop()) throw PdfStopped();
    const std::string layer = doc.text_layer(i);
    OcrPageDetection rec;
    rec.page = i + 1;
    rec.char_count = code_point_count(layer);
    rec.requires_ocr = rec.char_count < OCR_THRESHOLD;
    out.pages.push_back(rec);
    out.append(clean_extracted_text(layer));
  }
  return out;
}

// From this many pages on, the memory of the document is handed back once it is read.
constexpr int kPagesForTrim = 65536;

// Below this many pages a second reader costs more than it saves.
constexpr int kPagesForTwoReaders = 16;
// Nor above this many: each reader holds MuPDF's table of the document's objects and its
// page tree, about 110 bytes a page, and walks the tree once to map it. At a million pages
// the second copy is over 100 MB, and two readers took 5.9 s where one took 4.2 s.
constexpr int kMostPagesForTwoReaders = 200000;

}  // namespace

std::vector<TextPart> append_pdf_other_parts(std::string& text, size_t length, bool has_pages,
                                             const std::vector<PdfPartText>& others) {
  size_t bytes = text.size();
  for (const auto& o : others) bytes += o.text.size() + 2;
  text.reserve(bytes);
  std::vector<TextPart> parts;
  parts.reserve(others.size());
  for (const auto& other : others) {
    if (!text.empty() || has_pages) {
      text += "\n\n";
      length += 2;
    }
    const size_t start = length;
    text += other.text;
    length += code_point_count(other.text);
    parts.push_back({other.kind, other.label, start, length});
  }
  return parts;
}

ExtractedText join_pdf_text(std::string pages_text, const std::vector<size_t>& lengths,
                            const std::vector<PdfPartText>& others) {
  ExtractedText out;
  out.text = std::move(pages_text);
  out.parts.reserve(lengths.size() + others.size());
  size_t length = 0;  // of out.text, in code points
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (i > 0) ++length;  // the form feed
    out.parts.push_back({"page", "Page " + std::to_string(i + 1), length, length + lengths[i]});
    length += lengths[i];
  }
  for (TextPart& part : append_pdf_other_parts(out.text, length, !lengths.empty(), others))
    out.parts.push_back(std::move(part));
  return out;
}

PdfTextLayers read_text_layers(std::string_view pdf_bytes, const std::function<bool()>& should_stop) {
  std::optional<PdfDocument> doc = PdfDocument::open(pdf_bytes);
  const int count = doc->page_count();
  // A long document is read by two threads, each with its own document (MuPDF documents are
  // not shared between threads): the second half while this thread reads the first.
  const int half = count >= kPagesForTwoReaders && count <= kMostPagesForTwoReaders ? count / 2 : count;
  // A reader that fails makes the other stop as well.
  std::atomic<bool> failed{false};
  const std::function<bool()> stop = [&] { return failed.load() || (should_stop && should_stop()); };
  LayerRange second;
  std::exception_ptr second_failed;
  std::thread reader;
  if (half < count) {
    reader = std::thread([&] {
      try {
        second = read_layer_range(PdfDocument::open(pdf_bytes), half, count, stop);
      } catch (...) {
        second_failed = std::current_exception();
        failed = true;
      }
    });
  }
  LayerRange first;
  std::exception_ptr first_failed;
  try {
    first = read_layer_range(*doc, 0, half, stop);
  } catch (...) {
    first_failed = std::current_exception();
    failed = true;
  }
  if (reader.joinable()) reader.join();
  // A reader stopped because the other failed reports that failure, not its stop.
  auto stopped = [](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const PdfStopped&) {
      return true;
    } catch (...) {
      return false;
    }
  };
  if (first_failed && second_failed && stopped(first_failed)) std::rethrow_exception(second_failed);
  if (first_failed) std::rethrow_exception(first_failed);
  if (second_failed) std::rethrow_exception(second_failed);

  // The document is let go before the parts are laid out: on a long file MuPDF's table of its
  // objects is the largest thing held, and the parts the next.
  const std::vector<PdfPartText> others = doc->other_parts();
  doc.reset();
  // What MuPDF held is handed back before the parts take their room: the allocator keeps it
  // otherwise, and a long file's parts would come on top of it.
  if (count >= kPagesForTrim) malloc_trim(0);
  PdfTextLayers out;
  out.pages = std::move(first.pages);
  out.pages.insert(out.pages.end(), second.pages.begin(), second.pages.end());
  std::vector<OcrPageDetection>().swap(second.pages);
  // The whole text is given its room once, at its final size: growing the first half to take
  // the second (and then the parts on no page) would hold twice the first half's room beside
  // both halves.
  size_t bytes = first.text.size() + 1 + second.text.size();
  for (const auto& other : others) bytes += other.text.size() + 2;
  std::string text;
  text.reserve(bytes);
  text += first.text;
  std::string().swap(first.text);
  if (!second.lengths.empty()) {
    if (!first.lengths.empty()) text += '\f';
    text += second.text;
    first.lengths.insert(first.lengths.end(), second.lengths.begin(), second.lengths.end());
  }
  second = {};
  ExtractedText joined = join_pdf_text(std::move(text), first.lengths, others);
  out.text = std::move(joined.text);
  out.parts = std::move(joined.parts);
  return out;
}

ExtractedText join_pdf_text(const std::vector<std::string>& page_texts, const std::vector<PdfPartText>& others) {
  std::string pages_text;
  size_t bytes = 0;
  for (const auto& t : page_texts) bytes += t.size() + 1;
  pages_text.reserve(bytes);
  std::vector<size_t> lengths;
  lengths.reserve(page_texts.size());
  for (size_t i = 0; i < page_texts.size(); ++i) {
    if (i > 0) pages_text += '\f';
    pages_text += page_texts[i];
    lengths.push_back(code_point_count(page_texts[i]));
  }
  return join_pdf_text(std::move(pages_text), lengths, others);
}

std::string pdf_parser::extract_text(std::string_view pdf_bytes) { return read_text_layers(pdf_bytes).text; }

std::vector<OcrPageDetection> detect_ocr_pages(std::string_view pdf_bytes) { return read_text_layers(pdf_bytes).pages; }

namespace {

// Works on code points, so a space of several bytes is recognised and removed whole.
std::string rstrip(std::string_view line) {
  std::u32string u = to_u32(line);
  size_t end = u.size();
  while (end > 0 && is_space(u[end - 1])) --end;
  return to_utf8(std::u32string_view(u).substr(0, end));
}

bool starts_with_lower_case_letter(std::string_view line) {
  if (line.empty()) return false;
  // Four bytes hold the longest UTF-8 sequence, so the first character is complete; a later one
  // may be cut, but only the first is looked at.
  std::u32string first = to_u32(line.substr(0, std::min<size_t>(4, line.size())));
  return !first.empty() && u_hasBinaryProperty(static_cast<UChar32>(first[0]), UCHAR_LOWERCASE);
}

}  // namespace

// Rejoins lines broken by the page layout. A line starting with a lower-case letter continues the
// one before: "exam-" and "ple" become "example", "the" and "end" become "the end". An empty line
// before it, or leading white space, prevents the join.
std::string clean_extracted_text(std::string_view text) {
  if (text.empty()) return std::string();
  // Runs of four or more line feeds shrink to three (at most two blank lines survive).
  std::string squeezed;
  squeezed.reserve(text.size());
  size_t run = 0;
  for (char c : text) {
    if (c == '\n') {
      if (++run <= 3) squeezed += c;
    } else {
      run = 0;
      squeezed += c;
    }
  }
  std::vector<std::string> out;
  for (const std::string& raw : split(squeezed, '\n')) {
    std::string line = rstrip(raw);
    if (!out.empty() && starts_with_lower_case_letter(line)) {
      // Joined text stays the last entry, so a sentence spread over several lines keeps growing in
      // one place.
      std::string& last = out.back();
      if (!last.empty() && last.back() == '-') {
        last.pop_back();
        last += line;
        continue;
      }
      if (!last.empty()) {
        last += ' ';
        last += line;
        continue;
      }
    }
    out.push_back(std::move(line));
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return joined;
}

}  // namespace velmora::parsers
