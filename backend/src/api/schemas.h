#pragma once
// Field rules shared by request bodies of several routers.
#include "http/validation.h"

namespace velmora::api {

inline const http::StringRule kMatterName = http::StringRule().min(1).max(200);

/// Looks up a matter and answers 404 "Matter not found" when it is absent (or its
/// identifier is refused by the guard).
Json require_matter(const std::string& matter_id);

}  // namespace velmora::api
