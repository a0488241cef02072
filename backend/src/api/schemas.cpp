/*
 * Turns a missing matter into a 404, so callers can use the returned record unchecked.
 */
#include "api/schemas.h"

#include "storage/matter_store.h"

namespace velmora::api {

Json require_matter(const std::string& matter_id) {
  auto matter = storage::get_matter(matter_id);
  if (!matter) http::fail(404, "Matter not found");
  return *matter;
}

}  // namespace velmora::api
