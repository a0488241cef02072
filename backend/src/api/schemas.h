#pragma once
// Field rules shared by request bodies of several routers.
#include "http/validation.h"

namespace velmora::api {

inline const http::StringRule kMatterName = http::StringRule().min(1).max(200);

}  // namespace velmora::api
