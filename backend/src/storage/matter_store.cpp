#include "storage/matter_store.h"

#include "storage/audit_logger.h"
#include "storage/constants.h"
#include "storage/locks.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

// Beside the two of the token scheme and export: the output profile and its options.
const std::set<std::string> kAllowedSettingsKeys = {"token_scheme_version", "default_export_format", "profile",
                                                    "shift_dates", "criminal", "anonymise_dates", "placeholders",
                                                    "amounts"};
const std::vector<std::string> kValidExportFormats = {"pdf", "txt", "docx"};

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
  if (!fs::is_directory(dir, ec) || is_symlink_entry(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (!e.is_symlink(ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

std::optional<Json> read_matter_file(const fs::path& dir) { return read_json_file(dir / "matter.json"); }

}  // namespace

const std::vector<std::string>& token_labels_in_order() {
  static const std::vector<std::string> labels = {"PERSON", "ORG",     "LOCATION", "ADDRESS", "SSN",
                                                  "PHONE",  "EMAIL",   "CASE_NUM", "ACCOUNT", "PARCEL"};
  return labels;
}

Json list_matters() {
  ensure_cases_dir();
  Json out = Json::array();
  for (const auto& entry : sorted_entries(cases_dir())) {
    if (!fs::exists(entry / "matter.json")) continue;
    if (auto m = read_matter_file(entry)) out.push_back(std::move(*m));
  }
  return out;
}

Json create_matter(const std::string& name) {
  ensure_cases_dir();
  std::string matter_id = uuid4();
  fs::path dir = safe_matter_dir(matter_id);
  if (!create_private_dir(dir)) throw std::runtime_error("matter directory already exists");
  create_private_dir(dir / "documents");
  std::string ts = now_iso();

  Json matter = Json::object();
  matter["matter_id"] = matter_id;
  matter["name"] = name;
  matter["created_at"] = ts;
  matter["updated_at"] = ts;
  matter["settings"] = {{"token_scheme_version", "1.0"}, {"domain_pack", "legal"}, {"domain_pack_version", "1.0"}};
  matter["document_count"] = 0;
  matter["entity_count"] = 0;
  atomic_write_json(dir / "matter.json", matter);

  Json map = Json::object();
  map["matter_id"] = matter_id;
  map["schema_version"] = "2.0";
  map["created_at"] = ts;
  map["updated_at"] = ts;
  map["entities"] = Json::array();
  map["_reverse"] = Json::object();
  Json ordinals = Json::object();
  for (const auto& label : token_labels_in_order()) ordinals[label] = 1;
  map["_next_ordinals"] = ordinals;
  atomic_write_json(dir / "entity_map.json", map);

  log_event(matter_id, "matter.created", {{"name", name}});
  return matter;
}

std::optional<Json> get_matter(const std::string& matter_id) {
  fs::path dir;
  try {
    dir = safe_matter_dir(matter_id);
  } catch (const PathTraversalError&) {
    return std::nullopt;
  }
  return read_matter_file(dir);
}

std::optional<Json> update_matter(const std::string& matter_id, const std::optional<std::string>& name) {
  fs::path dir = safe_matter_dir(matter_id);
  Json matter;
  {
    MatterLock lock(matter_id);
    auto current = read_matter_file(dir);
    if (!current) return std::nullopt;
    matter = std::move(*current);
    if (name) matter["name"] = *name;
    matter["updated_at"] = now_iso();
    atomic_write_json(dir / "matter.json", matter);
  }
  log_event(matter_id, "matter.updated", {{"name", matter.value("name", Json())}});
  return matter;
}

std::optional<Json> update_matter_settings(const std::string& matter_id, const Json& updates) {
  std::vector<std::string> unknown;
  for (auto it = updates.begin(); it != updates.end(); ++it)
    if (!kAllowedSettingsKeys.count(it.key())) unknown.push_back(it.key());
  if (!unknown.empty()) throw ValueError("Unknown settings keys: " + python_set_repr(unknown));
  if (updates.contains("default_export_format") && !updates["default_export_format"].is_null()) {
    const Json& fmt = updates["default_export_format"];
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
    if (!matter.contains("settings") || !matter["settings"].is_object()) matter["settings"] = Json::object();
    for (auto it = updates.begin(); it != updates.end(); ++it) {
      if (it.value().is_null()) continue;
      matter["settings"][it.key()] = it.value();
      applied[it.key()] = it.value();
    }
    matter["updated_at"] = now_iso();
    atomic_write_json(dir / "matter.json", matter);
  }
  log_event(matter_id, "matter.settings_updated", applied);
  return matter;
}

bool move_to_trash(const fs::path& dir) {
  // freedesktop.org trash: $XDG_DATA_HOME/Trash/{files,info} on the same file system.
  const char* xdg = std::getenv("XDG_DATA_HOME");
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
  for (int n = 2; fs::exists(target); ++n) target = trash / "files" / (name + "." + std::to_string(n));
  std::string info = "[Trash Info]\nPath=" + dir.string() + "\nDeletionDate=" + now_iso().substr(0, 19) + "\n";
  try {
    write_file(trash / "info" / (target.filename().string() + ".trashinfo"), info);
  } catch (const std::exception&) {
    return false;
  }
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
  if (!fs::is_directory(dir)) return false;
  log_event(matter_id, "matter.deleted");
  if (!move_to_trash(dir)) fs::remove_all(dir);
  return true;
}

void refresh_counts(const std::string& matter_id) {
  fs::path dir = safe_matter_dir(matter_id);
  MatterLock lock(matter_id);
  auto matter = read_matter_file(dir);
  if (!matter) return;
  int docs = 0;
  for (const auto& entry : sorted_entries(dir / "documents"))
    if (fs::is_directory(entry) && fs::exists(entry / "document.json")) ++docs;
  int entities = 0;
  if (auto map = read_json_file(dir / "entity_map.json")) {
    if (map->is_object() && map->contains("entities") && (*map)["entities"].is_array())
      for (const auto& e : (*map)["entities"])
        if (e.is_object() && e.value("status", "") == "active") ++entities;
  }
  (*matter)["document_count"] = docs;
  (*matter)["entity_count"] = entities;
  (*matter)["updated_at"] = now_iso();
  atomic_write_json(dir / "matter.json", *matter);
}

// ---- documents ----

std::string file_extension(const std::string& filename) {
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
  return static_cast<int>(std::count(text.begin(), text.end(), '\f')) + 1;
}

namespace {

Json null_or(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

std::optional<std::string> find_text_by_hash(const std::string& hash) {
  for (const fs::path& matter : sorted_entries(cases_dir())) {
    for (const fs::path& doc : sorted_entries(matter / "documents")) {
      std::optional<Json> meta;
      try {
        meta = read_json_file(doc / "document.json");
      } catch (const std::exception&) {
        continue;
      }
      if (!meta || !meta->is_object()) continue;
      if (meta->value("hash_sha256", "") != hash) continue;
      const Json& cc = (*meta)["char_count"];
      if (!cc.is_number() || cc.get<double>() < static_cast<double>(PDF_MIN_TEXT_THRESHOLD)) continue;
      auto text = read_file_if_exists(doc / "extracted" / "text.txt");
      if (!text) continue;
      std::string normalized = normalize_newlines(*text);
      if (code_point_count(strip(normalized)) < PDF_MIN_TEXT_THRESHOLD) continue;
      return normalized;
    }
  }
  return std::nullopt;
}

}  // namespace

Json save_document(const std::string& matter_id, const std::string& filename, const std::string& bytes,
                   const std::string& text, const SaveDocumentOptions& options) {
  std::string doc_id = uuid4();
  fs::path dir = safe_document_dir(matter_id, doc_id);
  create_private_dirs(dir.parent_path());
  // The document is put together under a hidden name and renamed into place once whole, so
  // an interrupted import never shows as a document; what one leaves is swept at start.
  const fs::path staging = dir.parent_path() / ("." + doc_id + UPLOAD_STAGING_SUFFIX);
  if (fs::exists(dir) || !create_private_dir(staging)) throw std::runtime_error("document directory already exists");
  Json meta = Json::object();
  bool reused = false;
  std::string hash;
  try {
    for (const char* sub : {"source", "extracted", "ocr/pages", "derived", "review", "temp"})
      create_private_dirs(staging / sub);

    std::string ext = file_extension(filename);
    if (options.source_type.value_or("") != "paste" && !bytes.empty())
      write_file(staging / "source" / ("original." + ext), bytes);
    hash = sha256_hex(bytes.empty() ? text : bytes);
    std::string source_type = options.source_type.value_or(ext);

    // A PDF without a usable text layer takes the text of an identical earlier one, or none.
    const bool no_text_layer = source_type == "pdf" && code_point_count(strip(text)) < PDF_MIN_TEXT_THRESHOLD;
    std::string earlier_text;
    if (no_text_layer) {
      if (auto earlier = find_text_by_hash(hash)) {
        earlier_text = std::move(*earlier);
        reused = true;
      }
    }
    const std::string& working = no_text_layer ? earlier_text : text;
    write_file(staging / "extracted" / "text.txt", working);

    std::string ts = now_iso();
    meta["doc_id"] = doc_id;
    meta["matter_id"] = matter_id;
    meta["filename"] = filename;
    meta["source_type"] = source_type;
    meta["hash_sha256"] = hash;
    meta["status"] = reused ? "ocr_complete" : "imported";
    meta["page_count"] = page_count_of(working);
    meta["char_count"] = code_point_count(working);
    meta["created_at"] = ts;
    meta["updated_at"] = ts;
    meta["parent_doc_id"] = null_or(options.parent_doc_id);
    meta["variant_label"] = null_or(options.variant_label);
    meta["source_operation"] = null_or(options.source_operation);
    for (const auto& [relative, content] : options.json_files) {
      create_private_dirs((staging / relative).parent_path());
      atomic_write_json(staging / relative, content);
    }
    atomic_write_json(staging / "document.json", meta);
    fs::rename(staging, dir);
    sync_directory(dir.parent_path());
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }

  log_event(matter_id, "document.imported",
            {{"doc_id", doc_id}, {"filename", filename}, {"hash", hash}, {"reused_from", reused ? Json("cross-case") : Json()}});
  refresh_counts(matter_id);
  if (reused) meta["_reused_from"] = "cross-case";
  return meta;
}

Json list_documents(const std::string& matter_id) {
  fs::path docs = safe_matter_dir(matter_id) / "documents";
  Json out = Json::array();
  for (const auto& entry : sorted_entries(docs)) {
    if (!fs::is_directory(entry)) continue;
    if (auto meta = read_json_file(entry / "document.json")) out.push_back(std::move(*meta));
  }
  return out;
}

std::optional<Json> get_document(const std::string& matter_id, const std::string& doc_id) {
  return read_json_file(safe_document_dir(matter_id, doc_id) / "document.json");
}

std::optional<std::string> get_document_text(const std::string& matter_id, const std::string& doc_id) {
  auto text = read_file_if_exists(safe_document_dir(matter_id, doc_id) / "extracted" / "text.txt");
  if (!text) return std::nullopt;
  return normalize_newlines(*text);
}

bool delete_document(const std::string& matter_id, const std::string& doc_id) {
  fs::path dir = safe_document_dir(matter_id, doc_id);
  if (!fs::is_directory(dir)) return false;
  fs::remove_all(dir);
  log_event(matter_id, "document.deleted", {{"doc_id", doc_id}});
  refresh_counts(matter_id);
  return true;
}

std::optional<Json> load_entity_map(const std::string& matter_id) {
  return read_json_file(safe_matter_dir(matter_id) / "entity_map.json");
}

void save_entity_map(const std::string& matter_id, Json& entity_map) {
  fs::path dir = safe_matter_dir(matter_id);
  MatterLock lock(matter_id);
  entity_map["updated_at"] = now_iso();
  atomic_write_json(dir / "entity_map.json", entity_map);
  refresh_counts(matter_id);
}

}  // namespace velmora::storage
