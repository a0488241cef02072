/*
 * Answers a handler's lookups on its request, carries refusals as exceptions and builds the
 * replies that handlers return. A refusal starts in fail or stop_if_requested as an HttpError,
 * whose Fault is derived from its status, and rethrow_refusal lets it pass through a handler's own
 * catch-all. The reply builders only fill in a Response: a file is not opened and an event
 * producer is not run here. A download name goes through plain_download_name before it reaches a
 * header.
 */
#include "http/types.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "util/text.h"

namespace velmora::http {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // The unsigned char parameters keep bytes above 0x7f from reaching tolower as negative values,
  // which would be undefined. Names differing only in case compare as equal, so "content-type"
  // finds "Content-Type".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

std::string Request::header(const std::string& name) const {
  // An absent header and one sent empty both give "".
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::media_type() const {
  std::string ct = header("Content-Type");
  // "Application/JSON; charset=utf-8" is cut at the semicolon and becomes "application/json".
  auto semi = ct.find(';');
  if (semi != std::string::npos) ct = ct.substr(0, semi);
  return to_lower(strip(ct));
}

const std::string& Request::path_param(const std::string& name) const {
  // Static, because the method returns a reference that must outlive the call when the name is
  // unknown.
  static const std::string empty;
  auto it = path_params.find(name);
  return it == path_params.end() ? empty : it->second;
}

std::optional<std::string> Request::query_param(const std::string& name) const {
  // The last value wins, as the common Python frameworks read a repeated scalar parameter.
  auto range = query.equal_range(name);
  if (range.first == range.second) return std::nullopt;
  // range.second is one past the last match, so stepping back is valid only after the empty check
  // above.
  return std::prev(range.second)->second;
}

std::optional<std::string> Request::form_field(const std::string& name) const {
  auto range = form.equal_range(name);
  if (range.first == range.second) return std::nullopt;
  return std::prev(range.second)->second;
}

std::vector<const UploadedFile*> Request::files_named(const std::string& field) const {
  std::vector<const UploadedFile*> out;
  // The pointers lead into `files`: they dangle once that vector changes or the request is gone.
  for (const auto& f : files)
    if (f.field == field) out.push_back(&f);
  return out;
}

namespace {
Fault kind_of_status(int status) {
  switch (status) {
    case 404:
      return Fault::NotFound;
    case 409:
      return Fault::Conflict;
    case 413:
      return Fault::TooLarge;
    case 503:
      return Fault::Cancelled;
    default:
      // Reached by the statuses not listed above: 500 gives Internal, 400 and 422 give BadValue.
      return status >= 500 ? Fault::Internal : Fault::BadValue;
  }
}
}  // namespace

HttpError::HttpError(int status, Json detail)
    : Error(kind_of_status(status), "http error " + std::to_string(status)), m_status(status), m_body(Json::object()) {
  m_body["detail"] = std::move(detail);
}

// The unnamed bool only tells this overload from the public one; the body is kept as given,
// without a "detail" wrapper.
HttpError::HttpError(int status, Json body, bool)
    : Error(kind_of_status(status), "http error " + std::to_string(status)),
      m_status(status),
      m_body(std::move(body)) {}

HttpError HttpError::with_body(int status, Json body) { return HttpError(status, std::move(body), true); }

void fail(int status, const std::string& message) { throw HttpError(status, Json(message)); }

void stop_if_requested(const Request& req) {
  if (req.stop_token.stop_requested()) fail(503, "The request was cancelled");
}

void rethrow_refusal() {
  try {
    // Needs an exception being handled: outside a catch block this would terminate the program.
    throw;
  } catch (const HttpError&) {
    // Caught ahead of its base Error, so an HttpError passes on whatever its status, even a 500
    // whose fault is Internal.
    throw;
  } catch (const Error& e) {
    // A bare throw keeps the object's full type; `throw e` would slice it to Error.
    if (e.is_refusal()) throw;
  } catch (...) {
  }
}

Response json_response(const Json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dump_json_wire(value);
  return r;
}

Response text_response(std::string body, std::string media_type, int status) {
  Response r;
  r.status = status;
  r.content_type = std::move(media_type);
  r.body = std::move(body);
  return r;
}

std::string plain_download_name(const std::string& name) {
  // The last component of whatever path the name came with, without control characters.
  const size_t slash = name.find_last_of("/\\");
  // "C:\docs\a.txt" gives "a.txt", while "docs/" leaves nothing and ends as "download".
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  base.erase(std::remove_if(base.begin(), base.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
             base.end());
  // Stripped after the control characters are gone, so spaces they had shielded go too and the
  // check below sees the final name.
  base = strip(base);
  if (base.empty() || base == "." || base == "..") return "download";
  return base;
}

namespace {
std::string content_disposition(const std::string& raw_name) {
  const std::string name = plain_download_name(raw_name);
  bool ascii = std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  // A quote would end the quoted string early. A backslash needs no test, as plain_download_name
  // has already cut the name after the last one.
  if (ascii && name.find('"') == std::string::npos) return "attachment; filename=\"" + name + "\"";
  // RFC 5987 form for names that a quoted string cannot carry.
  std::string enc;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      enc.push_back(static_cast<char>(c));
    } else {
      enc.push_back('%');
      // Each byte becomes two hex digits, so "é" in UTF-8 (C3 A9) is written "%C3%A9". With a
      // signed char the shift could give a negative index.
      enc.push_back(hex[c >> 4]);
      enc.push_back(hex[c & 0xF]);
    }
  }
  return "attachment; filename*=utf-8''" + enc;
}
}  // namespace

Response file_response(const std::filesystem::path& path, const std::string& media_type,
                       const std::string& download_name) {
  Response r;
  r.content_type = media_type;
  // Only the path is kept; a caller sending a temporary file has to set file_owner itself.
  r.file = path;
  if (!download_name.empty()) r.headers.emplace_back("Content-Disposition", content_disposition(download_name));
  return r;
}

Response bytes_response(std::string bytes, const std::string& media_type, const std::string& download_name) {
  Response r;
  r.content_type = media_type;
  r.body = std::move(bytes);
  if (!download_name.empty()) r.headers.emplace_back("Content-Disposition", content_disposition(download_name));
  return r;
}

Response event_stream(std::function<void(EventSink&)> producer) {
  Response r;
  r.content_type = "text/event-stream";
  // The producer runs after this returns, so whatever it captures must live that long.
  r.stream = std::move(producer);
  r.headers.emplace_back("Cache-Control", "no-cache");
  // Asks a proxy such as nginx to pass events on at once instead of buffering them.
  r.headers.emplace_back("X-Accel-Buffering", "no");
  return r;
}

std::string guess_media_type(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".doc", "application/msword"},
      {".wasm", "application/wasm"}};
  // Only the last extension counts, in any case: "app.min.JS" is looked up as ".js".
  auto it = types.find(to_lower(path.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace velmora::http
