// Batch detection as it grows: milliseconds per document for batches of 100 and 2,000
// documents of about 20 KB, on one core and on every core, through the assembled application
// as the batch route runs it. A batch should cost the same per document however long it is,
// and all cores should beat one (at least 1.6 times on two). Importing the documents first
// is timed as well: the last of 2,000 should cost what the first did.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "storage/matter_store.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string document_text(int n) {
  static const char* names[] = {"Harriet Quinlan", "Daniel Fitzgerald", "Ann Lee", "Bob Roe", "Quentin Marlowe"};
  std::string out;
  for (int line = 0; out.size() < 20000; ++line) {
    out += "On day " + std::to_string(line) + " " + names[(n + line) % 5] + " wrote to jane" + std::to_string(n) +
           "@example.com about the lease of 12 Harbour Road; the tenant replied within the week and asked for "
           "the deposit to be returned by bank transfer before the end of the month.\n";
  }
  return out;
}

/// Milliseconds per document of one batch over `ids`.
double per_document_ms(const velmora::testing::AppClient& client, const std::string& matter,
                       const std::vector<std::string>& ids) {
  velmora::Json body{{"doc_ids", ids}};
  const auto start = Clock::now();
  velmora::http::Response res = client.raw("POST", "/api/cases/" + matter + "/batch", body.dump());
  if (!res.stream) {
    std::fprintf(stderr, "batch refused: %d %s\n", res.status, res.body.c_str());
    std::exit(1);
  }
  velmora::testing::CollectingSink sink;
  res.stream(sink);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (sink.events.empty() || sink.events.back()["event"] != "batch.completed") {
    std::fprintf(stderr, "batch did not complete\n");
    std::exit(1);
  }
  return ms / static_cast<double>(ids.size());
}

void set_cores(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int total = static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 0; i < std::min(count, total); ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main() {
  velmora::testing::TempHome home;
  velmora::testing::AppClient client;
  const std::string matter = velmora::storage::create_matter("Batch bench")["matter_id"];
  // Importing the documents: the last hundred of 2,000 should cost what the first hundred did.
  std::vector<std::string> ids;
  std::vector<double> import_ms;
  for (int i = 0; i < 2000; ++i) {
    const std::string text = document_text(i);
    const auto start = Clock::now();
    ids.push_back(velmora::storage::save_document(matter, "doc" + std::to_string(i) + ".txt", "", text, {})["doc_id"]);
    import_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  auto mean_of = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += import_ms[i];
    return sum / static_cast<double>(to - from);
  };
  std::printf("importing 2,000 documents, ms per document: first 100 %.2f ms, last 100 %.2f ms (%.2fx)\n",
              mean_of(0, 100), mean_of(1900, 2000), mean_of(1900, 2000) / mean_of(0, 100));
  const std::vector<std::string> hundred(ids.begin(), ids.begin() + 100);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // Warm up: the recognisers load once.
  per_document_ms(client, matter, {ids.front()});

  std::printf("batch detection, ms per document of about 20 KB (the same for 100 and 2,000 is the target)\n");
  double one_core = 0;
  std::vector<int> core_counts = {1};
  if (cores >= 2) core_counts.push_back(2);
  if (cores > 2) core_counts.push_back(cores);
  for (int c : core_counts) {
    set_cores(c);
    const double small = per_document_ms(client, matter, hundred);
    const double large = per_document_ms(client, matter, ids);
    if (c == 1) one_core = large;
    std::printf(
        "  %2d core%s   100 documents %7.2f ms   2,000 documents %7.2f ms   2,000 / 100: %.2fx   "
        "speed-up over one core: %.2fx\n",
        c, c == 1 ? " " : "s", small, large, large / small, one_core / large);
  }
  set_cores(cores);
  return 0;
}
