// Detection at the size of a real matter: the whole pipeline with the built-in recogniser on
// 100 KB, 1 MB and 5 MB of generated legal text dense with names (a cast of 3,000 people,
// written in full, with initials, honorifics and surnames alone), time per MB for
// each size beside the smallest one, and whether a name near the end of the largest text is
// found. CPU time of this thread, so other work on a shared machine does not skew the figures.
//
// Targets: 1 MB in under 3 s; per MB at 5 MB within 1.5x per MB at 100 KB.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "detection/detection_list.h"
#include "detection/pipeline.h"
#include "ner_pass/ner.h"
#include "redaction/redaction_service.h"
#include "util/allocator.h"
#include "util/text.h"

namespace {

using namespace velmora;
using namespace velmora::engine;

using velmora::bench::thread_cpu_seconds;

const char* kFirst[] = {"James",   "Mary",      "Robert",  "Patricia", "John",    "Jennifer",  "Michael", "Linda",
                        "David",   "Elizabeth", "William", "Barbara",  "Richard", "Susan",     "Joseph",  "Jessica",
                        "Thomas",  "Sarah",     "Charles", "Karen",    "Daniel",  "Nancy",     "Matthew", "Lisa",
                        "Anthony", "Margaret",  "Mark",    "Sandra",   "Donald",  "Ashley",    "Steven",  "Emily",
                        "Paul",    "Donna",     "Andrew",  "Michelle", "Joshua",  "Carol",     "Kenneth", "Amanda",
                        "Kevin",   "Melissa",   "Brian",   "Deborah",  "George",  "Stephanie", "Edward",  "Rebecca",
                        "Ronald",  "Laura",     "Timothy", "Helen",    "Jason",   "Sharon",    "Jeffrey", "Cynthia"};
const char* kLast[] = {"Smith",     "Johnson",  "Williams",  "Brown",    "Jones",    "Garcia",   "Miller",   "Davis",
                       "Rodriguez", "Martinez", "Hernandez", "Lopez",    "Gonzalez", "Wilson",   "Anderson", "Thomas",
                       "Taylor",    "Moore",    "Jackson",   "Martin",   "Lee",      "Perez",    "Thompson", "White",
                       "Harris",    "Sanchez",  "Clark",     "Ramirez",  "Lewis",    "Robinson", "Walker",   "Young",
                       "Allen",     "King",     "Wright",    "Scott",    "Torres",   "Nguyen",   "Hill",     "Flores",
                       "Green",     "Adams",    "Nelson",    "Baker",    "Hall",     "Rivera",   "Campbell", "Mitchell",
                       "Carter",    "Roberts",  "Gomez",     "Phillips", "Evans",    "Turner",   "Diaz",     "Parker",
                       "Cruz",      "Edwards",  "Collins",   "Reyes",    "Stewart",  "Morris",   "Morales",  "Murphy"};
const char* kCity[] = {"Miami", "Tampa", "Orlando", "Chicago", "Springfield", "Houston", "Atlanta", "Denver"};
const char* kOrg[] = {"Coastal Lending Holdings LLC", "Brentwood Logistics LLC", "Summit Ridge Capital Partners",
                      "Hartley Lindqvist LLP",        "First Meridian Bank",     "Oakmont Title Company"};

struct Person {
  std::string first;
  char middle;
  std::string last;
};

/// The people of a long matter: a few thousand, each always with the same middle initial.
std::vector<Person> cast_of(std::mt19937& rng, size_t count) {
  std::vector<Person> cast;
  for (size_t k = 0; k < count; ++k)
    cast.push_back(
        {kFirst[rng() % std::size(kFirst)], static_cast<char>('A' + rng() % 26), kLast[rng() % std::size(kLast)]});
  return cast;
}

/// One paragraph of a deposition or pleading, naming several people of the cast.
std::string paragraph(std::mt19937& rng, const std::vector<Person>& cast) {
  const Person& a = cast[rng() % cast.size()];
  const Person& b = cast[rng() % cast.size()];
  const Person& c = cast[rng() % cast.size()];
  const std::string city = kCity[rng() % std::size(kCity)];
  const std::string org = kOrg[rng() % std::size(kOrg)];
  std::string p;
  p += "Q. Did " + a.first + " " + a.last + " tell you that " + b.first + " " + b.middle + ". " + b.last +
       " had signed the note in " + city + "?\n";
  p += "A. Yes. Mr. " + a.last + " said that Ms. " + b.last + " met " + c.first + " " + c.last + " of " + org +
       " on the fourteenth, and that " + a.first.substr(0, 1) + ". " + a.last + " was there as well.\n";
  p += "Q. And what did " + c.last + " do after that meeting with " + b.first + " " + b.last + "?\n";
  p += "A. Dr. " + c.first + " " + c.last + " called counsel, " + a.first + " " + a.last + ", and sent the file to " +
       city + ".\n\n";
  return p;
}

std::string build_text(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<Person> cast = cast_of(rng, 3000);
  std::string text;
  while (text.size() < bytes) text += paragraph(rng, cast);
  return text;
}

/// Written into the last lines of the largest text; no other name of the cast looks like it.
constexpr const char* kLastName = "Evangeline Thistlewood";

struct Figure {
  double mb = 0.0;
  double seconds = 0.0;
  size_t persons = 0;
  size_t detections = 0;
  bool last_name_found = false;
  std::vector<Json> records;  ///< of the largest text, to compare with its detection in pieces
};

Figure detect(const std::string& text, bool keep_records = false) {
  const std::u32string u = to_u32(text);
  const double t0 = thread_cpu_seconds();
  const DetectionResult result = run_detection(u, 3);
  Figure f;
  f.seconds = thread_cpu_seconds() - t0;
  if (keep_records)
    for (const auto& d : result.detections) f.records.push_back(d.to_dict());
  f.mb = static_cast<double>(text.size()) / (1 << 20);
  f.detections = result.detections.size();
  for (const auto& d : result.detections) {
    // Any detection that covers the name encodes it ("A. Evangeline Thistlewood" in a
    // transcript's answer line is read as a name with an initial).
    if (d.text.find(kLastName) != std::string::npos) f.last_name_found = true;
    if (d.category == "PERSON") ++f.persons;
  }
  return f;
}

}  // namespace

int main() {
  velmora::tune_allocator();  // as the programs run
  reset_shared_ner_recognizer(default_builtin_loader());
  install_ner_step();
  const std::string provider = shared_ner_recognizer().get_ner_provider().value_or("none");
  std::printf("scale_bench: detection with the %s recogniser, sensitivity 3, one thread, CPU time\n", provider.c_str());
  if (provider != "builtin") std::printf("  NOTE: the built-in recogniser is not the provider here\n");
  detect(build_text(20 << 10, 99));  // load the model and warm the caches

  std::printf("  %-8s %10s %10s %10s %12s %10s\n", "size", "seconds", "s per MB", "vs 100KB", "detections", "persons");
  double base_per_mb = 0.0;
  Figure one_mb, five_mb;
  for (size_t size : {size_t{100} << 10, size_t{1} << 20, size_t{5} << 20}) {
    std::string text = build_text(size, 7);
    const bool largest = size == (size_t{5} << 20);
    if (largest) text += std::string("\n\nQ. Who signed last?\nA. ") + kLastName + " signed the final page.\n";
    Figure f;
    if (size == (size_t{100} << 10)) {  // small and quick: the median of five runs
      std::vector<Figure> runs;
      for (int k = 0; k < 5; ++k) runs.push_back(detect(text));
      std::sort(runs.begin(), runs.end(), [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
      f = runs[2];
      base_per_mb = f.seconds / f.mb;
    } else {
      f = detect(text, largest);
    }
    if (size == (size_t{1} << 20)) one_mb = f;
    if (largest) five_mb = f;
    const double per_mb = f.seconds / f.mb;
    std::printf("  %-8s %10.2f %10.2f %9.2fx %12zu %10zu\n",
                size < (1u << 20) ? "100 KB" : (size == (1u << 20) ? "1 MB" : "5 MB"), f.seconds, per_mb,
                per_mb / base_per_mb, f.detections, f.persons);
  }
  const double growth = (five_mb.seconds / five_mb.mb) / base_per_mb;
  std::printf("  1 MB detected in %.2f s (target: under 3 s) %s\n", one_mb.seconds,
              one_mb.seconds < 3.0 ? "OK" : "OVER TARGET");
  std::printf("  per MB at 5 MB is %.2fx that at 100 KB (target: within 1.5x) %s\n", growth,
              growth <= 1.5 ? "OK" : "OVER TARGET");
  std::printf("  a name near the end of the 5 MB text: %s\n", five_mb.last_name_found ? "found" : "MISSED");

  // The routes that list every finding read a long text in pieces: the same findings, at
  // about the same cost as the whole text read at once.
  {
    std::string text = build_text(size_t{5} << 20, 7);
    text += std::string("\n\nQ. Who signed last?\nA. ") + kLastName + " signed the final page.\n";
    const double t0 = thread_cpu_seconds();
    const DetectionList pieces = detect_in_pieces(text, 3, DetectionSettings::defaults(), TEXT_PIECE_BYTES);
    const double seconds = thread_cpu_seconds() - t0;
    CodePointIndex index(text);
    size_t same = 0;
    for (size_t i = 0; i < pieces.size() && i < five_mb.records.size(); ++i)
      if (pieces.in_text(i, index).to_dict() == five_mb.records[i]) ++same;
    const bool identical = same == five_mb.records.size() && pieces.size() == five_mb.records.size();
    std::printf("  5 MB in %zu pieces: %.2f s, %.2fx the whole text's %.2f s; %zu of %zu findings the same %s\n",
                text_pieces(std::string_view(text), TEXT_PIECE_BYTES).size(), seconds, seconds / five_mb.seconds,
                five_mb.seconds, same, five_mb.records.size(), identical ? "OK" : "DIFFERENT");
  }

  // Encode and verify take each category's values from the same pieces, a person's forms
  // grouped over the whole text; beside it, each piece detected and listed on its own.
  {
    const std::string text = build_text(size_t{5} << 20, 7);
    const PIIRedactionService service;
    double t0 = thread_cpu_seconds();
    const FlatDetections grouped = service.detect_entities(text);
    const double grouped_seconds = thread_cpu_seconds() - t0;
    t0 = thread_cpu_seconds();
    size_t alone_findings = 0;
    for (const TextPiece& piece : text_pieces(std::string_view(text), TEXT_PIECE_BYTES))
      alone_findings += service.detect_entities_structured(text.substr(piece.start, piece.end - piece.start)).size();
    const double alone_seconds = thread_cpu_seconds() - t0;
    size_t values = 0, links = 0;
    for (const CategoryValues& group : grouped) {
      values += group.values.size();
      links += group.aliases.size();
    }
    std::printf(
        "  5 MB for encoding: grouped over the pieces %.2f s, each piece alone %.2f s (%.2fx); "
        "%zu values, %zu linked forms (%zu findings alone)\n",
        grouped_seconds, alone_seconds, grouped_seconds / alone_seconds, values, links, alone_findings);
  }
  return 0;
}
