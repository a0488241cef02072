// The allocator keeps freed blocks for reuse while work goes on, and gives them back once the
// program has been idle for a second after work was noted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "util/allocator.h"

namespace velmora {
namespace {

size_t resident_mb() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096 / (1 << 20);
}

TEST(Allocator, FreedMemoryGoesBackOnceIdleAfterWork) {
  tune_allocator();
  // 96 blocks of 1 MiB with a small one allocated after them, so that the freed space lies
  // below a block still in use: the heap cannot shrink past it when the blocks are freed.
  std::vector<char*> blocks;
  for (int i = 0; i < 96; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(1 << 20)));
    std::memset(blocks.back(), 1, 1 << 20);
  }
  char* keeper = static_cast<char*>(std::malloc(64));
  const size_t in_use = resident_mb();
  for (char* b : blocks) std::free(b);
  EXPECT_GT(resident_mb() + 48, in_use) << "the freed blocks are kept for reuse";

  release_memory_when_idle();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (resident_mb() + 48 > in_use && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(resident_mb() + 48, in_use) << "given back after a quiet second";
  std::free(keeper);
}

}  // namespace
}  // namespace velmora
