#include "api/routes/routers.h"

namespace velmora::api {

void add_detection_routes(http::Router& router) { (void)router; }

}  // namespace velmora::api
