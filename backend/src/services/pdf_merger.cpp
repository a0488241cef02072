/*
 * Keeps a merge session as a directory holding the uploaded PDFs, a manifest.json that lists them
 * in merge order, and the merged.pdf built from them. Adding, reordering and removing documents
 * each load the manifest, edit it and save it under one mutex, and a document's doc_index stays
 * equal to its position in the list. Merging copies the stored names under that mutex, passes the
 * files one by one to PdfMergeWriter without it, then takes it again to record the result. Session
 * directories go away on an explicit cleanup or when found stale as a new session starts.
 */
#include "services/pdf_merger.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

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
  static const Logger logger("velmora.pdf_merger");
  return logger;
}

/// A missing, unreadable or malformed manifest counts as an empty one.
Json load_manifest(const fs::path& dir) {
  try {
    if (auto text = storage::read_file_if_exists(dir / "manifest.json")) {
      if (auto manifest = parse_json(*text); manifest && manifest->is_object()) return *manifest;
    }
  } catch (const std::exception&) {
  }
  return Json::object();
}

// get_session and get_merged_file read the manifest without the mutex, so it has to be replaced
// whole, never rewritten in place.
void save_manifest(const fs::path& dir, const Json& manifest) {
  storage::atomic_write_text(dir / "manifest.json", dump_json_line(manifest));
}

// Returns a reference into the manifest, so edits made through it are saved along with it. A
// missing or wrongly typed list is replaced by an empty array, which is why the manifest cannot be
// const here.
Json& documents_of(Json& manifest) {
  Json& docs = manifest["documents"];
  if (!docs.is_array()) docs = Json::array();
  return docs;
}

/// Stored names come back from the manifest; only our own input_{n}.pdf form may become a
/// path, so a damaged manifest cannot point outside the session.
bool is_stored_name(const std::string& name) {
  const std::string prefix = "input_", suffix = ".pdf";
  // The fixed parts take 10 characters, so a name needs 11 to 30, that is 1 to 20 digits:
  // input_7.pdf passes, input_.pdf does not. The lower bound also keeps the iterator range below
  // from running backwards.
  if (name.size() <= prefix.size() + suffix.size() || name.size() > 30) return false;
  if (name.compare(0, prefix.size(), prefix) != 0 || !ends_with(name, suffix)) return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end() - static_cast<long>(suffix.size()),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// An empty result means the entry has no usable file: merge() then refuses the session, while
// remove_document() drops the entry and deletes nothing.
std::string stored_name_of(const Json& entry) {
  if (!entry.is_object()) return "";
  auto it = entry.find("internal_name");
  if (it == entry.end() || !it->is_string()) return "";
  std::string name = it->get<std::string>();
  return is_stored_name(name) ? name : "";
}

// A damaged entry yields 0 instead of throwing, so one bad field does not make the whole session
// unreadable.
int64_t int_of(const Json& entry, const char* key) {
  if (!entry.is_object()) return 0;
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<int64_t>() : 0;
}

std::string text_of(const Json& entry, const char* key) {
  if (!entry.is_object()) return "";
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

MergeSessionInfo session_info(const std::string& session_id, Json& manifest) {
  MergeSessionInfo info;
  info.session_id = session_id;
  for (const Json& entry : documents_of(manifest)) {
    InputDocInfo doc;
    doc.doc_index = int_of(entry, "doc_index");
    doc.filename = text_of(entry, "filename");
    doc.page_count = int_of(entry, "page_count");
    doc.file_size = int_of(entry, "file_size");
    doc.thumbnail = text_of(entry, "thumbnail");
    info.total_pages += doc.page_count;
    info.documents.push_back(std::move(doc));
  }
  return info;
}

/// input_{n}.pdf with n the new index, unless a listed document already has that name; then
/// the smallest n no listed document uses.
std::string choose_stored_name(const Json& documents, int64_t doc_index) {
  // Removing a document renumbers the others but leaves their files' names alone, so the new index
  // can be taken. With input_0, input_1 and input_2, removing the first leaves two documents; the
  // next index is 2, input_2.pdf is in use, and the search from 0 gives input_0.pdf.
  std::set<std::string> used;
  for (const Json& entry : documents) used.insert(text_of(entry, "internal_name"));
  auto name = [](int64_t n) { return "input_" + std::to_string(n) + ".pdf"; };
  if (!used.count(name(doc_index))) return name(doc_index);
  int64_t n = 0;
  while (used.count(name(n))) ++n;
  return name(n);
}

}  // namespace

PdfMergerService::PdfMergerService() : PdfMergerService(default_session_base("merges")) {}
PdfMergerService::PdfMergerService(fs::path base_dir) : m_base_dir(std::move(base_dir)) {}

std::optional<fs::path> PdfMergerService::session_dir(const std::string& session_id) const {
  // The id becomes a directory name, so it is checked before it is joined to the base path.
  if (!is_session_id(session_id)) return std::nullopt;
  return m_base_dir / session_id;
}

// The name is only offered for download; on disk the output is merged.pdf. "a/b" becomes
// "a_b.pdf", and "X.PDF" stays as it is because the suffix is compared in lower case.
std::string PdfMergerService::download_name(const std::string& output_filename) {
  std::string name = output_filename;
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  name = strip(name);
  if (!ends_with(to_lower(name), ".pdf")) name += ".pdf";
  return name;
}

MergeSessionInfo PdfMergerService::add_document(const std::optional<std::string>& session_id,
                                                std::string_view pdf_bytes, const std::string& filename) const {
  if (static_cast<int64_t>(pdf_bytes.size()) > MAX_FILE_SIZE)
    throw storage::ValueError("File exceeds " + std::to_string(MAX_FILE_SIZE / 1048576) + "MB limit");

  // Read the upload before anything touches the session: the page count and the first
  // page's thumbnail, so a PDF that cannot be read leaves the session as it was.
  int64_t page_count = 0;
  std::string thumbnail;
  {
    // The inner block destroys the parsed document before malloc_trim() runs; otherwise its memory
    // would still be in use and could not be given back.
    std::optional<parsers::PdfDocument> doc;
    // A first page that cannot be drawn (a damaged image) makes the file as unusable here.
    try {
      doc.emplace(parsers::PdfDocument::open(pdf_bytes));
      page_count = doc->page_count();
      if (page_count > 0) thumbnail = page_thumbnail(*doc, 0, THUMB_WIDTH);
    } catch (const parsers::PdfError& e) {
      throw InvalidPdfError(e);
    }
  }
  // A long document's parsed objects took far more than its bytes; what they freed goes
  // back to the system now, not when the server is next idle, so that the next add or the
  // merge of the session does not start on top of it.
  malloc_trim(0);

  // Without an id a new session begins. A valid id whose directory does not exist is accepted too,
  // and the directory is created below.
  const std::string id = session_id && !session_id->empty() ? *session_id : uuid4();
  const auto dir = session_dir(id);
  if (!dir) throw storage::ValueError("Invalid session id");

  // Held from loading the manifest to saving it, so two adds at once cannot take the same index or
  // lose each other's entry. The slow parsing above is done before it is taken.
  std::lock_guard lock(m_manifest_mutex);
  std::error_code ec;
  // Runs only when this add starts a session, and before its directory exists, so the new session
  // is not among those examined.
  if (!fs::is_directory(*dir, ec)) cleanup_stale_sessions(TOOL_SESSION_MAX_AGE_SECONDS);
  storage::create_private_dirs(*dir);
  Json manifest = load_manifest(*dir);
  Json& documents = documents_of(manifest);
  if (static_cast<int64_t>(documents.size()) >= MAX_DOCS_PER_SESSION)
    throw storage::ValueError("Maximum " + std::to_string(MAX_DOCS_PER_SESSION) + " documents per session");

  const auto doc_index = static_cast<int64_t>(documents.size());
  const std::string stored = choose_stored_name(documents, doc_index);
  // The file is written before the manifest names it. If saving the manifest fails, the leftover
  // file is unlisted and its name can be chosen again.
  storage::atomic_write_text(*dir / stored, pdf_bytes);
  documents.push_back(Json{{"doc_index", doc_index},
                           {"filename", filename},
                           {"page_count", page_count},
                           {"file_size", static_cast<int64_t>(pdf_bytes.size())},
                           {"thumbnail", thumbnail},
                           {"internal_name", stored}});
  manifest["updated_at"] = now_seconds();
  save_manifest(*dir, manifest);
  return session_info(id, manifest);
}

std::optional<MergeSessionInfo> PdfMergerService::get_session(const std::string& session_id) const {
  const auto dir = session_dir(session_id);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return std::nullopt;
  Json manifest = load_manifest(*dir);
  MergeSessionInfo info = session_info(session_id, manifest);
  // A session whose documents have all been removed is reported like one that does not exist,
  // though its directory is still there.
  if (info.documents.empty()) return std::nullopt;
  return info;
}

std::optional<MergeSessionInfo> PdfMergerService::reorder(const std::string& session_id,
                                                          const std::vector<int64_t>& order) const {
  const auto dir = session_dir(session_id);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return std::nullopt;

  std::lock_guard lock(m_manifest_mutex);
  Json manifest = load_manifest(*dir);
  Json& documents = documents_of(manifest);
  std::vector<int64_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Sorted, a valid order must read 0, 1, 2 and so on. [2,0,1] passes; [0,0,2] fails at position
  // 1. This check also keeps the indexing below within bounds.
  bool permutation = sorted.size() == documents.size();
  for (size_t i = 0; permutation && i < sorted.size(); ++i) permutation = sorted[i] == static_cast<int64_t>(i);
  if (!permutation) throw storage::ValueError("Order must contain each doc_index exactly once");

  Json reordered = Json::array();
  // Each value is an old index and its place in the order is the new one: with [2,0,1], old
  // document 2 comes first and gets doc_index 0. The stored files keep their names.
  for (int64_t old_index : order) {
    Json entry = documents[static_cast<size_t>(old_index)];
    if (entry.is_object()) entry["doc_index"] = static_cast<int64_t>(reordered.size());
    reordered.push_back(std::move(entry));
  }
  documents = std::move(reordered);
  save_manifest(*dir, manifest);
  return session_info(session_id, manifest);
}

std::optional<MergeSessionInfo> PdfMergerService::remove_document(const std::string& session_id,
                                                                  int64_t doc_index) const {
  const auto dir = session_dir(session_id);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return std::nullopt;

  std::lock_guard lock(m_manifest_mutex);
  Json manifest = load_manifest(*dir);
  Json& documents = documents_of(manifest);
  if (doc_index < 0 || doc_index >= static_cast<int64_t>(documents.size())) return std::nullopt;

  // Read before the erase, which destroys the entry.
  const std::string stored = stored_name_of(documents[static_cast<size_t>(doc_index)]);
  documents.erase(documents.begin() + doc_index);
  // The error code is not looked at, so a file that is already gone does not stop the entry from
  // being removed.
  if (!stored.empty()) fs::remove(*dir / stored, ec);
  for (size_t i = 0; i < documents.size(); ++i)
    if (documents[i].is_object()) documents[i]["doc_index"] = static_cast<int64_t>(i);
  save_manifest(*dir, manifest);
  return session_info(session_id, manifest);
}

MergeResult PdfMergerService::merge(const std::string& session_id, const std::string& output_filename,
                                    const std::function<bool()>& should_stop) const {
  const auto dir = session_dir(session_id);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) throw MergeSessionNotFound("Session not found or expired");

  std::vector<std::string> stored_names;
  {
    // Held only while the names are copied, so a long merge does not block other sessions. The
    // merge follows the order the list had at this moment.
    std::lock_guard lock(m_manifest_mutex);
    Json manifest = load_manifest(*dir);
    // An entry without a valid name is kept as an empty string, so the loop below fails the merge
    // instead of quietly leaving a document out.
    for (const Json& entry : documents_of(manifest)) stored_names.push_back(stored_name_of(entry));
  }
  if (stored_names.empty()) throw storage::ValueError("No documents to merge");

  // Written straight to a temporary file, one input at a time, and put in place whole.
  const auto check_stop = [&] {
    if (should_stop && should_stop()) throw MergeStopped();
  };
  // An earlier merged.pdf stays in place until finish(), so a merge that is stopped or fails does
  // not replace it.
  PdfMergeWriter writer(*dir / "merged.pdf");
  int64_t page_count = 0;
  for (const std::string& stored : stored_names) {
    std::error_code missing;
    // The link test is separate because is_regular_file() follows links and would accept one that
    // points to a regular file.
    if (stored.empty() || storage::is_symlink_entry(*dir / stored) || !fs::is_regular_file(*dir / stored, missing))
      throw MergeSessionNotFound("Session not found or expired");
    page_count += writer.append(*dir / stored, check_stop);
  }
  // Last chance to stop before finish() replaces the earlier output.
  check_stop();

  MergeResult result;
  result.session_id = session_id;
  result.filename = download_name(output_filename);
  result.page_count = page_count;
  result.doc_count = static_cast<int64_t>(stored_names.size());
  result.file_size = writer.finish();
  malloc_trim(0);

  {
    std::lock_guard lock(m_manifest_mutex);
    // Loaded afresh because documents may have been added, moved or removed during the merge;
    // saving the copy read at the start would undo that.
    Json manifest = load_manifest(*dir);
    manifest["merged"] =
        Json{{"filename", result.filename}, {"page_count", page_count}, {"file_size", result.file_size}};
    save_manifest(*dir, manifest);
  }
  log().info("pdf_merge_complete session_id=" + session_id + " doc_count=" + std::to_string(result.doc_count) +
             " total_pages=" + std::to_string(page_count));
  return result;
}

std::optional<MergedFile> PdfMergerService::get_merged_file(const std::string& session_id) const {
  const auto dir = session_dir(session_id);
  std::error_code ec;
  // The file on disk decides whether there is a result; the manifest only supplies the download
  // name, with merged.pdf as the fallback.
  if (!dir || !fs::is_regular_file(*dir / "merged.pdf", ec)) return std::nullopt;
  MergedFile file{*dir / "merged.pdf", "merged.pdf"};
  const Json manifest = load_manifest(*dir);
  if (auto merged = manifest.find("merged"); merged != manifest.end() && merged->is_object()) {
    if (auto name = merged->find("filename"); name != merged->end() && name->is_string())
      file.download_name = name->get<std::string>();
  }
  return file;
}

// An invalid id or a missing directory is ignored, so calling this twice does no harm.
void PdfMergerService::cleanup(const std::string& session_id) const {
  const auto dir = session_dir(session_id);
  if (!dir) return;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return;
  fs::remove_all(*dir, ec);
  log().info("pdf_merge_cleanup session_id=" + session_id);
}

int PdfMergerService::cleanup_stale_sessions(double max_age_seconds) const {
  // Only adding documents stamps `updated_at`: a session's age runs from its last add.
  return remove_stale_sessions(
      m_base_dir, max_age_seconds,
      [](const fs::path& dir) {
        const Json manifest = load_manifest(dir);
        double updated = 0;
        if (auto it = manifest.find("updated_at"); it != manifest.end() && it->is_number()) updated = it->get<double>();
        // Without this fallback, a session with no readable stamp would count as last updated at
        // time 0 and look stale at once.
        return updated != 0 ? updated : modified_seconds(dir);
      },
      "pdf_merge_stale_cleanup");
}

}  // namespace velmora::services
