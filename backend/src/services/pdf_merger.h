#pragma once
// The stand-alone PDF merger: PDFs are added one at a time to a session directory, put in
// order, removed, and merged losslessly into one PDF to download.
//
// A session is a directory `<base>/<session_id>/` holding the uploads as input_{n}.pdf, the
// last merge as `merged.pdf` and `manifest.json` (documents in merge order, `updated_at` of
// the last add, and the `merged` download name and sizes). Nothing about a session is kept in
// memory, so one instance serves every request thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/pdf_parser.h"
#include "storage/path_guard.h"
#include "util/error.h"

namespace velmora::services {

struct InputDocInfo {
  int64_t doc_index = 0;  ///< 0-based position in the merge order
  std::string filename;   ///< the uploaded file's name, for display only
  int64_t page_count = 0;
  int64_t file_size = 0;
  std::string thumbnail;  ///< JPEG data URL of the first page; empty without pages
};

struct MergeSessionInfo {
  std::string session_id;
  std::vector<InputDocInfo> documents;
  int64_t total_pages = 0;
};

struct MergeResult {
  std::string session_id;
  std::string filename;  ///< download name
  int64_t page_count = 0;
  int64_t file_size = 0;
  int64_t doc_count = 0;
};

struct MergedFile {
  std::filesystem::path path;
  std::string download_name;
};

/// Uploaded bytes that cannot be opened as a PDF.
/// The merge was given up: its client left or the server is stopping.
struct MergeStopped : Error {
  MergeStopped() : Error(Fault::Cancelled, "merge stopped", "The request was cancelled") {}
};

class InvalidPdfError : public storage::ValueError {
 public:
  explicit InvalidPdfError(const parsers::PdfError& error)
      : storage::ValueError("Not a valid PDF: " + error.reason(), error.detail()) {}
};

/// The session, or one of its stored inputs, is not on disk.
class MergeSessionNotFound : public Error {
 public:
  explicit MergeSessionNotFound(const std::string& message) : Error(Fault::NotFound, message) {}
};

class PdfMergerService {
 public:
  static constexpr int THUMB_WIDTH = 400;
  static constexpr int64_t MAX_FILE_SIZE = 50ll * 1048576;
  static constexpr int64_t MAX_DOCS_PER_SESSION = 50;
  static constexpr double SESSION_TTL_SECONDS = 3600;

  /// Sessions go to `base_dir`, by default `~/.velmora/tmp/merges`.
  PdfMergerService();
  explicit PdfMergerService(std::filesystem::path base_dir);

  /// Stores the PDF at the end of the session (a new one when `session_id` is empty or names
  /// no directory yet; sessions untouched for a day are swept first). Throws
  /// storage::ValueError (size, document count, malformed id) or InvalidPdfError, which
  /// carries the reader's PdfError.
  MergeSessionInfo add_document(const std::optional<std::string>& session_id, std::string_view pdf_bytes,
                                const std::string& filename = "document.pdf") const;

  /// nullopt when the session does not exist or holds no documents.
  std::optional<MergeSessionInfo> get_session(const std::string& session_id) const;

  /// Puts the documents in `order` (old indices). nullopt for a missing session; throws
  /// storage::ValueError when `order` is not a permutation of the indices.
  std::optional<MergeSessionInfo> reorder(const std::string& session_id, const std::vector<int64_t>& order) const;

  /// nullopt when the session or the index does not exist.
  std::optional<MergeSessionInfo> remove_document(const std::string& session_id, int64_t doc_index) const;

  /// Merges every document in order into merged.pdf. Throws MergeSessionNotFound (session or
  /// stored input missing), storage::ValueError (no documents, or one that cannot be read as
  /// a PDF) and MergeStopped when `should_stop` answers true (nothing is written then).
  MergeResult merge(const std::string& session_id, const std::string& output_filename = "merged.pdf",
                    const std::function<bool()>& should_stop = nullptr) const;

  /// merged.pdf and its download name; nullopt before any merge.
  std::optional<MergedFile> get_merged_file(const std::string& session_id) const;

  /// Removes the session directory when it exists; errors are ignored.
  void cleanup(const std::string& session_id) const;

  /// Removes sessions whose last add (or, without one, directory change) is older than
  /// `max_age_seconds`; returns how many were removed.
  int cleanup_stale_sessions(double max_age_seconds = SESSION_TTL_SECONDS) const;

  /// The download name for a requested output name: path separators become "_", the name is
  /// trimmed and ends in ".pdf".
  static std::string download_name(const std::string& output_filename);

  const std::filesystem::path& base_dir() const { return m_base_dir; }

 private:
  std::optional<std::filesystem::path> session_dir(const std::string& session_id) const;

  std::filesystem::path m_base_dir;
  // Every manifest change is a read-modify-write of one file; one lock keeps two changes of
  // the same session from reading the same manifest. Rendering and merging run outside it.
  mutable std::mutex m_manifest_mutex;
};

}  // namespace velmora::services
