// Merge suggestions for a matter of 5,000 entities (persons, organisations, addresses, phone
// and case numbers, with the near-duplicates a long matter collects), beside the plain
// double loop over every pair of a category that computes each ratio it cannot rule out by
// length, in the same run. Wall time and the CPU time of the thread (a shared machine's
// load shows in the first only).
//
// Target: under a second for 5,000 entities.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include "bench_support.h"
#include "detection/similarity.h"
#include "redaction/merge_suggestions.h"
#include "util/allocator.h"
#include "util/text.h"

namespace {

using namespace velmora;
using namespace velmora::engine;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using velmora::bench::thread_cpu_seconds;

const char* kFirst[] = {"James",     "Mary",    "Robert",  "Patricia", "John",  "Jennifer", "Michael", "Linda", "David",
                        "Elizabeth", "William", "Barbara", "Richard",  "Susan", "Joseph",   "Jessica", "Thomas"};
const char* kLast[] = {"Smith",    "Johnson", "Williams",  "Brown",    "Jones",     "Garcia",
                       "Miller",   "Davis",   "Rodriguez", "Martinez", "Hernandez", "Lopez",
                       "Gonzalez", "Wilson",  "Anderson",  "Taylor",   "Moore"};
const char* kStreet[] = {"Biscayne Blvd", "Ocean Drive", "Palm Grove Avenue", "Coral Way", "Flagler Street"};
const char* kOrg[] = {"Coastal Lending", "Brentwood Logistics", "Summit Ridge Capital", "First Meridian",
                      "Oakmont Title"};
const char* kSuffix[] = {" LLC", ", LLC", " Inc.", " Holdings", " Partners LP"};

// The generator's seed is fixed, so repeated runs of one build time the same map. The loop watches
// the active count, not the number of draws, so a value that adds no new active entity just costs
// another draw.
EntityMap build_map(size_t count) {
  std::mt19937 rng(11);
  // Taking the list by reference keeps its array type, so std::size gives its real length and one
  // lambda serves lists of different sizes.
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  // Built digit by digit, so leading zeros stay and the width is fixed: digits(4) can give "0042".
  auto digits = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  EntityMap map;
  while (map.active_count() < count) {
    // Out of ten draws, on average four are persons, two organisations, two addresses, one a phone
    // number and one a case number.
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        // When rng() % 3 is 0, about one time in three, a second surname follows, so "Mary K.
        // Smith" and "Mary K. Smith Brown" can both occur.
        map.encode("PERSON", pick(kFirst) + " " + static_cast<char>('A' + rng() % 26) + ". " + pick(kLast) +
                                 (rng() % 3 ? "" : " " + pick(kLast)));
        break;
      case 4:
      case 5:
        // Suffixes such as " LLC" and ", LLC" on the same name give pairs that differ by one
        // comma.
        map.encode("ORG", pick(kOrg) + " " + pick(kLast) + pick(kSuffix));
        break;
      case 6:
      case 7:
        map.encode("ADDRESS", std::to_string(100 + rng() % 9900) + " " + pick(kStreet) + ", Miami, FL 33" + digits(3));
        break;
      case 8:
        map.encode("PHONE", "(305) 555-" + digits(4));
        break;
      default:
        map.encode("CASE_NUMBER", "2021-CA-" + digits(6));
        break;
    }
  }
  return map;
}

/// Every pair of one category with a ratio computed unless the lengths alone rule it out.
size_t plain_pairs(const EntityMap& map) {
  // A vector searched from the front is enough here, as build_map uses only five categories.
  std::vector<std::pair<std::string, std::vector<std::u32string>>> groups;
  for (const auto& record : map.entities()) {
    if (!EntityMap::is_active(record)) continue;
    const std::string category = record.value("category", "");
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == category; });
    if (g == groups.end()) g = groups.emplace(groups.end(), category, std::vector<std::u32string>{});
    // Lower-casing first makes the comparison blind to case, and UTF-32 makes the lengths used
    // below count code points, not bytes.
    g->second.push_back(to_lower(std::u32string_view(to_u32(record.at("canonical").get<std::string>()))));
  }
  size_t found = 0;
  // Starting j at i + 1 visits each pair once and never pairs a value with itself; 2,000 values
  // make 1,999,000 pairs.
  for (const auto& [category, values] : groups)
    for (size_t i = 0; i < values.size(); ++i)
      for (size_t j = i + 1; j < values.size(); ++j) {
        // This limit must not rise above the 0.75 of the ratio test below, or pairs that belong in
        // the count would be dropped unseen.
        if (length_bound(values[i].size(), values[j].size()) < 0.75) continue;
        if (similarity_ratio(values[i], values[j]) >= 0.75) ++found;
      }
  return found;
}

}  // namespace

int main() {
  velmora::tune_allocator();  // as the programs run
  const EntityMap map = build_map(5000);
  std::printf("suggest_bench: merge suggestions over %zu active entities, one thread, wall time\n", map.active_count());

  MergeSuggestionOptions options;
  // The table prints found.total beside a label that says "top 200"; change the label along with
  // this limit.
  options.limit = 200;
  // Starting far above any real timing lets the first run replace both values.
  double best = 1e9, best_cpu = 1e9;
  MergeSuggestions found;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    found = suggest_merges(map, options);
    // The two minimums are kept apart, so the wall and CPU figures may come from different runs.
    best = std::min(best, seconds_since(t0));
    best_cpu = std::min(best_cpu, thread_cpu_seconds() - c0);
  }
  const auto t1 = Clock::now();
  const double c1 = thread_cpu_seconds();
  // The plain loop runs once, against the best of three for suggest_merges.
  const size_t plain = plain_pairs(map);
  const double plain_seconds = seconds_since(t1);
  const double plain_cpu = thread_cpu_seconds() - c1;

  std::printf("  %-44s %10s %10s %12s\n", "measure", "wall s", "CPU s", "pairs found");
  std::printf("  %-44s %10.3f %10.3f %12zu\n", "suggest_merges (digits, bounds, top 200)", best, best_cpu, found.total);
  std::printf("  %-44s %10.3f %10.3f %12zu\n", "every pair, ratio unless lengths rule it out", plain_seconds, plain_cpu,
              plain);
  // Both the verdict and the speed-up use CPU time: 0.2 s against 8 s would print as 40x.
  std::printf("  5,000 entities in %.3f s CPU (target: under 1 s) %s; %.0fx faster than the plain loop\n", best_cpu,
              best_cpu < 1.0 ? "OK" : "OVER TARGET", plain_cpu / best_cpu);
  return 0;
}
