#include "parsers/pdf_page_map.h"

#include <vector>

#include "parsers/pdf_mupdf.h"
#include "parsers/pdf_text.h"

namespace velmora::parsers {

PdfPageMap::PdfPageMap(fz_context* ctx, pdf_document* doc, int pages) : m_ctx(ctx), m_doc(doc) {
  if (!doc || pages <= 0) return;
  std::vector<int> numbers;
  numbers.reserve(static_cast<size_t>(pages));
  try {
    for (pdf_obj* page : page_objects(ctx, doc, pages)) {
      int number = 0;
      mupdf::run(ctx, [&] { number = pdf_is_indirect(ctx, page) ? pdf_to_num(ctx, page) : 0; });
      if (number <= 0) return;
      numbers.push_back(number);
    }
  } catch (const mupdf::Error&) {
    return;
  }
  if (numbers.size() != static_cast<size_t>(pages)) return;
  int loaded = 0;
  fz_var(loaded);
  fz_try(ctx) {
    pdf_load_page_tree(ctx, doc);
    loaded = 1;
  }
  fz_catch(ctx) { loaded = 0; }
  if (!loaded) return;
  bool same = doc->fwd_page_map && doc->map_page_count == pages;
  for (int i = 0; same && i < pages; ++i) same = doc->fwd_page_map[i] == numbers[static_cast<size_t>(i)];
  if (!same) {
    pdf_drop_page_tree(ctx, doc);
    return;
  }
  m_loaded = true;
  m_repaired = doc->repair_attempted != 0;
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
  if (!m_obj) return;
  fz_context* ctx = m_map.m_ctx;
  for (int left = pdf_obj_refs(ctx, m_obj) - m_refs; left > 0; --left) pdf_drop_obj(ctx, m_obj);
  pdf_drop_obj(ctx, m_obj);
  m_map.holds();
}

}  // namespace velmora::parsers
