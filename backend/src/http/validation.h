#pragma once
// Typed validation of bodies and parameters. Every rule that fails adds one entry to the
// 422 reply {"detail": [{"type", "loc", "msg", "input", "ctx"?}, ...]}, the shape the common
// Python API frameworks use; finish() throws when any rule failed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/types.h"

namespace velmora::http {

class ValidationError : public Error {
 public:
  explicit ValidationError(Json errors) : Error(Fault::BadValue, "validation failed"), m_errors(std::move(errors)) {}
  const Json& errors() const { return m_errors; }

 private:
  Json m_errors;
};

/// Rules for a text field, built fluently: StringRule().min(1).max(200).
struct StringRule {
  std::optional<size_t> min_length;
  std::optional<size_t> max_length;
  std::optional<std::string> pattern;  ///< searched like re.search (anchor it with ^...$)

  StringRule& min(size_t n) {
    min_length = n;
    return *this;
  }
  StringRule& max(size_t n) {
    max_length = n;
    return *this;
  }
  StringRule& match(std::string p) {
    pattern = std::move(p);
    return *this;
  }
};

/// Bounds for a number field, built fluently: NumberRule().ge(1).le(5).
struct NumberRule {
  std::optional<double> ge_;
  std::optional<double> le_;
  std::optional<double> gt_;
  std::optional<double> lt_;

  NumberRule& ge(double v) {
    ge_ = v;
    return *this;
  }
  NumberRule& le(double v) {
    le_ = v;
    return *this;
  }
  NumberRule& gt(double v) {
    gt_ = v;
    return *this;
  }
  NumberRule& lt(double v) {
    lt_ = v;
    return *this;
  }
};

/// Where a value comes from: the JSON body, the query string, the path or a form.
enum class Source { Body, Query, Path, Form };

class Validator {
 public:
  /// Body validation: parses the request body as a JSON object (422 json_invalid /
  /// model_attributes_type otherwise; an empty body is a missing body). A body of another
  /// declared media type is refused with 415.
  static Validator for_json_body(const Request& req);
  /// for_json_body for a body that may be large (a whole text): the raw body is released
  /// once parsed, so that the text is not held twice.
  static Validator take_json_body(Request& req);
  /// Query-string (or path, or form) validation.
  static Validator for_params(const Request& req, Source source);
  /// Validates an already-parsed JSON value (a body, or an item of a list).
  Validator(Json object, std::vector<Json> loc_prefix, Source source = Source::Body);

  std::string required_string(const std::string& name, const StringRule& rule = {});
  std::optional<std::string> optional_string(const std::string& name, const StringRule& rule = {});
  /// required_string for a field that may be large (a whole text): the value is moved out of
  /// the parsed body, whose field is left an empty string.
  std::string take_string(const std::string& name, const StringRule& rule = {});
  int64_t required_int(const std::string& name, const NumberRule& rule = {});
  std::optional<int64_t> optional_int(const std::string& name, const NumberRule& rule = {});
  std::optional<double> optional_number(const std::string& name, const NumberRule& rule = {});
  std::optional<bool> optional_bool(const std::string& name);
  /// A string that must equal one of `choices` (literal_error otherwise).
  std::optional<std::string> optional_choice(const std::string& name, const std::vector<std::string>& choices);
  /// Raw JSON of a field of the expected kind ("list" or "dict"); nullopt when absent or null.
  std::optional<Json> optional_list(const std::string& name);
  Json required_list(const std::string& name);
  std::optional<Json> optional_object(const std::string& name);
  /// Item `index` of the list field `name`, checked as a string field is (errors at name.index).
  std::optional<std::string> list_string(const std::string& name, size_t index, const Json& item,
                                         const StringRule& rule = {});
  /// Whether the field is present (and not null).
  bool has(const std::string& name) const;
  /// The parsed object being validated.
  const Json& object() const { return m_object; }

  /// Adds an error at loc prefix + path.
  void add_error(const std::string& type, const std::vector<Json>& path, const std::string& msg, const Json& input,
                 const Json& ctx = Json());
  /// Merges the errors of a nested validator (e.g. for list items).
  void absorb(const Validator& other);
  bool ok() const { return m_errors.empty(); }
  /// Throws ValidationError when any rule failed.
  void finish() const;
  const Json& errors() const { return m_errors; }

 private:
  Validator() = default;
  const Json* field(const std::string& name) const;
  std::optional<std::string> string_field(const std::string& name, const StringRule& rule, bool required);
  std::optional<std::string> checked_string(const std::vector<Json>& path, const Json& value, const StringRule& rule);
  std::optional<double> number_field(const std::string& name, const NumberRule& rule, bool required, bool integer);
  int64_t exact_int(const std::string& name, double checked) const;
  std::vector<Json> loc(const std::string& name) const;

  Json m_object = Json::object();
  std::vector<Json> m_prefix;
  Source m_source = Source::Body;
  bool m_params = false;  ///< values are strings to be coerced (query, path, form)
  Json m_errors = Json::array();
  bool m_body_failed = false;  ///< the body itself was refused: fields are not checked
};

}  // namespace velmora::http
