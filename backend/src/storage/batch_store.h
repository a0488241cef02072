#pragma once
// Batch manifests: one file per batch, `cases/{matter_id}/batches/{batch_id}.json`, holding
// the batch's status and each document's. Every read-modify-write holds the matter's lock, so
// a running batch and a cancellation never interleave their updates.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/records.h"
#include "util/error.h"

namespace velmora::storage {

/// A new manifest: status "queued", every document "queued" with no error, counts 0.
BatchManifest create_batch(const std::string& matter_id, const std::vector<std::string>& doc_ids);

/// The manifest, or nullopt when there is none.
std::optional<BatchManifest> get_batch(const std::string& matter_id, const std::string& batch_id);

/// Cancels a batch that is "queued" or "running": its status and the first entry of each
/// queued document become "cancelled" (the counts recounted when any did), `updated_at`
/// stamped. Returns nullopt when cancelled, or the status that leaves nothing to cancel.
/// Throws BatchNotFound when there is no manifest.
std::optional<std::string> cancel_batch(const std::string& matter_id, const std::string& batch_id);

/// Writes the manifest a running batch keeps in memory (its counts recounted, `updated_at`
/// stamped), unless the stored one says the batch was cancelled meanwhile and `manifest` does
/// not: then nothing is written and false returned.
bool save_batch_progress(const std::string& matter_id, BatchManifest& manifest);

/// Every manifest of the matter, newest first; files that do not parse are skipped.
std::vector<BatchManifest> list_batches(const std::string& matter_id);

class BatchNotFound : public Error {
 public:
  explicit BatchNotFound(const std::string& message) : Error(Fault::NotFound, message, "Batch not found") {}
};

}  // namespace velmora::storage
