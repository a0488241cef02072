/*
 * Keeps matters and their documents as directories of JSON and text files, and does the creating,
 * reading, changing and deleting of them. An id is turned into a path by the guard functions
 * first; changes to matter.json, the entity map, the decisions and the date shift then read,
 * modify and write under the matter's lock, which is recursive because saving an entity map also
 * rewrites the counts in matter.json. Imports are built in a staging directory and renamed into
 * place, after which the audit event is logged and the document count adjusted. A process-wide
 * index from content hash to document places lets a PDF without text take the text of an identical
 * stored one. Typed readers wrap the JSON readers, so both see the same files.
 */
#include "storage/matter_store.h"

#include "storage/audit_logger.h"
#include "storage/constants.h"
#include "storage/locks.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/categories.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
  static const Logger log("velmora.storage");
  return log;
}

// Beside the two of the token scheme and export: the output profile and its options.
const std::set<std::string> kAllowedSettingsKeys = {
    "token_scheme_version", "default_export_format", "profile", "shift_dates", "criminal",
    "anonymise_dates",      "placeholders",          "amounts"};
// The order here is the order shown in the error for an invalid format: {'pdf', 'txt', 'docx'}.
const std::vector<std::string> kValidExportFormats = {"pdf", "txt", "docx"};

// Joins the items as a quoted list in braces, so "a" and "b" give {'a', 'b'}. Quotes inside an
// item are not escaped, so the result is for messages and not for parsing.
std::string python_set_repr(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "}";
}

/// The entries of `dir` by name, leaving out symbolic links: a link planted among matters or
/// documents is never listed, counted or read through.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // is_directory follows links, so the second test is what refuses a `dir` that is itself a link.
  // A missing directory gives an empty list, which callers treat as nothing stored.
  if (!fs::is_directory(dir, ec) || is_symlink_entry(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (!e.is_symlink(ec)) out.push_back(e.path());
  // The file system lists entries in no fixed order; sorting by name keeps listings, and the
  // choice among identical documents, the same from run to run.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

std::optional<Json> read_matter_file(const fs::path& dir) { return read_json_file(matter_file(dir)); }

// A missing map, one that is not an object, or one whose `entities` is not an array gives no
// records rather than an error.
std::vector<EntityRecord> entity_records_in(const fs::path& map_file) {
  std::vector<EntityRecord> out;
  auto map = read_json_file(map_file);
  if (!map || !map->is_object()) return out;
  if (auto it = map->find("entities"); it != map->end() && it->is_array())
    for (const auto& e : *it) out.push_back(EntityRecord::from_json(e));
  return out;
}

/// Where every stored document stands by the hash of its bytes, so that the import of a
/// scanned PDF finds an identical earlier one without reading every document of every matter
/// (which made a batch of scans cost time in the square of the documents stored). Built from
/// disk at the first lookup, then kept by the imports and deletions of this process. It only
/// names places to look: a hit is read and checked afresh each time, so an entry left stale
/// by a change outside the store gives no text, never a wrong one.
class DocumentsByHash {
 public:
  using Place = std::pair<std::string, std::string>;  // matter id, document id

  /// The documents stored with `hash`, in the order of their matters and ids.
  std::vector<Place> places(const std::string& hash) {
    // The places are copied out, so the caller reads the documents' files without holding this
    // mutex. delete_matter comes here with its matter's lock held, so code under this mutex must
    // not wait for a matter lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!current()) build();
    auto it = m_by_hash.find(hash);
    if (it == m_by_hash.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  /// An import now in place. Before the first lookup nothing is kept: the build reads it.
  void add(const std::string& matter_id, const std::string& doc_id, const std::string& hash) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!current()) return;
    // Dropping the old entry first keeps the two maps in step when the place is already known, for
    // instance because a build on another thread read the document between its rename and this
    // call.
    forget(Place(matter_id, doc_id));
    m_by_hash[hash].emplace(matter_id, doc_id);
    m_hash_of[Place(matter_id, doc_id)] = hash;
  }

  void remove(const std::string& matter_id, const std::string& doc_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (current()) forget(Place(matter_id, doc_id));
  }

  void remove_matter(const std::string& matter_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!current()) return;
    // Places sort by matter id and then document id, and the empty string sorts before every
    // other, so lower_bound lands on the matter's first document. The iterator moves on before
    // forget erases the entry it stood on.
    for (auto it = m_hash_of.lower_bound(Place(matter_id, "")); it != m_hash_of.end() && it->first.first == matter_id;)
      forget((it++)->first);
  }

 private:
  /// Whether the index describes the data directory in use (a test moves HOME between cases).
  bool current() const { return m_built && m_root == cases_dir(); }

  // Takes a place out of both maps; an unknown place is no error.
  void forget(const Place& place) {
    auto it = m_hash_of.find(place);
    if (it == m_hash_of.end()) return;
    if (auto group = m_by_hash.find(it->second); group != m_by_hash.end()) {
      group->second.erase(place);
      // A hash without places is dropped, so the map does not grow with the hashes of deleted
      // documents.
      if (group->second.empty()) m_by_hash.erase(group);
    }
    // This erase has to come last: remove_matter passes a reference to the key stored in this very
    // entry, and the erase above still reads it.
    m_hash_of.erase(it);
  }

  // Reads every document.json below the cases directory, with the mutex held by places, so that
  // other lookups wait for one build instead of starting their own.
  void build() {
    m_by_hash.clear();
    m_hash_of.clear();
    m_root = cases_dir();
    for (const fs::path& matter : sorted_entries(m_root)) {
      for (const fs::path& doc : sorted_entries(documents_dir(matter))) {
        std::optional<Json> meta;
        try {
          meta = read_json_file(document_file(doc));
        } catch (const std::exception&) {
          // One document.json that cannot be read leaves out that document only; the index is
          // still built from the rest.
          continue;
        }
        if (!meta || !meta->is_object()) continue;
        const auto hash = meta->find("hash_sha256");
        if (hash == meta->end() || !hash->is_string()) continue;
        const Place place(matter.filename().string(), doc.filename().string());
        m_by_hash[hash->get<std::string>()].insert(place);
        m_hash_of[place] = hash->get<std::string>();
      }
    }
    m_built = true;
  }

  std::mutex m_mutex;
  // The cases directory the index was built from. When cases_dir() gives another path, current()
  // turns false and the next lookup builds afresh.
  fs::path m_root;
  bool m_built = false;
  // The two maps mirror each other: a place is in the set under its hash here exactly when
  // m_hash_of gives that hash for it. The second map lets forget find the right set from a place
  // alone.
  std::map<std::string, std::set<Place>> m_by_hash;
  std::map<Place, std::string> m_hash_of;
};

DocumentsByHash& documents_by_hash() {
  static DocumentsByHash index;
  return index;
}

}  // namespace

// The labels of the first BASE_CATEGORY_COUNT entries of CATEGORIES, in table order, gathered once
// at the first call. Later entries of the table are left out, so create_matter gives them no
// starting ordinal.
const std::vector<std::string>& token_labels_in_order() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < BASE_CATEGORY_COUNT; ++i) out.emplace_back(CATEGORIES[i].label);
    return out;
  }();
  return labels;
}

Json list_matters() {
  ensure_cases_dir();
  Json out = Json::array();
  for (const auto& entry : sorted_entries(cases_dir())) {
    // A directory without matter.json, such as one whose creation was cut short, is not listed as
    // a matter.
    if (!fs::exists(matter_file(entry))) continue;
    if (auto m = read_matter_file(entry)) out.push_back(std::move(*m));
  }
  return out;
}

Json create_matter(const std::string& name) {
  ensure_cases_dir();
  std::string matter_id = uuid4();
  fs::path dir = safe_matter_dir(matter_id);
  // create_private_dir gives false for a directory that was already there. Stopping here keeps the
  // files of an existing matter from being overwritten.
  if (!create_private_dir(dir)) throw std::runtime_error("matter directory already exists");
  create_private_dir(documents_dir(dir));
  std::string ts = now_iso();

  Matter record;
  record.matter_id = matter_id;
  record.name = name;
  record.created_at = ts;
  record.updated_at = ts;
  record.settings.emplace();
  record.settings->token_scheme_version = "1.0";
  record.settings->domain_pack = "legal";
  record.settings->domain_pack_version = "1.0";
  record.document_count = 0;
  record.entity_count = 0;
  const Json matter = record.to_json();
  atomic_write_json(matter_file(dir), matter);

  Json map = Json::object();
  map["matter_id"] = matter_id;
  map["schema_version"] = "2.0";
  map["created_at"] = ts;
  map["updated_at"] = ts;
  map["entities"] = Json::array();
  map["_reverse"] = Json::object();
  Json ordinals = Json::object();
  // Each label starts its numbering at 1, the next ordinal to give out, since the new map holds no
  // entities.
  for (const auto& label : token_labels_in_order()) ordinals[label] = 1;
  map["_next_ordinals"] = ordinals;
  atomic_write_json(entity_map_file(dir), map);

  log_event(matter_id, "matter.created", {{"name", name}});
  return matter;
}

std::vector<Matter> read_matters() {
  std::vector<Matter> out;
  for (const Json& matter : list_matters()) out.push_back(Matter::from_json(matter));
  return out;
}

// The typed form of get_matter, with the same empty answer for a refused id or a matter without
// matter.json.
std::optional<Matter> read_matter(const std::string& matter_id) {
  auto matter = get_matter(matter_id);
  if (!matter) return std::nullopt;
  return Matter::from_json(*matter);
}

std::optional<Json> get_matter(const std::string& matter_id) {
  fs::path dir;
  try {
    dir = safe_matter_dir(matter_id);
  } catch (const PathTraversalError&) {
    // A refused id reads as a matter that does not exist. The updating functions let the same
    // exception pass to their caller instead.
    return std::nullopt;
  }
  return read_matter_file(dir);
}

// Without a `name` the matter is still rewritten with a new updated_at. A matter without
// matter.json gives no value, and then nothing is written or logged.
std::optional<Matter> update_matter(const std::string& matter_id, const std::optional<std::string>& name) {
  fs::path dir = safe_matter_dir(matter_id);
  Matter matter;
  {
    MatterLock lock(matter_id);
    auto current = read_matter_file(dir);
    if (!current) return std::nullopt;
    matter = Matter::from_json(*current);
    if (name) matter.name = *name;
    matter.updated_at = now_iso();
    // The returned record carries the JSON that was just written, and the audit event below takes
    // the name from it.
    matter.stored = matter.to_json();
    atomic_write_json(matter_file(dir), matter.stored);
  }
  // Logged after the lock's scope has ended, so the matter is not kept locked for the audit write.
  log_event(matter_id, "matter.updated", {{"name", matter.stored.value("name", Json())}});
  return matter;
}

// All checks come before the lock and the read, so an update with one bad key or format changes
// nothing at all, not even its valid keys.
std::optional<Matter> update_matter_settings(const std::string& matter_id, const Json& updates) {
  std::vector<std::string> unknown;
  for (auto it = updates.begin(); it != updates.end(); ++it)
    if (!kAllowedSettingsKeys.count(it.key())) unknown.push_back(it.key());
  if (!unknown.empty()) throw ValueError("Unknown settings keys: " + python_set_repr(unknown));
  if (updates.contains("default_export_format") && !updates["default_export_format"].is_null()) {
    const Json& fmt = updates["default_export_format"];
    // A value that is not a string is turned into its JSON text for the message: the number 5
    // becomes "5", is not in the list and is refused.
    std::string value = fmt.is_string() ? fmt.get<std::string>() : fmt.dump();
    if (std::find(kValidExportFormats.begin(), kValidExportFormats.end(), value) == kValidExportFormats.end())
      throw ValueError("Invalid export format: " + value + ". Must be one of: " + python_set_repr(kValidExportFormats));
  }
  fs::path dir = safe_matter_dir(matter_id);
  Json matter;
  Json applied = Json::object();
  {
    MatterLock lock(matter_id);
    auto current = read_matter_file(dir);
    if (!current) return std::nullopt;
    matter = std::move(*current);
    // Works on the stored JSON and not on a Matter, so settings and fields that are not in
    // `updates` are written back just as they were read.
    if (!matter.contains("settings") || !matter["settings"].is_object()) matter["settings"] = Json::object();
    for (auto it = updates.begin(); it != updates.end(); ++it) {
      // Null means "not given": the stored value stays and the key is left out of the audit event.
      // A setting therefore cannot be cleared by sending null.
      if (it.value().is_null()) continue;
      matter["settings"][it.key()] = it.value();
      applied[it.key()] = it.value();
    }
    matter["updated_at"] = now_iso();
    atomic_write_json(matter_file(dir), matter);
  }
  log_event(matter_id, "matter.settings_updated", applied);
  return Matter::from_json(matter);
}

/// Empties every document's `derived` directory by removing and recreating it, in the order
/// the file system lists the documents. Only real directories inside the matter count: a
/// document entry or a `derived` that is a symbolic link is left alone, so clearing never
/// removes anything outside the matter directory nor clears one directory twice.
/// The entity map stays: without it the entity-map routes would answer 404 until a new map
/// is written, and clearing outputs should not lose the matter's tokens.
int64_t clear_derived_dirs(const std::string& matter_id) {
  MatterLock lock(matter_id);
  const fs::path documents = documents_dir(safe_matter_dir(matter_id));
  std::error_code ec;
  // symlink_status does not follow links, so a `documents` that is a link, or is missing, counts
  // as nothing to clear.
  if (!fs::is_directory(fs::symlink_status(documents, ec))) return 0;

  // The targets are gathered before the first removal, so an exception while listing the documents
  // leaves every `derived` directory as it was.
  std::vector<fs::path> targets;
  for (const auto& entry : fs::directory_iterator(documents)) {
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    fs::path doc_dir;
    try {
      doc_dir = safe_document_dir(matter_id, entry.path().filename().string());
    } catch (const PathTraversalError&) {
      logger().warning("Skipped a document entry outside the matter while clearing derived data");
      continue;
    }
    const fs::path derived = derived_dir(doc_dir);
    const fs::file_status status = fs::symlink_status(derived, ec);
    if (fs::is_symlink(status)) {
      logger().warning("Skipped a derived directory that is a symbolic link while clearing derived data");
      continue;
    }
    if (fs::is_directory(status)) targets.push_back(derived);
  }

  int64_t cleared = 0;
  for (const auto& derived : targets) {
    fs::remove_all(derived);
    // Made again at once because a document's directories are expected to exist after its import.
    // The count returned is of directories emptied, so documents without a `derived` add nothing.
    create_private_dir(derived);
    ++cleared;
  }
  return cleared;
}

// Returns false when the directory could not be moved, and it then still stands at its old place;
// delete_matter removes it outright in that case. After true, the matter's files still exist in
// the trash.
bool move_to_trash(const fs::path& dir) {
  // freedesktop.org trash: $XDG_DATA_HOME/Trash/{files,info} on the same file system.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An unset or empty XDG_DATA_HOME falls back to ~/.local/share; the parent of ~/.velmora is the
  // home directory.
  fs::path data_home = (xdg && *xdg) ? fs::path(xdg) : base_dir().parent_path() / ".local" / "share";
  fs::path trash = data_home / "Trash";
  try {
    create_private_dirs(trash / "files");
    create_private_dirs(trash / "info");
  } catch (const std::exception&) {
    return false;
  }
  std::error_code ec;
  std::string name = dir.filename().string();
  fs::path target = trash / "files" / name;
  // Looks for a free name in the trash: "abc" is tried first, then "abc.2", "abc.3" and so on.
  for (int n = 2; fs::exists(target); ++n) target = trash / "files" / (name + "." + std::to_string(n));
  // The first 19 characters of an ISO timestamp are the date and the time down to the second,
  // which is the form the trash specification wants, without fraction or zone.
  std::string info = "[Trash Info]\nPath=" + dir.string() + "\nDeletionDate=" + now_iso().substr(0, 19) + "\n";
  try {
    // The info file is written before the move, so that a directory in the trash has the record of
    // where it came from. If this write fails, nothing has been moved yet.
    write_file(trash / "info" / (target.filename().string() + ".trashinfo"), info);
  } catch (const std::exception&) {
    return false;
  }
  // A rename cannot cross file systems, so this fails when the trash lies on another one. The info
  // file is then taken back, as it would describe an item that is not there.
  fs::rename(dir, target, ec);
  if (ec) {
    fs::remove(trash / "info" / (target.filename().string() + ".trashinfo"), ec);
    return false;
  }
  return true;
}

bool delete_matter(const std::string& matter_id) {
  fs::path dir = safe_matter_dir(matter_id);
  MatterLock lock(matter_id);
  // Tested under the lock: of two deletions of the same matter at once, the second finds no
  // directory and returns false without logging again.
  if (!fs::is_directory(dir)) return false;
  // Logged while the directory still exists, because the matter's audit log lies inside it and
  // goes with it.
  log_event(matter_id, "matter.deleted");
  if (!move_to_trash(dir)) fs::remove_all(dir);
  // Dropped from the index after the files are gone, so later imports do not try the places of
  // this matter's documents.
  documents_by_hash().remove_matter(matter_id);
  return true;
}

// No value when the matter has no offset stored or the file does not hold an object;
// keep_date_shift then makes a new one.
std::optional<DateShift> read_date_shift(const std::string& matter_id) {
  auto stored = read_json_file(safe_matter_dir(matter_id) / DATE_SHIFT_FILE);
  if (!stored || !stored->is_object()) return std::nullopt;
  return DateShift::from_json(*stored);
}

DateShift keep_date_shift(const std::string& matter_id, const std::function<bool(const DateShift&)>& usable,
                          const std::function<DateShift()>& make) {
  const fs::path file = safe_matter_dir(matter_id) / DATE_SHIFT_FILE;
  // The lock spans the read and the write, so two requests that both find no offset cannot each
  // make their own: the second gets the one the first stored. `usable` and `make` run inside the
  // lock and should be quick.
  MatterLock lock(matter_id);
  if (auto stored = read_date_shift(matter_id); stored && usable(*stored)) return *stored;
  DateShift made = make();
  atomic_write_json(file, made.to_json());
  return made;
}

namespace {

// Counts from disk, and only directories that hold a document.json, the same test delete_document
// uses to decide whether a deletion lowers the count.
int64_t count_documents(const fs::path& dir) {
  int64_t docs = 0;
  for (const auto& entry : sorted_entries(documents_dir(dir)))
    if (fs::is_directory(entry) && fs::exists(document_file(entry))) ++docs;
  return docs;
}

// Only entities whose status is "active" count; one without a status does not. Three entities of
// which two are active give 2, and a map without an `entities` array gives 0.
int64_t count_active_entities(const Json& map) {
  int64_t entities = 0;
  if (map.is_object() && map.contains("entities") && map["entities"].is_array())
    for (const auto& e : map["entities"])
      if (e.is_object() && e.value("status", "") == "active") ++entities;
  return entities;
}

/// Rewrites matter.json after `update` has set its counts, stamped now; nothing when the
/// matter has no matter.json.
void rewrite_counts(const std::string& matter_id,
                    const std::function<void(const fs::path& dir, Matter& matter)>& update) {
  fs::path dir = safe_matter_dir(matter_id);
  // Held from the read to the write, so two count changes at once cannot both start from the same
  // old number. Callers may already hold it, as save_entity_map does.
  MatterLock lock(matter_id);
  auto stored = read_matter_file(dir);
  if (!stored) return;
  Matter matter = Matter::from_json(*stored);
  update(dir, matter);
  matter.updated_at = now_iso();
  atomic_write_json(matter_file(dir), matter.to_json());
}

/// Moves the stored document count by `delta` after an import or a deletion. Counting every
/// document again for each one made importing a matter's documents cost time in the square
/// of their number; a count that is missing or damaged is counted afresh.
void adjust_document_count(const std::string& matter_id, int64_t delta) {
  rewrite_counts(matter_id, [&](const fs::path& dir, Matter& matter) {
    // A stored 4 with delta -1 gives 3. A stored 0 with delta -1 would fall below zero, so the
    // count is damaged and the documents are counted instead. Call this after the files have
    // changed: the fresh count already includes the change, and `delta` is not added to it.
    const bool known = matter.document_count && *matter.document_count + delta >= 0;
    matter.document_count = known ? *matter.document_count + delta : count_documents(dir);
  });
}

}  // namespace

void refresh_counts(const std::string& matter_id) {
  // Counts both documents and entities from disk, unlike adjust_document_count and
  // save_entity_map, which update one count from what they already know.
  rewrite_counts(matter_id, [](const fs::path& dir, Matter& matter) {
    matter.document_count = count_documents(dir);
    const auto map = read_json_file(entity_map_file(dir));
    matter.entity_count = map ? count_active_entities(*map) : 0;
  });
}

// ---- documents ----

std::string file_extension(const std::string& filename) {
  // Takes what follows the last dot, in lower case: "Scan.PDF" gives "pdf", "a.tar.gz" gives "gz",
  // and a name without a dot gives "bin".
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return "bin";
  std::string ext = to_lower(filename.substr(dot + 1));
  // An extension that holds a path separator cannot name a file in source/.
  if (ext.find('/') != std::string::npos || ext.find('\\') != std::string::npos || ext.find('\0') != std::string::npos)
    return "bin";
  return ext;
}

int page_count_of(const std::string& text) {
  if (text.empty()) return 0;
  // Form feeds separate pages, so there is one page more than there are form feeds: two of them
  // make three pages. A form feed at the very end starts a further, empty page.
  return static_cast<int>(std::count(text.begin(), text.end(), '\f')) + 1;
}

namespace {

/// The text of the document at `place` when it has `hash` and a usable text.
std::optional<std::string> usable_text_at(const DocumentsByHash::Place& place, const std::string& hash) {
  fs::path doc;
  std::optional<Json> meta;
  try {
    // The index only suggests a place, so the path, the record and the hash are all checked again
    // here; whatever fails means this place has no text to offer.
    doc = safe_document_dir(place.first, place.second);
    meta = read_json_file(document_file(doc));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!meta || !meta->is_object()) return std::nullopt;
  if (meta->value("hash_sha256", "") != hash) return std::nullopt;
  const Json& cc = (*meta)["char_count"];
  // A cheap test before the text is read. A missing char_count reads as null, which is not a
  // number and so is refused.
  if (!cc.is_number() || cc.get<double>() < static_cast<double>(PDF_MIN_TEXT_THRESHOLD)) return std::nullopt;
  auto text = read_file_if_exists(text_file(doc));
  if (!text) return std::nullopt;
  std::string normalized = normalize_newlines(*text);
  // char_count includes blanks, so the text itself is measured once more without leading and
  // trailing whitespace, the same measure import_document uses for a missing text layer.
  if (code_point_count(strip(normalized)) < PDF_MIN_TEXT_THRESHOLD) return std::nullopt;
  return normalized;
}

/// The text of the first earlier document with the same bytes and a usable text, if any.
std::optional<std::string> find_text_by_hash(const std::string& hash) {
  // Places come in the order of matter id and then document id, across all matters, so the first
  // usable one is taken by id and not by age.
  for (const auto& place : documents_by_hash().places(hash))
    if (auto text = usable_text_at(place, hash)) return text;
  return std::nullopt;
}

}  // namespace

ImportedDocument import_document(const std::string& matter_id, const std::string& filename, const std::string& bytes,
                                 const std::string& text, const SaveDocumentOptions& options) {
  // The fresh id gives each import its own directories, so imports into one matter can run side by
  // side; the matter's lock is taken later, when the count is adjusted.
  std::string doc_id = uuid4();
  fs::path dir = safe_document_dir(matter_id, doc_id);
  create_private_dirs(dir.parent_path());
  // The document is put together under a hidden name and renamed into place once whole, so
  // an interrupted import never shows as a document; what one leaves is swept at start.
  const fs::path staging = dir.parent_path() / ("." + doc_id + UPLOAD_STAGING_SUFFIX);
  if (fs::exists(dir) || !create_private_dir(staging)) throw std::runtime_error("document directory already exists");
  DocumentRecord record;
  bool reused = false;
  std::string hash;
  try {
    for (const fs::path& sub : {fs::path(SOURCE_DIR), fs::path(EXTRACTED_DIR), ocr_pages_dir(""), fs::path(DERIVED_DIR),
                                fs::path(REVIEW_DIR), fs::path(TEMP_DIR)})
      create_private_dirs(staging / sub);

    std::string ext = file_extension(filename);
    // Pasted text has no source file, and neither has an import without bytes.
    if (options.source_type.value_or("") != "paste" && !bytes.empty()) write_file(source_file(staging, ext), bytes);
    // Without bytes the text is hashed instead, so hash_sha256 is set for pasted text too.
    hash = sha256_hex(bytes.empty() ? text : bytes);
    // The caller's source type wins; without one the file's extension stands in, so "Scan.PDF" is
    // treated as "pdf".
    std::string source_type = options.source_type.value_or(ext);

    // A PDF without a usable text layer takes the text of an identical earlier one, or none.
    const bool no_text_layer = source_type == "pdf" && code_point_count(strip(text)) < PDF_MIN_TEXT_THRESHOLD;
    // Declared outside the branch because `working` below may refer to it until the end of the
    // import.
    std::string earlier_text;
    if (no_text_layer) {
      if (auto earlier = find_text_by_hash(hash)) {
        earlier_text = std::move(*earlier);
        reused = true;
      }
    }
    // For a PDF below the threshold the few characters of its own text layer are not kept: the
    // working text is the identical document's, or empty. Empty text is stored with a page count
    // and a character count of 0.
    const std::string& working = no_text_layer ? earlier_text : text;
    write_file(text_file(staging), working);

    std::string ts = now_iso();
    record.doc_id = doc_id;
    record.matter_id = matter_id;
    record.filename = filename;
    record.source_type = source_type;
    record.hash_sha256 = hash;
    // Reused text already passed the threshold, so the document starts as OcrComplete; other
    // imports start as Imported.
    record.status = reused ? DocumentStatus::OcrComplete : DocumentStatus::Imported;
    record.page_count = page_count_of(working);
    record.char_count = static_cast<int64_t>(code_point_count(working));
    record.created_at = ts;
    record.updated_at = ts;
    record.parent_doc_id = options.parent_doc_id;
    record.variant_label = options.variant_label;
    record.source_operation = options.source_operation;
    record.stored = record.to_json();
    if (options.ocr_manifest)
      write_ocr_manifest_file(ocr_manifest_file(staging), *options.ocr_manifest, options.ocr_pages);
    atomic_write_json(document_file(staging), record.stored);
    // The staging directory is a sibling of the final one, so this is a rename within one
    // directory and the document appears complete or not at all. document.json has to be written
    // before it, since listings and counts go by that file.
    fs::rename(staging, dir);
    sync_directory(dir.parent_path());
    // Added only after the rename, when the document can be found under its id.
    documents_by_hash().add(matter_id, doc_id, hash);
  } catch (...) {
    // The cleanup reports into `ec`, so a failure in it cannot replace the exception that ended
    // the import, which goes on to the caller.
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }

  log_event(matter_id, "document.imported",
            {{"doc_id", doc_id},
             {"filename", filename},
             {"hash", hash},
             {"reused_from", reused ? Json("cross-case") : Json()}});
  // Comes after the rename because a missing or damaged count is replaced by counting the
  // directories on disk.
  adjust_document_count(matter_id, 1);
  return {std::move(record), reused};
}

Json save_document(const std::string& matter_id, const std::string& filename, const std::string& bytes,
                   const std::string& text, const SaveDocumentOptions& options) {
  ImportedDocument imported = import_document(matter_id, filename, bytes, text, options);
  Json meta = imported.record.to_json();
  // Added to the returned JSON only; the stored document.json does not have this key.
  if (imported.reused_text) meta["_reused_from"] = "cross-case";
  return meta;
}

Json list_documents(const std::string& matter_id) {
  // A matter without a `documents` directory gives an empty array, and directories without a
  // document.json are left out.
  fs::path docs = documents_dir(safe_matter_dir(matter_id));
  Json out = Json::array();
  for (const auto& entry : sorted_entries(docs)) {
    if (!fs::is_directory(entry)) continue;
    if (auto meta = read_json_file(document_file(entry))) out.push_back(std::move(*meta));
  }
  return out;
}

std::vector<DocumentRecord> read_documents(const std::string& matter_id) {
  std::vector<DocumentRecord> out;
  for (const Json& meta : list_documents(matter_id)) out.push_back(DocumentRecord::from_json(meta));
  return out;
}

std::optional<Json> get_document(const std::string& matter_id, const std::string& doc_id) {
  return read_json_file(document_file(safe_document_dir(matter_id, doc_id)));
}

std::optional<DocumentRecord> read_document(const std::string& matter_id, const std::string& doc_id) {
  auto meta = get_document(matter_id, doc_id);
  if (!meta) return std::nullopt;
  return DocumentRecord::from_json(*meta);
}

// The ids are checked and the path is fixed once here; the methods work from m_dir. Those defined
// below take no lock themselves, so a caller that reads a record and writes it back must hold the
// matter's lock.
DocumentFiles::DocumentFiles(const std::string& matter_id, const std::string& doc_id)
    : m_dir(safe_document_dir(matter_id, doc_id)) {}

std::optional<DocumentRecord> DocumentFiles::record() const {
  auto meta = read_json_file(document_file(m_dir));
  if (!meta) return std::nullopt;
  return DocumentRecord::from_json(*meta);
}

void DocumentFiles::write_record(const DocumentRecord& record) {
  atomic_write_json(document_file(m_dir), record.to_json());
}

// The callback drops each page, so the result carries what stands beside the `pages` list. Code
// that needs the pages has to read them another way.
std::optional<OcrManifest> DocumentFiles::ocr_manifest_head() const {
  // Read as a stream, its pages let go as they come: the tree of a long document's manifest
  // takes several times the file.
  auto manifest = read_json_file_with_list(ocr_manifest_file(m_dir), "pages", [](Json&&) {});
  if (!manifest || !manifest->is_object()) return std::nullopt;
  return OcrManifest::from_json(*manifest);
}

void DocumentFiles::write_ocr_manifest(const OcrManifest& manifest, const OcrPageSource& pages) {
  write_ocr_manifest_file(ocr_manifest_file(m_dir), manifest, pages);
}

// Tells whether the text file exists, not whether it holds anything: a scan imported without text
// has an empty text.txt and gives true.
bool DocumentFiles::has_text() const {
  // Looked at without following links: a linked folder refuses the request, as every read and
  // write through one does, rather than passing for a document without text.
  const int fd = open_no_follow(text_file(m_dir), O_RDONLY);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // errno is read straight after the failed open, before another call can change it. Other errors,
  // such as a missing file, mean no text.
  if (errno == ELOOP)
    throw fs::filesystem_error("document text", text_file(m_dir),
                               std::make_error_code(std::errc::too_many_symbolic_link_levels));
  return false;
}

// Text and parts belong together, so both are written here. Passing no parts removes the old parts
// file, which would otherwise describe positions in the former text.
void DocumentFiles::write_text(std::string_view text, const TextPartSource& parts) {
  atomic_write_text(text_file(m_dir), text);
  write_parts(parts);
}

void DocumentFiles::write_parts(const TextPartSource& parts) {
  if (parts.count == 0) {
    std::error_code ec;
    // A parts file that does not exist is fine here, so the error is dropped.
    fs::remove(parts_file(m_dir), ec);
  } else {
    write_parts_file(parts_file(m_dir), parts);
  }
}

// Without a document.json `change` is not called and no value comes back. updated_at is not
// stamped here, so `change` has to set it where it matters.
std::optional<DocumentRecord> update_document(const std::string& matter_id, const std::string& doc_id,
                                              const std::function<void(DocumentRecord&)>& change) {
  return update_document_files(matter_id, doc_id, [&](DocumentFiles& files) -> std::optional<DocumentRecord> {
    auto record = files.record();
    if (!record) return std::nullopt;
    change(*record);
    files.write_record(*record);
    return record;
  });
}

void write_ocr_manifest(const std::string& matter_id, const std::string& doc_id, const OcrManifest& manifest,
                        const OcrPageSource& pages) {
  update_document_files(matter_id, doc_id, [&](DocumentFiles& files) { files.write_ocr_manifest(manifest, pages); });
}

std::optional<OcrManifest> read_ocr_manifest_head(const std::string& matter_id, const std::string& doc_id) {
  return DocumentFiles(matter_id, doc_id).ocr_manifest_head();
}

AmbiguityDecisions read_decisions(const std::string& matter_id, const std::string& doc_id) {
  std::optional<Json> stored = read_json_file(decisions_file(safe_document_dir(matter_id, doc_id)));
  // No stored decisions reads as an empty set, so update_decisions creates the file at the first
  // change.
  if (!stored) return {};
  return AmbiguityDecisions::from_json(*stored);
}

AmbiguityDecisions update_decisions(const std::string& matter_id, const std::string& doc_id,
                                    const std::function<void(AmbiguityDecisions&)>& change) {
  const fs::path file = decisions_file(safe_document_dir(matter_id, doc_id));
  // Held from the read to the write, so that two changes at once do not lose one another's
  // decisions. `change` runs under it.
  MatterLock lock(matter_id);
  AmbiguityDecisions decisions = read_decisions(matter_id, doc_id);
  change(decisions);
  atomic_write_json(file, decisions.to_json());
  return decisions;
}

void write_text_parts(const std::string& matter_id, const std::string& doc_id, const TextPartSource& parts) {
  update_document_files(matter_id, doc_id, [&](DocumentFiles& files) { files.write_parts(parts); });
}

std::optional<std::string> get_document_text(const std::string& matter_id, const std::string& doc_id) {
  auto text = read_file_if_exists(text_file(safe_document_dir(matter_id, doc_id)));
  // Only the returned copy is normalised; the file keeps its newlines. usable_text_at does the
  // same with reused text.
  if (text) normalize_newlines_in_place(*text);
  return text;
}

bool delete_document(const std::string& matter_id, const std::string& doc_id) {
  fs::path dir = safe_document_dir(matter_id, doc_id);
  if (!fs::is_directory(dir)) return false;
  // Only a directory with its document.json counts as a document.
  const bool counted = fs::exists(document_file(dir));
  // Removes the document for good, without the trash that delete_matter tries first. `counted` has
  // to be worked out before this, as document.json goes too.
  fs::remove_all(dir);
  documents_by_hash().remove(matter_id, doc_id);
  log_event(matter_id, "document.deleted", {{"doc_id", doc_id}});
  // With a delta of 0 the stored count stays as it is, but matter.json still gets a new
  // updated_at.
  adjust_document_count(matter_id, counted ? -1 : 0);
  return true;
}

std::optional<Json> load_entity_map(const std::string& matter_id) {
  return read_json_file(entity_map_file(safe_matter_dir(matter_id)));
}

std::vector<EntityRecord> read_entity_records(const std::string& matter_id) {
  return entity_records_in(entity_map_file(safe_matter_dir(matter_id)));
}

// Stamps updated_at in the caller's map as well, so it matches the file afterwards. The lock stays
// held until the counts are written, so no other holder sees the new map with the old entity
// count.
void save_entity_map(const std::string& matter_id, Json& entity_map) {
  fs::path dir = safe_matter_dir(matter_id);
  MatterLock lock(matter_id);
  entity_map["updated_at"] = now_iso();
  atomic_write_json(entity_map_file(dir), entity_map);
  // Saving the map changes no document: only the entities are counted again.
  rewrite_counts(matter_id, [&](const fs::path&, Matter& matter) {
    matter.entity_count = count_active_entities(entity_map);
    // Documents are counted from disk only when matter.json has no count yet.
    if (!matter.document_count) matter.document_count = count_documents(dir);
  });
}

// `change` gets the stored map, or no value when there is none, and returns the map to save.
// Returning no value leaves the files alone and skips `after_save`.
void update_entity_map(const std::string& matter_id,
                       const std::function<std::optional<Json>(const std::optional<Json>& stored)>& change,
                       const std::function<void()>& after_save) {
  const fs::path file = entity_map_file(safe_matter_dir(matter_id));
  MatterLock lock(matter_id);
  std::optional<Json> changed = change(read_json_file(file));
  if (!changed) return;
  save_entity_map(matter_id, *changed);
  // Still inside the lock and after the counts are written, so `after_save` can bring other state
  // of the matter in line before another request gets the lock.
  if (after_save) after_save();
}

// Replaces the text alone. parts.json and the page and character counts in document.json stay as
// they are, and the reuse of text by hash reads that character count, so a caller that changes the
// text has to see to them.
void write_document_text(const std::string& matter_id, const std::string& doc_id, std::string_view text) {
  update_document_files(matter_id, doc_id,
                        [&](DocumentFiles& files) { atomic_write_text(text_file(files.dir()), text); });
}

}  // namespace velmora::storage
