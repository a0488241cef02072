#pragma once
// What every benchmark shares: running its Python reference and reading what it printed.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

/// The median CPU time of `fn` over runs repeated for `budget_seconds` (at least three), with
/// what the last run returned.
struct CpuTiming {
  double seconds;
  size_t result;
  int runs;
};
template <typename Fn>
CpuTiming median_cpu_time(Fn&& fn, double budget_seconds) {
  std::vector<double> per_run;
  size_t result = 0;
  const double begin = thread_cpu_seconds();
  do {
    const double t0 = thread_cpu_seconds();
    result = fn();
    per_run.push_back(thread_cpu_seconds() - t0);
  } while (thread_cpu_seconds() - begin < budget_seconds || per_run.size() < 3);
  std::sort(per_run.begin(), per_run.end());
  return {per_run[per_run.size() / 2], result, static_cast<int>(per_run.size())};
}

/// Median CPU times of `a` and `b` run by turns for `budget_seconds` (at least three each), so
/// that a slow spell of the machine weighs on both alike: for figures meant as a ratio.
template <typename A, typename B>
std::pair<CpuTiming, CpuTiming> median_cpu_time_by_turns(A&& a, B&& b, double budget_seconds) {
  std::vector<double> runs_a, runs_b;
  size_t result_a = 0, result_b = 0;
  const double begin = thread_cpu_seconds();
  do {
    double t0 = thread_cpu_seconds();
    result_a = a();
    runs_a.push_back(thread_cpu_seconds() - t0);
    t0 = thread_cpu_seconds();
    result_b = b();
    runs_b.push_back(thread_cpu_seconds() - t0);
  } while (thread_cpu_seconds() - begin < budget_seconds || runs_a.size() < 3);
  std::sort(runs_a.begin(), runs_a.end());
  std::sort(runs_b.begin(), runs_b.end());
  return {{runs_a[runs_a.size() / 2], result_a, static_cast<int>(runs_a.size())},
          {runs_b[runs_b.size() / 2], result_b, static_cast<int>(runs_b.size())}};
}

}  // namespace velmora::bench
