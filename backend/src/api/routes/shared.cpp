/*
 * Carries the routes' shared work between requests, the matter store and replies. Encoding checks
 * the matter, then changes its entity map inside a store callback, so that load, change and save
 * are one step; decoding reads the map it is handed and leaves it alone. Marker stripping and
 * decoding walk a text in pieces to keep the wide copies small. An upload goes in order: its part
 * is taken from the request, its text extracted, the OCR manifest set on the save options, and the
 * text parts stored after the import. Long replies start in memory and move to a scratch file.
 */
#include "api/routes/shared.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <unordered_set>

#include "api/schemas.h"
#include "parsers/file_types.h"
#include "redaction/redaction_service.h"
#include "storage/audit_logger.h"
#include "storage/constants.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "tokens/regex.h"
#include "tokens/tokens.h"
#include "util/categories.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora::api {

namespace fs = std::filesystem;

Json require_matter(const std::string& matter_id) { return found_matter(storage::get_matter(matter_id)); }

namespace {

// A missing file and a stored `{}` count as the same thing: a new empty map under Allow, a 404
// under Refuse. Anything else goes to from_dict.
engine::EntityMap map_of(const std::optional<Json>& stored, EmptyMap empty) {
  if (!stored || (stored->is_object() && stored->empty())) {
    if (empty == EmptyMap::Allow) return engine::EntityMap();
    http::fail(404, kMatterNotFound);
  }
  return engine::EntityMap::from_dict(*stored);
}

// Starts from a copy of the stored object, so members the map does not write itself are carried
// over to the next save.
Json merged_with_stored(const std::optional<Json>& stored, const engine::EntityMap& map) {
  Json merged = stored && stored->is_object() ? *stored : Json::object();
  // The map writes its decisions only while it holds some; an emptied list must not survive.
  merged.erase("kept_apart");
  merged.erase("rejected_values");
  Json own = map.to_dict();
  // Each top-level key the map writes replaces the stored one whole, without a deeper merge;
  // otherwise an entity taken out of the map would come back from the file.
  for (auto& [key, value] : own.items()) merged[key] = std::move(value);
  return merged;
}

}  // namespace

engine::EntityMap load_matter_entity_map(const std::string& matter_id, EmptyMap empty) {
  return map_of(storage::load_entity_map(matter_id), empty);
}

void update_matter_entity_map(const std::string& matter_id, EmptyMap empty,
                              const std::function<bool(engine::EntityMap&)>& change,
                              const std::function<void()>& after_save) {
  storage::safe_matter_dir(matter_id);  // a refused identifier changes nothing
  storage::update_entity_map(
      matter_id,
      [&](const std::optional<Json>& stored) -> std::optional<Json> {
        // Under Refuse this can answer 404 from inside the store's callback, before anything has
        // been handed back to save.
        engine::EntityMap map = map_of(stored, empty);
        // An empty optional tells the store that there is nothing to save, so the file stays as it
        // is and after_save does not run.
        if (!change(map)) return std::nullopt;
        return merged_with_stored(stored, map);
      },
      after_save);
}

std::string strip_bracket_markers(std::string_view text) {
  // Group 1 is the label, group 2 the value. The colon must be followed by a whitespace character
  // and at least one more: "[PERSON: Ann]" matches, while "[PERSON:015]" has no space and stays as
  // written.
  static const engine::Regex marker = engine::Regex::from_python(R"(\[([A-Z_]+):\s([^\]]+)\])");
  std::string out;
  out.reserve(text.size());
  // A piece at a time, so that the wide copy is the size of a piece, not of the text.
  for (const TextPiece& piece : text_pieces(text, engine::TEXT_PIECE_BYTES)) {
    const std::u32string input = to_u32(text.substr(piece.start, piece.end - piece.start));
    std::u32string stripped;
    stripped.reserve(input.size());
    size_t last = 0;
    marker.for_each_match(input, [&](const engine::RegexMatch& m) {
      // Copies the text between the previous marker and this one, then the value alone. In "Hi
      // [PERSON: Ann]!" the marker spans 3 to 16 and the value 12 to 15, so "Hi " and "Ann" are
      // appended and `last` becomes 16.
      stripped.append(input, last, m.start() - last);
      stripped.append(input, m.start(2), m.end(2) - m.start(2));
      last = m.end();
    });
    // The tail after the last marker, here "!"; without a marker in the piece this is the whole
    // piece.
    stripped.append(input, last);
    out += to_utf8(stripped);
  }
  return out;
}

void sort_display_order(Json& entities) {
  // Lists have always led with the nine categories of the first matters, in display order;
  // the others follow together, by ordinal.
  constexpr int kLeadingRanks = 9;
  // An entity without a type, one whose label is not a known category and one whose display rank
  // is 9 or more all get rank 9, and so form a single group at the end.
  auto rank = [](const Json& entity) {
    if (const auto type = storage::EntityRecord::from_json(entity).type)
      if (const Category* row = find_category_by_label(*type); row && row->display_rank < kLeadingRanks)
        return row->display_rank;
    return kLeadingRanks;
  };
  auto ordinal = [](const Json& entity) -> int64_t {
    // A missing ordinal counts as 0, which puts the entity before number 1 of its rank.
    return storage::EntityRecord::from_json(entity).ordinal.value_or(0);
  };
  std::vector<Json> items(entities.begin(), entities.end());
  // Rank decides first and ordinal second: PERSON 2, ORG 1, PERSON 1 becomes PERSON 1, PERSON 2,
  // ORG 1. The sort is stable, so entities equal in both keep the order they came in.
  std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return ordinal(a) < ordinal(b);
  });
  entities = Json::array();
  for (auto& item : items) entities.push_back(std::move(item));
}

// Filters the map's active entities by token, so the reply lists what this request touched rather
// than the whole map. An entity without a token is looked up as "".
Json entities_with_tokens(const engine::EntityMap& map, const std::unordered_set<std::string>& tokens) {
  Json out = Json::array();
  for (auto& entity : map.all_active())
    if (tokens.count(storage::EntityRecord::from_json(entity).token.value_or(""))) out.push_back(std::move(entity));
  sort_display_order(out);
  return out;
}

// Goes on after a bad item, so that one reply can report the errors of several. The result holds
// just the items that passed and may be shorter than the input; the caller must look at `v` before
// using it.
std::vector<engine::Annotation> read_annotations(http::Validator& v, const Json& items) {
  std::vector<engine::Annotation> annotations;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) {
      v.add_error("model_type", {Json("annotations"), Json(i)},
                  "Input should be a valid dictionary or instance of AnnotationItem", item,
                  Json{{"class_name", "AnnotationItem"}});
      continue;
    }
    // Each item gets its own validator, located at its index: errors in the third item are
    // reported under body, annotations, 2. It also lets one item be judged without the errors of
    // those before it.
    http::Validator iv(item, {Json("body"), Json("annotations"), Json(i)});
    auto text = iv.required_string("text", kValue);
    auto category = iv.required_string("category", kValue);
    // Other forms of the value that take its token (a detection's aliases); optional.
    std::vector<std::string> aliases;
    if (auto forms = iv.optional_list("aliases")) {
      for (size_t k = 0; k < forms->size(); ++k)
        if (auto form = iv.list_string("aliases", k, (*forms)[k], kValue)) aliases.push_back(std::move(*form));
    }
    // The entity the user chose among several a name could be, and whether the user set the
    // category (so that a value the map holds under another one moves to it); both optional.
    auto token = iv.optional_string("token", kValue);
    const bool category_chosen = iv.optional_bool("category_chosen").value_or(false);
    v.absorb(iv);
    if (iv.ok()) {
      engine::Annotation annotation{text, category, std::move(aliases)};
      // An empty token counts as no choice, so the annotation's token is left unset.
      if (token && !token->empty()) annotation.token = *token;
      annotation.category_chosen = category_chosen;
      annotations.push_back(std::move(annotation));
    }
  }
  return annotations;
}

// Checks items as read_annotations does, but reads just the text and the category; other members
// of an item are not looked at.
std::vector<engine::Annotation> read_rejections(http::Validator& v, const Json& items) {
  std::vector<engine::Annotation> rejected;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) {
      v.add_error("model_type", {Json("rejected"), Json(i)},
                  "Input should be a valid dictionary or instance of AnnotationItem", item,
                  Json{{"class_name", "AnnotationItem"}});
      continue;
    }
    http::Validator iv(item, {Json("body"), Json("rejected"), Json(i)});
    auto text = iv.required_string("text", kValue);
    auto category = iv.required_string("category", kValue);
    v.absorb(iv);
    if (iv.ok()) rejected.push_back({text, category});
  }
  return rejected;
}

void record_rejections(engine::EntityMap& map, const std::vector<engine::Annotation>& annotations,
                       const std::vector<engine::Annotation>& rejected) {
  // A value selected now is no longer rejected; a value the map holds is the client's data
  // whatever the review says, and is never recorded as rejected.
  for (const auto& annotation : annotations) map.accept_value(annotation.value);
  for (const auto& r : rejected)
    if (!map.token_for(r.value)) map.reject_value(r.category, r.value);
}

Json from_map_tokens(const engine::AnnotatedEncoding& result) {
  Json out = Json::array();
  for (const auto& token : result.from_map) out.push_back(token);
  return out;
}

AnnotatedText apply_annotations(const engine::PIIRedactionService& service, const std::string& matter_id,
                                const std::string& text, const std::vector<engine::Annotation>& annotations,
                                const std::vector<engine::Annotation>& rejected,
                                const std::function<void()>& between_pieces) {
  // Needed because the map is loaded with Allow below: without this check an unknown matter would
  // be taken for one with an empty map instead of answering 404.
  require_matter(matter_id);
  AnnotatedText out;
  update_matter_entity_map(matter_id, EmptyMap::Allow, [&](engine::EntityMap& map) {
    auto result = service.encode_text_with_annotations(text, map, annotations, between_pieces);
    // Has to follow the encoding. The annotated values are registered by then, so a value that the
    // request both annotates and rejects already has its token and is not recorded as rejected.
    record_rejections(map, annotations, rejected);
    // Filled in here because the map exists only within this callback. The entities are read after
    // the encoding, so they include those it has just added.
    out = {std::move(result.text), entities_with_tokens(map, result.tokens_used), from_map_tokens(result)};
    // The map is saved after every encoding that gets this far, even when it changed nothing in
    // it.
    return true;
  });
  return out;
}

int64_t log_encode_completed(const std::string& matter_id, int64_t tokens_applied,
                             std::chrono::steady_clock::time_point started) {
  // Measured before the event is written, so the logged and returned time leaves out the logging
  // itself.
  const int64_t elapsed_ms = elapsed_ms_since(started);
  storage::log_event(matter_id, "encode.completed",
                     Json{{"tokens_applied", tokens_applied}, {"elapsed_ms", elapsed_ms}});
  return elapsed_ms;
}

// The unresolved count includes repeats, so found equals resolved plus unresolved: an unknown
// token that occurs three times adds 3 to both found and unresolved.
Json decode_counts(const DecodeReport& report) {
  return Json{{"tokens_found", report.tokens_found},
              {"tokens_resolved", report.tokens_resolved},
              {"tokens_unresolved", static_cast<int64_t>(report.tokens_unresolved.size())}};
}

namespace {

/// Loosely written tokens ("[PERSON:015]", "(PERSON 15)") rewritten where the map knows the
/// token they name; anything else is left as it was, for the token-like warning.
std::u32string repair_loose_tokens(const engine::EntityMap& map, std::u32string text, int& rewrites) {
  const auto loose = engine::find_loose_token_variants(text);
  if (loose.empty()) return text;
  std::u32string out;
  size_t last = 0;
  for (const auto& variant : loose) {
    // A variant the map does not know is skipped without moving `last`, so its original characters
    // are copied with the next gap or with the tail.
    if (!map.decode(variant.token)) continue;
    // Relies on the variants coming in text order without overlap: the length is unsigned and
    // would wrap if a variant began before `last`.
    out.append(text, last, variant.start - last);
    out += to_u32(variant.token);
    last = variant.end;
    ++rewrites;
  }
  out.append(text, last, std::u32string::npos);
  return out;
}

}  // namespace

DecodeReport decode_report(const engine::EntityMap& map, std::string_view text,
                           const std::function<void()>& between_pieces) {
  DecodeReport report;
  int rewrites = 0;
  std::vector<std::string> distinct_unresolved;
  // What looks like a token but names none the map knows is never dropped without a word.
  std::vector<std::string> unreadable;
  std::vector<std::string> prose_rewrites;
  // A piece at a time, so that the wide working copies are the size of a piece; pieces end at
  // paragraph or line breaks, which no token crosses.
  for (const TextPiece& piece : text_pieces(text, engine::TEXT_PIECE_BYTES)) {
    if (between_pieces) between_pieces();
    // Damaged tokens are normalised first and loose ones repaired second; only then is the piece
    // searched. The counts and warnings below therefore describe the rewritten text, not the text
    // as it was received.
    auto [normalized, piece_rewrites] = engine::normalize_token_variants(
        std::u32string_view(to_u32(text.substr(piece.start, piece.end - piece.start))));
    // Adds its own rewrites to piece_rewrites, so both kinds of repair end up in one figure and
    // one warning.
    normalized = repair_loose_tokens(map, std::move(normalized), piece_rewrites);
    rewrites += piece_rewrites;
    for (const auto& span : engine::find_tokens(normalized)) {
      ++report.tokens_found;
      const std::string token = to_utf8(std::u32string_view(normalized).substr(span.start, span.end - span.start));
      if (map.decode(token)) {
        ++report.tokens_resolved;
        continue;
      }
      // Kept once per occurrence for the counts, while distinct_unresolved keeps each token once,
      // in order of first appearance, for the warning's list.
      report.tokens_unresolved.push_back(token);
      if (std::find(distinct_unresolved.begin(), distinct_unresolved.end(), token) == distinct_unresolved.end())
        distinct_unresolved.push_back(token);
    }
    for (const auto& span : engine::find_token_like(normalized)) {
      std::string like = to_utf8(std::u32string_view(normalized).substr(span.start, span.end - span.start));
      if (std::find(unreadable.begin(), unreadable.end(), like) == unreadable.end())
        unreadable.push_back(std::move(like));
    }
    for (auto& warning : engine::detect_prose_rewrites(std::u32string_view(normalized)))
      prose_rewrites.push_back(std::move(warning));
    // Decodes the same normalised piece that was counted above, so a token counted as resolved is
    // also one in the text being replaced. Pieces are joined in text order.
    report.decoded_text += to_utf8(map.decode_text(std::u32string_view(normalized)));
  }
  if (report.tokens_found == 0) report.warnings.push_back("No tokens found in this text");
  if (!report.tokens_unresolved.empty()) {
    std::string list;
    for (const auto& token : distinct_unresolved) list += (list.empty() ? "" : ", ") + token;
    // The number counts occurrences but the list names each token once: one unknown token met
    // three times gives "3 unrecognized token(s)" followed by a single name.
    report.warnings.push_back(std::to_string(report.tokens_unresolved.size()) + " unrecognized token(s): " + list);
  }
  if (rewrites > 0)
    report.warnings.push_back(std::to_string(rewrites) + " token variant(s) were normalized before decoding");
  if (!unreadable.empty()) {
    std::string list;
    for (const auto& like : unreadable) list += (list.empty() ? "" : ", ") + like;
    // Unlike the unrecognised tokens above, this number counts distinct texts, because repeats
    // were dropped while collecting.
    report.warnings.push_back(std::to_string(unreadable.size()) +
                              " text(s) look like tokens but could not be read: " + list);
  }
  for (auto& warning : prose_rewrites) report.warnings.push_back(std::move(warning));
  return report;
}

std::string document_download_name(const std::string& matter_id, const std::optional<std::string>& doc_id,
                                   const std::string& kind) {
  // The kind is a word of ours or of the client; only plain characters reach the name.
  std::string word;
  for (char c : kind) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // Works byte by byte, so "redacted pdf" becomes "redacted-pdf" and a character of two UTF-8
    // bytes becomes two hyphens. Path separators and dots are replaced as well.
    word += plain ? c : '-';
  }
  if (word.empty()) word = "export";
  if (!doc_id) return "matter-" + word;
  // The number is the document's place in the order documents came into the matter.
  size_t number = 0;
  // A list that cannot be read must not cost the user the download: the error is swallowed,
  // `number` stays 0 and the name goes out without a number.
  try {
    std::vector<std::pair<std::string, std::string>> order;  // created_at, doc_id
    for (const auto& document : storage::read_documents(matter_id))
      order.emplace_back(document.created_at.value_or(""), document.doc_id.value_or(""));
    // Orders by creation time as text, then by doc_id, so documents created at the same moment
    // still get the same numbers on each call.
    std::stable_sort(order.begin(), order.end());
    // Places count from 1, which leaves 0 to mean that the document was not found.
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i].second == *doc_id) number = i + 1;
  } catch (const std::exception&) {
  }
  if (number == 0) return "document-" + word;
  std::string digits = std::to_string(number);
  // Pads to two digits: 3 becomes "03", while 12 and 120 stay as they are. The size test also
  // keeps the unsigned subtraction from wrapping for longer numbers.
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return "document-" + digits + "-" + word;
}

fs::path guarded_document_dir(const std::string& matter_id, const std::string& doc_id) {
  // The identifier is checked before a path is built from it.
  storage::validate_id(doc_id, "doc_id");
  return storage::safe_document_dir(matter_id, doc_id);
}

fs::path existing_document_dir(const std::string& matter_id, const std::string& doc_id) {
  fs::path dir = guarded_document_dir(matter_id, doc_id);
  // The document's own file decides, not the folder: a folder without that file still answers 404.
  if (!fs::exists(storage::document_file(dir))) http::fail(404, "Document not found");
  return dir;
}

parsers::ExtractedText parse_file(const std::string& filename, const std::string& bytes,
                                  std::vector<parsers::OcrPageDetection>* pdf_pages,
                                  const std::function<bool()>& should_stop) {
  // A file that cannot be read is the client's to fix (400), never a server fault, and
  // nothing of it is stored: extraction runs before the store is called. A stopped read
  // answers 503.
  return parsers::read_by_file_type(filename, bytes, pdf_pages, should_stop);
}

// The number of parts is fixed now, but each record is made when the store asks for it, through a
// reference to `parts`. The vector must not change while the source is in use.
storage::TextPartSource part_records(const std::vector<parsers::TextPart>& parts) {
  return {parts.size(), [&parts](size_t i) {
            const parsers::TextPart& part = parts[i];
            return storage::TextPartRecord{part.kind, part.label, static_cast<int64_t>(part.start),
                                           static_cast<int64_t>(part.end)};
          }};
}

void store_parts_of_saved(const std::string& matter_id, const storage::ImportedDocument& imported,
                          const parsers::ExtractedText& extracted) {
  // A PDF's text may have been reused from an earlier copy of the file or dropped as too
  // short: the parts then describe a text that was not stored.
  if (imported.reused_text ||
      imported.record.char_count.value_or(-1) != static_cast<int64_t>(code_point_count(extracted.text)))
    return;
  storage::write_text_parts(matter_id, *imported.record.doc_id, part_records(extracted.parts));
}

void set_upload_ocr_manifest(storage::SaveDocumentOptions& options,
                             const std::vector<parsers::OcrPageDetection>& records) {
  storage::OcrManifest manifest;
  // Counts all pages, whether or not they need OCR: ten pages of which three need it give a total
  // of 10 and a required count of 3.
  manifest.total_pages = static_cast<int64_t>(records.size());
  manifest.ocr_required_count =
      std::count_if(records.begin(), records.end(), [](const auto& r) { return r.requires_ocr; });
  options.ocr_manifest = std::move(manifest);
  // The page number comes from the record rather than from the index `i`, which is just its place
  // in the list.
  options.ocr_pages = {records.size(), [&records](size_t i) {
                         storage::OcrPage entry;
                         entry.page = records[i].page;
                         entry.char_count = static_cast<int64_t>(records[i].char_count);
                         entry.requires_ocr = records[i].requires_ocr;
                         return entry;
                       }};
}

int64_t log_ocr_detected(const std::string& matter_id, const std::string& doc_id,
                         const storage::OcrManifest& manifest) {
  // A count missing from the manifest is logged and returned as 0.
  const int64_t required = manifest.ocr_required_count.value_or(0);
  storage::log_event(
      matter_id, "ocr.detected",
      Json{{"doc_id", doc_id}, {"total_pages", manifest.total_pages.value_or(0)}, {"ocr_required", required}});
  return required;
}

void ReplyInPieces::append(std::string_view bytes) {
  constexpr size_t kHeldBytes = size_t{1} << 20;
  // Up to 1,048,576 bytes in total stay in memory, that size included. With 1,000,000 held, a
  // piece of 100,000 would pass it and opens the file. Once there is a file, even small pieces go
  // to it.
  if (!m_file && m_held.size() + bytes.size() <= kHeldBytes) {
    m_held += bytes;
    return;
  }
  if (!m_file) {
    m_file = std::make_shared<storage::ScratchFile>(storage::base_dir(), m_stem);
    // The held bytes go in before the new ones, or the reply would come out in the wrong order.
    m_file->append(m_held);
    m_held = {};
  }
  m_file->append(bytes);
}

void ReplyInPieces::append(ReplyInPieces&& part) {
  if (!part.m_file) {
    // Goes through the ordinary append, so the joined bytes count towards this reply's own limit.
    append(part.m_held);
  } else {
    std::ifstream in(part.m_file->path(), std::ios::binary);
    std::string chunk(size_t{1} << 20, '\0');
    // The last read usually falls short and fails, yet still delivers bytes, hence the gcount
    // test. A part of 2.5 MiB takes two full reads, a short one of half a MiB, and a fourth that
    // gets nothing and ends the loop.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
      append(std::string_view(chunk.data(), static_cast<size_t>(in.gcount())));
    if (in.bad()) throw std::runtime_error("cannot read back a reply's scratch file");
  }
  // Swapping with a fresh string gives back the memory as well as the contents. `part` is left
  // empty and lets go of its scratch file, so joined sections do not pile up.
  std::string().swap(part.m_held);
  part.m_file.reset();
}

// Moves the bytes or the file out of this object, so it is to be called once, after the last
// append.
http::Response ReplyInPieces::finish(const std::string& content_type) {
  if (!m_file) return http::text_response(std::move(m_held), content_type);
  http::Response reply;
  reply.status = 200;
  reply.content_type = content_type;
  // The path is read before m_file is moved away on the next line. The owner travels with the
  // response, so the file lives as long as the response needs it.
  reply.file = m_file->path();
  reply.file_owner = std::move(m_file);
  return reply;
}

http::Response stored_list_reply(const fs::path& file, Json head, std::string_view list_key) {
  ReplyInPieces reply("list-reply");
  // The writer passes its bytes to `reply` through a reference, so `reply` is declared first and
  // outlives it. writer.finish() must come before reply.finish(), or the end of the JSON would
  // miss the reply.
  storage::JsonListWriter writer(std::move(head), list_key, storage::JsonListWriter::Form::Wire,
                                 [&](std::string_view bytes) { reply.append(bytes); });
  storage::read_json_file_with_list(file, list_key, [&](Json&& item) { writer.add(item); });
  writer.finish();
  return reply.finish();
}

UploadPart read_upload_part(const http::Request& req) {
  UploadPart part;
  // A real file part wins over a plain form field of the same name, and of several files the first
  // is taken. `bytes` points into the request, which must outlive the returned part.
  if (auto files = req.files_named("file"); !files.empty()) {
    part = {files.front()->filename, &files.front()->content};
  } else if (auto field = req.form.find("file"); field != req.form.end()) {
    part = {std::string(), &field->second};
  } else {
    // Without either form, v.finish() leaves by raising the 422, so part.bytes is set whenever the
    // size is read below.
    http::Validator v = http::Validator::for_params(req, http::Source::Form);
    v.add_error("missing", {"file"}, "Field required", Json());
    v.finish();
  }
  const uint64_t size = part.bytes->size();
  // A file of exactly MAX_UPLOAD_BYTES still passes.
  if (size > MAX_UPLOAD_BYTES) {
    http::fail(413, "File exceeds the " + max_upload_words() + " hard limit (" + size_mb(size) +
                        " MB). Please split the document into smaller parts.");
  }
  return part;
}

// 1,572,864 bytes give "1.5". The buffer has room to spare: the largest uint64_t comes out as 16
// characters.
std::string size_mb(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::optional<fs::path> find_source_file(const fs::path& doc_dir) {
  // Served by path: a link planted in place of the folder or the file is never followed.
  std::error_code ec;
  const fs::path source = storage::source_dir(doc_dir);
  // symlink_status looks at the entry itself, so a link to a folder does not count as a folder. A
  // missing folder ends here too, with no file found.
  if (!fs::is_directory(fs::symlink_status(source, ec))) return std::nullopt;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(source, ec)) {
    if (fs::is_regular_file(entry.symlink_status(ec)) &&
        starts_with(entry.path().filename().string(), std::string(storage::SOURCE_STEM) + "."))
      found.push_back(entry.path());
  }
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified; taking the smallest path gives the same file each time, such
  // as original.docx before original.pdf.
  return *std::min_element(found.begin(), found.end());
}

}  // namespace velmora::api
