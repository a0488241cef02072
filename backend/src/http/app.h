#pragma once
// The application: routers in mount order, the cross-origin policy, the host guard, and the
// one place that turns errors into replies.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/router.h"

namespace velmora::http {

class App {
 public:
  App() = default;
  void include(const Router& router);
  /// A route of the application itself; `body_media_types` as in Route (empty: the default).
  void add(const std::string& method, const std::string& path, Handler h,
           std::vector<std::string> body_media_types = {});
  /// Serves files under `dir` for paths below `prefix` ("/assets"); a missing file is 404.
  void mount_static(const std::string& prefix, const std::filesystem::path& dir);
  void set_cors_origins(std::set<std::string> origins) { m_cors_origins = std::move(origins); }

  /// The checks a request's head must pass before its body is read: a Host naming this server,
  /// no foreign site behind it, and a body of a media type its route takes. The refusal, or
  /// nullopt when the request may go on. handle() applies it too.
  std::optional<Response> screen(const Request& req) const;

  /// Dispatches one request: screen, CORS, routing, 404/405, and the one mapping of errors to
  /// replies (an Error's kind to its status, its detail to the words; anything else 500).
  /// Never throws.
  Response handle(Request& req) const;

  const std::vector<Route>& routes() const { return m_routes; }

 private:
  struct StaticMount {
    std::string prefix;
    std::filesystem::path dir;
  };
  /// Routes the request; `matched` is set to the route that takes it.
  Response dispatch(Request& req, const Route*& matched) const;
  const Route* find_route(const Request& req) const;
  void apply_cors(const Request& req, Response& res) const;
  std::vector<Route> m_routes;
  std::vector<StaticMount> m_static;
  std::set<std::string> m_cors_origins;
};

}  // namespace velmora::http
