#include "parsers/pdf_page_map.h"

#include <algorithm>

#include "parsers/pdf_mupdf.h"

namespace velmora::parsers {

namespace {

// Objects read for the pages are given back each time they have grown by this much: often
// enough to keep a long document's memory to what a page needs, seldom enough that the
// walk over the whole table of objects that giving back takes costs little.
constexpr size_t kReleaseEvery = size_t{16} << 20;

/// Objects with a reference of their own each, dropped with it.
class HeldObjects {
 public:
  explicit HeldObjects(fz_context* ctx) : m_ctx(ctx) {}
  ~HeldObjects() {
    for (pdf_obj* obj : m_objects) pdf_drop_obj(m_ctx, obj);
  }
  HeldObjects(const HeldObjects&) = delete;
  HeldObjects& operator=(const HeldObjects&) = delete;

  bool empty() const { return m_objects.empty(); }
  /// The last object, whose reference passes to the caller.
  pdf_obj* take_last() {
    pdf_obj* obj = m_objects.back();
    m_objects.pop_back();
    return obj;
  }
  /// Room for `count` more at the end, empty; the caller fills it with objects it has kept.
  pdf_obj** grow(size_t count) {
    const size_t at = m_objects.size();
    m_objects.resize(at + count, nullptr);
    return m_objects.data() + at;
  }

 private:
  fz_context* m_ctx;
  std::vector<pdf_obj*> m_objects;
};

/// Drops one reference when the scope ends.
struct DropObject {
  fz_context* ctx;
  pdf_obj* obj;
  ~DropObject() { pdf_drop_obj(ctx, obj); }
};

}  // namespace

PdfPageMap::PdfPageMap(fz_context* ctx, pdf_document* doc, int pages, PageObjects objects)
    : m_ctx(ctx), m_doc(doc), m_release(objects == PageObjects::Released) {
  if (!doc || pages <= 0) return;
  if (m_release) {
    // What opening the document read (its catalog, the root of the page tree) stays: only
    // what is read from here on is given back.
    pdf_mark_xref(ctx, doc);
    m_heap_after_release = mupdf::heap_used(ctx);
  }
  m_repaired = doc->repair_attempted != 0;
  const std::vector<int> numbers = walk(pages);
  if (numbers.empty() || (doc->repair_attempted != 0) != m_repaired) return;
  m_loaded = install(numbers);
}

std::vector<int> PdfPageMap::walk(int pages) {
  fz_context* ctx = m_ctx;
  int objects = 0;
  pdf_obj* top = nullptr;
  try {
    mupdf::run(ctx, [&] {
      objects = pdf_xref_len(ctx, m_doc);
      top = pdf_keep_obj(ctx, pdf_dict_getp(ctx, pdf_trailer(ctx, m_doc), "Root/Pages"));
    });
  } catch (const mupdf::Error&) {
    return {};
  }
  HeldObjects pending(ctx);
  *pending.grow(1) = top;
  // Every page is an object of its own: a count beyond the objects is a lie.
  std::vector<int> numbers;
  numbers.reserve(static_cast<size_t>(std::min(pages, objects)));
  std::vector<bool> seen(static_cast<size_t>(objects), false);
  while (!pending.empty()) {
    const DropObject node{ctx, pending.take_last()};
    int number = 0;
    bool inner = false;
    bool page = false;
    pdf_obj* kids = nullptr;
    int count = 0;
    try {
      mupdf::run(ctx, [&] {
        number = pdf_is_indirect(ctx, node.obj) ? pdf_to_num(ctx, node.obj) : 0;
        pdf_obj* type = pdf_dict_get(ctx, node.obj, PDF_NAME(Type));
        kids = pdf_dict_get(ctx, node.obj, PDF_NAME(Kids));
        const bool has_kids = pdf_is_array(ctx, kids);
        // As MuPDF tells the nodes apart (by their type), and as a walk by /Kids would.
        inner = pdf_name_eq(ctx, type, PDF_NAME(Pages)) && has_kids;
        page = pdf_name_eq(ctx, type, PDF_NAME(Page)) && !has_kids;
        count = inner ? pdf_array_len(ctx, kids) : 0;
      });
    } catch (const mupdf::Error&) {
      return {};
    }
    if (number > 0) {
      // A node met twice is a loop, or a page listed twice.
      if (number >= objects || seen[static_cast<size_t>(number)]) return {};
      seen[static_cast<size_t>(number)] = true;
    }
    if (page) {
      if (number <= 0 || numbers.size() >= static_cast<size_t>(pages)) return {};
      numbers.push_back(number);
    } else if (inner) {
      // Kept one by one, so that the node can be given back while its kids wait.
      pdf_obj** slots = pending.grow(static_cast<size_t>(count));
      try {
        mupdf::run(ctx, [&] {
          for (int k = 0; k < count; ++k) slots[count - 1 - k] = pdf_keep_obj(ctx, pdf_array_get(ctx, kids, k));
        });
      } catch (const mupdf::Error&) {
        return {};
      }
    } else {
      return {};
    }
    if ((m_doc->repair_attempted != 0) != m_repaired) return {};
    release_objects();
  }
  if (numbers.size() != static_cast<size_t>(pages)) return {};
  return numbers;
}

bool PdfPageMap::install(const std::vector<int>& numbers) {
  // Exactly what pdf_load_page_tree leaves: pages in order, and the same pairs sorted by
  // object number for finding a page from its object.
  if (m_doc->page_map_nesting != 0 || m_doc->fwd_page_map || m_doc->rev_page_map) return false;
  const int count = static_cast<int>(numbers.size());
  int* forward = nullptr;
  pdf_rev_page_map* reverse = nullptr;
  try {
    mupdf::run(m_ctx, [&] {
      forward = fz_malloc_array(m_ctx, count, int);
      reverse = fz_malloc_array(m_ctx, count, pdf_rev_page_map);
    });
  } catch (const mupdf::Error&) {
    fz_free(m_ctx, forward);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    forward[i] = numbers[static_cast<size_t>(i)];
    reverse[i] = {i, numbers[static_cast<size_t>(i)]};
  }
  std::sort(reverse, reverse + count,
            [](const pdf_rev_page_map& a, const pdf_rev_page_map& b) { return a.object < b.object; });
  m_doc->map_page_count = count;
  m_doc->fwd_page_map = forward;
  m_doc->rev_page_map = reverse;
  m_doc->page_map_nesting = 1;
  return true;
}

bool PdfPageMap::holds() {
  if (!m_loaded) return false;
  // MuPDF repairs a document at most once, and marks it before it starts; edits add
  // objects and sections but leave the page tree's numbers as they were.
  if ((m_doc->repair_attempted != 0) != m_repaired) drop();
  return m_loaded;
}

void PdfPageMap::drop() {
  if (!m_loaded) return;
  pdf_drop_page_tree(m_ctx, m_doc);
  m_loaded = false;
}

int PdfPageMap::page_object(int index) {
  if (!holds() || index < 0 || index >= m_doc->map_page_count) return 0;
  return m_doc->fwd_page_map[index];
}

void PdfPageMap::release_objects() {
  if (!m_release || mupdf::heap_used(m_ctx) < m_heap_after_release + kReleaseEvery) return;
  // An object changed in memory lives nowhere else: a document with changes keeps all.
  if (m_doc->num_incremental_sections > 0 || (m_doc->local_xref && m_doc->local_xref_nesting > 0)) return;
  // Drops every object read since the mark that nothing but the table of objects holds;
  // MuPDF reads one again from the file when it is next asked for.
  pdf_clear_xref_to_mark(m_ctx, m_doc);
  m_heap_after_release = mupdf::heap_used(m_ctx);
}

PdfPageMap::PageObjectHold::PageObjectHold(PdfPageMap& map, int index) : m_map(map) {
  if (!map.holds()) return;
  fz_context* ctx = map.m_ctx;
  pdf_document* pdf = map.m_doc;
  if (index < 0 || index >= pdf->map_page_count) return;
  const int number = pdf->fwd_page_map[index];
  pdf_obj* obj = nullptr;
  int refs = 0;
  int generation = 0;
  try {
    mupdf::run(ctx, [&] {
      generation = pdf_get_xref_entry(ctx, pdf, number)->gen;
      obj = pdf_load_object(ctx, pdf, number);
      refs = pdf_obj_refs(ctx, obj);
    });
  } catch (const mupdf::Error&) {
    return;  // the page cannot load either, and says why
  }
  if (!map.holds()) {
    // Reading the page object rebuilt the document's objects: the page is found by
    // walking the repaired tree instead.
    pdf_drop_obj(ctx, obj);
    return;
  }
  m_obj = obj;
  m_refs = refs;
  m_number = number;
  m_generation = generation;
}

PdfPageMap::PageObjectHold::~PageObjectHold() {
  if (m_obj) {
    fz_context* ctx = m_map.m_ctx;
    for (int left = pdf_obj_refs(ctx, m_obj) - m_refs; left > 0; --left) pdf_drop_obj(ctx, m_obj);
    pdf_drop_obj(ctx, m_obj);
    m_map.holds();
  }
  m_map.release_objects();
}

}  // namespace velmora::parsers
