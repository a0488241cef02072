#include "util/allocator.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora {

void tune_allocator() {
  // Blocks up to 32 MiB (a page image at 300 DPI is about 26 MiB) come from the heap, and up
  // to 32 MiB of free space at the end of each heap stays between requests. The free space at
  // the end of a thread's heap goes back only while a block is freed (malloc_trim does not
  // reach it), so this limit is also what an idle worker thread can keep: at 64 MiB a server
  // kept 130 MB after reading a few scans, at 32 MiB 40 MB, with detection as fast.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);

struct Releaser {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  std::chrono::steady_clock::time_point last_note;

  [[noreturn]] void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return pending; });
      // Wait for a quiet second: work that ends often keeps its memory between runs.
      while (std::chrono::steady_clock::now() - last_note < kQuiet) cv.wait_until(lock, last_note + kQuiet);
      pending = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }
};

Releaser& releaser() {
  // Never destroyed: its thread waits on it until the process ends.
  static Releaser* r = [] {
    auto* made = new Releaser;
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *r;
}

}  // namespace

void release_memory_when_idle() {
  Releaser& r = releaser();
  {
    std::lock_guard lock(r.mu);
    r.pending = true;
    r.last_note = std::chrono::steady_clock::now();
  }
  r.cv.notify_one();
}

}  // namespace velmora
