#pragma once
// Matters, their documents and the entity-map file, all as files under the cases directory.
// Functions return nullopt (or false) for something absent, throw PathTraversalError for a
// refused identifier and ValueError for a refused value.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace velmora::storage {

/// Below this many characters (after trimming) a PDF's text layer counts as no text.
inline constexpr size_t PDF_MIN_TEXT_THRESHOLD = 100;

/// The token labels in the order the empty entity map lists their ordinals.
const std::vector<std::string>& token_labels_in_order();

// ---- matters ----
Json list_matters();
Json create_matter(const std::string& name);
/// Null both for a missing matter and for an identifier the guard refuses.
std::optional<Json> get_matter(const std::string& matter_id);
std::optional<Json> update_matter(const std::string& matter_id, const std::optional<std::string>& name);
/// `updates` is an object of setting key -> value (null values are skipped).
std::optional<Json> update_matter_settings(const std::string& matter_id, const Json& updates);
bool delete_matter(const std::string& matter_id);
/// Recomputes document_count and entity_count in matter.json (under the matter's lock).
void refresh_counts(const std::string& matter_id);

// ---- documents ----
struct SaveDocumentOptions {
  std::optional<std::string> source_type;
  std::optional<std::string> parent_doc_id;
  std::optional<std::string> variant_label;
  std::optional<std::string> source_operation;
  /// JSON files (path inside the document's folder, content) written before the document
  /// becomes visible, so that no crash leaves a visible document without them.
  std::vector<std::pair<std::string, Json>> json_files = {};
};

/// Imports a document; the returned metadata carries "_reused_from" when the text of an
/// identical earlier PDF was reused.
Json save_document(const std::string& matter_id, const std::string& filename, const std::string& bytes,
                   const std::string& text, const SaveDocumentOptions& options = {});
Json list_documents(const std::string& matter_id);
std::optional<Json> get_document(const std::string& matter_id, const std::string& doc_id);
/// The working text with CR LF and lone CR read as LF.
std::optional<std::string> get_document_text(const std::string& matter_id, const std::string& doc_id);
bool delete_document(const std::string& matter_id, const std::string& doc_id);

/// `{ext}` of a file name: text after the last '.', lower-cased; "bin" without a '.'.
std::string file_extension(const std::string& filename);
/// Form feeds + 1, or 0 for empty text.
int page_count_of(const std::string& text);

// ---- entity map file ----
std::optional<Json> load_entity_map(const std::string& matter_id);
/// Sets updated_at, writes entity_map.json atomically, refreshes the matter's counts.
void save_entity_map(const std::string& matter_id, Json& entity_map);

/// Moves a directory to the user's trash (freedesktop layout); false when that failed.
bool move_to_trash(const std::filesystem::path& dir);

}  // namespace velmora::storage
