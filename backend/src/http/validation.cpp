/*
 * Turns request bodies, query strings, path parameters and forms into typed values, gathering
 * failures in one list instead of stopping at the first. A factory or the constructor fills
 * m_object and the location prefix; the typed getters then look a field up, check it and coerce it
 * where needed. A failed check records an entry through add_error and returns nullopt or a neutral
 * value such as an empty string, 0 or an empty list. Those values mean something only once
 * finish() has returned without throwing, so call it after the last getter and before acting on
 * the results.
 */
#include "http/validation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "util/text.h"

namespace velmora::http {

namespace {
// Form fields are reported under "body", as JSON fields are, so a client sees the same error
// location for either encoding.
const char* source_name(Source s) {
  switch (s) {
    case Source::Body:
      return "body";
    case Source::Query:
      return "query";
    case Source::Path:
      return "path";
    case Source::Form:
      return "body";
  }
  return "body";
}

std::string plural(size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// Whole numbers print without a decimal part, so a limit of 5.0 reads "5" in a message. The 1e15
// cap keeps the cast to long long in range and sends infinities to the float formatter.
std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return format_json_float(v);
}

// Same split as number_text, so that the limit in "ctx" is 5 and not 5.0, matching the message
// text.
Json number_json(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return Json(static_cast<long long>(v));
  return Json(v);
}

// Matches anywhere in the value: "b+" accepts "abc". The pattern is compiled on each call, and one
// that does not compile counts as no match, so the caller reports a pattern mismatch rather than
// failing the request.
bool search_pattern(const std::string& pattern, const std::string& value) {
  try {
    std::regex re(pattern, std::regex::ECMAScript);
    return std::regex_search(value, re);
  } catch (const std::regex_error&) {
    return false;
  }
}
}  // namespace

// Leaves m_params false whatever the source, so "missing" errors carry the whole object as their
// input. A value that is not an object is not refused here; its fields simply read as absent.
Validator::Validator(Json object, std::vector<Json> loc_prefix, Source source)
    : m_object(std::move(object)), m_prefix(std::move(loc_prefix)), m_source(source) {}

Validator Validator::take_json_body(Request& req) {
  Validator v = for_json_body(req);
  // Swapping with a temporary frees the buffer, where clear() may keep its capacity. It comes
  // after parsing because for_json_body reads req.body; if that throws 415, the body stays as it
  // was.
  std::string().swap(req.body);
  return v;
}

Validator Validator::for_json_body(const Request& req) {
  Validator v;
  v.m_source = Source::Body;
  v.m_prefix = {Json("body")};
  // A form sent to a route that reads JSON is not read as anything else.
  if (const std::string type = req.media_type(); !type.empty() && type != "application/json")
    throw HttpError(415, Json("Unsupported media type: this request takes application/json"));
  // all_of is true for an empty range, so an empty body and a blank one both count as missing. The
  // media type was tested first, so a blank body with another declared type still gets 415.
  if (std::all_of(req.body.begin(), req.body.end(), [](char c) { return is_space(static_cast<unsigned char>(c)); })) {
    v.add_error("missing", {}, "Field required", Json());
    v.m_object = Json::object();
    v.m_body_failed = true;
    return v;
  }
  auto parsed = parse_json(req.body);
  if (!parsed) {
    // The error must be added before m_body_failed is set: its path is not empty, and add_error
    // drops such entries once the flag is on. The location becomes ["body", 0].
    v.add_error("json_invalid", {Json(0)}, "JSON decode error", Json::object(), Json{{"error", "Expecting value"}});
    v.m_object = Json::object();
    v.m_body_failed = true;
    return v;
  }
  if (!parsed->is_object()) {
    v.add_error("model_attributes_type", {}, "Input should be a valid dictionary or object to extract fields from",
                *parsed);
    v.m_object = Json::object();
    v.m_body_failed = true;
    return v;
  }
  v.m_object = std::move(*parsed);
  return v;
}

// Copies the parameters into a JSON object so that the same getters serve them and JSON bodies. If
// a name comes up twice, the later value replaces the earlier one.
Validator Validator::for_params(const Request& req, Source source) {
  Validator v;
  v.m_source = source;
  v.m_prefix = {Json(source_name(source))};
  v.m_params = true;
  v.m_object = Json::object();
  if (source == Source::Query) {
    for (const auto& [k, val] : req.query) v.m_object[k] = val;
  } else if (source == Source::Path) {
    for (const auto& [k, val] : req.path_params) v.m_object[k] = val;
  } else {
    for (const auto& [k, val] : req.form) v.m_object[k] = val;
  }
  return v;
}

std::vector<Json> Validator::loc(const std::string& name) const {
  std::vector<Json> l = m_prefix;
  l.emplace_back(name);
  return l;
}

void Validator::add_error(const std::string& type, const std::vector<Json>& path, const std::string& msg,
                          const Json& input, const Json& ctx) {
  if (m_body_failed && !path.empty()) return;
  Json e = Json::object();
  e["type"] = type;
  Json l = Json::array();
  for (const auto& p : m_prefix) l.push_back(p);
  for (const auto& p : path) l.push_back(p);
  e["loc"] = l;
  e["msg"] = msg;
  e["input"] = input;
  if (!ctx.is_null()) e["ctx"] = ctx;
  m_errors.push_back(std::move(e));
}

// Entries are copied as they are, since their locations already hold the other validator's prefix.
// Build the nested validator with the full prefix, for example body, items, 2.
void Validator::absorb(const Validator& other) {
  for (const auto& e : other.m_errors) m_errors.push_back(e);
}

void Validator::finish() const {
  if (!m_errors.empty()) throw ValidationError(m_errors);
}

// The pointer leads into m_object, so it must not be kept across a change to that object.
const Json* Validator::field(const std::string& name) const {
  auto it = m_object.find(name);
  if (it == m_object.end()) return nullptr;
  return &*it;
}

bool Validator::has(const std::string& name) const {
  const Json* f = field(name);
  return f && !f->is_null();
}

std::optional<std::string> Validator::string_field(const std::string& name, const StringRule& rule, bool required) {
  const Json* f = field(name);
  // An explicit null for a required field differs by source: in a JSON body it goes on to
  // checked_string and is reported as string_type, while for parameters it is reported as missing.
  // An optional null is treated as absent.
  if (!f || (f->is_null() && !required) || (f->is_null() && m_params)) {
    if (required) add_error("missing", {Json(name)}, "Field required", m_params ? Json() : m_object);
    return std::nullopt;
  }
  return checked_string({Json(name)}, *f, rule);
}

std::optional<std::string> Validator::checked_string(const std::vector<Json>& path, const Json& value,
                                                     const StringRule& rule) {
  if (!value.is_string()) {
    add_error("string_type", path, "Input should be a valid string", value);
    return std::nullopt;
  }
  // get_ref throws on another JSON type, so the string test above has to come first. Length is
  // counted in code points, not bytes: "éàü" has length 3 and passes max(3) although it takes 6
  // bytes in UTF-8. The rules form one else-if chain, so a string yields at most one error.
  const std::string& s = value.get_ref<const std::string&>();
  size_t len = code_point_count(s);
  bool ok = true;
  if (rule.min_length && len < *rule.min_length) {
    add_error("string_too_short", path, "String should have at least " + plural(*rule.min_length, "character"), s,
              Json{{"min_length", *rule.min_length}});
    ok = false;
  } else if (rule.max_length && len > *rule.max_length) {
    add_error("string_too_long", path, "String should have at most " + plural(*rule.max_length, "character"), s,
              Json{{"max_length", *rule.max_length}});
    ok = false;
  } else if (rule.pattern && !search_pattern(*rule.pattern, s)) {
    add_error("string_pattern_mismatch", path, "String should match pattern '" + *rule.pattern + "'", s,
              Json{{"pattern", *rule.pattern}});
    ok = false;
  }
  if (!ok) return std::nullopt;
  return s;
}

std::optional<std::string> Validator::list_string(const std::string& name, size_t index, const Json& item,
                                                  const StringRule& rule) {
  return checked_string({Json(name), Json(index)}, item, rule);
}

std::string Validator::required_string(const std::string& name, const StringRule& rule) {
  return string_field(name, rule, true).value_or("");
}

std::optional<std::string> Validator::optional_string(const std::string& name, const StringRule& rule) {
  return string_field(name, rule, false);
}

std::string Validator::take_string(const std::string& name, const StringRule& rule) {
  if (!string_field(name, rule, true)) return std::string();
  // The check above guarantees that the field exists and is a string, so operator[] adds nothing
  // and get_ref cannot throw. Read the field by other getters before this call, because afterwards
  // its text is gone from m_object, including from the input shown in later "missing" errors.
  return std::move(m_object[name].get_ref<std::string&>());
}

std::optional<double> Validator::number_field(const std::string& name, const NumberRule& rule, bool required,
                                              bool integer) {
  const Json* f = field(name);
  // Unlike string_field, a null in a required number field is reported as missing for JSON bodies
  // too.
  if (!f || f->is_null()) {
    if (required) add_error("missing", {Json(name)}, "Field required", m_params ? Json() : m_object);
    return std::nullopt;
  }
  double v = 0;
  const char* type_msg = integer ? "Input should be a valid integer" : "Input should be a valid number";
  if (f->is_boolean()) {
    // JSON booleans are accepted as numbers, so true passes ge(1) as the value 1.
    v = f->get<bool>() ? 1 : 0;
  } else if (f->is_number_integer() || f->is_number_unsigned()) {
    v = f->get<double>();
  } else if (f->is_number_float()) {
    v = f->get<double>();
    // 3.0 is accepted for an integer field as 3; 3.5 is refused.
    if (integer && std::floor(v) != v) {
      add_error("int_from_float", {Json(name)}, "Input should be a valid integer, got a number with a fractional part",
                *f);
      return std::nullopt;
    }
  } else if (f->is_string()) {
    std::string s = strip(f->get<std::string>());
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12abc" leaves end at "a" and is
    // refused. An empty string also leaves end at the terminator, hence the separate test. For
    // integer fields "5.0" passes and "5.5" does not.
    bool parsed = !s.empty() && end && *end == '\0';
    if (integer && parsed && std::floor(v) != v) parsed = false;
    if (!parsed) {
      add_error(integer ? "int_parsing" : "float_parsing", {Json(name)},
                std::string(type_msg) +
                    (integer ? ", unable to parse string as an integer" : ", unable to parse string as a number"),
                *f);
      return std::nullopt;
    }
  } else {
    add_error(integer ? "int_type" : "float_type", {Json(name)}, type_msg, *f);
    return std::nullopt;
  }
  // An integer field holds a 64-bit integer; a larger one would wrap into another number.
  if (integer && (f->is_number_unsigned() ? f->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                                          : !(v >= -9223372036854775808.0 && v < 9223372036854775808.0))) {
    // Unsigned values are compared as integers because 9223372036854775807 as a double rounds up
    // to 2^63, which the double comparison refuses. That comparison is written negated so that NaN
    // would fail it as well.
    add_error("int_parsing_size", {Json(name)}, "Unable to parse input string as an integer, exceeded maximum size",
              *f);
    return std::nullopt;
  }
  auto bound = [&](const char* type, const char* words, const char* key, double limit) {
    add_error(type, {Json(name)}, std::string("Input should be ") + words + " " + number_text(limit), *f,
              Json{{key, number_json(limit)}});
  };
  // Only the first broken bound is reported. The comma expression records the error, then returns
  // nullopt: 7 against le(5) gives "Input should be less than or equal to 5" with ctx {"le": 5}.
  if (rule.ge_ && v < *rule.ge_)
    return bound("greater_than_equal", "greater than or equal to", "ge", *rule.ge_), std::nullopt;
  if (rule.gt_ && v <= *rule.gt_) return bound("greater_than", "greater than", "gt", *rule.gt_), std::nullopt;
  if (rule.le_ && v > *rule.le_)
    return bound("less_than_equal", "less than or equal to", "le", *rule.le_), std::nullopt;
  if (rule.lt_ && v >= *rule.lt_) return bound("less_than", "less than", "lt", *rule.lt_), std::nullopt;
  return v;
}

/// The field's integer exactly: a JSON integer as it was written (a double holds only 53 bits),
/// anything else from its checked value.
int64_t Validator::exact_int(const std::string& name, double checked) const {
  const Json* f = field(name);
  if (f && (f->is_number_integer() || f->is_number_unsigned())) return f->get<int64_t>();
  // Call this only with a value number_field accepted for an integer field: its range check is
  // what keeps the cast defined. The string "42" arrives here as 42.0.
  return static_cast<int64_t>(checked);
}

int64_t Validator::required_int(const std::string& name, const NumberRule& rule) {
  auto v = number_field(name, rule, true, true);
  return v ? exact_int(name, *v) : 0;
}

std::optional<int64_t> Validator::optional_int(const std::string& name, const NumberRule& rule) {
  auto v = number_field(name, rule, false, true);
  if (!v) return std::nullopt;
  return exact_int(name, *v);
}

std::optional<double> Validator::optional_number(const std::string& name, const NumberRule& rule) {
  return number_field(name, rule, false, false);
}

std::optional<bool> Validator::optional_bool(const std::string& name) {
  const Json* f = field(name);
  if (!f || f->is_null()) return std::nullopt;
  if (f->is_boolean()) return f->get<bool>();
  // Only the integers 0 and 1 count as booleans; 2 or 1.0 falls through to bool_type.
  if (f->is_number_integer() && (f->get<int64_t>() == 0 || f->get<int64_t>() == 1)) return f->get<int64_t>() == 1;
  if (f->is_string()) {
    std::string s = to_lower(f->get<std::string>());
    if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
    if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return false;
    add_error("bool_parsing", {Json(name)}, "Input should be a valid boolean, unable to interpret input", *f);
    return std::nullopt;
  }
  add_error("bool_type", {Json(name)}, "Input should be a valid boolean", *f);
  return std::nullopt;
}

std::optional<std::string> Validator::optional_choice(const std::string& name,
                                                      const std::vector<std::string>& choices) {
  const Json* f = field(name);
  if (!f || f->is_null()) return std::nullopt;
  if (f->is_string()) {
    for (const auto& c : choices)
      if (c == f->get<std::string>()) return c;
  }
  std::string expected;
  for (size_t i = 0; i < choices.size(); ++i) {
    // Builds a readable list: three choices give 'a', 'b' or 'c', and two give 'a' or 'b'.
    if (i) expected += (i + 1 == choices.size()) ? " or " : ", ";
    expected += "'" + choices[i] + "'";
  }
  add_error("literal_error", {Json(name)}, "Input should be " + expected, *f, Json{{"expected", expected}});
  return std::nullopt;
}

std::optional<Json> Validator::optional_list(const std::string& name) {
  const Json* f = field(name);
  if (!f || f->is_null()) return std::nullopt;
  if (!f->is_array()) {
    add_error("list_type", {Json(name)}, "Input should be a valid list", *f);
    return std::nullopt;
  }
  // Returns a copy, with the items unchecked. Pass string items to list_string, or build a
  // Validator for each object item and absorb its errors.
  return *f;
}

Json Validator::required_list(const std::string& name) {
  const Json* f = field(name);
  if (!f) {
    add_error("missing", {Json(name)}, "Field required", m_object);
    return Json::array();
  }
  auto v = optional_list(name);
  // optional_list accepts null silently but has already reported any other wrong type. Adding the
  // error just for null gives exactly one entry in either case.
  if (!v && f->is_null()) add_error("list_type", {Json(name)}, "Input should be a valid list", *f);
  return v.value_or(Json::array());
}

std::optional<Json> Validator::optional_object(const std::string& name) {
  const Json* f = field(name);
  if (!f || f->is_null()) return std::nullopt;
  if (!f->is_object()) {
    add_error("dict_type", {Json(name)}, "Input should be a valid dictionary", *f);
    return std::nullopt;
  }
  // To check the inner fields, give this copy to a new Validator with an extended prefix and
  // absorb the result.
  return *f;
}

}  // namespace velmora::http
