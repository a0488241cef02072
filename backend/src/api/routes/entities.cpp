#include "api/routes/routers.h"

namespace velmora::api {

http::Router make_entities_router() {
  http::Router router("/api/cases/{matter_id}/entities", "entities");
  return router;
}

}  // namespace velmora::api
