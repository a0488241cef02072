#pragma once
// Writes the merged PDF straight to its file, one input at a time: each input's pages and
// the objects they reach are read, renumbered and written out as they are found, streams
// copied raw, and the input is closed before the next is opened. What the merge holds at
// once is one input's parsed objects, never the inputs or the output whole.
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

  /// Writes the page tree, the catalog and the cross-reference table, and puts the file in
  /// place. Returns its size in bytes.
  int64_t finish();

 private:
  std::unique_ptr<struct MergeOutput> m_out;
};

}  // namespace velmora::services
