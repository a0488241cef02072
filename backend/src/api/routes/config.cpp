#include "api/routes/routers.h"

namespace velmora::api {

http::Router make_config_router() {
  http::Router router("/api/config", "config");
  return router;
}

}  // namespace velmora::api
