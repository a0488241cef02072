#include "api/routes/routers.h"

namespace velmora::api {

http::Router make_batch_router() {
  http::Router router("/api/cases/{matter_id}/batch", "batch");
  return router;
}

}  // namespace velmora::api
