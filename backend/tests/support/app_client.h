/*
 * Builds one application per client and hands it requests directly, with no socket or server
 * between. The verb helpers funnel into one call that builds the request, runs the handler and
 * reduces the response to status, body and content type. Event streams need the unreduced
 * response, whose producer can then be run against the collecting sink. Whatever the application
 * object holds lasts across calls on the same client.
 */
#pragma once
// Calls the assembled application in-process, the way the server would, for route tests.
#include <memory>
#include <string>
#include <vector>

#include "api/application.h"
#include "http/app.h"
#include "util/json.h"

namespace velmora::testing {

/// Keeps every event an event stream sends.
class CollectingSink : public http::EventSink {
 public:
  // Always reports success, and cancelled() stays false, so the sink never asks a producer to stop
  // early.
  bool send(const Json& event) override {
    events.push_back(event);
    return true;
  }
  bool cancelled() const override { return false; }
  std::vector<Json> events;
};

struct Reply {
  int status;
  std::string body;
  std::string content_type;
  Json json() const { return Json::parse(body); }
};

class AppClient {
 public:
  AppClient() : m_app(api::create_app()) {}
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& content_type = "application/json") const {
    http::Response res = raw(method, path, body, content_type);
    return Reply{res.status, res.body, res.content_type};
  }
  /// The whole reply: headers, and the producer of an event stream.
  http::Response raw(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& content_type = "application/json") const {
    http::Request req;
    req.method = method;
    // "/a?x=1&y" gives path "/a" and the query pairs x="1" and y="". Without a '?', substr(0,
    // npos) keeps the whole path.
    auto q = path.find('?');
    req.path = path.substr(0, q);
    if (q != std::string::npos) {
      for (const auto& pair : split_query(path.substr(q + 1))) req.query.emplace(pair.first, pair.second);
    }
    req.body = body;
    if (!body.empty()) req.headers.emplace("Content-Type", content_type);
    // Set by hand because no HTTP client is there to add it.
    req.headers.emplace("Host", "127.0.0.1:8321");
    return m_app->handle(req);
  }
  Reply get(const std::string& path) const { return call("GET", path); }
  Reply post(const std::string& path, const Json& body) const { return call("POST", path, body.dump()); }
  Reply patch(const std::string& path, const Json& body) const { return call("PATCH", path, body.dump()); }
  Reply del(const std::string& path) const { return call("DELETE", path); }
  const http::App& app() const { return *m_app; }

 private:
  static std::vector<std::pair<std::string, std::string>> split_query(const std::string& q) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= q.size()) {
      size_t amp = q.find('&', start);
      std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      // Skips the empty parts that "a=1&&b=2" or a trailing '&' produce.
      if (!part.empty()) {
        auto eq = part.find('=');
        // Splits at the first '=' only, so "k=a=b" gives "a=b". Percent escapes are not decoded
        // here.
        out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    return out;
  }
  std::shared_ptr<http::App> m_app;
};

}  // namespace velmora::testing
