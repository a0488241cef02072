/*
 * Three pieces of the PDF text reading lie here: MuPDF contexts whose allocations are counted
 * against a limit, the conversion of one structured-text line into code points, and the collection
 * of texts that lie on no page. A context owns its byte counter through its deleter, and the
 * allocator callbacks charge and refund that counter. The line conversion closes up letter-spaced
 * words by measuring gaps between glyphs. The collector walks fields, annotations, XFA, bookmarks,
 * attachments and metadata in a fixed order, because each step records what later steps must not
 * repeat. Text it keeps goes through one cleaning and one total size limit.
 */
#include "parsers/pdf_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <unordered_set>

#include "util/text.h"

namespace velmora::parsers {

namespace mupdf {

// The byte account of one context, which the allocator callbacks reach through their `user`
// pointer. `used` counts the sizes MuPDF asked for, without the headers put in front of the
// blocks.
struct Heap {
  std::atomic<size_t> used{0};
  size_t limit = 0;
};

namespace {

// Each block carries its size in front of it, in a header that keeps the alignment malloc
// gives.
constexpr size_t kHeader = alignof(std::max_align_t);

// Charges `size` bytes, or changes nothing and returns false when they do not fit. Testing `size >
// limit` first keeps `limit - size` from wrapping around, and comparing with that difference
// avoids an overflowing `used + size`.
bool reserve(Heap* heap, size_t size) {
  size_t used = heap->used.load();
  do {
    // A failed exchange loads the current total into `used`, so the limit is tested again against
    // what other threads have charged meanwhile.
    if (size > heap->limit || used > heap->limit - size) return false;
  } while (!heap->used.compare_exchange_weak(used, used + size));
  return true;
}

void* heap_malloc(void* user, size_t size) {
  auto* heap = static_cast<Heap*>(user);
  // The first test keeps `size + kHeader` from wrapping to a tiny allocation. A null result is how
  // MuPDF learns that memory is short; it can then evict cached resources and try again.
  if (size > SIZE_MAX - kHeader || !reserve(heap, size)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) {
    heap->used -= size;
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  // MuPDF sees only the address after the header, so free and realloc must step back by kHeader to
  // find the real block.
  return block + kHeader;
}

void heap_free(void* user, void* ptr) {
  if (!ptr) return;
  auto* heap = static_cast<Heap*>(user);
  auto* block = static_cast<unsigned char*>(ptr) - kHeader;
  size_t size = 0;
  // The size comes from the header because MuPDF passes none when it frees. It must be read before
  // the block is released.
  std::memcpy(&size, block, sizeof size);
  heap->used -= size;
  std::free(block);
}

// Follows the contract of C realloc: a null `old` allocates, size 0 frees, and on failure the old
// block stays valid with its header and its charge unchanged.
void* heap_realloc(void* user, void* old, size_t size) {
  if (!old) return heap_malloc(user, size);
  if (size == 0) {
    heap_free(user, old);
    return nullptr;
  }
  auto* heap = static_cast<Heap*>(user);
  auto* block = static_cast<unsigned char*>(old) - kHeader;
  size_t old_size = 0;
  std::memcpy(&old_size, block, sizeof old_size);
  if (size > SIZE_MAX - kHeader) return nullptr;
  // Only the growth is charged, and before the block is touched: going from 100 to 160 bytes
  // reserves 60. If realloc then fails, those 60 are given back.
  if (size > old_size && !reserve(heap, size - old_size)) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
  if (!grown) {
    if (size > old_size) heap->used -= size - old_size;
    return nullptr;
  }
  // A shrink is refunded only once realloc has succeeded; until then the old block still holds its
  // full size.
  if (size < old_size) heap->used -= old_size - size;
  std::memcpy(grown, &size, sizeof size);
  return grown + kHeader;
}

}  // namespace

// The limit is 192 MiB plus twice the input, at most 1536 MiB: a 10 MiB file gets 212 MiB, and
// from 672 MiB of input on the maximum applies. The inner min bounds the input before it is
// doubled, so a huge size cannot overflow.
size_t heap_limit_for(size_t input_size) {
  constexpr size_t kBase = size_t{192} << 20;
  constexpr size_t kMost = size_t{1536} << 20;
  return std::min(kMost, kBase + std::min(input_size, kMost) * 2);
}

// Creates a context that can allocate at most `max_bytes` through MuPDF. Throws when the context
// cannot be created or its document handlers cannot be registered.
ContextPtr new_context(size_t max_bytes) {
  auto heap = std::make_shared<Heap>();
  heap->limit = max_bytes;
  // MuPDF keeps only the raw Heap pointer, so the Heap must outlive the context, including the
  // frees made while the context is dropped.
  fz_alloc_context alloc = {heap.get(), heap_malloc, heap_realloc, heap_free};
  // The cache of decoded resources gets a quarter of the heap; MuPDF empties it as it must.
  fz_context* ctx = fz_new_context(&alloc, nullptr, max_bytes / 4);
  if (!ctx) throw Error("cannot create the PDF context");
  // Empty callbacks replace MuPDF's default ones, which print warnings and errors to stderr.
  fz_set_warning_callback(
      ctx, [](void*, const char*) {}, nullptr);
  fz_set_error_callback(
      ctx, [](void*, const char*) {}, nullptr);
  // The failure is only noted inside fz_catch; the context is dropped and the C++ exception thrown
  // after the block has ended.
  bool failed = false;
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    fz_drop_context(ctx);
    throw Error("cannot create the PDF context");
  }
  // The deleter takes the shared Heap with it, which ties the lifetime of the counter to that of
  // the context pointer.
  return ContextPtr(ctx, ContextDeleter{std::move(heap)});
}

size_t heap_used(fz_context* ctx) {
  // Comparing the malloc callback shows whether `user` really points to a Heap. A context with
  // another allocator gives 0 instead of a bad cast.
  if (!ctx || ctx->alloc.malloc != heap_malloc) return 0;
  return static_cast<const Heap*>(ctx->alloc.user)->used.load();
}

}  // namespace mupdf

// ---- page lines ----

namespace {

// Surrogates, negative values and values above U+10FFFF become U+FFFD, so the resulting text can
// be encoded as UTF-8. A replacement, rather than an omission, keeps one code point per glyph.
char32_t checked_code_point(int c) {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  return static_cast<char32_t>(c);
}

// Counts the no-break space, the typographic spaces, the zero-width space U+200B and the
// ideographic space as blanks too, since any of them may separate the letters of a spaced word.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) || c == 0x3000; }

// Two glyphs of a letter-spaced word stand this much further apart (in em) at most than the
// closest pair of the run; a word break adds a whole space to the letter spacing.
constexpr float kLetterGapTolerance = 0.12f;
// One-letter words further apart than this (in em) are columns of a table, not a word.
constexpr float kWidestLetterGap = 1.5f;

}  // namespace

// Appends the line's text to `out` without clearing it and adds no line break. With `chars`, each
// appended code point gets its glyph at the same step, so both grow equally and a position in the
// new text leads back to its glyph. Only blanks are ever dropped.
void append_stext_line(const fz_stext_line* line, std::u32string& out, std::vector<const fz_stext_char*>* chars) {
  // Working buffers kept per thread, so their memory is reused from line to line. The glyph
  // pointers in them mean nothing after the call and are cleared at the start of the next.
  thread_local std::vector<const fz_stext_char*> glyphs;
  thread_local std::vector<bool> drop;
  glyphs.clear();
  for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) glyphs.push_back(ch);
  drop.assign(glyphs.size(), false);

  const fz_point dir = line->dir;
  // Positions are projected on the line's direction, so gaps are measured along the text even when
  // it is rotated. Taking the minimum and maximum of two corners covers slanted glyph boxes.
  auto along = [&](fz_point p) { return p.x * dir.x + p.y * dir.y; };
  auto start_of = [&](const fz_stext_char* ch) { return std::min(along(ch->quad.ll), along(ch->quad.ul)); };
  auto end_of = [&](const fz_stext_char* ch) { return std::max(along(ch->quad.lr), along(ch->quad.ur)); };

  // The line's words as [first, last] glyph indices, blanks between them.
  struct Word {
    size_t first, last;
  };
  std::vector<Word> words;
  for (size_t i = 0; i < glyphs.size();) {
    if (is_blank(glyphs[i]->c)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < glyphs.size() && !is_blank(glyphs[j + 1]->c)) ++j;
    words.push_back({i, j});
    i = j + 1;
  }
  // Digits count as letters here, so a spaced-out number is closed up as well. A punctuation mark
  // standing alone ends the run.
  auto single_letter = [&](const Word& w) {
    return w.first == w.last && u_isalnum(static_cast<UChar32>(glyphs[w.first]->c));
  };
  for (size_t w = 0; w < words.size();) {
    size_t end = w;
    while (end < words.size() && single_letter(words[end])) ++end;
    // Fewer than three single letters in a row may be real one-letter words or initials, so their
    // blanks stay.
    if (end - w >= 3) {
      // The closest pair of the run stands for its letter spacing, against which the other gaps
      // are judged. At size 10, with letter gaps of 2 and one gap of 5, the threshold is 2 + 0.12
      // * 10 = 3.2, so only the gap of 5 remains a word break.
      float closest = 1e30f;
      float size = 0;
      for (size_t k = w; k + 1 < end; ++k)
        closest = std::min(closest, start_of(glyphs[words[k + 1].first]) - end_of(glyphs[words[k].first]));
      for (size_t k = w; k < end; ++k) size = std::max(size, glyphs[words[k].first]->size);
      // A run is left as it is when its glyphs have no size, when a pair overlaps or runs against
      // the line's direction (a negative gap), or when even the closest pair is too far apart,
      // such as more than 15 at size 10.
      if (size > 0 && closest >= 0 && closest <= kWidestLetterGap * size) {
        for (size_t k = w; k + 1 < end; ++k) {
          const float gap = start_of(glyphs[words[k + 1].first]) - end_of(glyphs[words[k].first]);
          // A word break keeps one blank of the several that letter spacing may have left.
          const size_t kept = gap > closest + kLetterGapTolerance * size ? 1 : 0;
          // Deletes the blanks between the two letters, starting one later when one is kept. "H i
          // y o u" becomes "Hi you" if the middle gap passes the threshold.
          for (size_t g = words[k].last + 1 + kept; g < words[k + 1].first; ++g) drop[g] = true;
        }
      }
    }
    // `end` equals `w` when the word is no single letter, so the step of at least one word is what
    // keeps the loop moving.
    w = std::max(end, w + 1);
  }

  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (drop[i]) continue;
    out += checked_code_point(glyphs[i]->c);
    if (chars) chars->push_back(glyphs[i]);
  }
}

// ---- texts on no page ----

namespace {

using mupdf::run;

// However large a file claims its XML packets to be, no more of them is read.
constexpr size_t kMaxXmlBytes = 32u << 20;
// All texts on no page together; a file that holds more is hostile, not a client's letter.
constexpr size_t kMaxOtherText = 64u << 20;
// Bookmarks and fields visited at most (their trees may loop in a damaged file).
constexpr size_t kMaxTreeNodes = 200000;

/// The text as stored: CR LF and CR as line feeds, other control characters (form feeds
/// above all: they count pages) as blanks, every line without trailing blanks, trimmed.
std::string clean_part(std::string_view raw) {
  std::u32string in = to_u32(raw);
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == U'\r') {
      // The CR of a CR LF pair is skipped and the LF handled in the next round, so the pair yields
      // one line feed.
      if (i + 1 < in.size() && in[i + 1] == U'\n') continue;
      c = U'\n';
    } else if (c == 0x2028 || c == 0x2029) {
      c = U'\n';
    } else if (c == 0 || c == 0xFEFF) {
      continue;
    } else if ((c < 0x20 && c != U'\n' && c != U'\t') || c == 0x7F || c == 0x85) {
      c = U' ';
    }
    // Blanks are removed from `out`, after control characters were turned into spaces, so a form
    // feed at the end of a line disappears too. Blanks at the start of inner lines are kept.
    if (c == U'\n')
      while (!out.empty() && (out.back() == U' ' || out.back() == U'\t')) out.pop_back();
    out += c;
  }
  return to_utf8(strip(out));
}

// Gathers the parts of one document in a single collect() call, which moves the result out. The
// PDF objects its helpers return are borrowed from the document unless a method drops them itself.
class PartCollector {
 public:
  PartCollector(fz_context* ctx, pdf_document* doc, PdfPageMap* pages) : m_ctx(ctx), m_doc(doc), m_pages(pages) {}

  std::vector<PdfPartText> collect() {
    pdf_obj* root = nullptr;
    pdf_obj* info = nullptr;
    int pages = 0;
    // This step is not wrapped in tolerate: without a readable trailer and page count the whole
    // collection fails.
    run(m_ctx, [&] {
      root = pdf_dict_get(m_ctx, pdf_trailer(m_ctx, m_doc), PDF_NAME(Root));
      info = pdf_dict_get(m_ctx, pdf_trailer(m_ctx, m_doc), PDF_NAME(Info));
      pages = pdf_count_pages(m_ctx, m_doc);
    });
    // A part too damaged to be read is left out, as a viewer leaves it out; the pages and
    // the other parts are still read.
    tolerate([&] { read_fields(root); });
    // Annotations are held back so that they follow the XFA data, yet they must be read after
    // read_fields, which fills m_fields_seen. Values of widgets that no field reached bypass this
    // list and come directly after the fields. The vector lives outside the tolerated call, so
    // what earlier pages gave survives a failure on a later one.
    std::vector<PdfPartText> annotations;
    tolerate([&] { read_annotations(pages, annotations); });
    tolerate([&] { read_xfa(root); });
    for (auto& a : annotations) add(std::move(a));
    tolerate([&] { read_outline(root); });
    tolerate([&] { read_attachments(); });
    tolerate([&] { read_info(info); });
    tolerate([&] { read_xmp(root); });
    return std::move(m_parts);
  }

 private:
  template <typename Read>
  static void tolerate(Read&& read) {
    // Only MuPDF failures are swallowed; others, such as running out of memory in C++ code, still
    // reach the caller. Parts added before the failure stay.
    try {
      read();
    } catch (const mupdf::Error&) {
    }
  }

  void read_annotations(int pages, std::vector<PdfPartText>& out) {
    for (int i = 0; i < pages; ++i) {
      const int number = m_pages ? m_pages->page_object(i) : 0;
      pdf_obj* page = nullptr;
      // A reference of our own either way: through the map the page is read by its number,
      // without it MuPDF walks the tree to it and lends it.
      run(m_ctx, [&] {
        page = number > 0 ? pdf_load_object(m_ctx, m_doc, number)
                          : pdf_keep_obj(m_ctx, pdf_lookup_page_obj(m_ctx, m_doc, i));
      });
      try {
        read_page_annotations(page, i, out);
      } catch (...) {
        pdf_drop_obj(m_ctx, page);
        throw;
      }
      pdf_drop_obj(m_ctx, page);
      // Nothing read for this page is held any more.
      if (m_pages) m_pages->release_objects();
    }
  }

  // The one way into m_parts. A part that is empty after cleaning is left out, and so is one that
  // would take the total past kMaxOtherText, counted in UTF-8 bytes; a smaller one after it may
  // still fit.
  void add(PdfPartText part) {
    part.text = clean_part(part.text);
    if (part.text.empty() || m_size + part.text.size() > kMaxOtherText) return;
    m_size += part.text.size();
    m_parts.push_back(std::move(part));
  }
  void add(const char* kind, std::string label, std::string_view text) {
    add(PdfPartText{kind, std::move(label), std::string(text)});
  }

  std::string string_at(pdf_obj* dict, pdf_obj* key) {
    const char* s = nullptr;
    run(m_ctx, [&] {
      pdf_obj* v = pdf_dict_get(m_ctx, dict, key);
      if (pdf_is_string(m_ctx, v)) s = pdf_to_text_string(m_ctx, v);
    });
    return mupdf::text_of(s);
  }
  std::string text_string(pdf_obj* v) {
    const char* s = nullptr;
    run(m_ctx, [&] {
      if (pdf_is_string(m_ctx, v)) s = pdf_to_text_string(m_ctx, v);
    });
    return mupdf::text_of(s);
  }
  pdf_obj* get(pdf_obj* dict, pdf_obj* key) {
    pdf_obj* v = nullptr;
    run(m_ctx, [&] { v = pdf_dict_get(m_ctx, dict, key); });
    return v;
  }
  // Gives the object number of a reference, or 0 for an object written in place. Such an object
  // has no identity to compare, so callers leave 0 out of their seen sets and rely on the node
  // limit to end a loop.
  int number_of(pdf_obj* obj) {
    int n = 0;
    run(m_ctx, [&] { n = pdf_is_indirect(m_ctx, obj) ? pdf_to_num(m_ctx, obj) : 0; });
    return n;
  }
  /// The bytes of a stream, at most kMaxXmlBytes of them; none when it cannot be read.
  std::optional<std::string> stream_bytes(pdf_obj* obj) {
    fz_stream* stm = nullptr;
    fz_buffer* buf = nullptr;
    int ok = 0;
    // MuPDF's fz_try is built on setjmp, so locals changed inside it need fz_var to keep their
    // values when an error jumps out.
    fz_var(stm);
    fz_var(buf);
    fz_var(ok);
    fz_try(m_ctx) {
      if (pdf_is_stream(m_ctx, obj)) {
        int truncated = 0;
        stm = pdf_open_stream(m_ctx, obj);
        // With the `truncated` flag passed, MuPDF returns what it could decode of a broken stream
        // instead of raising an error. The flag itself is not looked at.
        buf = fz_read_best(m_ctx, stm, 0, &truncated, kMaxXmlBytes);
        ok = 1;
      }
    }
    fz_always(m_ctx) { fz_drop_stream(m_ctx, stm); }
    fz_catch(m_ctx) { ok = 0; }
    if (!ok) {
      fz_drop_buffer(m_ctx, buf);
      return std::nullopt;
    }
    unsigned char* data = nullptr;
    const size_t size = fz_buffer_storage(m_ctx, buf, &data);
    // The storage belongs to the buffer, so the bytes are copied before it is dropped.
    std::string out(reinterpret_cast<const char*>(data), size);
    fz_drop_buffer(m_ctx, buf);
    return out;
  }

  // -- form fields --

  /// The field's value as a viewer shows it: a text, or the chosen items of a list; the
  /// states of check boxes and radio buttons are names, not text, and are left out.
  std::string field_value(pdf_obj* field) {
    pdf_obj* v = nullptr;
    int count = 0;
    run(m_ctx, [&] {
      // A field may leave its value to a parent, hence the inheritable lookup. An array is a list
      // with several chosen items, which are joined one per line.
      v = pdf_dict_get_inheritable(m_ctx, field, PDF_NAME(V));
      count = pdf_is_array(m_ctx, v) ? pdf_array_len(m_ctx, v) : 0;
    });
    if (count == 0) return text_string(v);
    std::string out;
    for (int i = 0; i < count; ++i) {
      pdf_obj* item = nullptr;
      run(m_ctx, [&] { item = pdf_array_get(m_ctx, v, i); });
      const std::string s = text_string(item);
      if (s.empty()) continue;
      if (!out.empty()) out += '\n';
      out += s;
    }
    return out;
  }

  /// The field's full name ("claim.insured"), from its own name and its parents'.
  std::string field_name(pdf_obj* field) {
    std::vector<std::string> names;
    pdf_obj* at = field;
    // The depth limit ends a Parent chain that loops. Names are gathered from the field upwards
    // and joined in reverse, skipping levels without a name.
    for (int depth = 0; at && depth < 32; ++depth) {
      const std::string t = string_at(at, PDF_NAME(T));
      if (!t.empty()) names.push_back(t);
      at = get(at, PDF_NAME(Parent));
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += (out.empty() ? "" : ".") + *it;
    return out;
  }

  void add_field(pdf_obj* field) {
    const std::string value = field_value(field);
    if (value.empty()) return;
    const std::string name = field_name(field);
    add("form_field", name.empty() ? "Form field" : "Form field " + name, value);
  }

  // Walks the field tree with an explicit stack, so deep nesting cannot exhaust the call stack.
  // Entries are pushed last to first and therefore popped in document order.
  void read_fields(pdf_obj* root) {
    pdf_obj* fields = nullptr;
    run(m_ctx, [&] { fields = pdf_dict_getp(m_ctx, root, "AcroForm/Fields"); });
    std::vector<pdf_obj*> pending;
    int count = 0;
    run(m_ctx, [&] { count = pdf_array_len(m_ctx, fields); });
    for (int i = count - 1; i >= 0; --i) {
      pdf_obj* f = nullptr;
      run(m_ctx, [&] { f = pdf_array_get(m_ctx, fields, i); });
      pending.push_back(f);
    }
    size_t visited = 0;
    while (!pending.empty() && ++visited < kMaxTreeNodes) {
      pdf_obj* field = pending.back();
      pending.pop_back();
      const int number = number_of(field);
      // A field listed twice, or reached again through a loop, is handled once.
      if (number > 0 && !m_fields_seen.insert(number).second) continue;
      pdf_obj* kids = nullptr;
      int kid_count = 0;
      bool named_kids = false;
      bool dict = false;
      run(m_ctx, [&] {
        dict = pdf_is_dict(m_ctx, field);
        if (!dict) return;
        kids = pdf_dict_get(m_ctx, field, PDF_NAME(Kids));
        kid_count = pdf_array_len(m_ctx, kids);
        // One kid with a name is enough to make this an inner node, whose kids are fields of their
        // own. Kids without names are merely the places where this field is shown.
        for (int k = 0; k < kid_count && !named_kids; ++k)
          named_kids = pdf_dict_get(m_ctx, pdf_array_get(m_ctx, kids, k), PDF_NAME(T)) != nullptr;
      });
      if (!dict) continue;
      if (named_kids) {
        for (int k = kid_count - 1; k >= 0; --k) {
          pdf_obj* kid = nullptr;
          run(m_ctx, [&] { kid = pdf_array_get(m_ctx, kids, k); });
          pending.push_back(kid);
        }
        continue;
      }
      // A terminal field: its widgets (the kids without names) show its value.
      for (int k = 0; k < kid_count; ++k) {
        pdf_obj* kid = nullptr;
        run(m_ctx, [&] { kid = pdf_array_get(m_ctx, kids, k); });
        // Marks the widgets as covered, so that read_page_annotations does not add the same value
        // again for each of them.
        if (const int n = number_of(kid); n > 0) m_fields_seen.insert(n);
      }
      add_field(field);
    }
  }

  void read_xfa(pdf_obj* root) {
    pdf_obj* xfa = nullptr;
    int count = 0;
    run(m_ctx, [&] {
      xfa = pdf_dict_getp(m_ctx, root, "AcroForm/XFA");
      count = pdf_is_array(m_ctx, xfa) ? pdf_array_len(m_ctx, xfa) : 0;
    });
    pdf_obj* datasets = nullptr;
    if (count == 0) {
      datasets = xfa;
    } else {
      // An XFA array alternates packet names and streams, so the step is two: in [config, stream,
      // datasets, stream] index 2 matches and index 3 is taken. A last name without a stream is
      // ignored. When XFA is a single stream, that whole stream is read.
      for (int i = 0; i + 1 < count; i += 2) {
        pdf_obj* name = nullptr;
        pdf_obj* packet = nullptr;
        run(m_ctx, [&] {
          name = pdf_array_get(m_ctx, xfa, i);
          packet = pdf_array_get(m_ctx, xfa, i + 1);
        });
        if (text_string(name) == "datasets") datasets = packet;
      }
    }
    if (!datasets) return;
    const auto bytes = stream_bytes(datasets);
    if (!bytes) return;
    pugi::xml_document xml;
    if (!xml.load_buffer(bytes->data(), bytes->size(), pugi::parse_default)) return;
    // The data packet holds one element per field; its text is the field's value.
    std::vector<pugi::xml_node> pending = {xml.document_element()};
    size_t visited = 0;
    while (!pending.empty() && ++visited < kMaxTreeNodes) {
      pugi::xml_node node = pending.back();
      pending.pop_back();
      std::string text;
      for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
      }
      // Only text directly inside the element counts; its child elements get parts of their own.
      if (!strip(text).empty()) add("form_field", std::string("Form data ") + local_name(node.name()), text);
      std::vector<pugi::xml_node> children;
      for (pugi::xml_node child : node.children())
        if (child.type() == pugi::node_element) children.push_back(child);
      // Pushed in reverse so that the first child is popped first and values keep the order of the
      // XML.
      pending.insert(pending.end(), children.rbegin(), children.rend());
    }
  }

  // Drops the namespace prefix: "xfa:data" gives "data", and a name without a colon is returned
  // whole.
  static std::string local_name(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
  }

  // -- annotations --

  void read_page_annotations(pdf_obj* page, int index, std::vector<PdfPartText>& out) {
    pdf_obj* annots = nullptr;
    int count = 0;
    run(m_ctx, [&] {
      annots = pdf_dict_get(m_ctx, page, PDF_NAME(Annots));
      count = pdf_array_len(m_ctx, annots);
    });
    const std::string where = " on page " + std::to_string(index + 1);
    for (int i = 0; i < count; ++i) {
      pdf_obj* annot = nullptr;
      pdf_obj* subtype = nullptr;
      run(m_ctx, [&] {
        annot = pdf_array_get(m_ctx, annots, i);
        subtype = pdf_dict_get(m_ctx, annot, PDF_NAME(Subtype));
      });
      // A popup is just the window of another annotation, whose text is read there. MuPDF's
      // built-in names are fixed pointers, so == is enough to compare them.
      if (subtype == PDF_NAME(Popup)) continue;
      if (subtype == PDF_NAME(Widget)) {
        // A widget no field of the form reaches still shows its value.
        const int n = number_of(annot);
        // The insert fails for widgets that read_fields already covered. A widget without an
        // object number cannot be checked against them and is skipped.
        if (n > 0 && m_fields_seen.insert(n).second) add_field(annot);
        continue;
      }
      if (subtype == PDF_NAME(Link)) {
        pdf_obj* action = get(annot, PDF_NAME(A));
        const std::string uri = string_at(action, PDF_NAME(URI));
        if (!uri.empty()) out.push_back({"annotation", "Link" + where, uri});
        continue;
      }
      if (subtype == PDF_NAME(FileAttachment)) add_file_name(get(annot, PDF_NAME(FS)));
      const std::string author = string_at(annot, PDF_NAME(T));
      const std::string contents = string_at(annot, PDF_NAME(Contents));
      // Each author is listed once for the whole document, compared without surrounding blanks,
      // while every annotation with contents still names its author in its label.
      if (!strip(author).empty() && m_authors.insert(strip(author)).second)
        out.push_back({"annotation", "Annotation author", author});
      if (!contents.empty())
        out.push_back({"annotation", (strip(author).empty() ? "Annotation" : "Annotation by " + strip(author)) + where,
                       contents});
    }
  }

  // -- bookmarks and attachments --

  void read_outline(pdf_obj* root) {
    pdf_obj* first = nullptr;
    run(m_ctx, [&] { first = pdf_dict_getp(m_ctx, root, "Outlines/First"); });
    std::vector<pdf_obj*> pending = {first};
    std::unordered_set<int> seen;
    size_t visited = 0;
    while (!pending.empty() && ++visited < kMaxTreeNodes) {
      pdf_obj* item = pending.back();
      pending.pop_back();
      bool dict = false;
      run(m_ctx, [&] { dict = pdf_is_dict(m_ctx, item); });
      if (!dict) continue;
      const int number = number_of(item);
      // Damaged outlines may link back to an earlier item; its number is then already in `seen`
      // and the branch ends.
      if (number > 0 && !seen.insert(number).second) continue;
      add("bookmark", "Bookmark", string_at(item, PDF_NAME(Title)));
      // Children before the next sibling, so titles come in the order a viewer lists them.
      if (pdf_obj* next = get(item, PDF_NAME(Next))) pending.push_back(next);
      if (pdf_obj* child = get(item, PDF_NAME(First))) pending.push_back(child);
    }
  }

  void add_file_name(pdf_obj* file_spec) {
    // UF is the Unicode form of the file name, so it is preferred, and F is used only when UF is
    // missing or empty.
    std::string name = string_at(file_spec, PDF_NAME(UF));
    if (name.empty()) name = string_at(file_spec, PDF_NAME(F));
    if (!name.empty() && m_files.insert(name).second) add("attachment", "Attached file", name);
    const std::string description = string_at(file_spec, PDF_NAME(Desc));
    if (!description.empty()) add("attachment", "Attached file " + name, description);
  }

  void read_attachments() {
    pdf_obj* tree = nullptr;
    int count = 0;
    run(m_ctx, [&] {
      // MuPDF builds a new flat dictionary from the name tree and hands over its reference, unlike
      // the borrowed lookups elsewhere, so it must be dropped on the error path as well.
      tree = pdf_load_name_tree(m_ctx, m_doc, PDF_NAME(EmbeddedFiles));
      count = pdf_dict_len(m_ctx, tree);
    });
    try {
      for (int i = 0; i < count; ++i) {
        const char* key = nullptr;
        pdf_obj* file_spec = nullptr;
        run(m_ctx, [&] {
          key = pdf_to_name(m_ctx, pdf_dict_get_key(m_ctx, tree, i));
          file_spec = pdf_dict_get_val(m_ctx, tree, i);
        });
        const std::string name = mupdf::text_of(key);
        // The tree key is often the file name itself. m_files makes sure that a name found as key,
        // in the file specification or in a FileAttachment annotation is added once.
        if (!name.empty() && m_files.insert(name).second) add("attachment", "Attached file", name);
        add_file_name(file_spec);
      }
    } catch (...) {
      pdf_drop_obj(m_ctx, tree);
      throw;
    }
    pdf_drop_obj(m_ctx, tree);
  }

  // -- metadata --

  void read_info(pdf_obj* info) {
    int count = 0;
    run(m_ctx, [&] { count = pdf_is_dict(m_ctx, info) ? pdf_dict_len(m_ctx, info) : 0; });
    static const std::unordered_set<std::string> skipped = {"CreationDate", "ModDate", "Trapped", "Creator",
                                                            "Producer"};
    for (int i = 0; i < count; ++i) {
      const char* key = nullptr;
      pdf_obj* value = nullptr;
      run(m_ctx, [&] {
        key = pdf_to_name(m_ctx, pdf_dict_get_key(m_ctx, info, i));
        value = pdf_dict_get_val(m_ctx, info, i);
      });
      const std::string name = mupdf::text_of(key);
      if (name.empty() || skipped.count(name)) continue;
      const std::string text = text_string(value);
      // Remembers the trimmed value for add_xmp, so read_info must run before read_xmp. With a
      // Title of "Lease" here, a dc:title of "Lease" adds nothing later.
      if (!strip(text).empty()) m_info_values.insert(strip(text));
      add("metadata", "Metadata " + name, text);
    }
  }

  // Tells properties about the file and its software from those about its content. Names are
  // matched with the prefix written in the XML, not with the namespace behind it. "xmlns" has no
  // colon in the list, so it covers both the default and the prefixed declarations.
  static bool technical_xmp_property(std::string_view name) {
    static const std::unordered_set<std::string> skipped = {
        "xmp:CreatorTool", "pdf:Producer", "xmp:CreateDate",  "xmp:ModifyDate", "xmp:MetadataDate", "dc:format",
        "pdf:PDFVersion",  "pdf:Trapped",  "xap:CreatorTool", "xap:CreateDate", "xap:ModifyDate",   "xap:MetadataDate"};
    static const std::vector<std::string> skipped_prefixes = {
        "xmpMM:",        "stEvt:",   "stRef:", "pdfaid:", "pdfuaid:", "pdfaExtension:", "pdfaSchema:",
        "pdfaProperty:", "pdfx:GTS", "xapMM:", "rdf:",    "xmlns",    "xml:",           "x:"};
    if (skipped.count(std::string(name))) return true;
    return std::any_of(skipped_prefixes.begin(), skipped_prefixes.end(),
                       [&](const std::string& p) { return starts_with(name, p); });
  }

  void add_xmp(std::string_view property, std::string_view value) {
    const std::string text = strip(value);
    if (text.empty() || m_info_values.count(text)) return;
    add("metadata", "Metadata " + std::string(property), text);
  }

  void read_xmp(pdf_obj* root) {
    const auto bytes = stream_bytes(get(root, PDF_NAME(Metadata)));
    if (!bytes) return;
    pugi::xml_document xml;
    if (!xml.load_buffer(bytes->data(), bytes->size(), pugi::parse_default)) return;
    // Every rdf:Description holds properties, as attributes or as elements whose text (or
    // whose rdf:li items) is the value.
    std::vector<pugi::xml_node> pending = {xml.document_element()};
    size_t visited = 0;
    while (!pending.empty() && ++visited < kMaxTreeNodes) {
      pugi::xml_node node = pending.back();
      pending.pop_back();
      if (local_name(node.name()) == "Description") {
        for (pugi::xml_attribute a : node.attributes())
          if (!technical_xmp_property(a.name())) add_xmp(a.name(), a.value());
        for (pugi::xml_node property : node.children()) {
          if (property.type() != pugi::node_element || technical_xmp_property(property.name())) continue;
          read_xmp_values(property.name(), property);
        }
        // The properties were read whole just above, so the walk does not go down into them a
        // second time.
        continue;
      }
      for (pugi::xml_node child : node.children())
        if (child.type() == pugi::node_element) pending.push_back(child);
    }
  }

  // Each element with text of its own becomes a separate part under the outer property's name. A
  // dc:creator holding an rdf:Seq with two rdf:li items gives two "Metadata dc:creator" parts; the
  // wrapping element has no text and gives none.
  void read_xmp_values(std::string_view property, pugi::xml_node node) {
    std::vector<pugi::xml_node> pending = {node};
    size_t visited = 0;
    while (!pending.empty() && ++visited < kMaxTreeNodes) {
      pugi::xml_node at = pending.back();
      pending.pop_back();
      std::string text;
      std::vector<pugi::xml_node> children;
      for (pugi::xml_node child : at.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
        if (child.type() == pugi::node_element) children.push_back(child);
      }
      add_xmp(property, text);
      pending.insert(pending.end(), children.rbegin(), children.rend());
    }
  }

  fz_context* m_ctx;
  pdf_document* m_doc;
  // May be null; pages are then looked up through MuPDF's page tree, and no objects are released
  // between pages.
  PdfPageMap* m_pages;
  std::vector<PdfPartText> m_parts;
  size_t m_size = 0;
  // Object numbers of the fields and widgets already handled, filled by read_fields and then
  // shared with the annotation pass.
  std::unordered_set<int> m_fields_seen;
  std::unordered_set<std::string> m_authors;
  std::unordered_set<std::string> m_files;
  std::unordered_set<std::string> m_info_values;
};

}  // namespace

// A null `doc` gives no parts. The collector lives for this call only, so its duplicate checks and
// size total never carry over to another document.
std::vector<PdfPartText> read_other_parts(fz_context* ctx, pdf_document* doc, PdfPageMap* pages) {
  if (!doc) return {};
  return PartCollector(ctx, doc, pages).collect();
}

}  // namespace velmora::parsers
