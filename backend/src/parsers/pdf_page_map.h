#pragma once
// A map of a PDF's page tree, for finding pages in time that does not grow with their
// position: without it, MuPDF 1.21 walks the tree from its root for every page it loads, so
// reading every page of a long document costs time in the square of its pages.
//
// The map is made by one walk of the tree that keeps only the pages' object numbers, and
// is handed to MuPDF as its own map of the tree (the one `pdf_load_page_tree` makes):
// MuPDF's walk keeps every page object it visits in memory until the document is closed,
// which for a million pages is several hundred megabytes.
extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cstddef>
#include <vector>

namespace velmora::parsers {

/// What becomes of the objects MuPDF reads for the pages (page dictionaries, their
/// resources and content streams, the object streams they lie in).
enum class PageObjects {
  /// Kept until the document is closed: a document that is being edited must keep them,
  /// since an edited object lives only in memory.
  Kept,
  /// Given back once a few megabytes of them have been read (the walk that makes the map
  /// and each page once it has been dropped): memory stays bounded by what a page needs
  /// however many pages the document has. Only for a document that is read, never edited.
  Released,
};

class PdfPageMap {
 public:
  /// Makes the map when one walk of the page tree finds `pages` pages, each an indirect
  /// object and no node twice, every node a /Pages node with /Kids or a /Page without
  /// them; otherwise pages are found by walking the tree, as without a map. `doc` may be
  /// null (not a PDF): then there is no map.
  PdfPageMap(fz_context* ctx, pdf_document* doc, int pages, PageObjects objects = PageObjects::Kept);
  ~PdfPageMap() { drop(); }
  PdfPageMap(const PdfPageMap&) = delete;
  PdfPageMap& operator=(const PdfPageMap&) = delete;

  /// Whether pages are still found through the map. A repair while a page is read rebuilds
  /// the document's objects, and MuPDF 1.21 then loses objects the map led it to: the map
  /// is given up as soon as that happens.
  bool holds();
  /// Gives the map up; pages are found by walking the tree from then on.
  void drop();

  /// The object number of page `index` (0-based) while the map holds, else 0.
  int page_object(int index);

  /// With PageObjects::Released, gives back the objects read since the map was made once
  /// they have grown by a few megabytes. Call only where no object of the document read
  /// since then is still in use (between pages).
  void release_objects();

  /// Holds the object of a page loaded through the map and, once the page has been dropped,
  /// gives back every reference the page left on it. MuPDF 1.21's lookup through the map
  /// hands out the page object with a reference that nothing drops (without the map it
  /// lends it), so each page read would stay in memory until the document is closed.
  /// Counting the references before and after keeps this right for a MuPDF that lends the
  /// object through the map as well. Made before the page is loaded, ended after it is
  /// dropped (then the page's objects are released, as release_objects does).
  class PageObjectHold {
   public:
    PageObjectHold(PdfPageMap& map, int index);
    ~PageObjectHold();
    PageObjectHold(const PageObjectHold&) = delete;
    PageObjectHold& operator=(const PageObjectHold&) = delete;

    /// The page's object number and generation when it was found through the map, else 0.
    int number() const { return m_obj ? m_number : 0; }
    int generation() const { return m_generation; }

   private:
    PdfPageMap& m_map;
    pdf_obj* m_obj = nullptr;
    int m_refs = 0;
    int m_number = 0;
    int m_generation = 0;
  };

 private:
  /// The pages' object numbers in page order, by one walk of the tree; empty when the tree
  /// is not one the map can stand for.
  std::vector<int> walk(int pages);
  /// Hands `numbers` to MuPDF as its map of the page tree.
  bool install(const std::vector<int>& numbers);

  fz_context* m_ctx;
  pdf_document* m_doc;
  bool m_loaded = false;
  // Whether the document had been repaired when the map was made.
  bool m_repaired = false;
  bool m_release = false;
  // What the heap held after the objects were last given back.
  size_t m_heap_after_release = 0;
};

}  // namespace velmora::parsers
