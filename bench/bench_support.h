#pragma once
// What every benchmark shares: running its Python reference and reading what it printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::bench {

/// The shortest wall-clock time of `runs` runs of `work`, in milliseconds.
inline double best_wall_ms(const std::function<void()>& work, int runs) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

/// The system interpreter when there is one: a version-manager shim on PATH starts slower.
inline std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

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

namespace detail {
// Runs `fn` once, adding its CPU time to `runs`; returns what it returned.
template <typename Fn>
size_t timed_run(Fn&& fn, std::vector<double>& runs) {
  const double t0 = thread_cpu_seconds();
  const size_t result = fn();
  runs.push_back(thread_cpu_seconds() - t0);
  return result;
}

inline CpuTiming median_of(std::vector<double> runs, size_t result) {
  std::sort(runs.begin(), runs.end());
  return {runs[runs.size() / 2], result, static_cast<int>(runs.size())};
}
}  // namespace detail

template <typename Fn>
CpuTiming median_cpu_time(Fn&& fn, double budget_seconds) {
  std::vector<double> runs;
  size_t result = 0;
  const double begin = thread_cpu_seconds();
  do {
    result = detail::timed_run(fn, runs);
  } while (thread_cpu_seconds() - begin < budget_seconds || runs.size() < 3);
  return detail::median_of(std::move(runs), result);
}

/// Median CPU times of `a` and `b` run by turns for `budget_seconds` (at least three each), so
/// that a slow spell of the machine weighs on both alike: for figures meant as a ratio.
template <typename A, typename B>
std::pair<CpuTiming, CpuTiming> median_cpu_time_by_turns(A&& a, B&& b, double budget_seconds) {
  std::vector<double> runs_a, runs_b;
  size_t result_a = 0, result_b = 0;
  const double begin = thread_cpu_seconds();
  do {
    result_a = detail::timed_run(a, runs_a);
    result_b = detail::timed_run(b, runs_b);
  } while (thread_cpu_seconds() - begin < budget_seconds || runs_a.size() < 3);
  return {detail::median_of(std::move(runs_a), result_a), detail::median_of(std::move(runs_b), result_b)};
}

}  // namespace velmora::bench
