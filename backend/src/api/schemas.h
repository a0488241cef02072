#pragma once
// Field rules shared by request bodies of several routers.
#include "engine/pii_engine/entity_map.h"
#include "http/validation.h"

namespace velmora::api {

inline const http::StringRule kMatterName = http::StringRule().min(1).max(200);

/// A value, alias or annotation the client hands the map (or a label it is decided under).
inline const http::StringRule kValue = http::StringRule().max(engine::MAX_VALUE_CHARS);
inline const http::StringRule kNonEmptyValue = http::StringRule().min(1).max(engine::MAX_VALUE_CHARS);

/// Looks up a matter and answers 404 "Matter not found" when it is absent (or its
/// identifier is refused by the guard).
Json require_matter(const std::string& matter_id);

}  // namespace velmora::api
