// What knowing a matter's people costs: detection of a 1 MB text with the map's marks on the
// findings (mark_from_map: tokens, candidates, titles), and encoding of the same text with
// its findings as annotations (names matched against the map's people, every known value
// replaced), once in a matter whose map holds 5,000 people and once in an empty one. Both
// measured by turns in the same run, CPU time of this thread; the full map may cost at most
// twice the empty one.
#include "bench_support.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "detection/pipeline.h"
#include "redaction/identities.h"
#include "redaction/redaction_service.h"
#include "tokens/entity_map.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using namespace velmora;
using namespace velmora::engine;

constexpr size_t kTargetBytes = 1 << 20;
constexpr double kSeconds = 6.0;
constexpr size_t kPeople = 5000;

const char* kFirst[] = {"Margaret", "Thomas", "Eleanor", "Daniel", "Priya", "Gretchen", "Harold",
                        "Sofia",    "Luis",   "Hannah",  "Victor", "Agnes", "Colin",    "Mei",
                        "Ahmed",    "Clara",  "Hugh",    "Irene",  "Raj",   "Ruth"};
const char* kLast[] = {"Whitcombe", "Abernathy", "Okafor",    "Nakamura",   "Halloran",  "Fitzgerald", "Quinlan",
                       "Rossini",   "Kowalski",  "Delgado",   "Bernstein",  "Haddad",    "Dubois",     "Sterling",
                       "Holloway",  "Marsh",     "Pemberton", "Castellano", "Lindqvist", "Oyelaran"};

// A matter that has seen 5,000 people: generated names, some with a middle initial, each with
// a titled form as an alias.
EntityMap full_map() {
  EntityMap map;
  std::mt19937 rng(7);
  for (size_t i = 0; i < kPeople; ++i) {
    const std::string first = kFirst[rng() % std::size(kFirst)];
    const std::string last = std::string(kLast[rng() % std::size(kLast)]) + std::to_string(i / 20);
    const std::string name =
        rng() % 2 ? first + " " + static_cast<char>('A' + rng() % 26) + ". " + last : first + " " + last;
    const std::string token = map.encode("PERSON", name);
    map.add_alias(token, (rng() % 2 ? "Mrs " : "Mr ") + last);
  }
  return map;
}

// Legal-style paragraphs naming people (a few of them the map's), firms, numbers and places.
std::string legal_text() {
  std::string text;
  std::mt19937 rng(11);
  for (size_t p = 0; text.size() < kTargetBytes; ++p) {
    const std::string first = kFirst[rng() % std::size(kFirst)];
    const std::string last = std::string(kLast[rng() % std::size(kLast)]) + std::to_string(rng() % 250);
    text += std::to_string(p + 1) + ". On March " + std::to_string(1 + p % 28) + ", " + first + " " + last +
            " wrote to Halloran & Pike LLP about the account ending 40" + std::to_string(1000 + p % 9000) + ". Mrs " +
            last + " asked that the transfer of $" + std::to_string(1000 + p * 37 % 90000) +
            " be reversed; counsel for Sterling Fidelity Bank replied from 200 Main Street, White Plains, NY 10601, "
            "that the instruction came from " +
            first + " " + last + " by telephone at (914) 555-" + std::to_string(1000 + p % 9000) + ".\n\n";
  }
  return text;
}

struct Figures {
  double detect_ms;
  double encode_ms;
  size_t marked;
  size_t tokens;
  int runs;
};

}  // namespace

int main() {
  const std::string text = legal_text();
  const std::u32string text32 = to_u32(text);
  const EntityMap full = full_map();
  const EntityMap empty;
  const PIIRedactionService service;

  // Detection once (it does not depend on the map); what it found feeds both encodings.
  const std::vector<Detection> detections = service.detect_entities_structured(text, 3);
  std::vector<Annotation> annotations;
  size_t people = 0;
  for (const auto& d : detections) {
    annotations.push_back({d.text, d.category});
    people += d.category == "PERSON";
  }

  auto detect_with = [&](const EntityMap& map) {
    return [&]() -> size_t {
      const std::vector<Detection> found = service.detect_entities_structured(text, 3);
      Json records = Json::array();
      for (const auto& d : found) records.push_back(d.to_dict());
      mark_from_map(map, records, text32);
      size_t marked = 0;
      for (const auto& r : records) marked += r.contains("map_token") || r.contains("map_candidates");
      return marked;
    };
  };
  auto encode_with = [&](const EntityMap& map) {
    return [&]() -> size_t {
      EntityMap copy = map;
      return service.encode_text_with_annotations(text, copy, annotations).tokens_used.size();
    };
  };

  const auto [detect_empty, detect_full] =
      bench::median_cpu_time_by_turns(detect_with(empty), detect_with(full), kSeconds);
  const auto [encode_empty, encode_full] =
      bench::median_cpu_time_by_turns(encode_with(empty), encode_with(full), kSeconds);

  std::printf(
      "identity_bench: %.2f MB legal-style text, %zu detections (%zu of people), a map of %zu people beside "
      "an empty one, one thread, CPU time\n",
      static_cast<double>(text.size()) / (1 << 20), detections.size(), people, kPeople);
  std::printf("  %-44s %12s %12s %8s %6s\n", "measure", "empty map", "full map", "ratio", "runs");
  const double detect_ratio = detect_full.seconds / detect_empty.seconds;
  const double encode_ratio = encode_full.seconds / encode_empty.seconds;
  std::printf("  %-44s %9.0f ms %9.0f ms %7.2fx %6d\n", "detection with the map's marks", detect_empty.seconds * 1000,
              detect_full.seconds * 1000, detect_ratio, detect_full.runs);
  std::printf("  %-44s %9.0f ms %9.0f ms %7.2fx %6d\n", "encode of the findings (+ known values)",
              encode_empty.seconds * 1000, encode_full.seconds * 1000, encode_ratio, encode_full.runs);
  std::printf("  findings marked from the full map: %zu; tokens used with the full map: %zu\n", detect_full.result,
              encode_full.result);
  const bool ok = detect_ratio <= 2.0 && encode_ratio <= 2.0;
  std::printf("  target: the full map at most 2x the empty one: %s\n", ok ? "OK" : "ABOVE TARGET");
  return 0;
}
