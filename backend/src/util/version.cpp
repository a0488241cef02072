/*
 * Gives the build's VELMORA_VERSION macro a form callable at run time.
 */
#include "util/version.h"

namespace velmora {

const char* version() { return VELMORA_VERSION; }

}  // namespace velmora
