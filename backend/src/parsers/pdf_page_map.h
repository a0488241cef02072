#pragma once
// MuPDF's map of a PDF's page tree, for finding pages in time that does not grow with their
// position: without it, MuPDF 1.21 walks the tree from its root for every page it loads, so
// reading every page of a long document costs time in the square of its pages.
extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace velmora::parsers {

class PdfPageMap {
 public:
  /// Loads the map when it agrees with one walk of the page tree (every page an indirect
  /// object, as many as `pages`, in the same order); otherwise pages are found by walking
  /// the tree, as without a map. `doc` may be null (not a PDF): then there is no map.
  PdfPageMap(fz_context* ctx, pdf_document* doc, int pages);
  ~PdfPageMap() { drop(); }
  PdfPageMap(const PdfPageMap&) = delete;
  PdfPageMap& operator=(const PdfPageMap&) = delete;

  /// Whether pages are still found through the map. A repair while a page is read rebuilds
  /// the document's objects, and MuPDF 1.21 then loses objects the map led it to: the map
  /// is given up as soon as that happens.
  bool holds();
  /// Gives the map up; pages are found by walking the tree from then on.
  void drop();

  /// Holds the object of a page loaded through the map and, once the page has been dropped,
  /// gives back every reference the page left on it. MuPDF 1.21's lookup through the map
  /// hands out the page object with a reference that nothing drops (without the map it
  /// lends it), so each page read would stay in memory until the document is closed.
  /// Counting the references before and after keeps this right for a MuPDF that lends the
  /// object through the map as well. Made before the page is loaded, ended after it is
  /// dropped.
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
  fz_context* m_ctx;
  pdf_document* m_doc;
  bool m_loaded = false;
  // Whether the document had been repaired when the map was made.
  bool m_repaired = false;
};

}  // namespace velmora::parsers
