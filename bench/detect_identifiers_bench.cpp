// Detection over 1 MB of legal text (court captions, intake forms, medical and police papers,
// bank letters: names, dockets, accounts, dates of birth, licence, passport, medical, vehicle
// and network numbers), with the pass for identifiers switched off ("before", detection as it
// ran without it) and on ("after"), with the built-in recogniser as detection runs, in the
// same run, on the same text, by turns, CPU time of this thread. Target: after >= 0.8 x before.
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "detection/detection_settings.h"
#include "detection/ner_interface.h"
#include "detection/pipeline.h"
#include "ner_pass/ner.h"
#include "util/allocator.h"
#include "util/text.h"

namespace {

using namespace velmora;
using namespace velmora::engine;

constexpr size_t kTargetBytes = 1 << 20;

const char* kFirst[] = {"Gretchen", "Eleanor", "Marcus", "Nadia",    "Thomas", "Priya",  "Olusegun", "Hannah",
                        "Wei",      "Sofia",   "Daniel", "Margaret", "Luis",   "Ingrid", "Kwame",    "Rosa"};
const char* kLast[] = {"Abernathy", "Whitcombe", "Okafor",    "Osei",   "Ruiz",       "Castellano",
                       "Pelletier", "Kowalczyk", "Lindqvist", "Brandt", "Fitzgerald", "Holloway",
                       "Nakamura",  "Delgado",   "Farrow",    "Mbeki"};

std::string pad(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(width > static_cast<int>(s.size()) ? static_cast<size_t>(width) - s.size() : 0, '0') + s;
}

std::string page(int i) {
  const std::string name = std::string(kFirst[i % 16]) + " " + kLast[(i * 7 + 3) % 16];
  const std::string other = std::string(kFirst[(i + 5) % 16]) + " " + kLast[(i * 5 + 1) % 16];
  std::string p;
  p += "IN THE CIRCUIT COURT OF COOK COUNTY, ILLINOIS\n" + name + ", Plaintiff, v. " + other +
       ", Defendant.\tCase No. 20" + pad(19 + i % 6, 2) + "-L-" + pad(i * 13 % 999999, 6) + "\n\n";
  p += "CLIENT INTAKE\nName: " + name + "\tDOB: " + pad(1 + i % 12, 2) + "/" + pad(1 + i % 28, 2) + "/19" +
       pad(50 + i % 49, 2) + "\tAge: " + std::to_string(20 + i % 60) + "\nDriver's License No. D" +
       pad(i * 7919 % 9999999, 7) + "\tPassport No. A" + pad(i * 104729 % 99999999, 8) + "\nPhone: (415) 555-" +
       pad(i % 10000, 4) + "\tE-mail: " + kLast[i % 16] + "@example.com\n\n";
  p += "The patient, a " + std::to_string(30 + i % 50) + "-year-old, was seen on March " + std::to_string(1 + i % 28) +
       ", 2021 (MRN: " + pad(i * 31 % 99999999, 8) + "). Dr " + kLast[(i + 3) % 16] +
       " noted that the plaintiff was born on May " + std::to_string(1 + i % 28) +
       ", 1975. See 42 U.S.C. § 1983; Fed. R. Civ. P. 12(b)(6); Lutz v. Abel, 312 Ill. App. 3d " +
       std::to_string(1000 + i % 900) + " (2000).\n\n";
  p += "Officer " + other + " stopped the vehicle, VIN 1HGCM82633A004352, license plate 7ABC" + pad(i % 1000, 3) +
       ", at 10:" + pad(i % 60, 2) + ". The account was accessed from 10." + std::to_string(i % 256) + ".0." +
       std::to_string(1 + i % 250) + ". Payments on Loan No. 40" + pad(i % 100000000, 8) +
       " were wired to routing number 021000021; IBAN DE89 3704 0044 0532 0130 00.\n\n";
  p += "Respectfully submitted,\n" + other + "\nARDC No. " + pad(6000000 + i % 999999, 7) + "\n\n";
  return p;
}

std::string build_text() {
  std::string text;
  for (int i = 0; text.size() < kTargetBytes; ++i) text += page(i);
  return text;
}

// `targeted`: whether the 0.8 target applies. Without a recogniser the fixed passes alone take
// about 30 ms a megabyte, so the new passes are most of the work there by nature; that line is
// for information. Detection as the product runs it always has the built-in recogniser.
void report(const char* what, const bench::CpuTiming& before, const bench::CpuTiming& after, double mb, bool targeted) {
  const double ratio = before.seconds / after.seconds;
  std::printf("  %-34s %10.2f MB/s %8zu   %10.2f MB/s %8zu   %5.2f %s\n", what, mb / before.seconds, before.result,
              mb / after.seconds, after.result, ratio,
              !targeted      ? "(for information)"
              : ratio >= 0.8 ? "OK"
                             : "BELOW TARGET");
}

}  // namespace

int main(int argc, char** argv) {
  // "plain": only the figure without a recogniser (for profiling the pass itself).
  const bool plain_only = argc > 1 && std::string(argv[1]) == "plain";
  velmora::tune_allocator();
  const std::string text = build_text();
  const std::u32string u = to_u32(text);
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  DetectionSettings without;
  without.set_identifier_pass(false);
  const DetectionSettings& with = DetectionSettings::defaults();
  std::printf("detect_identifiers_bench: %.2f MB of legal text, %zu characters, sensitivity 3, one thread, CPU time\n",
              mb, u.size());
  std::printf("  %-34s %15s %8s   %15s %8s   %s\n", "", "without pass", "found", "with pass", "found",
              "with/without speed");
  set_ner_step(nullptr);
  const auto [plain_before, plain_after] =
      bench::median_cpu_time_by_turns([&] { return run_detection(u, 3, without).detections.size(); },
                                      [&] { return run_detection(u, 3, with).detections.size(); }, 6.0);
  report("patterns only (no recogniser)", plain_before, plain_after, mb, false);
  if (plain_only) return 0;
  install_ner_step();
  if (ner_engine()["provider"] != "builtin") {
    std::printf("  %-34s %s\n", "built-in recogniser", "unavailable (another recogniser is installed, or no model)");
    return 0;
  }
  const auto [ner_before, ner_after] =
      bench::median_cpu_time_by_turns([&] { return run_detection(u, 3, without).detections.size(); },
                                      [&] { return run_detection(u, 3, with).detections.size(); }, 12.0);
  report("built-in recogniser (as run)", ner_before, ner_after, mb, true);
  return 0;
}
