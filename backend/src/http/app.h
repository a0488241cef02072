#pragma once
// The application: routers in mount order, the cross-origin policy, the host guard, and the
// one place that turns errors into replies.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "http/router.h"

namespace velmora::http {

class App {
 public:
  App() = default;
  void include(const Router& router);
  void add(const std::string& method, const std::string& path, Handler h);
  /// Serves files under `dir` for paths below `prefix` ("/assets"); a missing file is 404.
  void mount_static(const std::string& prefix, const std::filesystem::path& dir);
  void set_cors_origins(std::set<std::string> origins) { m_cors_origins = std::move(origins); }

  /// Dispatches one request: CORS, routing, 404/405, error mapping (HttpError, validation
  /// 422, anything else 500). Never throws.
  Response handle(Request& req) const;

  const std::vector<Route>& routes() const { return m_routes; }

 private:
  struct StaticMount {
    std::string prefix;
    std::filesystem::path dir;
  };
  Response dispatch(Request& req) const;
  void apply_cors(const Request& req, Response& res) const;
  std::vector<Route> m_routes;
  std::vector<StaticMount> m_static;
  std::set<std::string> m_cors_origins;
};

}  // namespace velmora::http
