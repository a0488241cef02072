#pragma once
// What the routers share: the matter check, loading a matter's entity map and saving it back
// without losing the store's own members, stripping bracket markers from incoming text, the
// order in which entity lists are shown, encoding with annotations and decoding, download
// names, and for documents the upload limits, the upload part, the text parts and the OCR
// manifest written at upload, and the guarded document directories.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/router.h"
#include "http/validation.h"
#include "parsers/pdf_parser.h"
#include "parsers/text_parts.h"
#include "redaction/redaction_service.h"
#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "tokens/entity_map.h"
#include "util/json.h"
#include "util/limits.h"

namespace velmora::api {

/// The words a matter that is not there is answered with.
inline constexpr const char* kMatterNotFound = "Matter not found";

/// Looks up a matter and answers 404 "Matter not found" when it is absent (or its
/// identifier is refused by the guard).
Json require_matter(const std::string& matter_id);

/// The matter a store call gave back (a record, an update), or 404 "Matter not found" without one.
template <typename Record>
Record found_matter(std::optional<Record> matter) {
  if (!matter) http::fail(404, kMatterNotFound);
  return std::move(*matter);
}

enum class EmptyMap { Refuse, Allow };

/// The matter's entity map. A refused identifier answers 400 "Invalid matter ID"; a missing
/// file, or one holding an empty object, answers 404 "Matter not found" unless `empty` is
/// Allow, which gives a new empty map. Callers that change the map use update_matter_entity_map.
engine::EntityMap load_matter_entity_map(const std::string& matter_id, EmptyMap empty);

/// One change of the matter's entity map: loaded as load_matter_entity_map loads it, changed
/// by `change` (which may refuse with an HTTP error, leaving the stored map as it was) and,
/// when it returns true, saved back merge-on-save: `entities`, `_reverse` and
/// `_next_ordinals` of the map laid over the stored file, whose other members survive.
/// Storage holds the matter's lock from the load to the end of `after_save`, which runs
/// after a save.
void update_matter_entity_map(const std::string& matter_id, EmptyMap empty,
                              const std::function<bool(engine::EntityMap&)>& change,
                              const std::function<void()>& after_save = {});

/// Replaces each single-bracket marker "[LABEL: value]" by its value, in one pass.
std::string strip_bracket_markers(std::string_view text);

/// Sorts entity objects by type rank (PERSON, ORG, ADDRESS, EMAIL, PHONE, SSN, ACCOUNT,
/// CASE_NUM, PARCEL, then everything else) and ordinal; equal keys keep their order.
void sort_display_order(Json& entities);

/// The stem of a download name: "document-03-encoded" from the document's place in the
/// matter's list and the kind of output ("matter-encoded" without a document). The matter's
/// name never goes into it: it carries the parties and the kind of case.
std::string document_download_name(const std::string& matter_id, const std::optional<std::string>& doc_id,
                                   const std::string& kind);

/// The items of an `annotations` list as (value, category) pairs; items that break the
/// rules are recorded on `v` as 422 errors.
std::vector<engine::Annotation> read_annotations(http::Validator& v, const Json& items);

/// The items of a `rejected` list as (value, category) pairs; items that break the rules
/// are recorded on `v` as 422 errors.
std::vector<engine::Annotation> read_rejections(http::Validator& v, const Json& items);

/// Records the review's findings on the map: values selected now are accepted again, and
/// the `rejected` ones the map does not hold are recorded as rejected.
void record_rejections(engine::EntityMap& map, const std::vector<engine::Annotation>& annotations,
                       const std::vector<engine::Annotation>& rejected);

/// Tokens of known values replaced without an annotation, as a JSON list.
Json from_map_tokens(const engine::AnnotatedEncoding& result);

/// Active entities whose token a request assigned or reused (`tokens`), in display order.
Json entities_with_tokens(const engine::EntityMap& map, const std::unordered_set<std::string>& tokens);

struct AnnotatedText {
  std::string encoded_text;
  Json entities;  ///< the active entities whose token the annotations assigned or reused, in display order
  Json from_map = Json::array();  ///< tokens of known values replaced without an annotation
};

/// Encoding with annotations: matter check, then under the matter's lock the map is loaded
/// (a missing one starts empty), the annotations registered and replaced in `text`, every
/// other known value replaced, the `rejected` findings recorded, and the map saved back.
/// `between_pieces` runs before each piece of a long text is encoded; when it throws, the
/// map is left as it was.
AnnotatedText apply_annotations(const engine::PIIRedactionService& service, const std::string& matter_id,
                                const std::string& text, const std::vector<engine::Annotation>& annotations,
                                const std::vector<engine::Annotation>& rejected = {},
                                const std::function<void()>& between_pieces = nullptr);

/// Appends `encode.completed` with the time since `started`; returns that time in ms.
int64_t log_encode_completed(const std::string& matter_id, int64_t tokens_applied,
                             std::chrono::steady_clock::time_point started);

/// What decoding a text with a map gives, and what it warns about.
struct DecodeReport {
  std::string decoded_text;
  int64_t tokens_found = 0;
  int64_t tokens_resolved = 0;
  Json tokens_unresolved = Json::array();  ///< in text order, repeats included
  Json warnings = Json::array();
};

/// Normalises damaged tokens, resolves the canonical ones with the map's active entities
/// and collects the warnings (no token, unrecognised tokens, normalised variants, prose
/// rewrites), as the decode route replies. `between_pieces` runs before each piece of a long
/// text (it may throw to give the work up).
DecodeReport decode_report(const engine::EntityMap& map, std::string_view text,
                           const std::function<void()>& between_pieces = nullptr);

/// The three token counts of a decode's audit record.
Json decode_counts(const DecodeReport& report);

/// An upload larger than this is accepted with a warning.
inline constexpr uint64_t SOFT_LIMIT_BYTES = 262144000;  // 250 MB

/// parsers::read_by_file_type with an unreadable or unsupported file answered 400, and 503
/// once `should_stop` answers true while a PDF is read (its client has gone, or the server
/// is stopping).
parsers::ExtractedText parse_file(const std::string& filename, const std::string& bytes,
                                  std::vector<parsers::OcrPageDetection>* pdf_pages = nullptr,
                                  const std::function<bool()>& should_stop = nullptr);

/// The parts of an extracted text as the store keeps them, made one at a time from `parts`
/// (which must outlive the source).
storage::TextPartSource part_records(const std::vector<parsers::TextPart>& parts);

/// Stores where the parts lie in a document just imported from `extracted`, unless the store
/// kept another text than the one extracted.
void store_parts_of_saved(const std::string& matter_id, const storage::ImportedDocument& imported,
                          const parsers::ExtractedText& extracted);

/// The OCR manifest of an uploaded PDF from its pages' OCR judgement, to be stored with the
/// document before it becomes visible: its counts in `options.ocr_manifest`, and its pages,
/// made one at a time from `pages` (which must outlive the options), in `options.ocr_pages`.
void set_upload_ocr_manifest(storage::SaveDocumentOptions& options,
                             const std::vector<parsers::OcrPageDetection>& pages);

/// The audit event `ocr.detected` of a stored PDF's manifest; returns the number of pages
/// that need OCR.
int64_t log_ocr_detected(const std::string& matter_id, const std::string& doc_id, const storage::OcrManifest& manifest);

/// A reply too long to hold whole, taken a piece at a time: its bytes are held while they are
/// few, and go to a file of the reply's own (sent, then removed; one a crash leaves is swept at
/// start) once they pass a chunk.
class ReplyInPieces {
 public:
  /// `stem` names the file, as storage::ScratchFile does.
  explicit ReplyInPieces(std::string stem) : m_stem(std::move(stem)) {}
  void append(std::string_view bytes);
  /// Appends, in order, all `part` took: a reply whose sections are made out of order is
  /// gathered section by section and joined once each is whole.
  void append(ReplyInPieces&& part);
  /// The reply: 200 with the bytes taken, as `content_type`.
  http::Response finish(const std::string& content_type = "application/json");

 private:
  std::string m_stem;
  std::string m_held;
  std::shared_ptr<storage::ScratchFile> m_file;
};

/// The reply of a stored JSON file whose top-level `list_key` holds a list as long as its
/// document: the wire form of `head` (the file read without that list, as
/// storage::read_json_file_with_list gives it) with the file's list in place, read and written
/// an item at a time. The caller holds the matter's lock, so that the file stays as it was.
http::Response stored_list_reply(const std::filesystem::path& file, Json head, std::string_view list_key);

/// The part "file" of a multipart upload.
struct UploadPart {
  std::string filename;                ///< "" when the part came as a plain field
  const std::string* bytes = nullptr;  ///< inside the request
};

/// The request's part "file"; without one the request is refused with 422, and a file over
/// MAX_UPLOAD_BYTES (util/limits.h) with 413.
UploadPart read_upload_part(const http::Request& req);

/// Sizes shown to the user: MB of 1,048,576 bytes with one decimal.
std::string size_mb(uint64_t bytes);

/// The first `original.*` file of a document's `source` folder (by name), if any.
std::optional<std::filesystem::path> find_source_file(const std::filesystem::path& doc_dir);

/// The document's directory; an identifier the guard refuses is a 400 "Invalid document ID".
std::filesystem::path guarded_document_dir(const std::string& matter_id, const std::string& doc_id);

/// Same, and a 404 "Document not found" when no document is stored there. Routes that would
/// otherwise create directories for a document use it, so a wrong identifier leaves nothing.
std::filesystem::path existing_document_dir(const std::string& matter_id, const std::string& doc_id);

}  // namespace velmora::api
