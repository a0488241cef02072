/*
 * Analyses an uploaded PDF page by page, cuts the stored copy into page ranges and finds the
 * outputs for download. analyze reads the bytes in memory, then stores them as source.pdf under a
 * fresh id. split needs that file and leaves numbered outputs plus a manifest, from which
 * get_split_file takes the download names. The session directory is the only state these calls
 * share, so the id alone carries a client from one step to the next. An id from a caller goes
 * through session_dir, which answers nullopt for a malformed one, before a path is built from it.
 */
#include "services/pdf_splitter.h"

#include <malloc.h>

#include <stdexcept>

#include "parsers/pdf_parser.h"
#include "services/pdf_common.h"
#include "services/pdf_merge_writer.h"
#include "storage/safe_write.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::services {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger("velmora.pdf_splitter");
  return logger;
}

constexpr size_t kLineCut = 150;

// Counts code points, not bytes, so the cut never lands inside a multi-byte character; the result
// can be longer than the limit in bytes.
std::string cut(const std::string& line, size_t max_code_points) {
  std::u32string u = to_u32(line);
  if (u.size() <= max_code_points) return line;
  return to_utf8(std::u32string_view(u).substr(0, max_code_points));
}

// A word is counted on entering it, so runs of whitespace and whitespace at either end add
// nothing.
int64_t count_words(std::string_view text) {
  int64_t words = 0;
  bool in_word = false;
  for (char32_t c : to_u32(text)) {
    if (is_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

// Lines of one or two code points, such as a bare page number, cannot become the first or last
// line, yet their words still count. A page with the lines "12", "Lease agreement" and "Signed"
// gives first line "Lease agreement", last line "Signed" and 4 words.
PageInfo describe_page(int number, const std::string& raw_text, std::string thumbnail) {
  PageInfo info;
  info.page_number = number;
  const std::string text = strip(raw_text);
  std::vector<std::string> candidates;
  for (const std::string& line : split(text, '\n')) {
    std::string trimmed = strip(line);
    if (code_point_count(trimmed) > 2) candidates.push_back(std::move(trimmed));
  }
  info.word_count = count_words(text);
  if (!candidates.empty()) info.first_line = cut(candidates.front(), kLineCut);
  // With a single usable line the last line stays empty instead of repeating the first.
  if (candidates.size() >= 2) info.last_line = cut(candidates.back(), kLineCut);
  if (info.first_line.empty()) info.first_line = "(Page " + std::to_string(number) + " \u2014 scanned / image-only)";
  info.thumbnail = std::move(thumbnail);
  return info;
}

// split writes under this name and get_split_file looks it up again, so both must build it here.
std::string output_name(int64_t index) { return "file_" + std::to_string(index) + ".pdf"; }

}  // namespace

PdfSplitterService::PdfSplitterService() : PdfSplitterService(default_session_base("splits")) {}
PdfSplitterService::PdfSplitterService(fs::path base_dir) : m_base_dir(std::move(base_dir)) {}

bool PdfSplitterService::is_session_id(std::string_view session_id) { return services::is_session_id(session_id); }

std::optional<fs::path> PdfSplitterService::session_dir(const std::string& session_id) const {
  if (!is_session_id(session_id)) return std::nullopt;
  return m_base_dir / session_id;
}

PdfAnalysis PdfSplitterService::analyze(std::string_view pdf_bytes, const std::string& filename,
                                        const std::function<bool()>& should_stop, Thumbnails thumbnails,
                                        const std::function<void(int, PageInfo&&)>& on_page) const {
  PdfAnalysis analysis;
  analysis.session_id = uuid4();
  analysis.filename = filename;
  {
    // The inner scope closes the document before old sessions are swept and the new one is
    // written.
    const parsers::PdfDocument doc = parsers::PdfDocument::open(pdf_bytes);
    analysis.page_count = doc.page_count();
    if (!on_page) analysis.pages.reserve(static_cast<size_t>(doc.page_count()));
    for (int i = 0; i < doc.page_count(); ++i) {
      // Nothing is on disk yet, so giving up here needs no cleanup.
      if (should_stop && should_stop()) throw AnalysisStopped();
      PageInfo page = describe_page(i + 1, doc.page_text(i),
                                    thumbnails == Thumbnails::Yes ? page_thumbnail(doc, i, THUMB_WIDTH) : std::string());
      if (on_page)
        on_page(analysis.page_count, std::move(page));
      else
        analysis.pages.push_back(std::move(page));
    }
  }
  // The session exists only once every page could be read.
  cleanup_stale_sessions(TOOL_SESSION_MAX_AGE_SECONDS);
  const fs::path dir = m_base_dir / analysis.session_id;
  try {
    storage::create_private_dirs(dir);
    storage::atomic_write_text(dir / "source.pdf", pdf_bytes);
  } catch (...) {
    // The error_code overload keeps a failed removal from replacing the exception that is
    // rethrown.
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  return analysis;
}

std::vector<SplitResult> PdfSplitterService::split(const std::string& session_id,
                                                   const std::vector<std::pair<int64_t, int64_t>>& ranges,
                                                   const std::function<bool()>& should_stop) const {
  const auto dir = session_dir(session_id);
  if (!dir || !fs::is_regular_file(*dir / "source.pdf"))
    throw SplitSessionNotFound("Session not found or expired. Please re-upload the PDF.");
  // Also handed to append_pages, so a stop can interrupt the copying of a long range. SplitStopped
  // passes the handler below, and the manifest is then not rewritten.
  const auto check_stop = [&] {
    if (should_stop && should_stop()) throw SplitStopped();
  };
  check_stop();

  std::vector<SplitResult> results;
  Json manifest = Json::object();
  try {
    // The source is read once for every range; each output is written straight to its
    // file, a page and the objects it reaches at a time, and put in place whole.
    PdfPageSource source(*dir / "source.pdf");
    // Files count from 0 and download names from 1: ranges (1,3) and (4,4) give file_0.pdf as
    // "split_1_pages_1-3.pdf" and file_1.pdf as "split_2_pages_4-4.pdf", under the manifest keys
    // "0" and "1".
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto [start, end] = ranges[i];
      check_stop();
      PdfMergeWriter writer(*dir / output_name(static_cast<int64_t>(i)));
      const int64_t copied = writer.append_pages(source, start, end, check_stop);
      writer.finish();

      SplitResult result;
      result.file_index = static_cast<int64_t>(i);
      result.filename =
          "split_" + std::to_string(i + 1) + "_pages_" + std::to_string(start) + "-" + std::to_string(end) + ".pdf";
      result.page_start = start;
      result.page_end = end;
      result.page_count = copied;
      manifest[std::to_string(i)] = result.filename;
      results.push_back(std::move(result));
    }
  } catch (const UnreadableInputError&) {
    // The source was read whole when it was analysed: what cannot be copied now is a
    // failure of the split, not a file the client sent wrong.
    malloc_trim(0);
    throw std::runtime_error("source.pdf could not be copied");
  }
  // The source was destroyed with the try block, so its freed heap memory can go back to the
  // system now.
  malloc_trim(0);
  storage::atomic_write_text(*dir / "manifest.json", dump_json_line(manifest));
  log().info("pdf_split_complete session_id=" + session_id + " file_count=" + std::to_string(results.size()));
  return results;
}

std::optional<SplitFile> PdfSplitterService::get_split_file(const std::string& session_id, int64_t file_index) const {
  const auto dir = session_dir(session_id);
  if (!dir || file_index < 0) return std::nullopt;
  const fs::path path = *dir / output_name(file_index);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;

  SplitFile file{path, output_name(file_index)};
  // A missing, damaged or older manifest leaves the plain output name.
  try {
    const std::string text = storage::read_file_if_exists(*dir / "manifest.json").value_or("");
    if (auto manifest = parse_json(text); manifest && manifest->is_object()) {
      // The key is the decimal index, as split wrote it; a value that is not a string leaves the
      // plain name.
      auto it = manifest->find(std::to_string(file_index));
      if (it != manifest->end() && it->is_string()) file.download_name = it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return file;
}

void PdfSplitterService::cleanup(const std::string& session_id) const {
  const auto dir = session_dir(session_id);
  if (!dir) return;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return;
  fs::remove_all(*dir, ec);
  log().info("pdf_split_cleanup session_id=" + session_id);
}

int PdfSplitterService::cleanup_stale_sessions(double max_age_seconds) const {
  return remove_stale_sessions(m_base_dir, max_age_seconds, modified_seconds, "pdf_split_stale_cleanup");
}

}  // namespace velmora::services
