/*
 * Takes a request from the host and origin checks through routing to a reply. handle refuses
 * foreign hosts and origins first, answers preflights itself, and passes the rest to dispatch,
 * which tries the routes in the order they were added. Errors thrown by handlers come back to
 * handle and become JSON or plain-text replies. Routes and allowed origins are read without a
 * lock, so they must be set up before requests are handled on other threads.
 */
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

// The server listens on loopback only, but any web page the user visits can send requests to
// a loopback port. A foreign Host name means a rebound DNS name; a foreign Origin on a
// state-changing request means another site's page. Both are refused.
std::pair<std::string, std::string> split_host_port(const std::string& authority) {
  // A bracketed IPv6 address has colons of its own, so the port is sought after the bracket:
  // "[::1]:8080" gives "[::1]" and "8080". The brackets stay, as is_loopback_name expects them.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    // An unclosed bracket returns the whole text as the host, which then fails the loopback test.
    if (close == std::string::npos) return {authority, ""};
    std::string port = close + 1 < authority.size() && authority[close + 1] == ':' ? authority.substr(close + 2) : "";
    return {authority.substr(0, close + 1), port};
  }
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return {authority, ""};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

bool is_loopback_name(const std::string& host) {
  std::string h = to_lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

bool port_matches(const std::string& port, int server_port) {
  // In-process calls have no port to compare with.
  if (server_port == 0) return true;
  // An absent port stands for 80, the HTTP default, so "localhost" alone matches only a server on
  // port 80.
  return port == std::to_string(server_port) || (port.empty() && server_port == 80);
}

bool is_allowed_host(const std::string& host_header, int server_port) {
  if (host_header.empty()) return true;
  auto [host, port] = split_host_port(host_header);
  return is_loopback_name(host) && port_matches(port, server_port);
}

bool is_own_origin(const std::string& origin, int server_port) {
  const std::string scheme = "http://";
  if (origin.rfind(scheme, 0) != 0) return false;
  auto [host, port] = split_host_port(origin.substr(scheme.size()));
  return is_loopback_name(host) && port_matches(port, server_port);
}

bool is_state_changing(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Response forbidden() { return json_response(Json{{"detail", "Forbidden"}}, 403); }

// HEAD requests run the GET handler; dispatch uses this only for matching, and req.method keeps
// the real method.
std::string method_for_match(const std::string& method) { return method == "HEAD" ? "GET" : method; }
}  // namespace

void App::include(const Router& router) {
  // Routes are copied, so those added to the router afterwards do not reach the application.
  for (const auto& r : router.routes()) m_routes.push_back(r);
}

void App::add(const std::string& method, const std::string& path, Handler h) {
  m_routes.push_back(Route{method, path, std::move(h)});
}

void App::mount_static(const std::string& prefix, const fs::path& dir) {
  // Resolved once, with links and ".." removed, so that it can be compared with candidates
  // resolved the same way.
  fs::path root = fs::weakly_canonical(dir);
  Handler serve = [root](Request& req) -> Response {
    const std::string rel = req.path_param("file_path");
    std::error_code ec;
    fs::path candidate = fs::weakly_canonical(root / rel, ec);
    if (!rel.empty() && !ec && candidate != root) {
      auto r = candidate.begin();
      bool inside = true;
      // Compares whole path components: with root /srv/app, the file /srv/app2/x differs at "app2"
      // and is rejected, though a plain string prefix test would accept it. Because the candidate
      // is already resolved, "../" and links that lead out of the root fail here too.
      for (auto p = root.begin(); p != root.end(); ++p, ++r)
        if (r == candidate.end() || *r != *p) {
          inside = false;
          break;
        }
      if (inside && fs::is_regular_file(candidate, ec)) return file_response(candidate, guess_media_type(candidate));
    }
    throw HttpError(404, Json("Not Found"));
  };
  // An ordinary route, so a catch-all GET route added before it would take its requests.
  m_routes.push_back(Route{"GET", prefix + "/{file_path:path}", serve});
}

void App::apply_cors(const Request& req, Response& res) const {
  std::string origin = req.header("Origin");
  if (origin.empty() || !m_cors_origins.count(origin)) return;
  res.headers.emplace_back("Access-Control-Allow-Origin", origin);
  // The reply differs by origin, so a cache must not reuse it for another one.
  res.headers.emplace_back("Vary", "Origin");
}

Response App::handle(Request& req) const {
  if (!is_allowed_host(req.header("Host"), req.server_port)) return forbidden();
  std::string origin = req.header("Origin");
  // A request without an Origin header passes, as clients other than browsers usually send none.
  if (is_state_changing(req.method) && !origin.empty() && !m_cors_origins.count(origin) &&
      !is_own_origin(origin, req.server_port))
    return forbidden();

  // Answered before routing, since no route needs to know about preflights. An OPTIONS request
  // lacking either header goes on to dispatch.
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
    // Errors handled here and below still reach apply_cors, so a page from an allowed origin can
    // read the status and detail.
    res = json_response(e.body(), e.status());
  } catch (const ValidationError& e) {
    res = json_response(Json{{"detail", e.errors()}}, 422);
  } catch (const std::exception& e) {
    log().error(std::string("Unhandled error in ") + req.method + " " + req.path + ": " + e.what());
    // The exception text goes to the log only, and the early return leaves out the CORS headers.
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
  // The search goes on past a route whose method differs, because a later one may match both. With
  // only GET and PUT on a path, a POST ends in 405 with "Allow: GET, PUT".
  for (const auto& route : m_routes) {
    std::map<std::string, std::string> params;
    if (!match_path(route.path_template, req.path, params)) continue;
    if (route.method == method) {
      // Set only for the chosen route, so parameters of templates tried earlier do not leak in.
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
