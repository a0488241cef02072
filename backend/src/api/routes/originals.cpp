// Documents out as they came in, and back again: the original file of a document with every
// known value replaced by its token inside the file's own layout (Word runs keep their
// formatting, PDF glyphs are removed and the token written in their place, scanned pages are
// painted over), a returned file decoded in its own format, and the leak check that runs on
// any text before it leaves the machine.
//
// Replies, for the front end:
//
// POST /api/cases/{matter_id}/documents/{doc_id}/encode-original
//   body: {"annotations": [{"text", "category"}, ...]} or {} / no body / null annotations.
//   Annotations are applied to the matter's map first, as /encode does (same tokens, audit
//   "encode.completed"); without them the map is used as it stands.
//   200: the file's bytes. Content-Type by format (DOCX, PDF, "text/plain; charset=utf-8");
//   Content-Disposition: attachment, named from the matter's encoded name with the suffix
//   "encoded" and the original extension ("PERSON001_v._ORG001_encoded.docx"). Header
//   X-Velmora-Residual: the number of leak-check findings on the output's text ("0" = clean),
//   the output read back as upload reads a file. X-Velmora-Residual-Parts: the labels of the
//   parts holding them ("Header,Comment by Author"), and X-Velmora-Removed-Parts: the package
//   entries left out because nothing can clean them (custom XML, embedded objects); each a
//   comma-separated list of items percent-encoded as UTF-8, empty when there are none.
//   Errors ({"detail": ...}): 404 "Matter not found", 400 "Invalid document ID",
//   404 "Document not found", 404 "Original file not found", 400 "The PDF is
//   password-protected", 400 "This file could not be read: ..." (damaged file), 400 for a
//   format that cannot be encoded in place, 422 for a body that breaks the rules.
//
// POST /api/cases/{matter_id}/decode-file   (multipart, one part "file": .docx, .pdf, .txt)
//   200: a DOCX (Word in, Word out with its formatting; a PDF comes back as a DOCX of its text,
//   named "..._decoded_from_pdf.docx") or a TXT, named "{uploaded name}_decoded.{ext}".
//   Header X-Velmora-Decode-Warnings: the number of warnings /decode would give for the
//   file's text. Errors: 400 "Invalid matter ID", 404 "Matter not found", 413 over the upload
//   limit, 400 unsupported type / unreadable file / "The PDF is password-protected",
//   422 without a file.
//
// POST /api/cases/{matter_id}/leak-check   body {"text": "..."} (at most 10,000,000 characters)
//   200: {"clean": bool,
//         "known_values": [{"value": text as found, "token", "start", "end"}, ...],
//         "possible": [detection objects as /detect gives them, at sensitivity 5]}
//   Offsets are code points into the text sent. Errors: 404 "Matter not found", 422.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "api/profiles.h"
#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "http/validation.h"
#include "originals/docx_rewriter.h"
#include "originals/pdf_rewriter.h"
#include "parsers/docx_parser.h"
#include "parsers/file_types.h"
#include "parsers/pdf_parser.h"
#include "parsers/text_layout.h"
#include "redaction/leak_check.h"
#include "storage/audit_logger.h"
#include "storage/constants.h"
#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "tokens/known_values.h"
#include "util/ids.h"
#include "util/text.h"

namespace velmora::api {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

enum class Format { Docx, Pdf, Text };

std::string media_type_of(Format format, const std::string& ext) {
  switch (format) {
    case Format::Docx:
      return ext == "doc" ? "application/msword" : parsers::DOCX_MEDIA_TYPE;
    case Format::Pdf:
      return "application/pdf";
    case Format::Text:
      break;
  }
  return "text/plain; charset=utf-8";
}

/// Text files are UTF-8; anything else is read with U+FFFD in place of broken sequences.
std::string text_of(const std::string& bytes) { return well_formed_utf8(bytes); }

struct Output {
  std::string bytes;
  std::string text;                      // what the output shows, for the leak check
  std::vector<parsers::TextPart> parts;  // where each part of the file lies in `text`
  std::vector<std::string> removed;      // entries left out because they cannot be rewritten
};

/// A Word output read back as upload reads a file, so that the leak check sees what a
/// reviewer would and nothing more (not the name of the program that wrote the file).
/// Returns whether it read.
bool read_back_docx(Output& output) {
  try {
    parsers::ExtractedText read = parsers::read_docx(output.bytes);
    output.text = std::move(read.text);
    output.parts = std::move(read.parts);
    return true;
  } catch (const std::exception&) {
    // Our own output always reads; the rewriter's text stands in if it ever does not.
    return false;
  }
}

/// The original with every value of the map's active entities replaced by its token, or, for
/// an engaged profile, by what the profile writes for it (the replacements recorded in
/// `references`).
Output rewrite_original(Format format, const std::string& original, const engine::EntityMap& map,
                        const ProfileSetup& profile, const std::shared_ptr<ReferenceList>& references) {
  const engine::KnownValues known(map, engine::EntityScope::Active);
  const originals::EditFinder edits =
      profile.engaged ? profile_edit_finder(profile, map, references) : originals::encoding_edits(known);
  switch (format) {
    case Format::Docx: {
      // A file's own faults (locked, damaged) are refusals: 400, nothing changed.
      // The output is checked as upload reads it. The rewriter's own text of it (as long as
      // the document's) is made only when that reading fails, by the same replacements made
      // again without noting them anew.
      auto rewrite = originals::rewrite_docx(original, edits, originals::DocumentPeople::Clear, {false, false});
      Output output{std::move(rewrite.bytes), {}, {}, std::move(rewrite.removed)};
      if (!read_back_docx(output)) {
        const originals::EditFinder again =
            profile.engaged ? profile_edit_finder(profile, map, nullptr) : originals::encoding_edits(known);
        output.text =
            originals::rewrite_docx(original, again, originals::DocumentPeople::Clear, {false, true}).text_after;
      }
      return output;
    }
    case Format::Pdf: {
      auto rewrite = originals::rewrite_pdf(original, edits);
      // The rewriter reads its output back as upload reads it, with what each scanned page
      // reads as after the edits: a page without a text layer is judged by its OCR.
      return {std::move(rewrite.bytes), std::move(rewrite.text_after), std::move(rewrite.parts_after), {}};
    }
    case Format::Text:
      break;
  }
  if (profile.engaged) {
    const std::u32string text = to_u32(text_of(original));
    std::string encoded = to_utf8(originals::apply_edits(text, edits(text)));
    return {encoded, encoded, {}, {}};
  }
  std::string encoded = known.encode(std::string_view(text_of(original)));
  return {encoded, encoded, {}, {}};
}

/// How many parts the residual header names before it counts the rest.
constexpr size_t kListedResidualParts = 10;

/// The labels of the parts that hold a residual finding, in text order.

std::vector<std::string> residual_part_labels(const std::vector<size_t>& finding_starts,
                                              const std::vector<parsers::TextPart>& parts) {
  std::vector<bool> hit(parts.size(), false);
  auto mark = [&](size_t at) {
    auto it = std::upper_bound(parts.begin(), parts.end(), at,
                               [](size_t a, const parsers::TextPart& p) { return a < p.end; });
    if (it != parts.end() && it->start <= at) hit[static_cast<size_t>(it - parts.begin())] = true;
  };
  for (const size_t at : finding_starts) mark(at);
  std::vector<std::string> labels;
  std::set<std::string> seen;
  size_t more = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!hit[i] || !seen.insert(parts[i].label).second) continue;
    if (labels.size() < kListedResidualParts)
      labels.push_back(parts[i].label);
    else
      ++more;
  }
  // A long file may hold findings on thousands of pages: a header that names them all would
  // pass what clients accept, and the first few tell the user where to look.
  if (more > 0) labels.push_back("and " + std::to_string(more) + " more");
  return labels;
}

/// Items for a header value: each percent-encoded as UTF-8 (a label or a part name may hold
/// any character, a comma included), joined by commas.
std::string header_list(const std::vector<std::string>& items) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    for (unsigned char c : item) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ' ' || c == '(' ||
          c == ')') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  }
  return out;
}

Response encode_original(const engine::PIIRedactionService& service, Request& req) {
  const auto started = std::chrono::steady_clock::now();
  // No body at all means no annotations, like a body without them.
  http::Validator v =
      strip(req.body).empty() ? http::Validator(Json::object(), {Json("body")}) : http::Validator::for_json_body(req);
  std::vector<engine::Annotation> annotations;
  if (const auto items = v.optional_list("annotations")) annotations = read_annotations(v, *items);
  const ProfileChoice profile_choice = read_profile_choice(v);
  v.finish();

  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  const Json matter = require_matter(matter_id);
  const fs::path doc_dir = existing_document_dir(matter_id, doc_id);
  const auto record = storage::read_document(matter_id, doc_id);
  const std::string source_type = record ? record->source_type.value_or("") : std::string();

  // Pasted text and saved variants have no file: their text is the original.
  Format format = Format::Text;
  std::string ext = "txt";
  std::string original;
  if (source_type == "paste" || source_type == "variant") {
    auto text = storage::get_document_text(matter_id, doc_id);
    if (!text) http::fail(404, "Original file not found");
    original = std::move(*text);
  } else {
    const auto source = find_source_file(doc_dir);
    if (!source) http::fail(404, "Original file not found");
    ext = to_lower(source->extension().string().substr(source->extension().empty() ? 0 : 1));
    if (ext == "pdf") {
      format = Format::Pdf;
    } else if (ext == "docx" || ext == "doc") {
      format = Format::Docx;
    } else if (ext != "txt") {
      http::fail(400, "Encoded originals are made from PDF, Word and text files, not ." + ext);
    }
    auto bytes = storage::read_file_if_exists(*source);
    if (!bytes) http::fail(404, "Original file not found");
    original = std::move(*bytes);
  }

  const ProfileSetup profile =
      profile_setup(matter_id, profile_choice,
                    [&] { return storage::get_document_text(matter_id, doc_id).value_or(original); });
  if (profile.options.profile == engine::Profile::Anonymised)
    for (auto& extra : anonymised_annotations(storage::get_document_text(matter_id, doc_id).value_or("")))
      annotations.push_back(std::move(extra));
  auto references = std::make_shared<ReferenceList>();

  // The file is rewritten before the annotations are stored, so a file that cannot be read
  // leaves the matter as it was; the map is planned in memory first, outside the lock.
  engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Allow);
  if (!annotations.empty()) service.encode_text_with_annotations(std::string(), map, annotations);
  Output output = rewrite_original(format, original, map, profile, references);
  http::stop_if_requested(req);
  if (!annotations.empty()) {
    // Registering the values is what counts here; their tokens do not depend on the text.
    const AnnotatedText applied = apply_annotations(service, matter_id, std::string(), annotations);
    log_encode_completed(matter_id, static_cast<int64_t>(applied.entities.size()), started);
    // Another request may have changed the map in between: then the file follows the map
    // as it was saved.
    engine::EntityMap saved = load_matter_entity_map(matter_id, EmptyMap::Allow);
    if (saved.to_dict() != map.to_dict()) {
      map = std::move(saved);
      references = std::make_shared<ReferenceList>();
      output = rewrite_original(format, original, map, profile, references);
    }
  }
  // A profile judges what is left by its own rules, without places to point at.
  // Only where the findings are is kept: a file full of values the map does not know would
  // otherwise hold a full record of each.
  std::optional<std::vector<size_t>> finding_starts;
  size_t residual = 0;
  if (profile.engaged && profile.options.profile != engine::Profile::Ai) {
    residual = profile_residual(profile, map, output.text);
  } else {
    finding_starts.emplace();
    engine::leak_check_each(
        output.text, map, service,
        [&](engine::ValueHit&& hit, std::u32string_view) { finding_starts->push_back(hit.start); },
        [&](engine::Detection&& detection) { finding_starts->push_back(detection.start); });
    residual = finding_starts->size();
  }
  http::stop_if_requested(req);
  const bool filing = profile.options.profile == engine::Profile::PublicFiling;
  if (filing) save_reference_list(matter_id, doc_id, references->to_json());

  const std::string file = "encoded_original." + ext;
  const fs::path derived = storage::derived_dir(doc_dir);
  fs::create_directories(derived);
  storage::atomic_write_text(derived / file, output.bytes);
  Json fields = Json::object();
  fields["source"] = "document";
  fields["doc_id"] = doc_id;
  fields["file"] = file;
  fields["size"] = output.bytes.size();
  fields["sha256"] = sha256_hex(output.bytes);
  fields["residual"] = residual;
  if (!output.removed.empty()) fields["removed_parts"] = output.removed.size();
  storage::log_event(matter_id, "export_encoded_original", fields);

  Response reply = http::bytes_response(std::move(output.bytes), media_type_of(format, ext),
                                        document_download_name(matter_id, doc_id, "encoded") + "." + ext);
  reply.headers.emplace_back("X-Velmora-Residual", std::to_string(residual));
  reply.headers.emplace_back(
      "X-Velmora-Residual-Parts",
      header_list(finding_starts ? residual_part_labels(*finding_starts, output.parts) : std::vector<std::string>()));
  reply.headers.emplace_back("X-Velmora-Removed-Parts", header_list(output.removed));
  std::string exposed = "Content-Disposition, X-Velmora-Residual, X-Velmora-Residual-Parts, X-Velmora-Removed-Parts";
  if (profile.named) {
    reply.headers.emplace_back("X-Velmora-Profile", std::string(engine::profile_name(profile.options.profile)));
    if (filing) reply.headers.emplace_back("X-Velmora-Reference-List", std::to_string(references->size()));
    exposed += ", X-Velmora-Profile, X-Velmora-Reference-List";
  }
  reply.headers.emplace_back("Access-Control-Expose-Headers", exposed);
  return reply;
}

/// The uploaded name without folders or its last extension.
std::string upload_stem(const std::string& filename) {
  std::string name =
      filename.substr(filename.find_last_of("/\\") == std::string::npos ? 0 : filename.find_last_of("/\\") + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "document" : name;
}

Response decode_file(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const UploadPart part = read_upload_part(req);
  const std::string& filename = part.filename;
  const std::string& bytes = *part.bytes;
  const engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Refuse);

  const std::string ext = parsers::file_extension(filename);
  const std::string stem = upload_stem(filename);
  DecodeReport report;
  std::string out;
  std::string name;
  std::string media_type = parsers::DOCX_MEDIA_TYPE;
  if (ext == "docx") {
    auto rewrite = originals::rewrite_docx(bytes, with_dates_moved_back(matter_id, originals::decoding_edits(map)),
                                           originals::DocumentPeople::Keep, {true, false});
    report = decode_report(map, rewrite.text_before);
    out = std::move(rewrite.bytes);
    name = stem + "_decoded.docx";
  } else if (ext == "pdf") {
    const std::string text = originals::read_pdf_text(bytes);
    report = decode_report(map, dates_moved_back(matter_id, text));
    out = parsers::docx_from_lines(report.decoded_text);
    name = stem + "_decoded_from_pdf.docx";
  } else if (ext == "txt") {
    report = decode_report(map, dates_moved_back(matter_id, text_of(bytes)));
    out = report.decoded_text;
    name = stem + "_decoded.txt";
    media_type = "text/plain; charset=utf-8";
  } else {
    http::fail(400, "Unsupported file type: ." + ext + ". Accepted: docx, pdf, txt");
  }

  Json fields = Json::object();
  fields["format"] = ext;
  fields.update(decode_counts(report));
  storage::log_event(matter_id, "decode_file", fields);

  Response reply = http::bytes_response(std::move(out), media_type, name);
  reply.headers.emplace_back("X-Velmora-Decode-Warnings", std::to_string(report.warnings.size()));
  reply.headers.emplace_back("Access-Control-Expose-Headers", "Content-Disposition, X-Velmora-Decode-Warnings");
  return reply;
}

Response leak_check(const engine::PIIRedactionService& service, Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string text = v.required_string("text", http::StringRule().max(10000000));
  const ProfileChoice profile = read_profile_choice(v);
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  if (auto judged = profile_leak_report(matter_id, profile, text)) return http::json_response(*judged);
  const engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Allow);
  // The reply is written as the findings are made, each list into its own pieces: a text
  // full of values takes several times its size as findings, and more as one JSON tree.
  ReplyInPieces known("leak-known"), possible("leak-possible");
  size_t known_count = 0, possible_count = 0;
  engine::leak_check_each(
      text, map, service,
      [&](engine::ValueHit&& hit, std::u32string_view value) {
        if (known_count++ > 0) known.append(",");
        Json item = Json::object();
        item["value"] = to_utf8(value);
        item["token"] = std::move(hit.token);
        item["start"] = hit.start;
        item["end"] = hit.end;
        known.append(dump_json_wire(item));
      },
      [&](engine::Detection&& detection) {
        if (possible_count++ > 0) possible.append(",");
        possible.append(dump_json_wire(detection.to_dict()));
      });
  ReplyInPieces reply("leak-reply");
  reply.append(known_count + possible_count == 0 ? R"({"clean":true,"known_values":[)"
                                                 : R"({"clean":false,"known_values":[)");
  reply.append(std::move(known));
  reply.append(R"(],"possible":[)");
  reply.append(std::move(possible));
  reply.append("]}");
  return reply.finish();
}

}  // namespace

http::Router make_originals_router() {
  http::Router router("/api/cases/{matter_id}", "originals");
  // Stateless; one instance serves every request of the router.
  auto service = std::make_shared<const engine::PIIRedactionService>();
  router.post("/documents/{doc_id}/encode-original",
              [service](Request& req) { return encode_original(*service, req); });
  router.post("/decode-file", decode_file);
  router.post("/leak-check", [service](Request& req) { return leak_check(*service, req); });
  return router;
}

}  // namespace velmora::api
