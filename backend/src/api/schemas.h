#pragma once
// Field rules shared by request bodies of several routers.
#include "http/validation.h"
#include "tokens/entity_map.h"

namespace velmora::api {

inline const http::StringRule kMatterName = http::StringRule().min(1).max(200);

/// A value, alias or annotation the client hands the map (or a label it is decided under).
inline const http::StringRule kValue = http::StringRule().max(engine::MAX_VALUE_CHARS);
inline const http::StringRule kNonEmptyValue = http::StringRule().min(1).max(engine::MAX_VALUE_CHARS);

}  // namespace velmora::api
