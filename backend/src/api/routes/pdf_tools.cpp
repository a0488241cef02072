#include "api/routes/routers.h"

namespace velmora::api {

http::Router make_pdf_tools_router() {
  http::Router router("/api/tools/pdf", "pdf-tools");
  return router;
}

}  // namespace velmora::api
