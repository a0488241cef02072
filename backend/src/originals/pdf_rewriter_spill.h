#pragma once
// Memory that does not grow with the pages while a long PDF is rewritten through MuPDF.
//
// MuPDF keeps every object it has read in memory until the document is closed, and every
// object a rewrite changes or makes (a page's new content, its stamps, its resources) lives
// only in memory until the file is written: a few kilobytes per edited page, so a document
// of tens of thousands of edited pages would not fit. Here, between pages, the changed
// objects are written out to a scratch file, as an incremental update would write them, and
// MuPDF is told to read them from there again when it next needs them; objects read from the
// file unchanged are simply let go. The output is then written an object at a time, each
// object let go once written, so that writing needs no more memory than one object either.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace velmora::originals {

class PdfObjectSpill {
 public:
  /// Puts a stream over `original` (the document's bytes, which must outlive the spill)
  /// followed by the scratch file in the place of the document's file. An encrypted
  /// document cannot be spilled (MuPDF would decrypt what it reads back): then nothing is
  /// done and active() is false.
  PdfObjectSpill(fz_context* ctx, pdf_document* doc, std::string_view original);
  ~PdfObjectSpill();
  PdfObjectSpill(const PdfObjectSpill&) = delete;
  PdfObjectSpill& operator=(const PdfObjectSpill&) = delete;

  bool active() const { return m_fd >= 0; }

  /// release(), once MuPDF's heap has grown by a few megabytes (or 64 bytes per object of
  /// the document, when that is more) since it last ran. Call only where no object of the
  /// document is held by a plain pointer (between pages).
  void release_if_grown();
  /// Writes every changed object that nothing but the document holds to the scratch file
  /// and lets it go, and lets go every object read from the file unchanged that nothing
  /// holds. Throws parsers::mupdf::Error.
  void release();
  /// Whether MuPDF rebuilt the document's table of objects (a repair) since the spill was
  /// made: MuPDF 1.21 then loses objects it had read through the old table.
  bool repaired_since_made() const;
  /// Whether MuPDF rebuilt the document's table of objects (a repair) after objects were
  /// written out: the rewrite cannot go on from that document.
  bool repaired_after_spill() const;

  /// Writes the document to `out`, a whole PDF without encryption: the objects the trailer
  /// reaches (those no longer used, such as replaced content streams, are left out), each
  /// with its own number, streams as they are stored except that a stream made in memory
  /// is compressed, then the cross-reference table and a trailer with a fresh /ID. Each
  /// object is let go once written. Call release() first. Throws parsers::mupdf::Error.
  void write(std::string& out);

 private:
  /// Writes the output into `out`; with `flush`, hands `out` to it every megabyte or so and
  /// at the end (it takes the bytes and empties `out`).
  void write_to(std::string& out, const std::function<void()>& flush = nullptr);
  void spill(int num, pdf_xref_entry* entry);
  /// How much the heap grows between releases.
  size_t release_step() const;
  void release_unchanged();

  fz_context* m_ctx;
  pdf_document* m_doc;
  int m_fd = -1;
  int64_t m_base = 0;        // where the scratch file begins in the document's stream
  int64_t m_spill_size = 0;  // bytes written to the scratch file
  bool m_spilled = false;
  bool m_repaired = false;
  size_t m_heap_after_release = 0;
  // Objects of the changes that were still held elsewhere at the last release: they live
  // only in memory and are never let go.
  std::vector<bool> m_pinned;
};

}  // namespace velmora::originals
