#pragma once
// The detection configuration `detection.json` in three layers: the built-in defaults, one
// global file for the user (~/.velmora/config/detection.json) and one optional file per
// matter (cases/{matter_id}/detection.json). Later layers are merged over earlier ones.
//
// Detection follows the merged configuration through detection_settings.h (categories
// switched off, custom patterns, skip terms, confidence floors). Both files are written
// atomically, so a crash mid-save never leaves a damaged file behind.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace velmora::engine {

/// The built-in defaults. Never changed while the program runs; callers copy before editing.
const Json& default_config();

/// Named-entity providers a configuration may choose. Besides the outside recognisers this
/// holds "builtin", our own offline recogniser. Alphabetical.
const std::vector<std::string>& valid_ner_providers();
/// OCR providers a configuration may choose. Alphabetical.
const std::vector<std::string>& valid_ocr_providers();
/// The category keys of the built-in `categories` object, alphabetical.
const std::vector<std::string>& valid_categories();

/// `override` laid over `base`: objects present in both are merged recursively, everything
/// else (arrays included) replaces wholesale, keys only in `override` are appended. Neither
/// input changes.
Json deep_merge(const Json& base, const Json& override_layer);

/// The global file and a matter's file. The matter identifier goes through the identifier
/// guard (throws storage::PathTraversalError when refused).
std::filesystem::path global_config_path();
std::filesystem::path matter_config_path(const std::string& matter_id);

/// Defaults, then the global file, then (with an identifier) the matter's file. A layer that
/// is missing, unreadable, not JSON or not a JSON object is skipped with a warning.
Json load_config(const std::optional<std::string>& matter_id = std::nullopt);

/// The matter file's object as stored, or an empty object when there is none (or it cannot
/// be used; a warning is logged).
Json load_matter_override(const std::string& matter_id);

/// Write the object as the whole file, atomically, creating the directory when missing.
void save_global_config(const Json& config);
void save_matter_config(const std::string& matter_id, const Json& config);

/// Applies an update request to the global file under its lock; returns the file's new object.
Json update_global_config(const Json& update);
/// Replaces the global file by the defaults under its lock; returns them.
Json reset_global_config();
/// Applies an update request to the matter's own file (checked against the global file's
/// values) under the matter's lock, after `check`, which runs first under the lock and may
/// refuse by throwing. Returns the merged configuration as it then stands.
Json update_matter_config(const std::string& matter_id, const Json& update, const std::function<void()>& check);

/// Holds the process-wide lock of the global file for a scope: every read-modify-write of
/// that file runs under it. (A matter's file is guarded by storage::MatterLock instead.)
class GlobalConfigLock {
 public:
  GlobalConfigLock();

 private:
  std::lock_guard<std::mutex> m_lock;
};

/// Checks an update request (its optional fields `engines`, `categories`, `custom_patterns`)
/// and returns the message of the first failure, or nullopt when it may be applied. Besides
/// providers, thresholds, category names and pattern syntax, a category's `min_confidence`
/// must lie in 0..1 and a custom pattern's `category` must be one of the ten.
/// Custom patterns are only compiled, never run, under limits of length, nesting and memory.
std::optional<std::string> validate_config_update(const Json& update);

/// Applies an update request to a configuration object: `categories` and `engines` entries
/// are merged field by field into existing entries, `skip_terms`, `legal_term_words`,
/// `org_indicators` and `custom_patterns` replace their sections wholesale.
///
/// `lower_layers`, when given, is the merged configuration below `config` (used for a
/// matter's own file, which holds only overrides): a category or engine entry that the
/// lower layers have but `config` lacks yet is created holding just the given fields.
void apply_config_updates(Json& config, const Json& update, const Json* lower_layers = nullptr);

/// The checks on one custom pattern: nullopt when it compiles, else the compiler's message.
std::optional<std::string> check_custom_pattern(const std::string& pattern);

/// Longest custom pattern accepted, in code points.
inline constexpr size_t MAX_CUSTOM_PATTERN_LENGTH = 10000;

}  // namespace velmora::engine
