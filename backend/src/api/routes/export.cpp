#include "api/routes/routers.h"

namespace velmora::api {

void add_export_routes(http::Router& router) { (void)router; }

}  // namespace velmora::api
