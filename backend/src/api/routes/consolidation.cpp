#include "api/routes/routers.h"

namespace velmora::api {

http::Router make_consolidation_router() {
  http::Router router("/api/cases/{matter_id}/consolidation", "consolidation");
  return router;
}

}  // namespace velmora::api
