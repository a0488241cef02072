#include "storage/batch_store.h"

#include <algorithm>
#include <filesystem>

#include "storage/constants.h"
#include "storage/locks.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/ids.h"
#include "util/time.h"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;

void check_id(const std::string& id, const char* what) {
  if (id.find("..") != std::string::npos || id.find('/') != std::string::npos || id.find('\0') != std::string::npos ||
      id.size() + 5 > MAX_NAME_BYTES)  // "{id}.json" must be a file name
    throw PathTraversalError(std::string("Invalid ") + what, "Invalid batch ID");
}

/// The matter's batches directory, created when missing (reads included).
fs::path batches_dir(const std::string& matter_id) {
  fs::path dir = safe_matter_dir(matter_id) / "batches";
  create_private_dirs(dir);
  return dir;
}

fs::path manifest_path(const std::string& matter_id, const std::string& batch_id) {
  fs::path dir = batches_dir(matter_id);
  check_id(batch_id, "batch_id");
  return dir / (batch_id + ".json");
}

Json load_existing(const fs::path& path, const std::string& batch_id) {
  std::optional<Json> manifest = read_json_file(path);
  if (!manifest) throw BatchNotFound("Batch " + batch_id + " not found");
  return *manifest;
}

int64_t count_status(const Json& manifest, const std::string& status) {
  int64_t n = 0;
  if (auto it = manifest.find("documents"); it != manifest.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_object() && d.value("status", std::string()) == status) ++n;
  return n;
}

}  // namespace

Json create_batch(const std::string& matter_id, const std::vector<std::string>& doc_ids) {
  const std::string batch_id = uuid4();
  const fs::path path = manifest_path(matter_id, batch_id);
  const std::string now = now_iso();
  Json documents = Json::array();
  for (const auto& id : doc_ids) documents.push_back(Json{{"doc_id", id}, {"status", "queued"}, {"error", nullptr}});
  Json manifest = Json::object();
  manifest["batch_id"] = batch_id;
  manifest["matter_id"] = matter_id;
  manifest["status"] = "queued";
  manifest["created_at"] = now;
  manifest["updated_at"] = now;
  manifest["documents"] = std::move(documents);
  manifest["total_documents"] = static_cast<int64_t>(doc_ids.size());
  manifest["completed_documents"] = 0;
  manifest["failed_documents"] = 0;
  MatterLock lock(matter_id);
  atomic_write_json(path, manifest);
  return manifest;
}

std::optional<Json> get_batch(const std::string& matter_id, const std::string& batch_id) {
  return read_json_file(manifest_path(matter_id, batch_id));
}

Json update_batch(const std::string& matter_id, const std::string& batch_id, const Json& changes) {
  const fs::path path = manifest_path(matter_id, batch_id);
  MatterLock lock(matter_id);
  Json manifest = load_existing(path, batch_id);
  for (const auto& [key, value] : changes.items()) manifest[key] = value;
  manifest["updated_at"] = now_iso();
  atomic_write_json(path, manifest);
  return manifest;
}

Json update_doc_status(const std::string& matter_id, const std::string& batch_id, const std::string& doc_id,
                       const std::string& status, const std::optional<std::string>& error) {
  const fs::path path = manifest_path(matter_id, batch_id);
  MatterLock lock(matter_id);
  Json manifest = load_existing(path, batch_id);
  if (auto it = manifest.find("documents"); it != manifest.end() && it->is_array()) {
    for (auto& d : *it) {
      if (!d.is_object() || d.value("doc_id", std::string()) != doc_id) continue;
      d["status"] = status;
      if (error) d["error"] = *error;
      break;
    }
  }
  manifest["completed_documents"] = count_status(manifest, "completed");
  manifest["failed_documents"] = count_status(manifest, "failed");
  manifest["updated_at"] = now_iso();
  atomic_write_json(path, manifest);
  return manifest;
}

bool save_batch_progress(const std::string& matter_id, Json& manifest) {
  const std::string batch_id = manifest.value("batch_id", std::string());
  const fs::path path = manifest_path(matter_id, batch_id);
  MatterLock lock(matter_id);
  const Json stored = load_existing(path, batch_id);
  if (stored.value("status", std::string()) == "cancelled" && manifest.value("status", std::string()) != "cancelled")
    return false;
  manifest["completed_documents"] = count_status(manifest, "completed");
  manifest["failed_documents"] = count_status(manifest, "failed");
  manifest["updated_at"] = now_iso();
  atomic_write_json(path, manifest);
  return true;
}

std::vector<Json> list_batches(const std::string& matter_id) {
  const fs::path dir = batches_dir(matter_id);
  std::vector<Json> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    try {
      if (auto manifest = read_json_file(entry.path()); manifest && manifest->is_object()) out.push_back(*manifest);
    } catch (const std::exception&) {
      // a damaged manifest is left out of the list
    }
  }
  auto created = [](const Json& m) { return m.value("created_at", std::string()); };
  std::stable_sort(out.begin(), out.end(), [&](const Json& a, const Json& b) { return created(a) > created(b); });
  return out;
}

}  // namespace velmora::storage
