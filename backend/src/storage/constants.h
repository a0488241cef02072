#pragma once
// The data directory: where it is, and the name of every directory and file in it. Code
// that reaches a stored file joins these names; no other file spells them out.
//
//   ~/.velmora/
//     cases/{matter_id}/          one matter (guarded: path_guard.h)
//       matter.json               Matter (records.h)
//       entity_map.json           the entity map
//       audit.log.jsonl           audit_logger.h
//       detection.json            the matter's detection settings
//       date_shift.json           DateShift (records.h)
//       batches/{batch_id}.json   BatchManifest (records.h)
//       derived/                  matter-level exports
//       documents/{doc_id}/       one document
//         document.json           DocumentRecord (records.h)
//         source/original.{ext}   the imported bytes
//         extracted/text.txt      the working text
//         extracted/parts.json    where each part of the file lies in the text
//         ocr/manifest.json       OcrManifest (records.h)
//         ocr/pages/NNNN.txt      one page's OCR text; NNNN.reviewed.txt as corrected
//         derived/                encoded and decoded exports, redacted PDFs, reference_list.json
//         review/ambiguity_decisions.json   AmbiguityDecisions (records.h)
//         temp/                   made empty with the document
//     config/detection.json       user-wide detection settings
//     logs/                       launcher logs
//     packages/                   installed recognition components
//     deleted_matters.log.jsonl   audit_logger.h
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::storage {

namespace fs = std::filesystem;

// ---- names in a matter directory ----
inline constexpr const char* MATTER_FILE = "matter.json";
inline constexpr const char* ENTITY_MAP_FILE = "entity_map.json";
inline constexpr const char* AUDIT_LOG_FILE = "audit.log.jsonl";
/// The detection settings: the matter's own in its directory, the user's in `config`.
inline constexpr const char* MATTER_DETECTION_FILE = "detection.json";
/// The matter's date offset: kept apart from the settings the front end reads back.
inline constexpr const char* DATE_SHIFT_FILE = "date_shift.json";
inline constexpr const char* BATCHES_DIR = "batches";
inline constexpr const char* DERIVED_DIR = "derived";
inline constexpr const char* DOCUMENTS_DIR = "documents";

// ---- names in a document directory ----
inline constexpr const char* DOCUMENT_FILE = "document.json";
inline constexpr const char* SOURCE_DIR = "source";
inline constexpr const char* EXTRACTED_DIR = "extracted";
inline constexpr const char* TEXT_FILE = "text.txt";
inline constexpr const char* PARTS_FILE = "parts.json";
inline constexpr const char* OCR_DIR = "ocr";
inline constexpr const char* OCR_PAGES_DIR = "pages";
inline constexpr const char* OCR_MANIFEST_FILE = "manifest.json";
inline constexpr const char* REVIEW_DIR = "review";
inline constexpr const char* DECISIONS_FILE = "ambiguity_decisions.json";
/// In `derived`: the references a public-filing export replaced.
inline constexpr const char* REFERENCE_LIST_FILE = "reference_list.json";
inline constexpr const char* TEMP_DIR = "temp";
/// The imported bytes are `source/original.{ext}`.
inline constexpr const char* SOURCE_STEM = "original";

// ---- names in the data directory ----
inline constexpr const char* CASES_DIR = "cases";
inline constexpr const char* CONFIG_DIR = "config";
inline constexpr const char* LOGS_DIR = "logs";
inline constexpr const char* PACKAGES_DIR = "packages";

// ---- paths below a matter directory (from safe_matter_dir) ----
inline fs::path matter_file(const fs::path& matter_dir) { return matter_dir / MATTER_FILE; }
inline fs::path entity_map_file(const fs::path& matter_dir) { return matter_dir / ENTITY_MAP_FILE; }
inline fs::path documents_dir(const fs::path& matter_dir) { return matter_dir / DOCUMENTS_DIR; }

// ---- paths below a document directory (from safe_document_dir) ----
inline fs::path document_file(const fs::path& doc_dir) { return doc_dir / DOCUMENT_FILE; }
inline fs::path source_dir(const fs::path& doc_dir) { return doc_dir / SOURCE_DIR; }
/// `source/original.{ext}`
inline fs::path source_file(const fs::path& doc_dir, const std::string& ext) {
  return doc_dir / SOURCE_DIR / (std::string(SOURCE_STEM) + "." + ext);
}
inline fs::path text_file(const fs::path& doc_dir) { return doc_dir / EXTRACTED_DIR / TEXT_FILE; }
inline fs::path parts_file(const fs::path& doc_dir) { return doc_dir / EXTRACTED_DIR / PARTS_FILE; }
inline fs::path ocr_manifest_file(const fs::path& doc_dir) { return doc_dir / OCR_DIR / OCR_MANIFEST_FILE; }
inline fs::path ocr_pages_dir(const fs::path& doc_dir) { return doc_dir / OCR_DIR / OCR_PAGES_DIR; }
/// `ocr/pages/0001.txt` for page 1; numbers above 9999 keep all their digits.
fs::path ocr_page_file(const fs::path& doc_dir, int64_t page);
/// `ocr/pages/0001.reviewed.txt`: the page's text as the user corrected it.
fs::path ocr_reviewed_page_file(const fs::path& doc_dir, int64_t page);
inline fs::path derived_dir(const fs::path& dir) { return dir / DERIVED_DIR; }
inline fs::path review_dir(const fs::path& doc_dir) { return doc_dir / REVIEW_DIR; }
inline fs::path decisions_file(const fs::path& doc_dir) { return doc_dir / REVIEW_DIR / DECISIONS_FILE; }

/// `~/.velmora`, from the HOME of the running process.
fs::path base_dir();
/// `~/.velmora/cases`: one directory per matter.
fs::path cases_dir();

/// Creates `~/.velmora` and its `cases` directory if missing and keeps both owner-only (0700):
/// they hold client data.
void ensure_cases_dir();

/// Creates one directory owner-only (0700); false when it already existed.
bool create_private_dir(const fs::path& dir);

/// A document is put together in its matter's `documents` directory under "." + its id + this,
/// and renamed to its id once whole.
inline constexpr const char* UPLOAD_STAGING_SUFFIX = ".upload";

/// Run once at start, before any request: removes the temporary files that interrupted
/// atomic writes left behind (they may hold whole entity maps) and the documents that
/// interrupted imports left half made (a staging directory, or a document directory without
/// its `document.json`), and takes group and other
/// permissions off every directory and file below the data directory, which older versions
/// created readable by others. The installed recognition components (`packages`) are left
/// alone; symbolic links are neither followed nor changed. Returns how many temporary files
/// and half-made documents were removed.
size_t sweep_data_dir();

}  // namespace velmora::storage
