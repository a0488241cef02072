#pragma once
// What every benchmark shares: running its Python reference and reading what it printed.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace velmora::bench {

/// The system interpreter when there is one: a version-manager shim on PATH starts slower.
inline std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

/// Standard output of a command; empty when it could not run or failed.
inline std::string run_capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  return pclose(pipe) == 0 ? out : std::string();
}

/// CPU time of the calling thread, in seconds: what a measurement costs, whatever else runs.
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace velmora::bench
