#pragma once
// The stand-alone PDF splitter: analyse an uploaded PDF (page texts and thumbnails) into a
// session directory, cut it into page ranges losslessly, and hand the outputs back.
//
// A session is a directory `<base>/<session_id>/` holding `source.pdf`, `file_{i}.pdf` per
// range of the last split and `manifest.json` (output index -> download name). The service
// keeps nothing in memory, so one instance serves every request thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace velmora::services {

struct PageInfo {
  int page_number = 0;  ///< 1-based
  std::string first_line;
  std::string last_line;
  int64_t word_count = 0;
  std::string thumbnail;  ///< "data:image/jpeg;base64,..."
};

struct PdfAnalysis {
  int page_count = 0;
  std::vector<PageInfo> pages;
  std::string session_id;
  std::string filename;
};

struct SplitResult {
  int64_t file_index = 0;  ///< 0-based position of the range in the request
  std::string filename;    ///< download name
  int64_t page_start = 0;
  int64_t page_end = 0;
  int64_t page_count = 0;  ///< pages actually in the output file
};

struct SplitFile {
  std::filesystem::path path;
  std::string download_name;
};

/// Whether an analysis draws a thumbnail of every page.
enum class Thumbnails { No, Yes };

/// The analysis was given up: its client left or the server is stopping.
struct AnalysisStopped : Error {
  AnalysisStopped() : Error(Fault::Cancelled, "analysis stopped", "The request was cancelled") {}
};

/// The split was given up between pages: its client left or the server is stopping.
struct SplitStopped : Error {
  SplitStopped() : Error(Fault::Cancelled, "split stopped", "The request was cancelled") {}
};

/// The session has no uploaded PDF (never analysed, cleaned up, or a malformed id).
class SplitSessionNotFound : public Error {
 public:
  explicit SplitSessionNotFound(const std::string& message) : Error(Fault::NotFound, message) {}
};

class PdfSplitterService {
 public:
  /// Width of the page thumbnails in pixels.
  static constexpr int THUMB_WIDTH = 400;

  /// Sessions go to `base_dir`, by default `~/.velmora/tmp/splits`.
  PdfSplitterService();
  explicit PdfSplitterService(std::filesystem::path base_dir);

  /// Reads every page (text lines, word count, and a thumbnail when asked for: drawing every
  /// page of a long document costs far more than reading it) and, only when all pages could
  /// be read, creates a new session holding the bytes (sweeping sessions untouched for a day
  /// first). Throws parsers::PdfError on a PDF that cannot be read, and AnalysisStopped when
  /// `should_stop` answers true between pages (nothing is kept then).
  /// With `on_page`, each page is handed to it as soon as it is read (with the page count)
  /// instead of being kept in the analysis: a long document's pages are then never all held.
  PdfAnalysis analyze(std::string_view pdf_bytes, const std::string& filename = "document.pdf",
                      const std::function<bool()>& should_stop = nullptr, Thumbnails thumbnails = Thumbnails::Yes,
                      const std::function<void(int page_count, PageInfo&& page)>& on_page = nullptr) const;

  /// Writes one output per (start, end) range, 1-based and inclusive, in request order, and
  /// replaces the manifest. Each output is written straight to its file and replaces the
  /// earlier one only when whole. Throws SplitSessionNotFound when the session has no
  /// source.pdf, and SplitStopped when `should_stop` answers true (checked before each range
  /// and every 1,024 pages): the outputs written by then stay, the manifest is not replaced.
  std::vector<SplitResult> split(const std::string& session_id, const std::vector<std::pair<int64_t, int64_t>>& ranges,
                                 const std::function<bool()>& should_stop = nullptr) const;

  /// The output file and its download name; nullopt when that output does not exist.
  std::optional<SplitFile> get_split_file(const std::string& session_id, int64_t file_index) const;

  /// Removes the session directory when it exists; errors are ignored.
  void cleanup(const std::string& session_id) const;

  /// Removes sessions whose directory has not changed (analysis or split) for
  /// `max_age_seconds`; returns how many were removed.
  int cleanup_stale_sessions(double max_age_seconds) const;

  /// Whether `session_id` has the form of a session id (36 of [a-f0-9-]). Every path the
  /// service builds from an id passes this first.
  static bool is_session_id(std::string_view session_id);

  const std::filesystem::path& base_dir() const { return m_base_dir; }

 private:
  std::optional<std::filesystem::path> session_dir(const std::string& session_id) const;

  std::filesystem::path m_base_dir;
};

}  // namespace velmora::services
