/*
 * Keeps each batch as one JSON manifest in its matter's directory and moves it from queued to its
 * later states. create_batch writes the first manifest, a running batch saves its copy through
 * save_batch_progress, and cancel_batch may change the stored one in between. The file is the only
 * shared state: both updaters reread it under the MatterLock before writing, which is how a
 * running batch learns of a cancellation. Paths are built by manifest_path, which checks the batch
 * id first.
 */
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

// Rejects an id that could leave the batches directory or end the C string early. The 5 is the
// length of ".json", so an id of exactly MAX_NAME_BYTES - 5 bytes still passes.
void check_id(const std::string& id, const char* what) {
  if (id.find("..") != std::string::npos || id.find('/') != std::string::npos || id.find('\0') != std::string::npos ||
      id.size() + 5 > MAX_NAME_BYTES)  // "{id}.json" must be a file name
    throw PathTraversalError(std::string("Invalid ") + what, "Invalid batch ID");
}

/// The matter's batches directory, created when missing (reads included).
fs::path batches_dir(const std::string& matter_id) {
  fs::path dir = safe_matter_dir(matter_id) / BATCHES_DIR;
  create_private_dirs(dir);
  return dir;
}

fs::path manifest_path(const std::string& matter_id, const std::string& batch_id) {
  fs::path dir = batches_dir(matter_id);
  check_id(batch_id, "batch_id");
  return dir / (batch_id + ".json");
}

// An updater must hold the matter's lock from this read until its write, or it could overwrite a
// change made in between.
BatchManifest load_existing(const fs::path& path, const std::string& batch_id) {
  std::optional<Json> manifest = read_json_file(path);
  if (!manifest) throw BatchNotFound("Batch " + batch_id + " not found");
  return BatchManifest::from_json(*manifest);
}

}  // namespace

BatchManifest create_batch(const std::string& matter_id, const std::vector<std::string>& doc_ids) {
  const std::string batch_id = uuid4();
  const fs::path path = manifest_path(matter_id, batch_id);
  const std::string now = now_iso();
  BatchManifest manifest;
  manifest.batch_id = batch_id;
  manifest.matter_id = matter_id;
  manifest.status = "queued";
  manifest.created_at = now;
  manifest.updated_at = now;
  for (const auto& id : doc_ids) {
    BatchEntry entry;
    entry.doc_id = id;
    entry.status = "queued";
    manifest.documents.push_back(std::move(entry));
  }
  manifest.total_documents = static_cast<int64_t>(doc_ids.size());
  manifest.completed_documents = 0;
  manifest.failed_documents = 0;
  MatterLock lock(matter_id);
  atomic_write_json(path, manifest.to_json());
  return manifest;
}

// Takes no lock, so the manifest may already have changed when the caller looks at it.
std::optional<BatchManifest> get_batch(const std::string& matter_id, const std::string& batch_id) {
  auto manifest = read_json_file(manifest_path(matter_id, batch_id));
  if (!manifest) return std::nullopt;
  return BatchManifest::from_json(*manifest);
}

std::optional<std::string> cancel_batch(const std::string& matter_id, const std::string& batch_id) {
  const fs::path path = manifest_path(matter_id, batch_id);
  MatterLock lock(matter_id);
  BatchManifest manifest = load_existing(path, batch_id);
  const std::string status = manifest.status.value_or("");
  // Any other status, a missing one included (returned as an empty string), is handed back and the
  // file stays untouched.
  if (status != "queued" && status != "running") return status;
  manifest.status = "cancelled";
  // Each queued entry cancels the first entry of its document, as a document named twice has
  // always had its first entry updated.
  std::vector<std::string> queued;
  for (const auto& d : manifest.documents)
    if (d.status == "queued") queued.push_back(d.doc_id.value_or(""));
  for (const auto& doc_id : queued) {
    for (auto& d : manifest.documents) {
      if (d.doc_id.value_or("") != doc_id) continue;
      d.status = "cancelled";
      break;
    }
  }
  // Without a queued document no entry changed, so the stored counts are kept.
  if (!queued.empty()) manifest.recount();
  manifest.updated_at = now_iso();
  atomic_write_json(path, manifest.to_json());
  return std::nullopt;
}

bool save_batch_progress(const std::string& matter_id, BatchManifest& manifest) {
  const std::string batch_id = manifest.batch_id.value_or("");
  const fs::path path = manifest_path(matter_id, batch_id);
  MatterLock lock(matter_id);
  // Throws when the manifest is gone, so a late save does not bring back a removed batch.
  const BatchManifest stored = load_existing(path, batch_id);
  // A stored cancellation wins over the running batch's copy. That copy is left as it was, without
  // a recount or a new time stamp.
  if (stored.status == "cancelled" && manifest.status != "cancelled") return false;
  manifest.recount();
  manifest.updated_at = now_iso();
  atomic_write_json(path, manifest.to_json());
  return true;
}

std::vector<BatchManifest> list_batches(const std::string& matter_id) {
  const fs::path dir = batches_dir(matter_id);
  std::vector<BatchManifest> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    try {
      if (auto manifest = read_json_file(entry.path()); manifest && manifest->is_object())
        out.push_back(BatchManifest::from_json(*manifest));
    } catch (const std::exception&) {
      // a damaged manifest is left out of the list
    }
  }
  // The stamps are compared as text, which is time order while they share one format; a manifest
  // without one sorts last.
  auto created = [](const BatchManifest& m) { return m.created_at.value_or(""); };
  std::stable_sort(out.begin(), out.end(),
                   [&](const BatchManifest& a, const BatchManifest& b) { return created(a) > created(b); });
  return out;
}

}  // namespace velmora::storage
