#pragma once
// The two JSON byte forms every file, record and event of the system uses.
//
// File form: two-space indentation, keys in build order, pure ASCII (\uXXXX escapes with
// surrogate pairs), no final newline. Line form: one line, ", " and ": " separators.
// Floats print as the shortest text that reads back to the same double, positional between
// 1e-4 and 1e16 and with an exponent outside ("0.95", "1.0", "1e-05", "1e+16").
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using Json = nlohmann::ordered_json;

/// Indented, ASCII-only form used for state files.
std::string dump_json_file(const Json& value, int indent = 2);

/// One-line form used for audit records, lifecycle events and stream events.
std::string dump_json_line(const Json& value);

/// Compact form of HTTP replies: "," and ":" separators, UTF-8 kept as it is.
std::string dump_json_wire(const Json& value);

/// A double printed the way the file and line forms print it.
std::string format_json_float(double value);

/// A JSON string literal (with quotes), non-ASCII escaped.
std::string json_quote(std::string_view utf8);

/// Deepest nesting of arrays and objects that parse_json accepts. Every value read from outside
/// passes through parse_json, so code that walks a Json recursively meets at most this depth
/// (plus the few levels a reply wraps around it).
inline constexpr size_t MAX_JSON_DEPTH = 512;

/// Parses JSON text; nullopt when it is not valid JSON or nests deeper than MAX_JSON_DEPTH.
std::optional<Json> parse_json(std::string_view text);

/// A confidence or ratio rounded to `digits` decimals the way the reference rounds
/// (round-half-even on the exact binary value).
double round_to(double value, int digits);

}  // namespace velmora
