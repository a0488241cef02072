// Encoding speed: a 1 MB legal-style text encoded with 500 annotations (every value occurring
// many times), against the same replacement written with Python's `re`
// (bench/reference_encode.py) timed in the same run on the same input. Both sides measure the
// CPU time of their own thread; the two encoded texts are compared by digest.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "bench_support.h"
#include "util/allocator.h"

#include "redaction/redaction_service.h"
#include "tokens/entity_map.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using namespace velmora;
using namespace velmora::engine;

// Lower bound, not an exact size: main appends whole paragraphs until the text reaches it, so the
// text ends slightly above 1 MiB.
constexpr size_t kTargetBytes = 1 << 20;
// CPU seconds given to each side: time_runs loops on it and run_python passes the same figure to
// the script.
constexpr double kSeconds = 2.0;
constexpr double kTargetMs = 100.0;

using velmora::bench::thread_cpu_seconds;

// Fills with zeros on the left and never cuts: pad(7, 3) gives "007", while pad(1234, 3) stays
// "1234".
std::string pad(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(width > static_cast<int>(s.size()) ? static_cast<size_t>(width) - s.size() : 0, '0') + s;
}

// Pools of values, 500 in all; paragraph i draws the (i mod size)-th of each pool.
struct Pools {
  std::vector<std::string> persons, orgs, addresses, ssns, emails, phones, cases;
};

// The pools hold 100 + 60 + 100 + 80 + 80 + 40 + 40 = 500 values, with no duplicates inside a
// pool, so each annotation stands for a value of its own.
Pools make_pools() {
  const char* first[] = {"John", "Maria", "David", "Olivia", "Ahmed", "Grace", "Luis", "Hannah", "Wei", "Sofia"};
  const char* last[] = {"Smith",     "Gonzalez", "O'Neill",  "Nakamura", "Okafor",
                        "Bernstein", "Rossi",    "Kowalski", "Dubois",   "Haddad"};
  const char* org_head[] = {"Coastal", "Harbor", "Summit", "Keystone", "Pinecrest", "Meridian"};
  const char* org_tail[] = {"Lending", "Title",    "Holdings", "Realty",    "Insurance",
                            "Capital", "Partners", "Trust",    "Servicing", "Mortgage"};
  const char* street[] = {"Biscayne", "Ocean", "Palm Grove", "Brickell Key", "Coral Way", "Flagler", "Miracle"};
  const char* type[] = {"Blvd", "Drive", "Avenue", "Street", "Court", "Lane", "Road", "Parkway"};
  Pools p;
  // Remainder and quotient together give every pairing of the ten first and ten last names once: i
  // = 37 gives first[7] and last[3], "Hannah Nakamura".
  for (int i = 0; i < 100; ++i) p.persons.push_back(std::string(first[i % 10]) + " " + last[i / 10]);
  for (int i = 0; i < 60; ++i) p.orgs.push_back(std::string(org_head[i % 6]) + " " + org_tail[i / 6] + " LLC");
  // The house number grows by 37 each time, which keeps addresses distinct although streets and
  // types repeat.
  for (int i = 0; i < 100; ++i)
    p.addresses.push_back(std::to_string(100 + i * 37) + " " + street[i % 7] + " " + type[i % 8] + ", Miami, FL 33" +
                          pad(100 + i, 3));
  // The steps keep each group within its width: the last value, i = 79, is 754-90-8663.
  for (int i = 0; i < 80; ++i)
    p.ssns.push_back(pad(201 + i * 7, 3) + "-" + pad(11 + i, 2) + "-" + pad(1000 + i * 97, 4));
  // The index after the surname keeps addresses unique when letters and surnames come round again;
  // i = 2 puts the apostrophe of "O'Neill" inside an address.
  for (int i = 0; i < 80; ++i)
    p.emails.push_back(std::string(1, static_cast<char>('a' + i % 26)) + "." + last[i % 10] + std::to_string(i) +
                       "@lawfirm-example.com");
  for (int i = 0; i < 40; ++i) p.phones.push_back("(305) 555-" + pad(1000 + i * 211, 4));
  for (int i = 0; i < 40; ++i) p.cases.push_back("20" + pad(18 + i % 7, 2) + "-CA-" + pad(1000 + i * 313, 6));
  return p;
}

std::string paragraph(const Pools& p, int i) {
  // The salt shifts the draw, so one paragraph names different values of the same pool: paragraph
  // 0 takes persons 0, 37 and 71. The modulo wraps round, which makes values recur through the
  // text.
  auto pick = [i](const std::vector<std::string>& pool, int salt = 0) {
    return pool[static_cast<size_t>(i + salt) % pool.size()];
  };
  std::string s;
  s += std::to_string(i + 1) + ". Plaintiff " + pick(p.persons) + ", an individual residing at " + pick(p.addresses) +
       ", brings this action against Defendant " + pick(p.orgs) + " in Case No. " + pick(p.cases) + ". ";
  s += "The Borrower's social security number, " + pick(p.ssns) +
       ", appears on the Note and the Security Instrument "
       "recorded in Official Records Book " +
       std::to_string(20000 + i) + ", Page " + std::to_string(100 + i % 900) + ". ";
  s += "Counsel for " + pick(p.persons, 37) + " may be reached at " + pick(p.phones) + " or " + pick(p.emails) +
       "; notices to " + pick(p.orgs, 11) + " go to " + pick(p.addresses, 53) + ". ";
  // Puts text already in token form into the input, beside the values to be replaced. The number
  // runs from 001 to 999 and then starts again, so it keeps three digits.
  s += "The lender mailed notice to [[PERSON:" + pad(1 + i % 999, 3) + "]] at the property address, and " +
       pick(p.persons, 71) + " signed the closing disclosure on page " + std::to_string(3 + i % 40) + ".\n\n";
  return s;
}

struct Timing {
  double median_ms;
  int runs;
};

// Calls fn until kSeconds of this thread's CPU time have passed and at least three runs are done,
// so a slow fn still yields a median.
template <typename Fn>
Timing time_runs(Fn&& fn) {
  std::vector<double> per_run;
  const double begin = thread_cpu_seconds();
  do {
    const double t0 = thread_cpu_seconds();
    fn();
    per_run.push_back(thread_cpu_seconds() - t0);
  } while (thread_cpu_seconds() - begin < kSeconds || per_run.size() < 3);
  std::sort(per_run.begin(), per_run.end());
  // With an even number of runs this takes the upper of the two middle values: of four runs, the
  // third fastest.
  return {per_run[per_run.size() / 2] * 1000.0, static_cast<int>(per_run.size())};
}

std::string run_python(const std::string& input_path) {
  return velmora::bench::run_capture(velmora::bench::python() + " " + std::string(VELMORA_BENCH_DIR) +
                                     "/reference_encode.py " + input_path + " " + std::to_string(kSeconds));
}

}  // namespace

int main() {
  velmora::tune_allocator();  // as the programs run
  const Pools pools = make_pools();
  std::string text;
  for (int i = 0; text.size() < kTargetBytes; ++i) text += paragraph(pools, i);

  std::vector<Annotation> annotations;
  // Pointers, so that the pools are not copied just to pair them with their categories.
  const std::pair<const std::vector<std::string>*, const char*> groups[] = {
      {&pools.persons, "PERSON"}, {&pools.orgs, "ORG"},     {&pools.addresses, "ADDRESS"}, {&pools.ssns, "SSN"},
      {&pools.emails, "EMAIL"},   {&pools.phones, "PHONE"}, {&pools.cases, "CASE_NUMBER"}};
  for (const auto& [pool, category] : groups)
    for (const auto& value : *pool) annotations.push_back({value, category});

  // The detector passed in finds nothing, so the annotations alone supply the values and no
  // detection work enters the timing.
  const PIIRedactionService service([](std::string_view, int) { return std::vector<Detection>{}; });
  std::string encoded;
  size_t tokens = 0;
  const Timing cpp = time_runs([&] {
    // A fresh map for each run, so that every run has to assign its tokens anew; a map kept
    // between runs would give the later ones different work.
    EntityMap map;
    auto result = service.encode_text_with_annotations(text, map, annotations);
    encoded = std::move(result.text);
    tokens = map.active_count();
  });

  Json input = Json::object();
  input["text"] = text;
  input["annotations"] = Json::array();
  for (const auto& a : annotations) input["annotations"].push_back(Json::array({a.value, a.category}));
  const auto path = std::filesystem::temp_directory_path() / "velmora_encode_bench.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(path, std::ios::binary) << input.dump();

  std::printf("encode_bench: %.2f MB legal-style text, %zu characters, %zu annotations, one thread, CPU time\n",
              static_cast<double>(text.size()) / (1 << 20), code_point_count(text), annotations.size());
  std::printf("  %-40s %12s %14s %8s %6s\n", "measure", "ms per run", "chars/s", "tokens", "runs");
  const double chars = static_cast<double>(code_point_count(text));
  // The rate counts code points, not bytes: 1,048,576 characters in 50 ms would print as 20971520.
  std::printf("  %-40s %12.1f %14.0f %8zu %6d\n", "C++ encode_text_with_annotations", cpp.median_ms,
              chars / (cpp.median_ms / 1000.0), tokens, cpp.runs);

  const std::string py = run_python(path.string());
  std::filesystem::remove(path);
  // Output that does not parse costs only the comparison; the C++ figures and the target line are
  // still printed.
  auto parsed = parse_json(py);
  if (!parsed) {
    std::printf("  %-40s %12s\n", "Python re reference", "unavailable");
  } else {
    // Total seconds over runs, so a mean, where the C++ figure is a median: 2.4 s over 3 runs
    // gives 800 ms.
    const double py_ms = (*parsed)["seconds"].get<double>() / (*parsed)["runs"].get<double>() * 1000.0;
    std::printf("  %-40s %12.1f %14.0f %8zu %6d\n", "Python re reference (same replacement)", py_ms,
                chars / (py_ms / 1000.0), (*parsed)["tokens"].get<size_t>(), (*parsed)["runs"].get<int>());
    // The digest is taken of the text left by the last timed C++ run.
    std::printf("  speed-up over Python: %.1fx; encoded texts %s\n", py_ms / cpp.median_ms,
                (*parsed)["sha256"].get<std::string>() == sha256_hex(encoded) ? "identical" : "DIFFER");
  }
  // The target is judged on the C++ median alone. A miss, like differing digests, is only printed:
  // the exit status stays 0.
  std::printf("  target: under %.0f ms per run on one core: %s\n", kTargetMs,
              cpp.median_ms < kTargetMs ? "OK" : "ABOVE TARGET");
  return 0;
}
