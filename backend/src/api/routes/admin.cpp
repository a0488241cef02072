// The administration views over every matter: the activity dashboard, the system view with
// storage usage, and the clearing of a matter's derived outputs. Everything is computed from
// the stored files on each request; nothing is cached.
#include <sys/utsname.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/routes/audit_groups.h"
#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "ner_pass/ner.h"
#include "storage/audit_logger.h"
#include "storage/constants.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "util/log.h"
#include "util/version.h"

namespace velmora::api {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

const Logger& logger() {
  static const Logger log("velmora.api.admin");
  return log;
}

/// How many of the newest records, over all matters, the dashboard shows.
constexpr size_t kRecentActivityLength = 100;

/// A stored text, or null when the record has none.
Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

/// The samples of one timing: records that carry the value, not null and not zero. A value
/// that is no number is not a timing and is passed over rather than failing the dashboard.
class Timing {
 public:
  void add(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return;
    const double value = it->get<double>();
    if (value == 0.0) return;
    m_sum += value;
    ++m_count;
  }
  size_t count() const { return m_count; }
  /// The mean rounded to a whole number, ties to the even one; null without samples.
  Json whole_mean() const {
    if (m_count == 0) return nullptr;
    return static_cast<int64_t>(round_to(m_sum / static_cast<double>(m_count), 0));
  }
  /// The mean rounded to one decimal place; null without samples.
  Json tenths_mean() const {
    if (m_count == 0) return nullptr;
    return round_to(m_sum / static_cast<double>(m_count), 1);
  }

 private:
  double m_sum = 0.0;
  size_t m_count = 0;
};

/// Any failure reading a matter's log (guard refusal, unreadable file) reads as no records.
Json records_or_empty(const storage::Matter& matter) {
  if (!matter.matter_id) return Json::array();
  try {
    return audit_groups::records_of(*matter.matter_id);
  } catch (const std::exception& e) {
    logger().warning(std::string("Audit log unreadable, counted as empty: ") + e.what());
    return Json::array();
  }
}

std::string ts_of(const Json& record) {
  const Json ts = audit_groups::logged_or(record, "ts", "");
  return ts.is_string() ? ts.get<std::string>() : std::string();
}

Response activity(Request&) {
  const std::vector<storage::Matter> matters = storage::read_matters();

  // A count that is no whole number (a hand-edited file) adds nothing.
  int64_t total_documents = 0, total_entities = 0;
  // Each record with its timestamp text, the sort key.
  std::vector<std::pair<std::string, Json>> combined;
  Json matter_entries = Json::array();
  for (const auto& matter : matters) {
    total_documents += matter.document_count.value_or(0);
    total_entities += matter.entity_count.value_or(0);

    const Json matter_id = or_null(matter.matter_id);
    const Json matter_name = or_null(matter.name);
    int64_t detections = 0, exports = 0, encodes = 0;
    for (auto& record : records_or_empty(matter)) {
      const std::string event = audit_groups::event_of(record);
      if (audit_groups::is_detection(event)) ++detections;
      if (audit_groups::is_export(event)) ++exports;
      if (audit_groups::is_encode(event)) ++encodes;
      record["_matter_id"] = matter_id;
      record["_matter_name"] = matter_name;
      std::string ts = ts_of(record);
      combined.emplace_back(std::move(ts), std::move(record));
    }
    matter_entries.push_back(Json{{"matter_id", matter_id},
                                  {"name", matter_name},
                                  {"document_count", matter.document_count.value_or(0)},
                                  {"entity_count", matter.entity_count.value_or(0)},
                                  {"detection_runs", detections},
                                  {"exports", exports},
                                  {"encodes", encodes},
                                  {"created_at", or_null(matter.created_at)}});
  }

  // Newest first by timestamp text; a record without one sorts as the empty text (last).
  // Stable, so equal timestamps keep matters in listing order, each oldest first.
  std::stable_sort(combined.begin(), combined.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  int64_t detections = 0, encodes = 0, exports = 0, ocr_events = 0;
  Timing detect_ms, encode_ms, ocr_sec;
  for (const auto& [ts, record] : combined) {
    const std::string event = audit_groups::event_of(record);
    if (audit_groups::is_detection(event)) {
      ++detections;
      detect_ms.add(record, "elapsed_ms");
    }
    if (audit_groups::is_encode(event)) {
      ++encodes;
      encode_ms.add(record, "elapsed_ms");
    }
    if (audit_groups::is_export(event)) ++exports;
    if (audit_groups::is_ocr(event)) {
      ++ocr_events;
      ocr_sec.add(record, "elapsed_sec");
    }
  }

  Json recent = Json::array();
  for (size_t i = 0; i < combined.size() && i < kRecentActivityLength; ++i) recent.push_back(combined[i].second);

  Json summary = Json::object();
  summary["total_matters"] = matters.size();
  summary["total_documents"] = total_documents;
  summary["total_entities"] = total_entities;
  summary["total_detections"] = detections;
  summary["total_encodes"] = encodes;
  summary["total_exports"] = exports;
  summary["total_ocr_events"] = ocr_events;
  summary["total_audit_events"] = combined.size();

  Json performance = Json::object();
  performance["avg_detect_ms"] = detect_ms.whole_mean();
  performance["avg_encode_ms"] = encode_ms.whole_mean();
  performance["avg_ocr_page_sec"] = ocr_sec.tenths_mean();
  performance["detect_samples"] = detect_ms.count();
  performance["encode_samples"] = encode_ms.count();
  performance["ocr_samples"] = ocr_sec.count();

  Json out = Json::object();
  out["summary"] = std::move(summary);
  out["performance"] = std::move(performance);
  out["matters"] = std::move(matter_entries);
  out["recent_activity"] = std::move(recent);
  return http::json_response(out);
}

#define VELMORA_STR2(x) #x
#define VELMORA_STR(x) VELMORA_STR2(x)

/// Our runtime is compiled C++, so the "runtime version" we report is the language level the
/// server was built for, the compiler and the C++ library it was built with, for example
/// "C++20 (GCC 12.2.0, libstdc++ 20220819)".
std::string runtime_version() {
  std::string language = "C++" + std::to_string(__cplusplus / 100 % 100);
#if defined(__clang__)
  std::string compiler = std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = std::string("GCC ") + __VERSION__;
#else
  std::string compiler = "unknown compiler";
#endif
#if defined(__GLIBCXX__)
  std::string library = "libstdc++ " VELMORA_STR(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  std::string library = "libc++ " VELMORA_STR(_LIBCPP_VERSION);
#else
  std::string library = "unknown C++ library";
#endif
  return language + " (" + compiler + ", " + library + ")";
}

/// The operating system's name and release, e.g. "Linux 6.1.0" or "Darwin 23.4.0".
std::string platform() {
  struct utsname info {};
  if (::uname(&info) != 0) return "";
  return std::string(info.sysname) + " " + info.release;
}

/// The system view never fails for the named-entity engine.
Json ner_engine_state() {
  try {
    Json state = engine::ner_engine();
    if (state.is_object()) return state;
  } catch (const std::exception& e) {
    logger().warning(std::string("Named-entity engine state unavailable: ") + e.what());
  }
  return Json{{"provider", "unknown"}, {"model", "unknown"}, {"status", "not loaded"}};
}

/// Total size of the regular files under `dir`, at any depth. Symbolic links are neither
/// counted nor followed, so the walk stays inside `dir`; unreadable corners are skipped.
uintmax_t tree_size(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  uintmax_t total = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

Response system_info(Request&) {
  const std::vector<storage::Matter> matters = storage::read_matters();

  struct Usage {
    Json entry;
    uintmax_t size;
  };
  std::vector<Usage> usage;
  for (const auto& matter : matters) {
    uintmax_t size = 0;
    try {
      if (matter.matter_id) size = tree_size(storage::safe_matter_dir(*matter.matter_id));
    } catch (const std::exception&) {
      size = 0;
    }
    usage.push_back({Json{{"matter_id", or_null(matter.matter_id)},
                          {"name", or_null(matter.name)},
                          {"document_count", matter.document_count.value_or(0)},
                          {"size_bytes", size}},
                     size});
  }
  // Largest first; equal sizes keep listing order.
  std::stable_sort(usage.begin(), usage.end(), [](const Usage& a, const Usage& b) { return a.size > b.size; });
  Json matter_storage = Json::array();
  for (auto& u : usage) matter_storage.push_back(std::move(u.entry));

  const fs::path base = fs::absolute(storage::base_dir());
  Json out = Json::object();
  out["app_version"] = version();
  out["runtime_version"] = runtime_version();
  out["platform"] = platform();
  out["ner_engine"] = ner_engine_state();
  out["storage_path"] = base.string();
  out["total_storage_bytes"] = tree_size(base);
  out["matter_storage"] = std::move(matter_storage);
  return http::json_response(out);
}

Response clear_derived(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);

  const int64_t cleared = storage::clear_derived_dirs(matter_id);
  Json types = Json::array();
  if (cleared > 0) types.push_back(std::to_string(cleared) + "_derived_dirs");
  storage::log_event(matter_id, "admin.clear_derived", Json{{"cleared_items", cleared}, {"cleared_types", types}});
  logger().info("Cleared " + std::to_string(cleared) + " derived directories");
  return http::json_response(Json{{"status", "ok"}, {"cleared_items", cleared}});
}

}  // namespace

http::Router make_admin_router() {
  http::Router router("/api/admin", "admin");
  router.get("/activity", activity);
  router.get("/system", system_info);
  add_sensitivity_routes(router);
  router.post("/matters/{matter_id}/clear-derived", clear_derived);
  return router;
}

}  // namespace velmora::api
