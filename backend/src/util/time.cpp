/*
 * Formats the current time as text and measures elapsed milliseconds. The three stamps take their
 * time from now(); now_iso prints it in UTC, while the log and file stamps use local time.
 * Durations use the steady clock instead, so setting the system clock does not disturb them.
 */
#include "util/time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace velmora {
namespace {
struct Now {
  std::time_t secs;
  long micros;
};
Now now() {
  auto tp = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  return {static_cast<std::time_t>(us / 1000000), static_cast<long>(us % 1000000)};
}
}  // namespace

std::string now_iso() {
  Now n = now();
  std::tm tm{};
  gmtime_r(&n.secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // A time on a whole second has no fraction at all, so the text's length varies and readers must
  // accept both forms.
  if (n.micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", n.micros);
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string now_log_stamp() {
  Now n = now();
  std::tm tm{};
  localtime_r(&n.secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[128];
  // Integer division cuts rather than rounds: 999999 gives 999, so the seconds never need a carry.
  std::snprintf(out, sizeof out, "%s,%03ld", buf, n.micros / 1000);
  return out;
}

std::string now_file_stamp() {
  Now n = now();
  std::tm tm{};
  localtime_r(&n.secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

int64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return static_cast<int64_t>(std::nearbyint(took.count()));  // ties to even
}

}  // namespace velmora
