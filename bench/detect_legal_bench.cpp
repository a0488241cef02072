// Detection over 1 MB of legal text (court filings, agency letters, bank and title papers, with
// docket, account and parcel numbers, addresses and many names), before and after the passes
// for the forms of real filings and the forms of each person: "before" runs the fixed
// pattern passes, the named-entity step and reconciliation as detection did without them;
// "after" is detection as it runs now. Both with and without the built-in recogniser, in the
// same run, on the same text, by turns, CPU time of this thread. Target, with the recogniser:
// after >= 0.8 x before.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench_support.h"
#include "detection/ner_interface.h"
#include "detection/patterns.h"
#include "detection/pipeline.h"
#include "detection/reconcile.h"
#include "ner_pass/ner.h"
#include "util/allocator.h"
#include "util/text.h"

namespace {

using namespace velmora;
using namespace velmora::engine;

using velmora::bench::thread_cpu_seconds;

constexpr size_t kTargetBytes = 1 << 20;

const char* kFirst[] = {"Gretchen", "Eleanor", "Marcus", "Nadia",    "Thomas", "Priya",  "Olusegun", "Hannah",
                        "Wei",      "Sofia",   "Daniel", "Margaret", "Luis",   "Ingrid", "Kwame",    "Rosa"};
const char* kLast[] = {"Abernathy", "Whitcombe", "Okafor",    "Osei",   "Ruiz",       "Castellano",
                       "Pelletier", "Kowalczyk", "Lindqvist", "Brandt", "Fitzgerald", "Holloway",
                       "Nakamura",  "Delgado",   "Farrow",    "Mbeki"};
const char* kStreet[] = {"South Dearborn", "West Peachtree", "Old Orchard", "North Michigan", "Fifth", "Ocean"};
const char* kType[] = {"Street", "Avenue", "Road", "Boulevard", "Drive", "Lane"};
const char* kCity[] = {"Chicago, Illinois", "Atlanta, GA", "Skokie, IL", "New York, New York", "Miami, FL"};

std::string pad(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(width > static_cast<int>(s.size()) ? static_cast<size_t>(width) - s.size() : 0, '0') + s;
}

// One page of a matter's papers, varied by `i`.
std::string page(int i) {
  const std::string first = kFirst[i % 16], last = kLast[(i * 7 + 3) % 16], other = kLast[(i * 5 + 1) % 16];
  const std::string name = first + " " + std::string(1, static_cast<char>('A' + i % 26)) + ". " + last;
  std::string upper_name;
  for (char c : name) upper_name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string street = std::to_string(100 + (i * 37) % 9000) + " " + kStreet[i % 6] + " " + kType[i % 6];
  std::string p;
  p += "IN THE CIRCUIT COURT OF COOK COUNTY, ILLINOIS\n" + upper_name + ", Plaintiff, v. " + other +
       " Logistics LLC, Defendant. Case No. 20" + pad(19 + i % 6, 2) + "-L-" + pad(i * 13 % 999999, 6) + "\n\n";
  p += "Plaintiff " + name + " resides at " + street + ", Suite " + std::to_string(100 + i % 900) + ", " +
       kCity[i % 5] + " " + pad(10000 + (i * 97) % 89999, 5) + ". Dr " + last + " testified on March " +
       std::to_string(1 + i % 28) + ", 2021 that Mr. " + other + " signed the lease. Justice " + other +
       " presided. See 42 U.S.C. § 1983; Fed. R. Civ. P. 12(b)(6); Lutz v. Abel, 312 Ill. App. 3d " +
       std::to_string(1000 + i % 900) + " (2000).\n\n";
  p += "The appeal, No. 1-" + pad(20 + i % 5, 2) + "-" + pad(i % 9999, 4) +
       ", and the federal action, Case No. 1:" + pad(20 + i % 5, 2) + "-cv-" + pad(i % 99999, 5) +
       ", were stayed. Payments on Loan No. " + "40" + pad(i % 100000000, 8) + " and Account No. " +
       pad(5000 + i % 4000, 4) + " " + pad(i % 10000, 4) + " " + pad((i * 7) % 10000, 4) +
       " were wired to routing number 021000021. The premises, PIN " + pad(10 + i % 89, 2) + "-" + pad(i % 99, 2) +
       "-" + pad(100 + i % 899, 3) + "-" + pad(i % 999, 3) + "-0000, were conveyed by the " + last +
       " Family Trust. Judgment of $" + std::to_string(250000 + i * 10) + " was entered.\n\n";
  p += "Respectfully submitted,\n" + other + " " + last + " LLP\nBy: /s/ " + first + " " + other + "\nP.O. Box " +
       std::to_string(1000 + i % 9000) + ", Des Moines, IA 50306\n\n";
  return p;
}

std::string build_text() {
  std::string text;
  for (int i = 0; text.size() < kTargetBytes; ++i) text += page(i);
  return text;
}

// Detection as it ran before the passes of this benchmark's subject.
std::vector<Detection> detect_before(const std::u32string& text, int sensitivity) {
  const std::u32string masked = mask_tokens(text);
  DetectionCollector collector(text);
  detect_patterns(masked, sensitivity, collector);
  if (auto step = ner_step()) {
    NerStepResult ner = step->detect(masked, text, sensitivity);
    for (auto& d : ner.detections) collector.add(std::move(d));
  }
  return reconcile_detections(collector.take(), text);
}

using Timing = velmora::bench::CpuTiming;
using velmora::bench::median_cpu_time_by_turns;

// `targeted`: whether the 0.8 target applies. Without a recogniser the fixed passes alone take
// about 15 ms a megabyte, so the new passes are most of the work there by nature; that line is
// for information. Detection as the product runs it always has the built-in recogniser.
void report(const char* what, const Timing& before, const Timing& after, double megabytes, bool targeted) {
  const double ratio = before.seconds / after.seconds;
  std::printf("  %-34s %10.2f MB/s %8zu   %10.2f MB/s %8zu   %5.2f %s\n", what, megabytes / before.seconds,
              before.result, megabytes / after.seconds, after.result, ratio,
              !targeted      ? "(for information)"
              : ratio >= 0.8 ? "OK"
                             : "BELOW TARGET");
}

}  // namespace

int main() {
  velmora::tune_allocator();  // as the programs run
  const std::string text = build_text();
  const std::u32string u = to_u32(text);
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  std::printf("detect_legal_bench: %.2f MB of legal text, %zu characters, sensitivity 3, one thread, CPU time\n", mb,
              u.size());
  std::printf("  %-34s %15s %8s   %15s %8s   %s\n", "", "before", "found", "after", "found", "after/before speed");

  set_ner_step(nullptr);
  const auto [plain_before, plain_after] = median_cpu_time_by_turns(
      [&] { return detect_before(u, 3).size(); }, [&] { return run_detection(u, 3).detections.size(); }, 6.0);
  report("patterns only (no recogniser)", plain_before, plain_after, mb, false);

  install_ner_step();
  if (ner_engine()["provider"] != "builtin") {
    std::printf("  %-34s %s\n", "built-in recogniser", "unavailable (another recogniser is installed, or no model)");
    return 0;
  }
  const auto [ner_before, ner_after] = median_cpu_time_by_turns(
      [&] { return detect_before(u, 3).size(); }, [&] { return run_detection(u, 3).detections.size(); }, 12.0);
  report("built-in recogniser (as run)", ner_before, ner_after, mb, true);
  return 0;
}
