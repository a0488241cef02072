#include "http/app.h"

#include <system_error>

#include "http/validation.h"
#include "util/log.h"
#include "util/paths.h"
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
  auto [host, port] = split_host_port(host_header);
  return is_loopback_name(host) && port_matches(port, server_port);
}

bool is_own_origin(const std::string& origin, int server_port) {
  const std::string scheme = "http://";
  if (origin.rfind(scheme, 0) != 0) return false;
  auto [host, port] = split_host_port(origin.substr(scheme.size()));
  return is_loopback_name(host) && port_matches(port, server_port);
}

int status_of(Fault fault) {
  switch (fault) {
    case Fault::NotFound:
      return 404;
    case Fault::RefusedId:
    case Fault::BadValue:
    case Fault::Unreadable:
      return 400;
    case Fault::TooLarge:
      return 413;
    case Fault::Conflict:
      return 409;
    case Fault::Cancelled:
      return 503;
    case Fault::Internal:
      break;
  }
  return 500;
}

/// The reply to a refused request: the status of its kind and its detail under the route's
/// error field; a route's own wording (HttpError) and validation's list go out as they are.
/// Nothing for a failure of ours, which is logged and answered without detail.
std::optional<Response> refusal_reply(const Error& e, const std::string& error_field) {
  if (const auto* own = dynamic_cast<const HttpError*>(&e)) return json_response(own->body(), own->status());
  if (const auto* invalid = dynamic_cast<const ValidationError*>(&e))
    return json_response(Json{{"detail", invalid->errors()}}, 422);
  if (!e.is_refusal()) return std::nullopt;
  Json body = Json::object();
  body[error_field] = e.detail();
  return json_response(body, status_of(e.fault()));
}

bool is_state_changing(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Response forbidden() { return json_response(Json{{"detail", "Forbidden"}}, 403); }

/// Whether the request carries a body, or says it will.
bool has_body(const Request& req) {
  if (!req.body.empty() || !req.files.empty() || !req.form.empty()) return true;
  if (!req.header("Transfer-Encoding").empty()) return true;
  const std::string len = strip(req.header("Content-Length"));
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

std::string media_type_list(const std::vector<std::string>& types) {
  std::string out;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += i + 1 == types.size() ? " or " : ", ";
    out += types[i];
  }
  return out;
}

// HEAD requests run the GET handler; dispatch uses this only for matching, and req.method keeps
// the real method.
std::string method_for_match(const std::string& method) { return method == "HEAD" ? "GET" : method; }
}  // namespace

void App::include(const Router& router) {
  // Routes are copied, so those added to the router afterwards do not reach the application.
  for (const auto& r : router.routes()) m_routes.push_back(r);
}

void App::add(const std::string& method, const std::string& path, Handler h,
              std::vector<std::string> body_media_types) {
  m_routes.push_back(Route{method, path, std::move(h), std::move(body_media_types)});
}

void App::mount_static(const std::string& prefix, const fs::path& dir) {
  fs::path root = fs::weakly_canonical(dir);
  Handler serve = [root](Request& req) -> Response {
    const std::string rel = req.path_param("file_path");
    std::error_code ec;
    fs::path candidate = fs::weakly_canonical(root / rel, ec);
    if (!rel.empty() && !ec && is_strictly_within(candidate, root) && fs::is_regular_file(candidate, ec))
      return file_response(candidate, guess_media_type(candidate));
    throw HttpError(404, Json("Not Found"));
  };
  m_routes.push_back(Route{"GET", prefix + "/{file_path:path}", serve});
}

void App::apply_cors(const Request& req, Response& res) const {
  std::string origin = req.header("Origin");
  if (origin.empty() || !m_cors_origins.count(origin)) return;
  res.headers.emplace_back("Access-Control-Allow-Origin", origin);
  // The reply differs by origin, so a cache must not reuse it for another one.
  res.headers.emplace_back("Vary", "Origin");
}

std::optional<Response> App::screen(const Request& req) const {
  const std::string host = req.header("Host");
  // Every HTTP/1.1 client names the host it means; a request that names none cannot be told
  // apart from one sent under a rebound name. In-process calls (no port) have no connection.
  if (host.empty()) {
    if (req.server_port != 0) return json_response(Json{{"detail", "Missing Host header"}}, 400);
  } else if (!is_allowed_host(host, req.server_port)) {
    return forbidden();
  }
  const std::string origin = req.header("Origin");
  const bool listed_origin = !origin.empty() && m_cors_origins.count(origin) > 0;
  // A browser says when another site's page sent the request, also where it sends no Origin.
  if (to_lower(strip(req.header("Sec-Fetch-Site"))) == "cross-site" && !listed_origin) return forbidden();
  if (!is_state_changing(req.method)) return std::nullopt;
  if (!origin.empty() && !listed_origin && !is_own_origin(origin, req.server_port)) return forbidden();
  // A page of another site can send a plain form or text without asking first; no route
  // reads such a body, so none is taken, whatever it holds.
  const std::string type = req.media_type();
  if (type.empty() && !has_body(req)) return std::nullopt;
  const Route* route = find_route(req);
  if (!route) return std::nullopt;  // 404 or 405 follows
  const auto& accepted = route->body_media_types.empty() ? default_body_media_types() : route->body_media_types;
  for (const auto& t : accepted)
    if (t == type) return std::nullopt;
  return json_response(Json{{"detail", "Unsupported media type: this request takes " + media_type_list(accepted)}},
                       415);
}

const Route* App::find_route(const Request& req) const {
  const std::string method = method_for_match(req.method);
  for (const auto& route : m_routes) {
    std::map<std::string, std::string> params;
    if (route.method == method && match_path(route.path_template, req.path, params)) return &route;
  }
  return nullptr;
}

Response App::handle(Request& req) const {
  if (auto refused = screen(req)) return *refused;
  std::string origin = req.header("Origin");

  if (req.method == "OPTIONS" && !origin.empty() && !req.header("Access-Control-Request-Method").empty()) {
    // Cross-origin preflight: any method and header from the allowed origins, no credentials.
    bool allowed = m_cors_origins.count(origin) > 0;
    Response res =
        text_response(allowed ? "OK" : "Disallowed CORS origin", "text/plain; charset=utf-8", allowed ? 200 : 400);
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
  const Route* matched = nullptr;
  try {
    res = dispatch(req, matched);
  } catch (const Error& e) {
    std::optional<Response> refusal = refusal_reply(e, matched ? matched->error_field : "detail");
    if (!refusal) {
      log().error(std::string("Unhandled error in ") + req.method + " " + req.path + ": " + e.what());
      return text_response("Internal Server Error", "text/plain; charset=utf-8", 500);
    }
    res = std::move(*refusal);
  } catch (const std::filesystem::filesystem_error& e) {
    // Below the data directory no symbolic link is followed: one planted there (in place of a
    // document's folder, say) refuses the request, which changes nothing.
    if (e.code() != std::errc::too_many_symbolic_link_levels) {
      log().error(std::string("Unhandled error in ") + req.method + " " + req.path + ": " + e.what());
      return text_response("Internal Server Error", "text/plain; charset=utf-8", 500);
    }
    log().warning("Refused " + req.method + " " + req.path + ": a symbolic link in the data directory");
    res = json_response(
        Json{{"detail", "Refused: the data directory holds a symbolic link in this place, which is never followed"}},
        409);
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

Response App::dispatch(Request& req, const Route*& matched) const {
  const std::string method = method_for_match(req.method);
  const Route* partial = nullptr;
  std::vector<std::string> allowed;
  for (const auto& route : m_routes) {
    std::map<std::string, std::string> params;
    if (!match_path(route.path_template, req.path, params)) continue;
    if (route.method == method) {
      req.path_params = std::move(params);
      matched = &route;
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
