#include "util/allocator.h"

#include <malloc.h>

namespace velmora {

void tune_allocator() {
  // Blocks up to 32 MiB (a page image at 300 DPI is about 26 MiB) come from the heap, and up
  // to 64 MiB of free space stays in each arena between requests.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace velmora
