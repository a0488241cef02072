/*
 * Turns stored JSON into typed records and back while keeping what the types do not cover. In
 * from_json a Reader fills a field only when holds<T> accepts the stored value, and the record
 * usually keeps the object it came from in `stored`. In to_json a Writer copies `stored` and lays
 * the fields over it, so unknown keys and values of an unexpected type survive a read and a write.
 * The same holds<T> test decides what may be read and what may be erased, so both directions
 * depend on it. Pages and text parts can also go to a file entry by entry, without the whole list
 * being built as JSON first.
 */
#include "storage/records.h"

#include "storage/safe_write.h"

#include <array>
#include <limits>
#include <utility>

namespace velmora::storage {
namespace {

/// Whether a stored value is one a field of type T holds.
template <class T>
bool holds(const Json& value);
// The template has no general body, so a record field of a new type needs its own specialisation
// here before it builds.
template <>
bool holds<std::string>(const Json& value) {
  return value.is_string();
}
template <>
bool holds<int64_t>(const Json& value) {
  // Unsigned numbers are tested first: one above the int64_t maximum, such as 9223372036854775808,
  // would change its value in the conversion, so it is not held and stays as stored.
  if (value.is_number_unsigned())
    return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return value.is_number_integer();
}
// A whole number stored where a fraction belongs is kept as stored: read as a double it
// would be written back as "1.0".
template <>
bool holds<double>(const Json& value) {
  return value.is_number_float();
}
template <>
bool holds<bool>(const Json& value) {
  return value.is_boolean();
}
// All or nothing: one item that does not fit, as in [1, "2"], refuses the whole list, while an
// empty array is held.
template <>
bool holds<std::vector<int64_t>>(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value)
    if (!holds<int64_t>(item)) return false;
  return true;
}
template <>
bool holds<std::vector<std::string>>(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value)
    if (!item.is_string()) return false;
  return true;
}
// A status text outside kStatusTexts is not held, so the field stays empty and writing the record
// back keeps the unknown text.
template <>
bool holds<DocumentStatus>(const Json& value) {
  return value.is_string() && parse_document_status(value.get_ref<const std::string&>()).has_value();
}

// Being an object is enough here; MatterSettings::from_json then tests each setting by itself, so
// one odd value does not cost the others.
template <>
bool holds<MatterSettings>(const Json& value) {
  return value.is_object();
}

// Call only after holds<T> accepted the value: get converts between number types without
// complaint, so 2.5 asked for as an integer would become 2.
template <class T>
T decode(const Json& value) {
  return value.get<T>();
}
template <>
MatterSettings decode<MatterSettings>(const Json& value) {
  return MatterSettings::from_json(value);
}
// Dereferences the parse result unchecked, which relies on holds<DocumentStatus> having found the
// text in the table.
template <>
DocumentStatus decode<DocumentStatus>(const Json& value) {
  return *parse_document_status(value.get_ref<const std::string&>());
}

template <class T>
Json encode(const T& value) {
  return Json(value);
}
template <>
Json encode<MatterSettings>(const MatterSettings& value) {
  return value.to_json();
}
template <>
Json encode<DocumentStatus>(const DocumentStatus& value) {
  return Json(std::string(status_text(value)));
}

/// Reads the fields of a record from a stored object.
class Reader {
 public:
  // Keeps only a reference, so the object must outlive the Reader.
  explicit Reader(const Json& object) : m_object(object) {}
  template <class T>
  void take(const char* key, std::optional<T>& field) const {
    if (!m_object.is_object()) return;
    auto it = m_object.find(key);
    // A missing key, a null or a value of another type leaves the field as it was, which is empty
    // in a new record. Nothing is thrown.
    if (it != m_object.end() && holds<T>(*it)) field = decode<T>(*it);
  }
  /// A nullable field: a stored null reads as none, like an absent key.
  template <class T>
  void take_nullable(const char* key, std::optional<T>& field) const {
    take(key, field);
  }
  template <class Entry>
  void take_list(const char* key, std::vector<Entry>& list) const {
    if (!m_object.is_object()) return;
    auto it = m_object.find(key);
    if (it == m_object.end() || !it->is_array()) return;
    // Every item gives an entry, even one that is no object, so the positions and the length of
    // the list match the file.
    for (const auto& item : *it) list.push_back(Entry::from_json(item));
  }

 private:
  const Json& m_object;
};

/// Writes the fields of a record over the object it was read from (see records.h).
class Writer {
 public:
  // Anything but an object, such as the null of a record that was never read, starts a new empty
  // object; otherwise the fields go over a copy and `stored` itself does not change.
  explicit Writer(const Json& stored) : m_fresh(!stored.is_object()), m_out(m_fresh ? Json::object() : stored) {}

  template <class T>
  void put(const char* key, const std::optional<T>& field) {
    if (field) {
      m_out[key] = encode(*field);
      return;
    }
    auto it = m_out.find(key);
    // An empty field removes the key only if the stored value could have been read into it, since
    // then the field was cleared on purpose. With a number field, "page_count": 12 is erased, but
    // "page_count": "12" was never read and stays.
    if (it != m_out.end() && holds<T>(*it)) m_out.erase(key);
  }
  /// A nullable field is written as null: always in a new record, and where the file has it.
  template <class T>
  void put_nullable(const char* key, const std::optional<T>& field) {
    if (field) {
      m_out[key] = encode(*field);
      return;
    }
    auto it = m_out.find(key);
    // In a record read from a file, an absent key stays absent and a value of another type stays
    // as it is; only a value that could have been read is replaced by null.
    if (m_fresh || (it != m_out.end() && holds<T>(*it))) m_out[key] = nullptr;
  }
  /// A list is written in a new record, where the file holds an array, and once it has entries.
  template <class Entry>
  void put_list(const char* key, const std::vector<Entry>& list) {
    auto it = m_out.find(key);
    // An emptied list still overwrites a stored array with [], while an absent key or a value that
    // is no array is left alone until there is an entry to write.
    if (!m_fresh && list.empty() && (it == m_out.end() || !it->is_array())) return;
    Json array = Json::array();
    for (const auto& entry : list) array.push_back(entry.to_json());
    m_out[key] = std::move(array);
  }
  // Moves the result out, so it must be the last call on a Writer.
  Json done() { return std::move(m_out); }

 private:
  // Must stay declared before m_out: members are initialised in this order, and the initialiser of
  // m_out reads m_fresh.
  bool m_fresh;
  Json m_out;
};

// Used in both directions and by holds<DocumentStatus>. A new status needs a row here, or it would
// be written as "imported" and its text would not be read back.
constexpr std::array<std::pair<DocumentStatus, std::string_view>, 4> kStatusTexts = {{
    {DocumentStatus::Imported, "imported"},
    {DocumentStatus::OcrComplete, "ocr_complete"},
    {DocumentStatus::OcrIncomplete, "ocr_incomplete"},
    {DocumentStatus::ReadyForDetection, "ready_for_detection"},
}};

}  // namespace

// ---- Matter ----

MatterSettings MatterSettings::from_json(const Json& object) {
  MatterSettings m;
  Reader r(object);
  r.take("token_scheme_version", m.token_scheme_version);
  r.take("domain_pack", m.domain_pack);
  r.take("domain_pack_version", m.domain_pack_version);
  r.take("profile", m.profile);
  r.take("shift_dates", m.shift_dates);
  r.take("criminal", m.criminal);
  r.take("anonymise_dates", m.anonymise_dates);
  r.take("placeholders", m.placeholders);
  r.take("amounts", m.amounts);
  r.take("default_export_format", m.default_export_format);
  // Keeps the whole object, so that settings without a field here are still there when to_json
  // writes.
  m.stored = object;
  return m;
}

Json MatterSettings::to_json() const {
  Writer w(stored);
  w.put("token_scheme_version", token_scheme_version);
  w.put("domain_pack", domain_pack);
  w.put("domain_pack_version", domain_pack_version);
  w.put("profile", profile);
  w.put("shift_dates", shift_dates);
  w.put("criminal", criminal);
  w.put("anonymise_dates", anonymise_dates);
  w.put("placeholders", placeholders);
  w.put("amounts", amounts);
  w.put("default_export_format", default_export_format);
  return w.done();
}

Matter Matter::from_json(const Json& object) {
  Matter m;
  Reader r(object);
  r.take("matter_id", m.matter_id);
  r.take("name", m.name);
  r.take("created_at", m.created_at);
  r.take("updated_at", m.updated_at);
  r.take("settings", m.settings);
  r.take("document_count", m.document_count);
  r.take("entity_count", m.entity_count);
  m.stored = object;
  return m;
}

Json Matter::to_json() const {
  Writer w(stored);
  w.put("matter_id", matter_id);
  w.put("name", name);
  w.put("created_at", created_at);
  w.put("updated_at", updated_at);
  // The settings are written through their own `stored`, so unknown keys inside them survive as
  // well as those of the matter.
  w.put("settings", settings);
  w.put("document_count", document_count);
  w.put("entity_count", entity_count);
  return w.done();
}

// Gives an empty object when the matter has no settings or the file holds something other than an
// object there.
Json Matter::settings_json() const { return settings ? settings->to_json() : Json::object(); }

// ---- DateShift ----

DateShift DateShift::from_json(const Json& object) {
  DateShift d;
  Reader r(object);
  r.take("offset_days", d.offset_days);
  r.take("numeric_order", d.numeric_order);
  d.stored = object;
  return d;
}

Json DateShift::to_json() const {
  Writer w(stored);
  w.put("offset_days", offset_days);
  w.put("numeric_order", numeric_order);
  return w.done();
}

// ---- DocumentRecord ----

std::string_view status_text(DocumentStatus status) {
  for (const auto& [value, text] : kStatusTexts)
    if (value == status) return text;
  // Reached only by a value without a row in the table.
  return "imported";
}

std::optional<DocumentStatus> parse_document_status(std::string_view text) {
  // The match is exact, including case: "Imported" gives none.
  for (const auto& [value, name] : kStatusTexts)
    if (name == text) return value;
  return std::nullopt;
}

DocumentRecord DocumentRecord::from_json(const Json& object) {
  DocumentRecord d;
  Reader r(object);
  r.take("doc_id", d.doc_id);
  r.take("matter_id", d.matter_id);
  r.take("filename", d.filename);
  r.take("source_type", d.source_type);
  r.take("hash_sha256", d.hash_sha256);
  r.take("status", d.status);
  r.take("page_count", d.page_count);
  r.take("char_count", d.char_count);
  r.take("created_at", d.created_at);
  r.take("updated_at", d.updated_at);
  r.take_nullable("parent_doc_id", d.parent_doc_id);
  r.take_nullable("variant_label", d.variant_label);
  r.take_nullable("source_operation", d.source_operation);
  r.take("ocr_unread_pages", d.ocr_unread_pages);
  d.stored = object;
  return d;
}

Json DocumentRecord::to_json() const {
  Writer w(stored);
  w.put("doc_id", doc_id);
  w.put("matter_id", matter_id);
  w.put("filename", filename);
  w.put("source_type", source_type);
  w.put("hash_sha256", hash_sha256);
  w.put("status", status);
  w.put("page_count", page_count);
  w.put("char_count", char_count);
  w.put("created_at", created_at);
  w.put("updated_at", updated_at);
  w.put_nullable("parent_doc_id", parent_doc_id);
  w.put_nullable("variant_label", variant_label);
  w.put_nullable("source_operation", source_operation);
  w.put("ocr_unread_pages", ocr_unread_pages);
  return w.done();
}

// An empty stored name counts as missing, so the fallback is used for both.
std::string DocumentRecord::filename_or(const std::string& fallback) const {
  return filename && !filename->empty() ? *filename : fallback;
}

namespace {

// Shared by parts_to_json and write_parts_file, so both give a part the same keys in the same
// order.
Json part_to_json(const TextPartRecord& part) {
  Json item = Json::object();
  item["kind"] = part.kind;
  item["label"] = part.label;
  item["start"] = part.start;
  item["end"] = part.end;
  return item;
}

}  // namespace

Json parts_to_json(const std::vector<TextPartRecord>& parts) {
  Json list = Json::array();
  for (const auto& part : parts) list.push_back(part_to_json(part));
  return Json{{"parts", std::move(list)}};
}

void write_parts_file(const std::filesystem::path& file, const TextPartSource& parts) {
  // The head carries an empty "parts" list, and each part is turned into JSON only when the writer
  // asks for its index, so the full list is never built here.
  atomic_write_json_list(file, Json{{"parts", Json::array()}}, "parts", parts.count,
                         [&](size_t i) { return part_to_json(parts.at(i)); });
}

// ---- OCR manifest ----

OcrPage OcrPage::from_json(const Json& object) {
  OcrPage p;
  Reader r(object);
  r.take("page", p.page);
  r.take("char_count", p.char_count);
  r.take("requires_ocr", p.requires_ocr);
  r.take("method", p.method);
  r.take("confidence", p.confidence);
  r.take("review_status", p.review_status);
  r.take("excluded", p.excluded);
  // An entry whose keys are the first of those a page holds, in the order it writes them, each
  // of a value it holds, is what writing the page anew gives, before and after any change (a
  // key set later comes after them either way): it keeps no copy (a long document has
  // hundreds of thousands).
  static constexpr std::array<const char*, 7> kOrder = {"page",       "char_count",    "requires_ocr", "method",
                                                        "confidence", "review_status", "excluded"};
  // Must follow kOrder position by position, and both must follow the order of the put calls in
  // to_json. A new page field has to be added in all three places.
  const std::array<bool, 7> held = {p.page.has_value(),    p.char_count.has_value(), p.requires_ocr.has_value(),
                                    p.method.has_value(),  p.confidence.has_value(), p.review_status.has_value(),
                                    p.excluded.has_value()};
  // The size test also keeps kOrder[next] and held[next] within their seven elements.
  bool fresh = object.is_object() && object.size() <= kOrder.size();
  size_t next = 0;
  // {"page": 3, "char_count": 120} matches at 0 and 1 and needs no copy. {"page": 3, "method":
  // "x"} fails at 1, where "char_count" is expected, and {"page": null} fails at 0 because null is
  // never held; both keep the copy.
  for (auto it = object.begin(); fresh && it != object.end(); ++it, ++next)
    fresh = it.key() == kOrder[next] && held[next];
  if (!fresh) p.stored = object;
  return p;
}

Json OcrPage::to_json() const {
  // A list entry that is no object, such as a bare number, goes back exactly as stored, and fields
  // set on it are not written.
  if (!stored.is_null() && !stored.is_object()) return stored;
  Writer w(stored);
  w.put("page", page);
  w.put("char_count", char_count);
  w.put("requires_ocr", requires_ocr);
  w.put("method", method);
  w.put("confidence", confidence);
  w.put("review_status", review_status);
  w.put("excluded", excluded);
  return w.done();
}

OcrManifest OcrManifest::from_json(const Json& object) {
  OcrManifest m;
  Reader r(object);
  r.take("total_pages", m.total_pages);
  r.take("ocr_required_count", m.ocr_required_count);
  r.take_list("pages", m.pages);
  m.stored = object;
  // The pages live in `pages` alone: to_json writes them back in the place the file gives.
  if (auto it = m.stored.find("pages"); it != m.stored.end() && it->is_array()) *it = Json::array();
  return m;
}

Json OcrManifest::to_json() const {
  Writer w(stored);
  w.put("total_pages", total_pages);
  w.put("ocr_required_count", ocr_required_count);
  w.put_list("pages", pages);
  return w.done();
}

void write_ocr_manifest_file(const std::filesystem::path& file, const OcrManifest& manifest,
                             const OcrPageSource& pages) {
  // The manifest without its pages gives every other key, in its place.
  OcrManifest head;
  // Copied field by field so that the page list of `manifest` is not copied along. A new manifest
  // field has to be added here too, or this way of writing would miss it.
  head.total_pages = manifest.total_pages;
  head.ocr_required_count = manifest.ocr_required_count;
  head.stored = manifest.stored;
  if (auto it = head.stored.find("pages"); it != head.stored.end() && it->is_array()) *it = Json::array();
  // A page source takes precedence: when it is set, manifest.pages is ignored, and its pages are
  // fetched one index at a time.
  if (pages.at) {
    atomic_write_json_list(file, head.to_json(), "pages", pages.count, [&](size_t i) { return pages.at(i).to_json(); });
    return;
  }
  atomic_write_json_list(file, head.to_json(), "pages", manifest.pages.size(),
                         [&](size_t i) { return manifest.pages[i].to_json(); });
}

// Looks for the page number, not the position in the list, and gives the first match or null. An
// entry without a number never matches. The pointer goes stale once `pages` grows or is replaced.
OcrPage* OcrManifest::find_page(int64_t page) {
  for (auto& p : pages)
    if (p.page == page) return &p;
  return nullptr;
}

// ---- entity records ----

EntityRecord EntityRecord::from_json(const Json& object) {
  EntityRecord e;
  Reader r(object);
  r.take("type", e.type);
  r.take("ordinal", e.ordinal);
  r.take("canonical", e.canonical);
  r.take("category", e.category);
  r.take("status", e.status);
  r.take("aliases", e.aliases);
  r.take("merged_into", e.merged_into);
  r.take("minor", e.minor);
  r.take("token", e.token);
  e.stored = object;
  return e;
}

Json EntityRecord::to_json() const {
  // As with OCR pages, an entry that is no object is written back untouched.
  if (!stored.is_null() && !stored.is_object()) return stored;
  Writer w(stored);
  w.put("type", type);
  w.put("ordinal", ordinal);
  w.put("canonical", canonical);
  w.put("category", category);
  w.put("status", status);
  w.put("aliases", aliases);
  w.put("merged_into", merged_into);
  w.put("minor", minor);
  w.put("token", token);
  return w.done();
}

// Gives the readable aliases even where the field is empty. For ["Ann", 5, "A."] the 5 keeps
// `aliases` from being read, and this returns "Ann" and "A.". Writing the record keeps that array
// whole as long as `aliases` stays unset; assigning this result to it would drop the 5.
std::vector<std::string> EntityRecord::alias_texts() const {
  if (aliases) return *aliases;
  std::vector<std::string> out;
  if (!stored.is_object()) return out;
  if (auto it = stored.find("aliases"); it != stored.end() && it->is_array())
    for (const auto& alias : *it)
      if (alias.is_string()) out.push_back(alias.get<std::string>());
  return out;
}

// ---- batch manifests ----

BatchEntry BatchEntry::from_json(const Json& object) {
  BatchEntry e;
  Reader r(object);
  r.take("doc_id", e.doc_id);
  r.take("status", e.status);
  r.take_nullable("error", e.error);
  e.stored = object;
  return e;
}

Json BatchEntry::to_json() const {
  if (!stored.is_null() && !stored.is_object()) return stored;
  Writer w(stored);
  w.put("doc_id", doc_id);
  w.put("status", status);
  w.put_nullable("error", error);
  return w.done();
}

BatchManifest BatchManifest::from_json(const Json& object) {
  BatchManifest m;
  Reader r(object);
  r.take("batch_id", m.batch_id);
  r.take("matter_id", m.matter_id);
  r.take("status", m.status);
  r.take("created_at", m.created_at);
  r.take("updated_at", m.updated_at);
  r.take_list("documents", m.documents);
  r.take("total_documents", m.total_documents);
  r.take("completed_documents", m.completed_documents);
  r.take("failed_documents", m.failed_documents);
  m.stored = object;
  return m;
}

Json BatchManifest::to_json() const {
  Writer w(stored);
  w.put("batch_id", batch_id);
  w.put("matter_id", matter_id);
  w.put("status", status);
  w.put("created_at", created_at);
  w.put("updated_at", updated_at);
  // The entries in `documents` replace the stored array, so changes made to them are what reaches
  // the file, each entry still with its own unknown keys.
  w.put_list("documents", documents);
  w.put("total_documents", total_documents);
  w.put("completed_documents", completed_documents);
  w.put("failed_documents", failed_documents);
  return w.done();
}

// Call after changing entry statuses and before to_json, which writes the counts as they stand. An
// entry with another status or none counts in neither, and total_documents is not touched.
void BatchManifest::recount() {
  int64_t completed = 0, failed = 0;
  for (const auto& d : documents) {
    if (d.status == "completed") ++completed;
    if (d.status == "failed") ++failed;
  }
  completed_documents = completed;
  failed_documents = failed;
}

// ---- ambiguity decisions ----

AmbiguityDecision AmbiguityDecision::from_json(const Json& object) {
  AmbiguityDecision d;
  Reader r(object);
  r.take("text", d.text);
  r.take("category", d.category);
  r.take("decision", d.decision);
  r.take("start", d.start);
  r.take("end", d.end);
  r.take("decided_at", d.decided_at);
  d.stored = object;
  return d;
}

Json AmbiguityDecision::to_json() const {
  if (!stored.is_null() && !stored.is_object()) return stored;
  Writer w(stored);
  w.put("text", text);
  w.put("category", category);
  w.put("decision", decision);
  w.put("start", start);
  w.put("end", end);
  w.put("decided_at", decided_at);
  return w.done();
}

AmbiguityDecisions AmbiguityDecisions::from_json(const Json& object) {
  // Throws where other records would read as empty, so a caller that reads, changes and writes
  // stops before it replaces a file it could not understand.
  if (!object.is_object()) throw std::runtime_error("decisions file is not a JSON object");
  AmbiguityDecisions out;
  auto it = object.find("decisions");
  // A missing or null list is a valid file without decisions.
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::runtime_error("decisions member is not an array");
  for (const auto& item : *it) out.decisions.push_back(AmbiguityDecision::from_json(item));
  return out;
}

// Writes the "decisions" key alone: the outer object keeps no `stored` copy, only the single
// decisions do.
Json AmbiguityDecisions::to_json() const {
  Json list = Json::array();
  for (const auto& d : decisions) list.push_back(d.to_json());
  return Json{{"decisions", std::move(list)}};
}

// Counts the exact text "defer"; an entry whose decision is missing or could not be read is not
// counted.
int64_t AmbiguityDecisions::deferred_count() const {
  int64_t n = 0;
  for (const auto& d : decisions)
    if (d.decision == "defer") ++n;
  return n;
}

}  // namespace velmora::storage
