#pragma once
// Writes a PDF made of pages of other PDFs straight to its file: the merge appends every
// page of one input after another, the split a range of pages of one input to each of its
// outputs. Each page and the objects it reaches are read, renumbered and written out as they
// are found, streams copied raw. What a writer holds at once is one input's parsed objects
// and a few bytes per page, never an input or the output whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "storage/path_guard.h"

namespace velmora::services {

/// An input that cannot be read as a PDF (or whose page tree cannot be found).
class UnreadableInputError : public storage::ValueError {
 public:
  UnreadableInputError() : storage::ValueError("A document of the session could not be read as a PDF") {}
};

/// A PDF opened to copy pages from, read through a MuPDF context its size caps; its page tree
/// is walked once, keeping a few bytes per page. One source serves any number of writers,
/// one after the other.
class PdfPageSource {
 public:
  /// Opens the PDF at `input` (never through a link). Throws UnreadableInputError.
  explicit PdfPageSource(const std::filesystem::path& input);
  ~PdfPageSource();
  PdfPageSource(const PdfPageSource&) = delete;
  PdfPageSource& operator=(const PdfPageSource&) = delete;

  /// The pages its page tree holds (0 when it has none to walk).
  int64_t page_count() const;

 private:
  friend class PdfMergeWriter;
  std::unique_ptr<struct PageSourceState> m_state;
};

class PdfMergeWriter {
 public:
  /// Starts the output, which replaces `target` at finish() and not before.
  explicit PdfMergeWriter(const std::filesystem::path& target);
  ~PdfMergeWriter();
  PdfMergeWriter(const PdfMergeWriter&) = delete;
  PdfMergeWriter& operator=(const PdfMergeWriter&) = delete;

  /// Appends every page of the PDF at `input`, in order, with what the pages use: their
  /// attributes (Resources, MediaBox, CropBox and Rotate inherited from the page tree are
  /// set on the page), contents, annotations and the objects those reach. What acts by
  /// itself (scripts, launch, import and submit actions, additional actions) is left out,
  /// and a reference to anything not copied (the input's page tree, catalog, a page that is
  /// not in its tree) becomes null. The document's own parts (outline, form, metadata,
  /// names) are not copied. Returns the pages added. `check_stop` is called before the input
  /// is opened and every 1,024 pages; what it throws ends the merge, and nothing is put in
  /// place then. Throws UnreadableInputError.
  int64_t append(const std::filesystem::path& input, const std::function<void()>& check_stop);

  /// Appends the pages of `source` numbered `first` to `last` (1-based, inclusive; what lies
  /// outside the document is left out), in order, as append() copies them. A reference to a
  /// page of the source outside the range becomes null. `check_stop` is called every 1,024
  /// pages. Returns the pages added.
  int64_t append_pages(PdfPageSource& source, int64_t first, int64_t last, const std::function<void()>& check_stop);

  /// Writes the page tree, the catalog and the cross-reference table, and puts the file in
  /// place. Returns its size in bytes.
  int64_t finish();

 private:
  std::unique_ptr<struct MergeOutput> m_out;
};

}  // namespace velmora::services
