#pragma once
// Request, reply and error types of our web layer. Handlers are plain functions
// `Response handler(Request&)`; they throw HttpError to refuse a request.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/stop_token.h"
#include "util/error.h"
#include "util/json.h"

namespace velmora::http {

/// One part of a multipart body that carried a file name.
struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

class Request {
 public:
  std::string method;
  std::string path;  ///< percent-decoded path, without the query
  std::map<std::string, std::string> path_params;
  std::multimap<std::string, std::string> query;  ///< decoded query parameters
  Headers headers;
  std::string body;                              ///< raw body (empty for multipart: see files / form)
  std::vector<UploadedFile> files;               ///< multipart parts that carried a file name
  std::multimap<std::string, std::string> form;  ///< multipart text parts and URL-encoded fields
  std::string remote_addr;
  int server_port = 0;  ///< the port the request came in on; 0 when called in-process
  /// Whether the client has gone or the server is stopping: long work asks it and ends early.
  StopToken stop_token;

  std::string header(const std::string& name) const;
  /// The media type of the body without parameters, lower-cased ("application/json").
  std::string media_type() const;
  const std::string& path_param(const std::string& name) const;
  std::optional<std::string> query_param(const std::string& name) const;
  std::optional<std::string> form_field(const std::string& name) const;
  /// All file parts sent under a field name, in body order.
  std::vector<const UploadedFile*> files_named(const std::string& field) const;
};

class EventSink;

/// A reply. Exactly one of body, file or stream is the content.
struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;  ///< send this file's bytes
  std::shared_ptr<const void> file_owner;     ///< held until the file is sent (a temporary file's owner)
  std::function<void(EventSink&)> stream;     ///< server-sent events producer
};

/// A refusal a route words itself: `status` with body {"detail": detail} (or a custom body when
/// given). Its kind follows the status.
class HttpError : public Error {
 public:
  HttpError(int status, Json detail);
  static HttpError with_body(int status, Json body);
  int status() const { return m_status; }
  const Json& body() const { return m_body; }

 private:
  HttpError(int status, Json body, bool);
  int m_status;
  Json m_body;
};

/// Throws HttpError(status, {"detail": message}).
[[noreturn]] void fail(int status, const std::string& message);

/// Long work that is not wanted any more (its client has gone, or the server is stopping)
/// ends here with 503 "The request was cancelled", before it keeps or writes anything more.
void stop_if_requested(const Request& req);

/// For a catch-all that words a failure of ours: called in its handler, rethrows the error
/// being handled when it refuses the request (an HttpError, or an Error of any fault but
/// Internal), so that the refusal is answered as on every other route; else returns.
void rethrow_refusal();

/// JSON reply in the compact wire form (UTF-8, "," and ":" separators).
Response json_response(const Json& value, int status = 200);
/// Plain reply with the given media type.
Response text_response(std::string body, std::string media_type, int status = 200);
/// A file name fit to offer a download under: the last component of `name` (which may carry
/// a client's path), without control characters; "download" when nothing is left.
std::string plain_download_name(const std::string& name);

/// A file or bytes sent for download; `download_name` (made plain) sets Content-Disposition:
/// attachment.
Response file_response(const std::filesystem::path& path, const std::string& media_type,
                       const std::string& download_name = "");
Response bytes_response(std::string bytes, const std::string& media_type, const std::string& download_name = "");
/// A server-sent-event stream. The producer runs on its own thread; each EventSink::send
/// writes "data: <one-line JSON>\n\n". send() returns false once the client has gone.
Response event_stream(std::function<void(EventSink&)> producer);

/// Media type guessed from a file extension ("application/octet-stream" when unknown).
std::string guess_media_type(const std::filesystem::path& path);

class EventSink {
 public:
  virtual ~EventSink() = default;
  /// Queues one event; false when the client went away (the producer should stop).
  virtual bool send(const Json& event) = 0;
  /// Queues one event already written in the one-line form (dump_json_line), for an event too
  /// large to hold twice; by default it is read back and sent as send() would.
  virtual bool send_line(std::string line) {
    std::optional<Json> event = parse_json(line);
    return event && send(*event);
  }
  /// Queues a part of one event in the one-line form: the parts given up to the one marked
  /// `last` make one line, as send_line would send it, written as it is made for an event too
  /// large to hold. No other event may come between the parts. By default the parts are
  /// gathered and given to send_line.
  virtual bool send_line_part(std::string part, bool last) {
    m_pending_line += part;
    if (!last) return true;
    std::string line = std::move(m_pending_line);
    m_pending_line.clear();
    return send_line(std::move(line));
  }
  /// True once the client went away or the server is stopping.
  virtual bool cancelled() const = 0;
  /// The same question as a token, for work that takes a `should_stop` callback.
  virtual StopToken stop_token() const {
    return StopToken([this] { return cancelled(); });
  }

 private:
  std::string m_pending_line;  ///< the parts of a line given so far
};

}  // namespace velmora::http
