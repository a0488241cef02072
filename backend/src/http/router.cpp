/*
 * Builds a router's route list and tests one path against one template; each route is stored with
 * the prefix already joined to its path.
 */
#include "http/router.h"

namespace velmora::http {

Router& Router::add(const std::string& method, const std::string& path, Handler h) {
  m_routes.push_back(Route{method, m_prefix + path, std::move(h), {}, m_error_field});
  return *this;
}

Router& Router::answer_errors_under(std::string field) {
  m_error_field = std::move(field);
  // Routes added earlier hold their own copy of the field; later ones get it in add().
  for (auto& route : m_routes) route.error_field = m_error_field;
  return *this;
}

bool match_path(const std::string& tmpl, const std::string& path, std::map<std::string, std::string>& params) {
  // Captures gather here first, so a failed match leaves `params` untouched.
  std::map<std::string, std::string> found;
  size_t t = 0, p = 0;
  while (t < tmpl.size()) {
    if (tmpl[t] == '{') {
      size_t close = tmpl.find('}', t);
      std::string param = tmpl.substr(t + 1, close - t - 1);
      t = close + 1;
      bool rest = false;
      auto colon = param.find(':');
      if (colon != std::string::npos) {
        rest = param.substr(colon + 1) == "path";
        param = param.substr(0, colon);
      }
      if (rest) {
        // Takes the remainder, slashes included, even when empty: "/{full_path:path}" on "/a/b"
        // captures "a/b".
        found[param] = path.substr(p);
        p = path.size();
        continue;
      }
      // A segment parameter runs to the next '/' and must not be empty.
      size_t end = path.find('/', p);
      if (end == std::string::npos) end = path.size();
      if (end == p) return false;
      found[param] = path.substr(p, end - p);
      p = end;
      continue;
    }
    if (p >= path.size() || path[p] != tmpl[t]) return false;
    ++p;
    ++t;
  }
  // Leftover path is a mismatch: "/cases/{id}" on "/cases/7/x" stops before "/x".
  if (p != path.size()) return false;
  params = std::move(found);
  return true;
}

}  // namespace velmora::http
