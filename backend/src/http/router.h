#pragma once
// Routes with path templates ("/api/cases/{matter_id}", "/{full_path:path}") in registration
// order, the first full match winning; a path that matches with another method gives 405.
#include <functional>
#include <string>
#include <vector>

#include "http/types.h"

namespace velmora::http {

using Handler = std::function<Response(Request&)>;

/// Media types a state-changing route takes when none are named for it.
inline const std::vector<std::string>& default_body_media_types() {
  static const std::vector<std::string> types = {"application/json", "multipart/form-data"};
  return types;
}

struct Route {
  std::string method;
  std::string path_template;
  Handler handler;
  /// Media types of the bodies it takes (lower case, no parameters); empty means the default.
  std::vector<std::string> body_media_types = {};
  /// The member of a refusal's JSON body that carries its words: {"detail": ...}.
  std::string error_field = "detail";
};

class Router {
 public:
  explicit Router(std::string prefix = "", std::string tag = "") : m_prefix(std::move(prefix)), m_tag(std::move(tag)) {}
  Router& get(const std::string& path, Handler h) { return add("GET", path, std::move(h)); }
  Router& post(const std::string& path, Handler h) { return add("POST", path, std::move(h)); }
  Router& put(const std::string& path, Handler h) { return add("PUT", path, std::move(h)); }
  Router& patch(const std::string& path, Handler h) { return add("PATCH", path, std::move(h)); }
  Router& del(const std::string& path, Handler h) { return add("DELETE", path, std::move(h)); }
  Router& add(const std::string& method, const std::string& path, Handler h);
  /// Refusals of this router's routes carry their words under `field` ({"error": ...}).
  Router& answer_errors_under(std::string field);
  const std::vector<Route>& routes() const { return m_routes; }
  const std::string& prefix() const { return m_prefix; }
  const std::string& tag() const { return m_tag; }

 private:
  std::string m_prefix;
  std::string m_tag;
  std::string m_error_field = "detail";
  std::vector<Route> m_routes;
};

/// Matches a decoded path against a template; fills `params` on success.
bool match_path(const std::string& path_template, const std::string& path, std::map<std::string, std::string>& params);

}  // namespace velmora::http
