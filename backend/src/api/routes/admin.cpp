#include "api/routes/routers.h"

namespace velmora::api {

http::Router make_admin_router() {
  http::Router router("/api/admin", "admin");
  return router;
}

}  // namespace velmora::api
