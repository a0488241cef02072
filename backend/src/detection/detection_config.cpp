/*
 * Builds the detection settings from three layers, the built-in defaults, the global file and a
 * matter's own file, each laid over the one before by deep_merge. Updates run under a lock as
 * read, apply, save: the global file receives the whole merged configuration, a matter's file only
 * its overrides. validate_config_update is a separate step that reports the first problem as a
 * message; the update functions do not call it, so an update has to pass it before it reaches
 * them. Nothing loaded from disk is cached, so each load reads the files again.
 */
#include "detection/detection_config.h"

// Has to come before the include: it maps the pcre2_ names to the 32-bit library, whose code units
// have the width of the char32_t text that check_custom_pattern passes in.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "storage/constants.h"
#include "storage/locks.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "tokens/entity_map.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::engine {

namespace fs = std::filesystem;

namespace {

// Built on first use, so it does not depend on the order in which static objects of different
// files are initialised.
const Logger& logger() {
  static const Logger log("velmora.engine.detection_config");
  return log;
}

Json string_array(std::initializer_list<const char*> items) {
  Json out = Json::array();
  for (const char* item : items) out.push_back(item);
  return out;
}

// The shape shared by the entries under "categories". The token prefix may differ from the
// category's key: CASE_NUMBER uses CASE_NUM and NETWORK uses NET. Each inner pair starts with a
// string, which makes the braces an object and not an array.
Json category(const char* label, const char* prefix, int min_sensitivity, const char* description) {
  return Json{{"enabled", true},
              {"label", label},
              {"token_prefix", prefix},
              {"min_sensitivity", min_sensitivity},
              {"description", description}};
}

// The lowest layer, and also the source of valid_categories: a key added under "categories" here
// is at once accepted in updates and in custom patterns, and one removed is refused there.
Json build_defaults() {
  Json config = Json::object();
  config["_version"] = 1;
  config["_description"] = "Velmora detection configuration. Edit this file to customize PII detection behavior.";

  Json ocr = Json::object();
  ocr["provider"] = "easyocr";
  ocr["dpi"] = 400;
  ocr["languages"] = string_array({"en"});
  ocr["fallback"] = "tesseract";
  Json ner = Json::object();
  ner["provider"] = "gliner";
  ner["model"] = "urchade/gliner_multi_pii-v1";
  ner["confidence_threshold"] = 0.4;
  ner["fallback"] = "spacy";
  config["engines"] = Json{{"ocr", std::move(ocr)}, {"ner", std::move(ner)}};

  // The keys are what an update or a custom pattern must name; the label and the token prefix are
  // not accepted in their place.
  Json categories = Json::object();
  categories["PERSON"] = category("Person", "PERSON", 3, "Names of individuals");
  categories["ORG"] = category("Organization", "ORG", 4, "Company, trust, and organization names");
  categories["ADDRESS"] = category("Address", "ADDRESS", 2, "Street addresses");
  categories["SSN"] = category("SSN", "SSN", 1, "Social Security Numbers");
  categories["PHONE"] = category("Phone", "PHONE", 2, "Phone numbers");
  categories["EMAIL"] = category("Email", "EMAIL", 1, "Email addresses");
  categories["CASE_NUMBER"] = category("Case #", "CASE_NUM", 2, "Court case numbers");
  categories["ACCOUNT"] = category("Account #", "ACCOUNT", 3, "Financial account numbers");
  categories["PARCEL"] = category("Parcel ID", "PARCEL", 3, "Property parcel identifiers");
  categories["LOCATION"] = category("Location", "LOCATION", 5, "Geographic locations (cities, states, countries)");
  Json dates = category("Date", "DATE", 2, "Dates of birth and death, and ages of persons");
  // A field that only this entry has by default; validate_config_update accepts it for other
  // categories too, as long as it is a boolean or null.
  dates["all_dates"] = false;  // timelines are the substance of legal work
  categories["DATE"] = std::move(dates);
  categories["ID_NUMBER"] = category("ID #", "ID", 1,
                                     "Driver's licences, passports, ITINs, EINs, alien, bar, inmate, medical record, "
                                     "member, Medicare, NPI and DEA numbers");
  categories["VEHICLE"] = category("Vehicle", "VEHICLE", 2, "Vehicle identification numbers and licence plates");
  categories["NETWORK"] =
      category("Network", "NET", 2, "IP and MAC addresses, and web addresses that point at a person");
  // Traits that point at a person only together with others. No built-in pass finds them for
  // the token workspace (every "lawyer" of a text would go); full anonymisation finds and
  // replaces them where the text ties them to a person, and the lawyer may mark them.
  categories["DEMOGRAPHIC"] =
      category("Demographic", "DEMOGRAPHIC", 3, "Nationality, ethnic origin, religion and profession said of a person");
  config["categories"] = std::move(categories);

  Json skip = Json::object();
  skip["_description"] = "Terms to NEVER tag as PII. Add domain-specific terms here.";
  // A layer above that gives this list replaces it whole, since deep_merge does not join arrays;
  // the lists it leaves out keep these values.
  skip["person"] = string_array({"borrower",
                                 "lender",
                                 "grantor",
                                 "grantee",
                                 "trustee",
                                 "beneficiary",
                                 "mortgagor",
                                 "mortgagee",
                                 "servicer",
                                 "plaintiff",
                                 "defendant",
                                 "petitioner",
                                 "respondent",
                                 "applicable law",
                                 "miscellaneous proceeds",
                                 "security instrument",
                                 "uniform covenant",
                                 "hazard insurance",
                                 "flood insurance",
                                 "property insurance",
                                 "escrow",
                                 "escrow items"});
  skip["organization"] = string_array({"borrower", "lender", "grantor", "grantee", "trustee", "beneficiary",
                                       "mortgagor", "mortgagee", "servicer", "buyer", "seller", "landlord", "tenant"});
  skip["global"] = string_array({"judge", "justice", "magistrate", "attorney", "counsel", "esquire", "clerk", "notary",
                                 "plaintiff", "defendant"});
  config["skip_terms"] = std::move(skip);

  Json legal = Json::object();
  legal["_description"] =
      "Words that indicate legal terms, not person/org names. If any word in a detected entity matches, it's "
      "rejected.";
  legal["words"] =
      string_array({"law",           "laws",         "insurance",    "instrument",    "covenant",     "covenants",
                    "proceeds",      "property",     "trust",        "deed",          "note",         "mortgage",
                    "lien",          "liens",        "rent",         "rents",         "escrow",       "funds",
                    "items",         "hazard",       "flood",        "environmental", "acceleration", "reinstatement",
                    "condemnation",  "assessment",   "assessments",  "tax",           "taxes",        "fixture",
                    "fixtures",      "improvement",  "improvements", "agreement",     "provision",    "provisions",
                    "obligation",    "obligations",  "remedy",       "remedies",      "right",        "rights",
                    "interest",      "default",      "notice",       "payment",       "payments",     "disbursement",
                    "restoration",   "satisfaction", "inspection",   "termination",   "cancellation", "forfeiture",
                    "assignment",    "substitution", "successor",    "uniform",       "applicable",   "governing",
                    "miscellaneous", "security",     "prior",        "ground",        "substitute"});
  config["legal_term_words"] = std::move(legal);

  Json patterns = Json::array();
  patterns.push_back(Json{{"name", "florida_case_number"},
                          {"regex", R"(\b\d{2,4}-[A-Z]{2,4}-\d{3,8}\b)"},
                          {"category", "CASE_NUMBER"},
                          {"min_sensitivity", 2},
                          {"description", "Florida-style case numbers: 2024-CA-001234"}});
  // Six groups of digits, each parted by one dash or whitespace character, so
  // "12-34-56-789-0123-4567" matches, and so does the same number written with spaces.
  patterns.push_back(Json{{"name", "florida_parcel_id"},
                          {"regex", R"(\b\d{2}[-\s]\d{2}[-\s]\d{2}[-\s]\d{3,4}[-\s]\d{3,4}[-\s]\d{4}\b)"},
                          {"category", "PARCEL"},
                          {"min_sensitivity", 3},
                          {"description", "Florida parcel IDs"}});
  Json custom = Json::object();
  custom["_description"] =
      "Custom regex patterns for domain-specific PII. Each pattern has a name, regex, category, and "
      "min_sensitivity.";
  custom["patterns"] = std::move(patterns);
  config["custom_patterns"] = std::move(custom);

  Json org = Json::object();
  org["_description"] = "Words that indicate a real organization name (vs. common English words).";
  org["words"] =
      string_array({"llc",      "inc",         "corp",      "corporation", "company",    "co",       "ltd",
                    "lp",       "llp",         "plc",       "pllc",        "pa",         "p.a.",     "n.a.",
                    "trust",    "bank",        "credit",    "union",       "financial",  "capital",  "fund",
                    "funds",    "holdings",    "partners",  "group",       "associates", "services", "solutions",
                    "ventures", "association", "institute", "university",  "college",    "hospital", "foundation",
                    "society",  "council",     "committee", "insurance",   "realty",     "title",    "mortgage"});
  config["org_indicators"] = std::move(org);

  Json passes = Json::array();
  passes.push_back(Json{{"name", "regex"}, {"description", "Structured patterns (SSN, phone, email, etc.)"}});
  passes.push_back(Json{{"name", "ner"}, {"description", "Named entity recognition (persons, orgs, locations)"}});
  passes.push_back(Json{{"name", "reconcile"}, {"description", "Merge overlapping detections, resolve conflicts"}});
  Json multi = Json::object();
  multi["_description"] = "Multi-pass detection configuration. Each pass can use different engines.";
  multi["enabled"] = true;
  multi["passes"] = std::move(passes);
  config["multi_pass"] = std::move(multi);
  return config;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The type test has to come first, since get_ref throws for a value that is not text. Such a value
// counts as not in the list, so a provider given as 5 is refused like an unknown name.
bool contains(const std::vector<std::string>& list, const Json& value) {
  return value.is_string() && std::find(list.begin(), list.end(), value.get_ref<const std::string&>()) != list.end();
}

// A value as the messages show it: text as it is, other values the way the configuration's
// original tooling printed them (True, None, ['a', 1], {'k': 2.5}).
std::string python_repr(const Json& value);

std::string python_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return python_repr(value);
}

std::string python_repr_text(const std::string& text) {
  // Single quotes are used unless the text holds a single quote and no double one: it's is shown
  // as "it's", while text with both kinds keeps single quotes and escapes those inside.
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  static const char* hex = "0123456789abcdef";
  // Works on bytes. They must be unsigned, or a byte of a UTF-8 sequence could turn negative and
  // pass the test for control characters; as it is, bytes from 0x80 up are copied unchanged. A
  // byte 0x1b comes out as \x1b.
  for (unsigned char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == static_cast<unsigned char>(quote))
      out += std::string("\\") + quote;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f)
      out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    else
      out += static_cast<char>(c);
  }
  out += quote;
  return out;
}

std::string python_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Kept apart from the signed case so that values above the int64_t maximum print as they are.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return format_json_float(value.get<double>());
    case Json::value_t::string:
      return python_repr_text(value.get<std::string>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + python_repr(value[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : ", ") + python_repr_text(key) + ": " + python_repr(item);
        first = false;
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

// Null when the value is no object or lacks the key, so lookups can be chained over input of
// unknown shape without throwing. The pointer leads into `object` and holds only until that is
// changed.
const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The test by which a section counts as given: one that is missing, null, empty or of another type
// is passed over.
bool non_empty_object(const Json* value) { return value && value->is_object() && !value->empty(); }

// ---- loading ----

// One layer file: nullopt when it does not exist; a file that cannot be used is skipped
// with "{warning_prefix}: {reason}".
std::optional<Json> read_layer(const fs::path& path, const std::string& warning_prefix) {
  std::error_code ec;
  // With an error code, a path that cannot be examined does not throw; it counts as absent, and no
  // warning is logged.
  if (!fs::exists(path, ec)) return std::nullopt;
  // The file may vanish or be unreadable after the test above, hence the second check.
  auto text = storage::read_file_if_exists(path);
  if (!text) {
    logger().warning(warning_prefix + ": cannot read " + path.filename().string());
    return std::nullopt;
  }
  auto parsed = parse_json(*text);
  if (!parsed) {
    logger().warning(warning_prefix + ": " + path.filename().string() + " is not valid JSON");
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    // Nothing can be merged from it; reads keep working on the other layers.
    logger().warning(warning_prefix + ": " + path.filename().string() + " does not hold a JSON object");
    return std::nullopt;
  }
  return parsed;
}

// ---- pattern checks ----

// Refuses any single allocation above this while compiling a user's pattern, so that a
// pattern whose compiled form explodes (nested counted repeats) fails instead of taking the
// machine's memory.
constexpr size_t kMaxCompileAllocation = 32u * 1024 * 1024;
// Parentheses nested deeper than this are a compile error, which bounds the recursion a pattern
// can demand of the compiler.
constexpr uint32_t kMaxParensNesting = 250;

// The limit is for one request, not for their sum. A null return makes PCRE2 give up with an
// out-of-memory error, which check_custom_pattern reports like any other fault of the pattern.
void* capped_malloc(PCRE2_SIZE size, void*) { return size > kMaxCompileAllocation ? nullptr : std::malloc(size); }
void capped_free(void* block, void*) { std::free(block); }

std::string pcre2_message(int code) {
  // PCRE2 ends the text with a zero even when it has to cut it to fit, so the loop below stops
  // inside the buffer. Each 32-bit unit is narrowed to one char.
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, 256);
  std::string msg;
  for (PCRE2_UCHAR* p = buf; *p; ++p) msg.push_back(static_cast<char>(*p < 0x80 ? *p : '?'));
  return msg;
}

}  // namespace

// Built once and shared by reference; callers that change settings work on a copy, as load_config
// does.
const Json& default_config() {
  static const Json config = build_defaults();
  return config;
}

// The order here is the order in which the error messages list the names.
const std::vector<std::string>& valid_ner_providers() {
  static const std::vector<std::string> providers{"builtin", "gliner", "regex_only", "spacy"};
  return providers;
}

const std::vector<std::string>& valid_ocr_providers() {
  static const std::vector<std::string> providers{"easyocr", "paddleocr", "tesseract"};
  return providers;
}

const std::vector<std::string>& valid_categories() {
  static const std::vector<std::string> categories = [] {
    std::vector<std::string> keys;
    for (const auto& [key, value] : default_config()["categories"].items()) keys.push_back(key);
    // Sorted so that the messages list the categories alphabetically, whatever order the JSON
    // object keeps its keys in.
    std::sort(keys.begin(), keys.end());
    return keys;
  }();
  return categories;
}

// Only objects are merged; arrays, plain values and null from the override replace what was there.
// {"a": {"x": 1, "y": [1, 2]}} under {"a": {"y": [3]}} gives {"a": {"x": 1, "y": [3]}}. A key can
// therefore be overridden but not removed. Both arguments must be objects, which read_layer
// ensures for files.
Json deep_merge(const Json& base, const Json& override_layer) {
  Json result = base;
  for (const auto& [key, value] : override_layer.items()) {
    auto it = result.find(key);
    if (it != result.end() && it->is_object() && value.is_object()) {
      *it = deep_merge(*it, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

fs::path global_config_path() { return storage::base_dir() / storage::CONFIG_DIR / storage::MATTER_DETECTION_FILE; }

fs::path matter_config_path(const std::string& matter_id) {
  return storage::safe_matter_dir(matter_id) / storage::MATTER_DETECTION_FILE;
}

// Later layers win, so the order of the two blocks matters. A layer that is missing or unusable
// leaves the ones beneath in force. Takes no lock itself, which lets the update functions call it
// while holding theirs.
Json load_config(const std::optional<std::string>& matter_id) {
  Json config = default_config();
  if (auto global = read_layer(global_config_path(), "Failed to load global config")) {
    config = deep_merge(config, *global);
    logger().debug("Loaded global detection config");
  }
  if (matter_id) {
    if (auto own = read_layer(matter_config_path(*matter_id), "Failed to load matter config")) {
      config = deep_merge(config, *own);
      logger().debug("Loaded matter config for " + *matter_id);
    }
  }
  return config;
}

// The matter's file alone, not merged. An update must start from this: saving the merged form
// would freeze today's global values into the matter, and later global changes would no longer
// reach it.
Json load_matter_override(const std::string& matter_id) {
  auto own = read_layer(matter_config_path(matter_id), "Failed to load matter override for " + matter_id);
  return own ? std::move(*own) : Json::object();
}

// Takes no lock; update_global_config and reset_global_config hold GlobalConfigLock around it, and
// a new caller that reads before it writes has to do the same.
void save_global_config(const Json& config) {
  // The data directory holds client data: keep what we create owner-only.
  storage::create_private_dir(storage::base_dir());
  storage::create_private_dir(storage::base_dir() / storage::CONFIG_DIR);
  storage::atomic_write_json(global_config_path(), config);
  logger().info("Saved global detection config");
}

// Expects the overrides only, as load_matter_override returns them, with the matter's lock held by
// the caller.
void save_matter_config(const std::string& matter_id, const Json& config) {
  storage::atomic_write_json(matter_config_path(matter_id), config);
  logger().info("Saved matter config for " + matter_id);
}

// One mutex for the whole process, created on first use. The explicit return type makes the lambda
// hand out a reference; a mutex cannot be copied. It does not exclude other processes, and a
// thread that already holds it must not take it again, so update_global_config cannot be called
// under it.
GlobalConfigLock::GlobalConfigLock()
    : m_lock([]() -> std::mutex& {
        static std::mutex mutex;
        return mutex;
      }()) {}

Json update_global_config(const Json& update) {
  // Held from the load to the save; otherwise two updates at once could both start from the same
  // state and the later save would undo the earlier.
  GlobalConfigLock lock;
  Json config = load_config();
  apply_config_updates(config, update);
  // The file now holds every setting, defaults included, so values in it hide later changes to the
  // built-in ones.
  save_global_config(config);
  return config;
}

// Writes the defaults out rather than deleting the file. Matter files are not touched, so their
// overrides still apply on top.
Json reset_global_config() {
  GlobalConfigLock lock;
  save_global_config(default_config());
  return default_config();
}

Json update_matter_config(const std::string& matter_id, const Json& update, const std::function<void()>& check) {
  storage::MatterLock lock(matter_id);
  // Runs under the lock, so what it establishes is not undone by another holder of that lock
  // before the save. If it throws, nothing has been read or written yet.
  check();
  Json own = load_matter_override(matter_id);
  // The defaults and the global file without this matter, used to recognise entries that exist but
  // that the matter has not overridden so far.
  const Json lower = load_config();
  apply_config_updates(own, update, &lower);
  save_matter_config(matter_id, own);
  // Returns the settings now in force for the matter, not just the overrides that were saved.
  return load_config(matter_id);
}

// Returns nullopt for a pattern that compiles, else the reason and where it was found. Decoding to
// UTF-32 first makes the length limit and the position count characters, not bytes: "(abc" is
// reported as a missing closing parenthesis at position 4.
std::optional<std::string> check_custom_pattern(const std::string& pattern) {
  const std::u32string text = to_u32(pattern);
  pcre2_general_context* general = pcre2_general_context_create(capped_malloc, capped_free, nullptr);
  pcre2_compile_context* context = general ? pcre2_compile_context_create(general) : nullptr;
  // Without a context the limits below could not be set, so this is raised as lack of memory and
  // not blamed on the pattern. Freeing a null general context does nothing.
  if (!context) {
    pcre2_general_context_free(general);
    throw std::bad_alloc();
  }
  pcre2_set_max_pattern_length(context, MAX_CUSTOM_PATTERN_LENGTH);
  pcre2_set_parens_nest_limit(context, kMaxParensNesting);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Compiled only to check it, never matched; the same options the engine's patterns use.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, context);
  std::optional<std::string> message;
  if (code) {
    pcre2_code_free(code);
  } else {
    message = pcre2_message(error) + " at position " + std::to_string(offset);
  }
  pcre2_compile_context_free(context);
  pcre2_general_context_free(general);
  return message;
}

// Stops at the first problem, in the order engines, categories, terms, patterns. It looks only at
// the fields named here; unknown keys pass without a message. A null provider, threshold,
// all_dates or min_confidence is treated as not given.
std::optional<std::string> validate_config_update(const Json& update) {
  if (const Json* engines = member(update, "engines"); non_empty_object(engines)) {
    if (const Json* ner = member(*engines, "ner"); non_empty_object(ner)) {
      const Json* provider = member(*ner, "provider");
      if (provider && !provider->is_null() && !contains(valid_ner_providers(), *provider))
        return "Invalid NER provider '" + python_str(*provider) + "'. Must be one of: " + join(valid_ner_providers());
      // Both bounds are allowed: 0.05 and 0.95 pass, 0.04 does not.
      const Json* threshold = member(*ner, "confidence_threshold");
      if (threshold && !threshold->is_null()) {
        // Booleans are not numbers in JSON; they would count as 1 and 0 and fail anyway.
        if (!threshold->is_number() || threshold->get<double>() < 0.05 || threshold->get<double>() > 0.95)
          return std::string("confidence_threshold must be between 0.05 and 0.95");
      }
    }
    if (const Json* ocr = member(*engines, "ocr"); non_empty_object(ocr)) {
      const Json* provider = member(*ocr, "provider");
      if (provider && !provider->is_null() && !contains(valid_ocr_providers(), *provider))
        return "Invalid OCR provider '" + python_str(*provider) + "'. Must be one of: " + join(valid_ocr_providers());
    }
  }
  if (const Json* categories = member(update, "categories"); non_empty_object(categories)) {
    // All keys are checked before any value, so an unknown category is reported ahead of a bad
    // setting in another one.
    for (const auto& [key, value] : categories->items()) {
      if (!contains(valid_categories(), Json(key)))
        return "Unknown category '" + key + "'. Valid: " + join(valid_categories());
    }
    // Detection drops a category's findings below its floor; a floor must be a confidence.
    for (const auto& [key, value] : categories->items()) {
      const Json* all_dates = member(value, "all_dates");
      if (all_dates && !all_dates->is_null() && !all_dates->is_boolean())
        return "all_dates of " + key + " must be true or false";
      // Unlike the threshold above, the full range with both ends is allowed, so 0 and 1 pass.
      const Json* floor = member(value, "min_confidence");
      if (floor && !floor->is_null() &&
          (!floor->is_number() || floor->get<double>() < 0.0 || floor->get<double>() > 1.0))
        return "min_confidence of " + key + " must be between 0 and 1";
    }
  }
  // Terms and patterns are compared with every text detection reads; none is longer than a line.
  const std::string too_long = " is longer than " + std::to_string(MAX_VALUE_CHARS) + " characters";
  for (const char* key : {"skip_terms", "legal_term_words", "org_indicators"}) {
    const Json* lists = member(update, key);
    if (!non_empty_object(lists)) continue;
    for (const auto& [list, terms] : lists->items()) {
      // Passes over entries beside the lists, such as "_description", which holds plain text.
      if (!terms.is_array()) continue;
      for (const Json& term : terms)
        if (term.is_string() && code_point_count(term.get_ref<const std::string&>()) > MAX_VALUE_CHARS)
          return std::string("A term of ") + key + "." + list + too_long;
    }
  }
  if (const Json* custom = member(update, "custom_patterns"); non_empty_object(custom)) {
    const Json* patterns = member(*custom, "patterns");
    if (patterns && patterns->is_array()) {
      for (const Json& item : *patterns) {
        const Json* regex = member(item, "regex");
        // An entry without a regex, or one that is no object, is not checked in this loop.
        if (!regex) continue;
        const Json* name = member(item, "name");
        // Checked before the name is used, because the messages below quote it.
        if (name && name->is_string() && code_point_count(name->get_ref<const std::string&>()) > MAX_VALUE_CHARS)
          return "A pattern name" + too_long;
        const std::string shown = name ? python_str(*name) : "?";
        // The length is tested ahead of check_custom_pattern, so an overlong regex is turned away
        // before it is compiled.
        if (regex->is_string() && code_point_count(regex->get_ref<const std::string&>()) > MAX_VALUE_CHARS)
          return "The regex of pattern '" + shown + "'" + too_long;
        if (!regex->is_string())
          return "Invalid regex in pattern '" + shown + "': first argument must be string or compiled pattern";
        if (auto error = check_custom_pattern(regex->get<std::string>()))
          return "Invalid regex in pattern '" + shown + "': " + *error;
      }
      // Detection gives a pattern's findings its category's token; a category outside the
      // ten would give tokens that decoding never sees. (A pattern without one is kept and
      // not run.)
      for (const Json& item : *patterns) {
        // A second loop, so a regex that does not compile in any entry is reported before an
        // unknown category. The category is shown with quotes when it is text and as its bare
        // value otherwise, for example 'FOO' or 5.
        const Json* category = member(item, "category");
        if (!category || category->is_null() || contains(valid_categories(), *category)) continue;
        const Json* name = member(item, "name");
        return "Unknown category " + python_repr(*category) + " in pattern '" + (name ? python_str(*name) : "?") +
               "'. Valid: " + join(valid_categories());
      }
    }
  }
  return std::nullopt;
}

namespace {

// Field-by-field update of the entries of `section` ("categories" or "engines").
void update_entries(Json& config, const std::string& section, const Json& changes, const Json* lower_layers) {
  const Json* current = member(config, section);
  // Works on a copy and starts empty when the section is missing, as in a matter's file that has
  // overridden nothing yet, or when it is no object.
  Json entries = current && current->is_object() ? *current : Json::object();
  for (const auto& [key, value] : changes.items()) {
    if (!value.is_object()) continue;
    auto it = entries.find(key);
    if (it == entries.end()) {
      // A matter's file holds overrides only: the entry starts with just the given fields,
      // and loading lays them over the lower layers' entry.
      const Json* lower_section = lower_layers ? member(*lower_layers, section) : nullptr;
      const Json* lower_entry = lower_section ? member(*lower_section, key) : nullptr;
      // Without lower layers, as for the global configuration, an unknown key is dropped. With
      // them it is added only if a lower layer has such an entry, so a matter cannot bring in new
      // categories or engines.
      if (lower_entry && lower_entry->is_object()) entries[key] = value;
      continue;
    }
    if (!it->is_object()) *it = Json::object();
    // Fields not named in the update stay: {"enabled": false} updated with {"min_confidence": 0.6}
    // holds both afterwards. A field's value is replaced whole, not merged.
    for (const auto& [field, field_value] : value.items()) (*it)[field] = field_value;
  }
  // `current` points into the old section and must not be used after this.
  config[section] = std::move(entries);
}

}  // namespace

// Changes `config` in place: categories and engines field by field, the sections named below as a
// whole. Other keys of the update, such as "multi_pass", are ignored. Pass `lower_layers` only
// when `config` holds a matter's overrides; a merged configuration already contains its entries.
void apply_config_updates(Json& config, const Json& update, const Json* lower_layers) {
  if (const Json* categories = member(update, "categories"); non_empty_object(categories))
    update_entries(config, "categories", *categories, lower_layers);
  if (const Json* engines = member(update, "engines"); non_empty_object(engines))
    update_entries(config, "engines", *engines, lower_layers);
  for (const char* key : {"skip_terms", "legal_term_words", "org_indicators", "custom_patterns"}) {
    const Json* value = member(update, key);
    // The section is stored as given, but on loading deep_merge fills in the lists it lacks from
    // the layers beneath. To empty a list, send it as an empty array: {"person": []} under
    // "skip_terms" clears that list and leaves "global" to the lower layers.
    if (value && !value->is_null()) config[key] = *value;
  }
}

}  // namespace velmora::engine
