#pragma once
// Batch manifests: one file per batch, `cases/{matter_id}/batches/{batch_id}.json`, holding
// the batch's status and each document's. Every read-modify-write holds the matter's lock, so
// a running batch and a cancellation never interleave their updates.
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace velmora::storage {

/// A new manifest: status "queued", every document "queued" with no error, counts 0.
Json create_batch(const std::string& matter_id, const std::vector<std::string>& doc_ids);

/// The manifest, or nullopt when there is none.
std::optional<Json> get_batch(const std::string& matter_id, const std::string& batch_id);

/// Replaces the given top-level keys, stamps `updated_at`, writes and returns the manifest.
/// Throws BatchNotFound when there is no manifest.
Json update_batch(const std::string& matter_id, const std::string& batch_id, const Json& changes);

/// Sets the status (and the error, when given) of the first entry of `doc_id`, recounts the
/// completed and failed entries, stamps `updated_at`, writes and returns the manifest.
Json update_doc_status(const std::string& matter_id, const std::string& batch_id, const std::string& doc_id,
                       const std::string& status, const std::optional<std::string>& error = std::nullopt);

/// Writes the manifest a running batch keeps in memory (its counts recounted, `updated_at`
/// stamped), unless the stored one says the batch was cancelled meanwhile and `manifest` does
/// not: then nothing is written and false returned.
bool save_batch_progress(const std::string& matter_id, Json& manifest);

/// Every manifest of the matter, newest first; files that do not parse are skipped.
std::vector<Json> list_batches(const std::string& matter_id);

class BatchNotFound : public Error {
 public:
  explicit BatchNotFound(const std::string& message) : Error(Fault::NotFound, message, "Batch not found") {}
};

}  // namespace velmora::storage
