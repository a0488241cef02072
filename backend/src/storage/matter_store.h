#pragma once
// Matters, their documents and the entity-map file, all as files under the cases directory.
// Functions return nullopt (or false) for something absent, throw PathTraversalError for a
// refused identifier and ValueError for a refused value.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/locks.h"
#include "storage/records.h"
#include "util/json.h"

namespace velmora::storage {

/// Below this many characters (after trimming) a PDF's text layer counts as no text.
inline constexpr size_t PDF_MIN_TEXT_THRESHOLD = 100;

/// The token labels in the order the empty entity map lists their ordinals (the first
/// BASE_CATEGORY_COUNT rows of util/categories.h).
const std::vector<std::string>& token_labels_in_order();

// ---- matters ----
/// Every matter in the file form, by identifier.
Json list_matters();
Json create_matter(const std::string& name);
/// Every matter, by identifier; a matter.json that does not parse throws.
std::vector<Matter> read_matters();
/// Null both for a missing matter and for an identifier the guard refuses.
std::optional<Matter> read_matter(const std::string& matter_id);
/// read_matter in the file form.
std::optional<Json> get_matter(const std::string& matter_id);
std::optional<Matter> update_matter(const std::string& matter_id, const std::optional<std::string>& name);
/// `updates` is an object of setting key -> value (null values are skipped).
std::optional<Matter> update_matter_settings(const std::string& matter_id, const Json& updates);
bool delete_matter(const std::string& matter_id);
/// The matter's date offset, or none when the file is missing or no object.
std::optional<DateShift> read_date_shift(const std::string& matter_id);
/// Under the matter's lock: the stored offset when `usable` says so, or else the one `make`
/// gives, stored first. So two requests never draw two offsets for one matter.
DateShift keep_date_shift(const std::string& matter_id, const std::function<bool(const DateShift&)>& usable,
                          const std::function<DateShift()>& make);
/// Recomputes document_count and entity_count in matter.json (under the matter's lock).
void refresh_counts(const std::string& matter_id);

// ---- documents ----
struct SaveDocumentOptions {
  std::optional<std::string> source_type;
  std::optional<std::string> parent_doc_id;
  std::optional<std::string> variant_label;
  std::optional<std::string> source_operation;
  /// The OCR manifest of an uploaded PDF, written before the document becomes visible, so
  /// that no crash leaves a visible PDF without it; its pages are those of `ocr_pages` when
  /// that gives them (see write_ocr_manifest_file).
  std::optional<OcrManifest> ocr_manifest = std::nullopt;
  OcrPageSource ocr_pages = {};
};

struct ImportedDocument {
  DocumentRecord record;
  /// The text of an identical earlier PDF was taken, as its own text layer had none.
  bool reused_text = false;
};

/// Imports a document.
ImportedDocument import_document(const std::string& matter_id, const std::string& filename, const std::string& bytes,
                                 const std::string& text, const SaveDocumentOptions& options = {});
/// import_document in the file form; the metadata carries "_reused_from" when the text of an
/// identical earlier PDF was reused.
Json save_document(const std::string& matter_id, const std::string& filename, const std::string& bytes,
                   const std::string& text, const SaveDocumentOptions& options = {});
/// The records of the matter's documents by identifier; a file that does not parse throws.
std::vector<DocumentRecord> read_documents(const std::string& matter_id);
std::optional<DocumentRecord> read_document(const std::string& matter_id, const std::string& doc_id);
/// read_documents and read_document in the file form.
Json list_documents(const std::string& matter_id);
std::optional<Json> get_document(const std::string& matter_id, const std::string& doc_id);

/// A document's state files, read and written together while its matter's lock is held
/// (see update_document_files). Paths come from safe_document_dir.
class DocumentFiles {
 public:
  DocumentFiles(const std::string& matter_id, const std::string& doc_id);
  const std::filesystem::path& dir() const { return m_dir; }

  std::optional<DocumentRecord> record() const;
  void write_record(const DocumentRecord& record);

  /// The OCR manifest without its pages (every other key as stored), read without holding
  /// them; a long document's pages are read a page at a time (read_json_file_with_list).
  std::optional<OcrManifest> ocr_manifest_head() const;
  /// See write_ocr_manifest_file.
  void write_ocr_manifest(const OcrManifest& manifest, const OcrPageSource& pages = {});

  /// Whether the document has a text file; throws std::filesystem::filesystem_error (too
  /// many symbolic link levels) when the way to it passes through a link.
  bool has_text() const;
  /// Replaces the working text, and where the file's parts lie in it (none: forgotten).
  void write_text(std::string_view text, const TextPartSource& parts = {});
  /// Replaces where the file's parts lie in the text (none: forgotten).
  void write_parts(const TextPartSource& parts);

 private:
  std::filesystem::path m_dir;
};

/// Runs `change` on the document's files under the matter's lock and returns what it returns.
template <class Change>
auto update_document_files(const std::string& matter_id, const std::string& doc_id, Change&& change);

/// Applies `change` to the stored record under the matter's lock and writes it; nullopt (and
/// nothing written) when the document has no record.
std::optional<DocumentRecord> update_document(const std::string& matter_id, const std::string& doc_id,
                                              const std::function<void(DocumentRecord&)>& change);

/// Writes the OCR manifest under the matter's lock.
void write_ocr_manifest(const std::string& matter_id, const std::string& doc_id, const OcrManifest& manifest,
                        const OcrPageSource& pages = {});
/// See DocumentFiles::ocr_manifest_head.
std::optional<OcrManifest> read_ocr_manifest_head(const std::string& matter_id, const std::string& doc_id);

/// The document's ambiguity decisions; none when the file is missing. A file that is no
/// object, or whose `decisions` is no array, throws and stays as it is.
AmbiguityDecisions read_decisions(const std::string& matter_id, const std::string& doc_id);
/// Applies `change` to the decisions under the matter's lock and writes them; returns them.
AmbiguityDecisions update_decisions(const std::string& matter_id, const std::string& doc_id,
                                    const std::function<void(AmbiguityDecisions&)>& change);

/// Where the file's parts lie in a just imported document's text, under the matter's lock.
void write_text_parts(const std::string& matter_id, const std::string& doc_id, const TextPartSource& parts);
/// The working text with CR LF and lone CR read as LF.
std::optional<std::string> get_document_text(const std::string& matter_id, const std::string& doc_id);
bool delete_document(const std::string& matter_id, const std::string& doc_id);

/// `{ext}` of a file name: text after the last '.', lower-cased; "bin" without a '.'.
std::string file_extension(const std::string& filename);
/// Form feeds + 1, or 0 for empty text.
int page_count_of(const std::string& text);

// ---- entity map file ----
std::optional<Json> load_entity_map(const std::string& matter_id);
/// Every entry of the map's `entities`, retired and merged ones too; none when the file is
/// missing or holds no such list.
std::vector<EntityRecord> read_entity_records(const std::string& matter_id);
/// Sets updated_at, writes entity_map.json atomically, refreshes the matter's counts.
void save_entity_map(const std::string& matter_id, Json& entity_map);
/// One change of the entity map under the matter's lock: `change` gets the stored map
/// (nullopt when there is none) and gives back the map to save, or nullopt to save nothing;
/// after a save `after_save` runs, still under the lock.
void update_entity_map(const std::string& matter_id,
                       const std::function<std::optional<Json>(const std::optional<Json>& stored)>& change,
                       const std::function<void()>& after_save = {});

/// Replaces a document's working text, under the matter's lock; where the file's parts lie
/// is left as it was.
void write_document_text(const std::string& matter_id, const std::string& doc_id, std::string_view text);

template <class Change>
auto update_document_files(const std::string& matter_id, const std::string& doc_id, Change&& change) {
  DocumentFiles files(matter_id, doc_id);
  MatterLock lock(matter_id);
  return change(files);
}

/// Empties every document's `derived` directory, under the matter's lock; returns how many.
/// Only real directories inside the matter count: a document entry or a `derived` that is a
/// symbolic link is left alone. The entity map stays.
int64_t clear_derived_dirs(const std::string& matter_id);

/// Moves a directory to the user's trash (freedesktop layout); false when that failed.
bool move_to_trash(const std::filesystem::path& dir);

}  // namespace velmora::storage
