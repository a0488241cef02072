// The OCR run over a stored PDF (an event stream), its page manifest, page images and texts,
// page review and finalising. Routes of the documents router.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "http/validation.h"
#include "parsers/file_types.h"
#include "parsers/ocr.h"
#include "parsers/pdf_parser.h"
#include "storage/audit_logger.h"
#include "storage/constants.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora::api {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

/// Below this OCR confidence a page is marked for review.
constexpr double REVIEW_CONFIDENCE_THRESHOLD = 0.7;
/// Page images: 150 DPI.
constexpr double kPageImageScale = 150.0 / 72.0;

// The logger is built on first use, so it does not depend on the order in which static objects of
// different files are initialised.
const Logger& log() {
  static const Logger logger("velmora.api.ocr");
  return logger;
}

// A missing file gives nullopt. Callers test the optional and not its content, so a page whose
// text is empty still counts as read.
std::optional<std::string> read_page_file(const fs::path& path) {
  auto text = storage::read_file_if_exists(path);
  if (!text) return std::nullopt;
  return normalize_newlines(*text);
}

// Only checks that the path part is an integer. The range is left to the callers, which compare it
// with the PDF, the manifest or the page files.
int64_t page_num_param(const Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  int64_t page = v.required_int("page_num");
  v.finish();
  return page;
}

// Lengths are in code points, not bytes: "é" takes two bytes in UTF-8 and counts as 1.
int64_t text_length(const std::string& text) { return static_cast<int64_t>(code_point_count(text)); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The OCR run: page by page, text layer where it is usable and OCR elsewhere. Each page file
/// is written once, when its page is done, and the manifest grows with them (rewritten so that
/// a long document costs time in proportion to its pages); the document's text is written
/// once, at the end. Any error ends the stream without a
/// complete event; what was written stays. A client that leaves stops the run after the
/// page in hand.
/// Stores the text an OCR run (or a reprocessing) made and marks the document done.
Json store_ocr_text(const std::string& matter_id, const std::string& doc_id, const std::string& text,
                    const storage::TextPartSource& parts, int64_t page_count) {
  return storage::update_document_files(matter_id, doc_id, [&](storage::DocumentFiles& files) {
    files.write_text(text, parts);
    storage::DocumentRecord record = files.record().value_or(storage::DocumentRecord::from_json(Json::object()));
    record.char_count = text_length(text);
    record.page_count = page_count;
    record.status = storage::DocumentStatus::OcrComplete;
    files.write_record(record);
    return record.to_json();
  });
}

/// A PDF's stored text made from its pages (joined by form feeds) and its texts on no page, as
/// join_pdf_text lays them out, with where each part lies made one at a time: the parts of a
/// long document's pages are never all held.
struct PdfStoredText {
  std::string text;
  std::vector<size_t> ends;  ///< of each page, in code points
  std::vector<parsers::TextPart> others;

  PdfStoredText(std::string pages_text, std::vector<size_t> lengths, const std::vector<parsers::PdfPartText>& texts)
      : text(std::move(pages_text)), ends(std::move(lengths)) {
    size_t length = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      length += (i > 0 ? 1 : 0) + ends[i];  // the form feed before it, then the page
      ends[i] = length;
    }
    others = parsers::append_pdf_other_parts(text, length, !ends.empty(), texts);
  }

  storage::TextPartSource parts() const {
    return {ends.size() + others.size(), [this](size_t i) {
              if (i >= ends.size()) {
                const parsers::TextPart& other = others[i - ends.size()];
                return storage::TextPartRecord{other.kind, other.label, static_cast<int64_t>(other.start),
                                               static_cast<int64_t>(other.end)};
              }
              const size_t start = i == 0 ? 0 : ends[i - 1] + 1;
              return storage::TextPartRecord{"page", "Page " + std::to_string(i + 1), static_cast<int64_t>(start),
                                             static_cast<int64_t>(ends[i])};
            }};
  }
};

/// What the run keeps of a page it has done: a few bytes, from which its manifest entry is
/// made each time the manifest is written.
struct RunPage {
  int64_t char_count = 0;
  double confidence = 1.0;  ///< rounded as the manifest shows it
  bool ocr = false;
};

storage::OcrPage manifest_entry(int page, const RunPage& done) {
  storage::OcrPage entry;
  entry.page = page;
  entry.char_count = done.char_count;
  entry.requires_ocr = done.ocr;
  entry.method = done.ocr ? "ocr" : "text";
  entry.confidence = done.confidence;
  entry.review_status = !done.ocr                                       ? "accepted"
                        : done.confidence < REVIEW_CONFIDENCE_THRESHOLD ? "review_required"
                                                                        : "unreviewed";
  return entry;
}

void stream_pdf_ocr(http::EventSink& sink, const std::string& matter_id, const std::string& doc_id,
                    const fs::path& doc_dir, const std::string& pdf_bytes) {
  try {
    fs::create_directories(storage::ocr_pages_dir(doc_dir));
    // The stored manifest gives the keys it holds besides its pages, which this run replaces.
    storage::OcrManifest manifest;
    if (auto existing = storage::read_ocr_manifest_head(matter_id, doc_id)) {
      manifest = std::move(*existing);
    } else {
      manifest.total_pages = 0;
      manifest.ocr_required_count = 0;
    }
    manifest.pages.clear();
    // The texts on no page (form fields, notes, metadata) are no OCR's to read: they follow
    // the pages as upload stored them. Text layers first, so that the pages that need OCR can
    // be read ahead, two at a time; the document is let go once they are read.
    std::vector<parsers::PdfPartText> others;
    std::vector<std::string> layers;
    std::vector<int> ocr_pages;
    int total = 0;
    {
      const parsers::PdfDocument doc = parsers::PdfDocument::open(pdf_bytes);
      others = doc.other_parts();
      total = doc.page_count();
      layers.reserve(static_cast<size_t>(total));
      for (int i = 0; i < total; ++i) {
        layers.push_back(doc.text_layer(i));
        if (code_point_count(layers.back()) < parsers::OCR_THRESHOLD) ocr_pages.push_back(i);
      }
    }
    manifest.total_pages = total;
    // Each reader of the run holds the document: a long one is read by one reader only, as
    // its text layers are.
    constexpr int kMostPagesForTwoReaders = 200000;
    parsers::PageOcrRun ocr_run(pdf_bytes, std::move(ocr_pages),
                                total > kMostPagesForTwoReaders ? 1 : parsers::OCR_PAGES_AT_ONCE);

    std::vector<RunPage> done_pages;
    done_pages.reserve(static_cast<size_t>(total));
    std::string done_text;  // the pages done, joined by form feeds
    std::vector<size_t> done_lengths;
    int64_t ocr_required = 0;
    int64_t done_length = 0;  // of done_text, in code points
    auto manifest_written = std::chrono::steady_clock::now();
    size_t manifest_pages = 0;
    auto write_manifest = [&] {
      storage::write_ocr_manifest(
          matter_id, doc_id, manifest,
          {done_pages.size(), [&](size_t i) { return manifest_entry(static_cast<int>(i) + 1, done_pages[i]); }});
      manifest_written = std::chrono::steady_clock::now();
      manifest_pages = done_pages.size();
    };
    for (int i = 0; i < total; ++i) {
      if (sink.cancelled()) {
        write_manifest();
        return;
      }
      const int page = i + 1;
      const auto start = std::chrono::steady_clock::now();
      const std::string layer = std::move(layers[static_cast<size_t>(i)]);
      std::string cleaned;
      RunPage done;
      if (code_point_count(layer) >= parsers::OCR_THRESHOLD) {
        cleaned = parsers::clean_extracted_text(layer);
        Json e = Json::object();
        e["event"] = "progress";
        e["page"] = page;
        e["total"] = total;
        e["status"] = "done";
        e["chars"] = text_length(cleaned);
        e["method"] = "text";
        e["elapsed_sec"] = round_to(seconds_since(start), 1);
        if (!sink.send(e)) {
          write_manifest();
          return;
        }
      } else {
        done.ocr = true;
        if (!sink.send(Json{{"event", "progress"}, {"page", page}, {"total", total}, {"status", "processing"}})) {
          write_manifest();
          return;
        }
        parsers::OcrResult result = ocr_run.next();
        cleaned = parsers::clean_extracted_text(result.text);
        Json e = Json::object();
        e["event"] = "progress";
        e["page"] = page;
        e["total"] = total;
        e["status"] = "done";
        e["chars"] = text_length(cleaned);
        e["method"] = "ocr";
        e["confidence"] = result.confidence;
        e["elapsed_sec"] = round_to(seconds_since(start), 1);
        if (!sink.send(e)) {
          write_manifest();
          return;
        }
        done.confidence = result.confidence;
      }
      storage::atomic_write_text(storage::ocr_page_file(doc_dir, page), cleaned);

      done.char_count = text_length(cleaned);
      done.confidence = round_to(done.confidence, 3);
      done_pages.push_back(done);
      if (done.ocr) ++ocr_required;
      manifest.ocr_required_count = ocr_required;
      done_length += (done_lengths.empty() ? 0 : 1) + done.char_count;
      if (!done_lengths.empty()) done_text += '\f';
      done_text += cleaned;
      done_lengths.push_back(static_cast<size_t>(done.char_count));
      // Written again once the pages done have grown by an eighth, so that all the rewrites
      // together cost a few times one (and after every page of a short document), and at
      // least every second, so that a slow run is seen page by page.
      if (page == total || (done_pages.size() - manifest_pages) * 8 >= done_pages.size() ||
          std::chrono::steady_clock::now() - manifest_written >= std::chrono::seconds(1))
        write_manifest();
      if (page < total) {
        Json e = Json::object();
        e["event"] = "partial_ready";
        e["pages_done"] = page;
        e["total"] = total;
        e["char_count"] = done_length;
        if (!sink.send(e)) {
          write_manifest();
          return;
        }
      }
    }

    const PdfStoredText stored(std::move(done_text), std::move(done_lengths), others);
    const std::string& final_text = stored.text;
    Json record = store_ocr_text(matter_id, doc_id, final_text, stored.parts(), total);
    storage::refresh_counts(matter_id);
    Json e = Json::object();
    e["event"] = "complete";
    e["document"] = std::move(record);
    e["char_count"] = text_length(final_text);
    e["page_count"] = total;
    sink.send(e);
  } catch (const std::exception& e) {
    log().warning("OCR run of document " + doc_id + " stopped: " + e.what());
  }
}

Response reprocess_document(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  std::optional<storage::DocumentRecord> record = storage::read_document(matter_id, doc_id);
  if (!record) http::fail(404, "Document not found");
  const fs::path doc_dir = storage::safe_document_dir(matter_id, doc_id);
  auto source = find_source_file(doc_dir);
  if (!source) http::fail(400, "No source file available (pasted text documents cannot be reprocessed)");
  auto bytes = std::make_shared<std::string>(read_file(source->string()));
  const std::string filename = record->filename_or(source->filename().string());

  if (parsers::file_extension(filename) == "pdf") {
    return http::event_stream([matter_id, doc_id, doc_dir, bytes](http::EventSink& sink) {
      stream_pdf_ocr(sink, matter_id, doc_id, doc_dir, *bytes);
    });
  }

  const parsers::ExtractedText extracted = parse_file(filename, *bytes);
  const std::string& text = extracted.text;
  const int64_t char_count = text_length(text);
  const int64_t page_count = storage::page_count_of(text);
  Json updated = store_ocr_text(matter_id, doc_id, text, part_records(extracted.parts), page_count);
  storage::refresh_counts(matter_id);
  Json reply = Json::object();
  reply["document"] = std::move(updated);
  reply["char_count"] = char_count;
  reply["page_count"] = page_count;
  return http::json_response(reply);
}

Response get_ocr_manifest(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const std::string& doc_id = req.path_param("doc_id");
  guarded_document_dir(matter_id, doc_id);
  // The stored manifest as it is, a page at a time: a long document's would take several times
  // the file as a tree.
  return storage::update_document_files(matter_id, doc_id, [&](storage::DocumentFiles& files) {
    const fs::path file = storage::ocr_manifest_file(files.dir());
    auto head = storage::read_json_file_with_list(file, "pages", [](Json&&) {});
    if (!head || !head->is_object()) http::fail(404, "No OCR manifest for this document");
    return stored_list_reply(file, std::move(*head), "pages");
  });
}

Response get_ocr_page_image(Request& req) {
  const int64_t page_num = page_num_param(req);
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const fs::path dir = guarded_document_dir(matter_id, req.path_param("doc_id"));
  const fs::path pdf_path = storage::source_file(dir, "pdf");
  std::optional<std::string> source = storage::read_file_if_exists(pdf_path);  // never through a link
  if (!source) http::fail(404, "No source PDF found");
  const std::string& bytes = *source;
  // A file or image that cannot be drawn (a damaged image, one larger than a render may
  // decode) is the file's fault, not the server's.
  parsers::PdfDocument doc = parsers::PdfDocument::open(bytes);
  if (page_num < 1 || page_num > doc.page_count()) {
    http::fail(400, "Page " + std::to_string(page_num) + " out of range (1-" + std::to_string(doc.page_count()) + ")");
  }
  return http::bytes_response(doc.render_png(static_cast<int>(page_num - 1), kPageImageScale), "image/png");
}

Response get_ocr_page_text(Request& req) {
  const int64_t page_num = page_num_param(req);
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const fs::path dir = guarded_document_dir(matter_id, req.path_param("doc_id"));
  if (auto reviewed = read_page_file(storage::ocr_reviewed_page_file(dir, page_num)))
    return http::json_response(Json{{"text", *reviewed}, {"source", "reviewed"}});
  if (auto ocr = read_page_file(storage::ocr_page_file(dir, page_num)))
    return http::json_response(Json{{"text", *ocr}, {"source", "ocr"}});
  http::fail(404, "No text for page " + std::to_string(page_num));
}

Response review_ocr_page(Request& req) {
  const int64_t page_num = page_num_param(req);
  auto v = http::Validator::for_json_body(req);
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const Json& body = v.object();
  const std::string action =
      body.contains("action") && body["action"].is_string() ? body["action"].get<std::string>() : "";
  if (action != "correct" && action != "accept" && action != "exclude")
    http::fail(400, "action must be 'correct', 'accept', or 'exclude'");
  const std::string& doc_id = req.path_param("doc_id");
  guarded_document_dir(matter_id, doc_id);

  std::string review_status;
  std::string audit_action;
  if (action == "correct") {
    review_status = "reviewed";
    audit_action = "corrected";
  } else if (action == "accept") {
    review_status = "accepted_as_is";
    audit_action = "accepted";
  } else {
    review_status = "excluded";
    audit_action = "excluded";
  }
  storage::update_document_files(matter_id, doc_id, [&](storage::DocumentFiles& files) {
    // The manifest is rewritten a page at a time as it is read, the page reviewed changed on
    // the way: a long document's manifest is never held whole.
    const fs::path file = storage::ocr_manifest_file(files.dir());
    auto head = storage::read_json_file_with_list(file, "pages", [](Json&&) {});
    if (!head || !head->is_object()) http::fail(404, "No OCR manifest");
    storage::AtomicFileWriter rewritten(file);
    storage::JsonListWriter writer(std::move(*head), "pages", storage::JsonListWriter::Form::File,
                                   [&](std::string_view bytes) { rewritten.write(bytes); });
    bool found = false;
    storage::read_json_file_with_list(file, "pages", [&](Json&& item) {
      if (!found) {
        storage::OcrPage entry = storage::OcrPage::from_json(item);
        if (entry.page == page_num) {
          found = true;
          if (action == "exclude") entry.excluded = true;
          entry.review_status = review_status;
          writer.add(entry.to_json());
          return;
        }
      }
      writer.add(item);
    });
    writer.finish();
    if (!found) http::fail(404, "Page " + std::to_string(page_num) + " not in manifest");
    if (action == "correct") {
      auto t = body.find("text");
      if (t == body.end() || !t->is_string() || t->get_ref<const std::string&>().empty())
        http::fail(400, "Missing 'text' for correct action");
      storage::atomic_write_text(storage::ocr_reviewed_page_file(files.dir(), page_num), t->get<std::string>());
    }
    rewritten.commit();
  });
  storage::log_event(matter_id, "ocr.page_reviewed",
                     Json{{"doc_id", doc_id}, {"page", page_num}, {"action", audit_action}});
  Json reply = Json::object();
  reply["status"] = "reviewed";
  reply["page"] = page_num;
  reply["review_status"] = review_status;
  return http::json_response(reply);
}

/// What finalising makes of the manifest: the text of each page in page order, and the pages
/// no OCR run has read. Excluded pages are left out, as the user chose; every other page of
/// the PDF keeps its place, so a run that was stopped part way never shortens the document
/// without saying so. The pages are joined as they are read, a few bytes kept for each.
struct FinalText {
  std::string text;             ///< the pages joined by form feeds
  std::vector<size_t> lengths;  ///< of each page, in code points
  // Page numbers counted from 1. With four pages, page 2 excluded and page 4 unread, `pages` holds
  // three strings, the last one empty, and this holds {4}.
  std::vector<int64_t> unread;

  void append(std::string_view page) {
    if (!lengths.empty()) text += '\f';
    text += page;
    lengths.push_back(code_point_count(page));
  }
};

/// Nullopt when the document has no manifest. The manifest is read a page at a time.
std::optional<FinalText> final_page_texts(const fs::path& dir) {
  const fs::path file = storage::ocr_manifest_file(dir);
  const auto head = storage::read_json_file_with_list(file, "pages", [](Json&&) {});
  if (!head || !head->is_object()) return std::nullopt;
  // What the manifest says of each page, by page number: listed, and excluded by the user.
  constexpr uint8_t kListed = 1;
  constexpr uint8_t kExcluded = 2;
  const int64_t total = std::max<int64_t>(0, storage::OcrManifest::from_json(*head).total_pages.value_or(0));
  int64_t last_page = total;
  std::vector<uint8_t> state(static_cast<size_t>(total) + 1, 0);
  std::map<int64_t, uint8_t> beyond;  // entries past the document's pages
  auto state_of = [&](int64_t page) -> uint8_t& {
    return page <= total ? state[static_cast<size_t>(page)] : beyond[page];
  };
  storage::read_json_file_with_list(file, "pages", [&](Json&& item) {
    const storage::OcrPage p = storage::OcrPage::from_json(item);
    if (!p.page || *p.page < 1) return;
    last_page = std::max(last_page, *p.page);
    // The first entry of a page is the one that counts.
    uint8_t& s = state_of(*p.page);
    if (s & kListed) return;
    s = kListed | (p.excluded == true ? kExcluded : 0);
  });
  // Which pages have a file, from one listing of their folder: a long document may have far
  // more pages than files, and looking for each page's two would take that many lookups. A
  // folder that cannot be listed leaves every page to be looked for.
  constexpr uint8_t kOcrFile = 4;
  constexpr uint8_t kReviewedFile = 8;
  bool files_listed = false;
  {
    std::error_code ec;
    const fs::path pages_dir = storage::ocr_pages_dir(dir);
    if (fs::is_directory(fs::symlink_status(pages_dir, ec))) {
      files_listed = true;
      for (fs::directory_iterator it(pages_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
        const std::string_view rest = std::string_view(name).substr(digits);
        const uint8_t flag = rest == ".txt" ? kOcrFile : rest == ".reviewed.txt" ? kReviewedFile : 0;
        if (digits == 0 || digits > 18 || flag == 0) continue;
        const int64_t page = std::stoll(name.substr(0, digits));
        if (page >= 1 && page <= last_page) state_of(page) |= flag;
      }
      if (ec) files_listed = false;
    }
  }
  FinalText out;
  for (int64_t page = 1; page <= last_page; ++page) {
    const uint8_t s = state_of(page);
    if (s & kExcluded) continue;
    if (!files_listed || (s & kReviewedFile)) {
      if (auto reviewed = read_page_file(storage::ocr_reviewed_page_file(dir, page))) {
        out.append(*reviewed);
        continue;
      }
    }
    // A page file without an entry is left from an earlier run that a later one replaced.
    std::optional<std::string> ocr = (s & kListed) && (!files_listed || (s & kOcrFile))
                                         ? read_page_file(storage::ocr_page_file(dir, page))
                                         : std::nullopt;
    if (ocr) {
      out.append(*ocr);
    } else {
      out.append("");
      out.unread.push_back(page);
    }
  }
  return out;
}

Response finalize_ocr_review(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const std::string& doc_id = req.path_param("doc_id");
  const fs::path dir = guarded_document_dir(matter_id, doc_id);

  // The texts on no page follow the pages, as upload stored them; the file is read before
  // the matter is locked.
  std::vector<parsers::PdfPartText> others;
  if (auto source = storage::read_file_if_exists(storage::source_file(dir, "pdf"))) {
    try {
      others = parsers::PdfDocument::open(*source).other_parts();
    } catch (const parsers::PdfError&) {
    }
  }
  FinalText final_pages;
  std::string final_text;
  int64_t page_count = 0;
  Json record = storage::update_document_files(matter_id, doc_id, [&](storage::DocumentFiles& files) {
    auto pages = final_page_texts(files.dir());
    if (!pages) http::fail(404, "No OCR manifest");
    final_pages = std::move(*pages);
    page_count = static_cast<int64_t>(final_pages.lengths.size());
    PdfStoredText stored(std::move(final_pages.text), std::move(final_pages.lengths), others);
    files.write_text(stored.text, stored.parts());
    final_text = std::move(stored.text);
    auto meta = files.record();
    if (!meta) return Json::object();
    meta->char_count = text_length(final_text);
    meta->page_count = page_count;
    // The status says the text lacks pages until a later finalise has them all.
    if (final_pages.unread.empty()) {
      meta->status = storage::DocumentStatus::ReadyForDetection;
      meta->ocr_unread_pages.reset();
    } else {
      meta->status = storage::DocumentStatus::OcrIncomplete;
      meta->ocr_unread_pages = final_pages.unread;
    }
    meta->updated_at = now_iso();
    files.write_record(*meta);
    return meta->to_json();
  });
  const auto unread = static_cast<int64_t>(final_pages.unread.size());
  Json audit{{"doc_id", doc_id}, {"pages", page_count}, {"char_count", text_length(final_text)}};
  if (unread > 0) audit["unread_pages"] = unread;
  storage::log_event(matter_id, "ocr.review_finalized", audit);
  if (unread > 0) {
    log().warning("OCR review of document " + doc_id + " finalised with " + std::to_string(unread) +
                  " unread page(s) left empty");
  }
  storage::refresh_counts(matter_id);
  Json reply = Json::object();
  reply["status"] = "finalized";
  reply["document"] = std::move(record);
  reply["char_count"] = text_length(final_text);
  reply["page_count"] = page_count;
  reply["unread_pages"] = unread;
  reply["unread_page_numbers"] = final_pages.unread;
  return http::json_response(reply);
}

}  // namespace

void add_ocr_routes(http::Router& router) {
  router.post("/{doc_id}/reprocess", reprocess_document);
  router.get("/{doc_id}/ocr/manifest", get_ocr_manifest);
  router.get("/{doc_id}/ocr/pages/{page_num}/image", get_ocr_page_image);
  router.get("/{doc_id}/ocr/pages/{page_num}/text", get_ocr_page_text);
  router.patch("/{doc_id}/ocr/pages/{page_num}/review", review_ocr_page);
  router.post("/{doc_id}/ocr/finalize", finalize_ocr_review);
}

}  // namespace velmora::api
