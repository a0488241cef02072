#pragma once
// The records of the data directory as small structs: what a route reads from or changes in
// a stored file goes through one of these, never through the file's keys.
//
// Each record is read from and written as exactly the file's JSON form. A record read from a
// file keeps that file's object (`stored`): writing it back changes the keys the record holds
// in place and leaves every other key where it was, so a key this version does not know, or a
// value it cannot hold (a count that is no whole number), comes back as it was. A key the file
// lacks stays absent until the record sets it. A new record (nothing stored) is written with
// its keys in the order the struct lists them. An entry of a list that is no object is kept
// as it is and holds nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velmora::storage {

// ---- matter.json ----

/// The matter's settings. A new matter has the first three; the others are added, after
/// them, as the user first sets them (matter_store.cpp says which may be set).
struct MatterSettings {
  std::optional<std::string> token_scheme_version;
  std::optional<std::string> domain_pack;
  std::optional<std::string> domain_pack_version;
  // The output profile and its options, in the order the settings route adds them.
  std::optional<std::string> profile;  ///< "ai", "public_filing" or "anonymised"
  std::optional<bool> shift_dates;
  std::optional<bool> criminal;
  std::optional<std::string> anonymise_dates;        ///< "month" or "year"
  std::optional<std::string> placeholders;           ///< "readable" or "tokens"
  std::optional<std::string> amounts;                ///< "round" or "replace"
  std::optional<std::string> default_export_format;  ///< "txt", "docx" or "pdf"
  Json stored;

  static MatterSettings from_json(const Json& object);
  Json to_json() const;
};

struct Matter {
  std::optional<std::string> matter_id;
  std::optional<std::string> name;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<MatterSettings> settings;
  std::optional<int64_t> document_count;
  std::optional<int64_t> entity_count;
  Json stored;

  static Matter from_json(const Json& object);
  Json to_json() const;

  /// The settings as stored, or an empty object when there are none.
  Json settings_json() const;
};

// ---- date_shift.json ----

/// How far the matter's dates move, and how its numeric dates read when a text does not say.
struct DateShift {
  std::optional<int64_t> offset_days;
  std::optional<std::string> numeric_order;  ///< "day_first" or "month_first"
  Json stored;

  static DateShift from_json(const Json& object);
  Json to_json() const;
};

// ---- documents/{doc_id}/document.json ----

/// Where a document is on its way from import to detection.
enum class DocumentStatus {
  Imported,           ///< "imported"
  OcrComplete,        ///< "ocr_complete": an OCR run (or reused text) filled the text
  OcrIncomplete,      ///< "ocr_incomplete": finalised with pages no OCR run has read
  ReadyForDetection,  ///< "ready_for_detection": the OCR pages were reviewed
};

std::string_view status_text(DocumentStatus status);
std::optional<DocumentStatus> parse_document_status(std::string_view text);

struct DocumentRecord {
  std::optional<std::string> doc_id;
  std::optional<std::string> matter_id;
  std::optional<std::string> filename;
  std::optional<std::string> source_type;
  std::optional<std::string> hash_sha256;
  std::optional<DocumentStatus> status;
  std::optional<int64_t> page_count;
  std::optional<int64_t> char_count;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  // Null when not a variant, or when no tag was given: written as null, not left out.
  std::optional<std::string> parent_doc_id;
  std::optional<std::string> variant_label;
  std::optional<std::string> source_operation;
  /// The pages a finalise had to leave empty; absent once every page has text.
  std::optional<std::vector<int64_t>> ocr_unread_pages;
  Json stored;

  static DocumentRecord from_json(const Json& object);
  Json to_json() const;

  /// The file name, or `fallback` when none (or an empty one) is stored.
  std::string filename_or(const std::string& fallback) const;
};

/// One labelled stretch of a document's working text (`extracted/parts.json`), in code
/// points, `end` exclusive.
struct TextPartRecord {
  std::string kind;
  std::string label;
  int64_t start = 0;
  int64_t end = 0;
};

/// The entries of a list made one at a time, so that the pages or parts of a long document are
/// written without a second copy of them all: `count` entries, the i-th made by `at(i)`.
template <class Entry>
struct EntrySource {
  size_t count = 0;
  std::function<Entry(size_t)> at;

  /// The entries of `list`, which must outlive the source.
  static EntrySource of(const std::vector<Entry>& list) {
    return {list.size(), [&list](size_t i) { return list[i]; }};
  }
};
using TextPartSource = EntrySource<TextPartRecord>;

/// The parts as `extracted/parts.json` holds them: {"parts": [...]}.
Json parts_to_json(const std::vector<TextPartRecord>& parts);
/// Replaces `file` by the file form of parts_to_json, the parts written as they are made.
void write_parts_file(const std::filesystem::path& file, const TextPartSource& parts);

// ---- documents/{doc_id}/ocr/manifest.json ----

/// One page of the OCR manifest. Upload writes the first three keys; an OCR run writes all
/// but `excluded`, which page review adds.
struct OcrPage {
  std::optional<int64_t> page;
  std::optional<int64_t> char_count;
  std::optional<bool> requires_ocr;
  std::optional<std::string> method;  ///< "text" or "ocr"
  std::optional<double> confidence;
  std::optional<std::string> review_status;  ///< "accepted", "unreviewed", "review_required", ...
  std::optional<bool> excluded;
  Json stored;

  static OcrPage from_json(const Json& object);
  Json to_json() const;
};

struct OcrManifest {
  std::optional<int64_t> total_pages;
  std::optional<int64_t> ocr_required_count;
  std::vector<OcrPage> pages;
  Json stored;

  static OcrManifest from_json(const Json& object);
  Json to_json() const;

  /// The first entry of page `page`, or null.
  OcrPage* find_page(int64_t page);
};
using OcrPageSource = EntrySource<OcrPage>;

/// Replaces `file` by the file form of `manifest`.to_json(), its pages written one at a time:
/// those of `pages` in place of the manifest's own when it has any.
void write_ocr_manifest_file(const std::filesystem::path& file, const OcrManifest& manifest,
                             const OcrPageSource& pages = {});

// ---- an entry of entity_map.json's `entities` ----

/// One entity of the matter's map. The map writes the first six keys when it makes an entity;
/// `merged_into` and `minor` come and go with merges and marks, and `token` is added to the
/// copies a reply shows.
struct EntityRecord {
  std::optional<std::string> type;  ///< the token label, "PERSON"
  std::optional<int64_t> ordinal;
  std::optional<std::string> canonical;
  std::optional<std::string> category;
  std::optional<std::string> status;  ///< "active", "retired" or "merged"
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::string> merged_into;
  std::optional<bool> minor;
  std::optional<std::string> token;
  Json stored;

  static EntityRecord from_json(const Json& object);
  Json to_json() const;

  /// The aliases that are text, also from a stored list that holds something else besides.
  std::vector<std::string> alias_texts() const;
};

// ---- batches/{batch_id}.json ----

struct BatchEntry {
  std::optional<std::string> doc_id;
  std::optional<std::string> status;  ///< "queued", "processing", "completed", "failed", "cancelled"
  std::optional<std::string> error;   ///< null until one is recorded
  Json stored;

  static BatchEntry from_json(const Json& object);
  Json to_json() const;
};

struct BatchManifest {
  std::optional<std::string> batch_id;
  std::optional<std::string> matter_id;
  std::optional<std::string> status;  ///< "queued", "running", "completed", "partial_failed", "cancelled"
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::vector<BatchEntry> documents;
  std::optional<int64_t> total_documents;
  std::optional<int64_t> completed_documents;
  std::optional<int64_t> failed_documents;
  Json stored;

  static BatchManifest from_json(const Json& object);
  Json to_json() const;

  /// Recounts completed_documents and failed_documents from the entries.
  void recount();
};

// ---- documents/{doc_id}/review/ambiguity_decisions.json ----

struct AmbiguityDecision {
  std::optional<std::string> text;
  std::optional<std::string> category;
  std::optional<std::string> decision;  ///< "encode", "leave" or "defer"
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  std::optional<std::string> decided_at;
  Json stored;

  static AmbiguityDecision from_json(const Json& object);
  Json to_json() const;
};

/// The file is written whole: {"decisions": [...]}.
struct AmbiguityDecisions {
  std::vector<AmbiguityDecision> decisions;

  /// Throws std::runtime_error for a file that is no object, or whose `decisions` is neither
  /// an array nor null: such a file is left as it is.
  static AmbiguityDecisions from_json(const Json& object);
  Json to_json() const;

  int64_t deferred_count() const;
};

}  // namespace velmora::storage
