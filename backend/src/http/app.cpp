#include "http/app.h"

#include "http/validation.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::http {

namespace fs = std::filesystem;

namespace {
const Logger& log() {
  static const Logger logger("velmora.api");
  return logger;
}

bool is_allowed_host(const std::string& host_header) {
  // The server listens on loopback only; refusing foreign Host names keeps a web page from
  // reaching it through a rebound DNS name.
  if (host_header.empty()) return true;
  std::string host = host_header;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    host = host.substr(0, close == std::string::npos ? host.size() : close + 1);
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
  }
  host = to_lower(host);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "testserver";
}

std::string method_for_match(const std::string& method) { return method == "HEAD" ? "GET" : method; }
}  // namespace

void App::include(const Router& router) {
  for (const auto& r : router.routes()) m_routes.push_back(r);
}

void App::add(const std::string& method, const std::string& path, Handler h) {
  m_routes.push_back(Route{method, path, std::move(h)});
}

void App::mount_static(const std::string& prefix, const fs::path& dir) {
  fs::path root = fs::weakly_canonical(dir);
  Handler serve = [root](Request& req) -> Response {
    const std::string rel = req.path_param("file_path");
    std::error_code ec;
    fs::path candidate = fs::weakly_canonical(root / rel, ec);
    if (!rel.empty() && !ec && candidate != root) {
      auto r = candidate.begin();
      bool inside = true;
      for (auto p = root.begin(); p != root.end(); ++p, ++r)
        if (r == candidate.end() || *r != *p) {
          inside = false;
          break;
        }
      if (inside && fs::is_regular_file(candidate, ec)) return file_response(candidate, guess_media_type(candidate));
    }
    throw HttpError(404, Json("Not Found"));
  };
  m_routes.push_back(Route{"GET", prefix + "/{file_path:path}", serve});
}

void App::apply_cors(const Request& req, Response& res) const {
  std::string origin = req.header("Origin");
  if (origin.empty() || !m_cors_origins.count(origin)) return;
  res.headers.emplace_back("Access-Control-Allow-Origin", origin);
  res.headers.emplace_back("Vary", "Origin");
}

Response App::handle(Request& req) const {
  if (!is_allowed_host(req.header("Host"))) return text_response("Invalid host header", "text/plain; charset=utf-8", 400);

  std::string origin = req.header("Origin");
  if (req.method == "OPTIONS" && !origin.empty() && !req.header("Access-Control-Request-Method").empty()) {
    // Cross-origin preflight: any method and header from the allowed origins, no credentials.
    bool allowed = m_cors_origins.count(origin) > 0;
    Response res = text_response(allowed ? "OK" : "Disallowed CORS origin", "text/plain; charset=utf-8",
                                 allowed ? 200 : 400);
    if (allowed) {
      res.headers.emplace_back("Access-Control-Allow-Origin", origin);
      res.headers.emplace_back("Vary", "Origin");
    }
    res.headers.emplace_back("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    res.headers.emplace_back("Access-Control-Max-Age", "600");
    std::string requested = req.header("Access-Control-Request-Headers");
    if (!requested.empty()) res.headers.emplace_back("Access-Control-Allow-Headers", requested);
    return res;
  }

  Response res;
  try {
    res = dispatch(req);
  } catch (const HttpError& e) {
    res = json_response(e.body(), e.status());
  } catch (const ValidationError& e) {
    res = json_response(Json{{"detail", e.errors()}}, 422);
  } catch (const std::exception& e) {
    log().error(std::string("Unhandled error in ") + req.method + " " + req.path + ": " + e.what());
    return text_response("Internal Server Error", "text/plain; charset=utf-8", 500);
  } catch (...) {
    log().error(std::string("Unhandled error in ") + req.method + " " + req.path);
    return text_response("Internal Server Error", "text/plain; charset=utf-8", 500);
  }
  apply_cors(req, res);
  return res;
}

Response App::dispatch(Request& req) const {
  const std::string method = method_for_match(req.method);
  const Route* partial = nullptr;
  std::vector<std::string> allowed;
  for (const auto& route : m_routes) {
    std::map<std::string, std::string> params;
    if (!match_path(route.path_template, req.path, params)) continue;
    if (route.method == method) {
      req.path_params = std::move(params);
      return route.handler(req);
    }
    if (!partial) partial = &route;
    allowed.push_back(route.method);
  }
  if (partial) {
    Response res = json_response(Json{{"detail", "Method Not Allowed"}}, 405);
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.headers.emplace_back("Allow", allow);
    return res;
  }
  return json_response(Json{{"detail", "Not Found"}}, 404);
}

}  // namespace velmora::http
