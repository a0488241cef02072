// Detection speed over a 1 MB legal-style text: the pattern pass (masking included) and the
// whole pipeline without a recogniser, against the same pattern pass in Python's `re`
// (bench/reference_patterns.py) timed in the same run on the same text. Both sides measure
// the CPU time of their own thread, so other work on a shared machine does not skew the ratio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "bench_support.h"
#include "util/allocator.h"

#include "detection/patterns.h"
#include "detection/pipeline.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using namespace velmora;
using namespace velmora::engine;

using velmora::bench::thread_cpu_seconds;

// A lower bound: build_text adds whole paragraphs until the text reaches it, so the last one may
// run past.
constexpr size_t kTargetBytes = 1 << 20;
// CPU seconds spent on each C++ measure, and the budget handed to the Python script.
constexpr double kSeconds = 2.0;

// The sizes of these lists are repeated as divisors in paragraph(), so a list that changes length
// needs its divisor changed as well.
const char* kFirst[] = {"John", "Maria", "David", "Olivia", "Ahmed", "Grace", "Luis", "Hannah", "Wei", "Sofia"};
const char* kLast[] = {"Smith", "Gonzalez", "O'Neill", "Nakamura", "Okafor", "Bernstein", "Rossi", "Kowalski"};
const char* kStreet[] = {"Biscayne", "Ocean", "Palm Grove", "Brickell Key", "Coral Way", "Flagler", "Miracle"};
const char* kType[] = {"Blvd", "Drive", "Avenue", "St.", "Court", "Lane", "Road", "Parkway"};
const char* kCity[] = {"Miami", "Coral Gables", "Fort Lauderdale", "Tampa", "Key Biscayne", "Orlando"};

// Fills with zeros on the left: pad(7, 3) gives "007", and a longer number such as pad(1234, 3)
// stays whole. The width test comes first because the subtraction is unsigned and would wrap round
// for a longer number.
std::string pad(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, '0') + s;
}

// One paragraph of a pleading or a loan file, varied by `i` so values differ throughout.
std::string paragraph(int i) {
  // The last name moves on only every third paragraph, so first and last names do not step
  // together; a full name comes round again after 120 paragraphs.
  const std::string first = kFirst[i % 10], last = kLast[(i / 3) % 8];
  const std::string name = first + " " + last;
  const std::string street = std::to_string(100 + (i * 37) % 9000) + " " + kStreet[i % 7] + " " + kType[i % 8];
  const std::string city = kCity[i % 6];
  std::string p;
  p += std::to_string(i + 1) + ". Plaintiff " + name + ", an individual residing at " + street + ", " + city +
       ", FL 33" + pad(100 + i % 900, 3) +
       ", brings this action against Defendant Coastal Lending Holdings LLC "
       "in Case No. 20" +
       pad(20 + i % 6, 2) + "-CA-" + pad(1000 + i * 7 % 900000, 6) + ". ";
  // The offsets and divisors keep each group at its full width: the first runs from 100 to 899,
  // the second from 10 to 98. For i = 0 this gives 100-10-1000.
  p += "The Borrower's social security number, " + pad(100 + i % 800, 3) + "-" + pad(10 + i % 89, 2) + "-" +
       pad(1000 + i % 8999, 4) +
       ", appears on the Note and the Security Instrument recorded in Official Records "
       "Book " +
       std::to_string(20000 + i) + ", Page " + std::to_string(100 + i % 900) + ". ";
  p += "Counsel for Plaintiff may be reached at (305) 555-" + pad(i % 10000, 4) + " or " +
       std::string(1, static_cast<char>('a' + i % 26)) + "." + std::to_string(i) +
       "@lawfirm-example.com; "
       "opposing counsel at 1-800-555-" +
       pad((i * 13) % 10000, 4) + ". ";
  // Two account spellings are used, for i = 0 the grouped 4000-0000-0000 and the plain 10000000,
  // so that one paragraph tries more than one written form.
  p += "Payments were drawn on Account No. " + pad(4000 + i % 5000, 4) + "-" + pad(i % 10000, 4) + "-" +
       pad((i * 7) % 10000, 4) + " and escrow acct # " + pad(10000000 + i * 11, 8) +
       ", and the subject property, "
       "Parcel ID 01-" +
       pad(i % 100, 2) + "-45-" + pad(100 + i % 900, 3) + "-" + pad(i % 10000, 4) + "-" + pad((i * 3) % 10000, 4) +
       ", was appraised at $" + std::to_string(250000 + i * 10) + ". ";
  // This number is separated by blanks where the earlier one has hyphens. The ready-made token
  // gives mask_tokens something to mask, and its number stays within 001 to 999.
  p += "The co-signer's SSN " + pad(200 + i % 700, 3) + " " + pad(11 + i % 88, 2) + " " + pad(2000 + i % 7999, 4) +
       " was verified on page " + std::to_string(3 + i % 40) +
       " of the closing disclosure, and the lender "
       "mailed notice to [[PERSON:" +
       pad(1 + i % 999, 3) + "]] at the property address.\n\n";
  return p;
}

std::string build_text() {
  std::string text;
  for (int i = 0; text.size() < kTargetBytes; ++i) text += paragraph(i);
  return text;
}

struct Timing {
  double chars_per_second;
  size_t detections;
  int runs;
};

// Turns the median time of one run into a rate: 1,000,000 characters in 0.05 s give 20,000,000 per
// second. `fn` is called many times and must return its detection count; the count kept is that of
// the last run.
template <typename Fn>
Timing time_runs(size_t chars, Fn&& fn) {
  const auto t = velmora::bench::median_cpu_time(fn, kSeconds);
  return {static_cast<double>(chars) / t.seconds, t.result, t.runs};
}

// The path goes into the shell command unquoted, so it must hold no blanks. A failed command gives
// an empty string, which main reports as "unavailable".
std::string run_python(const std::string& text_path) {
  return velmora::bench::run_capture(velmora::bench::python() + " " + std::string(VELMORA_BENCH_DIR) +
                                     "/reference_patterns.py bench " + text_path + " " + std::to_string(kSeconds));
}

}  // namespace

int main() {
  velmora::tune_allocator();  // as the programs run
  const std::string text = build_text();
  // Converted once, outside the timed work. The generated text is plain ASCII, so characters and
  // bytes are equal in number.
  const std::u32string u = to_u32(text);
  const auto path = std::filesystem::temp_directory_path() / "velmora_detect_bench.txt";
  // The stream closes at the end of the statement, so Python later reads a complete file with the
  // same bytes.
  std::ofstream(path, std::ios::binary) << text;

  // The collector is made anew in each run, otherwise the detections of earlier runs would add to
  // the count. Masking sits inside the lambda so that its time is included.
  const Timing patterns = time_runs(u.size(), [&] {
    DetectionCollector out(u);
    detect_patterns(mask_tokens(u), 3, out);
    return out.detections().size();
  });
  const Timing pipeline = time_runs(u.size(), [&] { return run_detection(u, 3).detections.size(); });

  std::printf("detect_bench: %.2f MB legal-style text, %zu characters, sensitivity 3, one thread, CPU time\n",
              static_cast<double>(text.size()) / (1 << 20), u.size());
  std::printf("  %-44s %14s %12s %6s\n", "measure", "chars/s", "detections", "runs");
  std::printf("  %-44s %14.0f %12zu %6d\n", "C++ pattern pass (masking included)", patterns.chars_per_second,
              patterns.detections, patterns.runs);
  std::printf("  %-44s %14.0f %12zu %6d\n", "C++ pipeline, no recogniser (+ reconcile)", pipeline.chars_per_second,
              pipeline.detections, pipeline.runs);

  // Runs after both C++ measures, so the two programs do not compete. The call returns only when
  // Python has ended, so the file can be removed at once.
  const std::string py = run_python(path.string());
  std::filesystem::remove(path);
  auto parsed = parse_json(py);
  if (!parsed) {
    std::printf("  %-44s %14s\n", "Python re reference", "unavailable");
    return 0;
  }
  // The script's seconds are taken as the time of all its runs together: 1,000,000 characters
  // times 4 runs over 2 s give 2,000,000 per second.
  const double py_chars =
      (*parsed)["chars"].get<double>() * (*parsed)["runs"].get<double>() / (*parsed)["seconds"].get<double>();
  std::printf("  %-44s %14.0f %12zu %6d\n", "Python re reference (same passes)", py_chars,
              (*parsed)["detections"].get<size_t>(), (*parsed)["runs"].get<int>());
  // Only the pattern pass is compared, as the pipeline does further work. Missing the target
  // changes the printed word, not the exit code.
  const double speedup = patterns.chars_per_second / py_chars;
  std::printf("  pattern pass speed-up over Python: %.1fx (target: at least 10x) %s\n", speedup,
              speedup >= 10.0 ? "OK" : "BELOW TARGET");
  // The ratio compares like with like only when both sides find the same number of detections.
  if ((*parsed)["detections"].get<size_t>() != patterns.detections)
    std::printf("  WARNING: detection counts differ between C++ and Python\n");
  return 0;
}
