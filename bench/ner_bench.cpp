// Built-in name recogniser: model load time, file size, memory and tagging speed, printed
// beside a pattern scan over the same text (PCRE2 with JIT, the kind of pass the pattern
// detector runs) so that the numbers can be read against each other on any machine.
//
//   ner_bench [model path]
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "ner/builtin_recognizer.h"
#include "util/allocator.h"
#include "util/text.h"

using namespace velmora::ner;
using Clock = std::chrono::steady_clock;

namespace {

// Joined in order into one block and repeated by bench_text. Each copy holds one e-mail address
// and one phone number, so the pattern scan gets two hits per copy, while its SSN pattern runs
// over the whole text without a hit.
const char* kParagraphs[] = {
    "IN THE UNITED STATES DISTRICT COURT FOR THE NORTHERN DISTRICT OF ILLINOIS\n"
    "JANE ROE, individually and on behalf of all others similarly situated, Plaintiff,\n"
    "v.\nACME HOLDINGS, LLC, a Delaware limited liability company, Defendant.\n\n",
    "Plaintiff Jane Roe brings this action against Defendant Acme Holdings, LLC (\"Acme\") for "
    "breach of contract. Ms. Roe resides in Springfield, Illinois, and worked for Acme from 2015 "
    "until March 3, 2021, when the Company terminated her employment.\n\n",
    "The Borrower shall repay the Loan to the Lender on the Maturity Date, together with all "
    "accrued interest, as set forth in Section 2.3 of the Credit Agreement.\n\n",
    "Jane Roe (argued), of Roe & Poe, P.C., of Springfield, for appellant. Thomas J. Becker, "
    "of Hartley Lindqvist LLP, Chicago, for appellee.\n\n",
    "Judge Okonkwo denied the motion on June 12, 2019. Dr. Maria Delgado-Ruiz examined the "
    "plaintiff at Cook County Hospital and testified that she had moved to Evanston from "
    "Guadalajara, Mexico, in 2004. Contact: jroe@example.com, (312) 555-0142.\n\n",
    "By: /s/ Robert K. Whitfield\nName: Robert K. Whitfield\nTitle: Managing Member\n"
    "Summit Ridge Capital Partners, L.P.\n\n",
};

// Counts the tokens of one copy, then appends whole copies until that count adds up to the target,
// so the result rounds up: at 400 tokens a copy, 300000 would take 750 copies. The paragraphs must
// yield at least one token, or the loop would not advance. main counts the finished text again for
// its rates.
std::u32string bench_text(size_t target_tokens) {
  std::string one;
  for (const char* p : kParagraphs) one += p;
  size_t per = tokenize(velmora::to_u32(one)).size();
  std::string all;
  for (size_t n = 0; n < target_tokens; n += per) all += one;
  return velmora::to_u32(all);
}

// The second field of statm is the resident set in pages; the first is read only to get past it.
// If the file cannot be read, the result is 0.
size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  // Takes a page to be 4096 bytes, so the figure holds on kernels with that page size.
  return resident * 4096;
}

// CPU time of this thread: on a shared machine the wall clock also counts time spent waiting
// for a core, so both are printed.
using velmora::bench::thread_cpu_seconds;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Reference: three JIT-compiled patterns (e-mail, US phone, SSN) over the same text.
double pattern_scan_seconds(const std::u32string& text, size_t& matches) {
  // Written as UTF-32 literals because the code unit width is set to 32, which lets PCRE2 read the
  // u32string directly, with no conversion in the timing.
  const char32_t* pats[] = {U"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}",
                            U"\\(?\\d{3}\\)?[ .-]?\\d{3}[ .-]\\d{4}", U"\\b\\d{3}-\\d{2}-\\d{4}\\b"};
  std::vector<pcre2_code*> codes;
  for (auto p : pats) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* c =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &err, &off, nullptr);
    pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
    codes.push_back(c);
  }
  // Room for four offset pairs; the patterns have no capturing groups, so only the first pair, the
  // whole match, is used.
  pcre2_match_data* md = pcre2_match_data_create(4, nullptr);
  // Started after compiling, so the returned wall time covers matching alone.
  auto t0 = Clock::now();
  matches = 0;
  for (auto* c : codes) {
    PCRE2_SIZE start = 0;
    // The whole text is passed with a start offset, not a shortened view, so that \b can still see
    // the character before the start.
    while (pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md, nullptr) > 0) {
      ++matches;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      // Goes on from the end of the match: one at 10 to 26 resumes at 26. An empty match would
      // resume at its own start for ever, so it steps one unit on, which in UTF-32 is one whole
      // character.
      start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
  }
  double s = seconds_since(t0);
  pcre2_match_data_free(md);
  for (auto* c : codes) pcre2_code_free(c);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::tune_allocator();  // as the programs run
  const std::string path = argc > 1 ? argv[1] : BuiltinRecognizer::default_model_path();
  // Opened at the end so that tellg gives the size; a file that cannot be opened is reported as 0
  // MB.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  const double file_mb = f ? static_cast<double>(f.tellg()) / 1e6 : 0.0;

  const size_t rss0 = rss_bytes();
  auto t0 = Clock::now();
  double c0 = thread_cpu_seconds();
  // Timed apart from the later loads, since it may have to bring the file in from disk. This
  // instance is kept for all the tagging below.
  auto rec = BuiltinRecognizer::load(path);
  const double first_load = seconds_since(t0);
  const double first_load_cpu = thread_cpu_seconds() - c0;
  // Read before the reloads, so that their extra copies of the model do not count as its memory.
  const size_t rss1 = rss_bytes();
  std::vector<double> loads, load_cpus;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    double c = thread_cpu_seconds();
    auto again = BuiltinRecognizer::load(path);
    // Both times are read while the loaded copy is still alive, so freeing it is not counted.
    loads.push_back(seconds_since(t));
    load_cpus.push_back(thread_cpu_seconds() - c);
  }
  // Sorted so that index 1 of three is the median. Wall and CPU times are sorted separately, so
  // the two medians may come from different loads.
  std::sort(loads.begin(), loads.end());
  std::sort(load_cpus.begin(), load_cpus.end());

  const std::u32string text = bench_text(300000);
  double c1 = thread_cpu_seconds();
  const size_t tokens = tokenize(text).size();
  const double tok_cpu = thread_cpu_seconds() - c1;

  rec->predict(std::u32string_view(text).substr(0, 20000));  // warm caches
  auto t2 = Clock::now();
  double c2 = thread_cpu_seconds();
  const size_t entities = rec->predict(text).size();
  const double ner_s = seconds_since(t2);
  const double ner_cpu = thread_cpu_seconds() - c2;
  const size_t rss2 = rss_bytes();

  // Two threads on one recogniser, as detection runs it.
  auto t3 = Clock::now();
  // Sized before the threads start: each writes its own element, so no lock is needed and nothing
  // moves.
  std::vector<size_t> counts(2);
  std::vector<std::thread> threads;
  // k is captured by value because the loop changes it while the thread may still be running.
  for (int k = 0; k < 2; ++k) threads.emplace_back([&, k] { counts[k] = rec->predict(text).size(); });
  for (auto& th : threads) th.join();
  // Wall time, including starting and joining the threads; the CPU clock used above covers the
  // calling thread only.
  const double par_s = seconds_since(t3);

  size_t matches = 0;
  double c4 = thread_cpu_seconds();
  // The returned wall time is ignored. The CPU time around the call also includes compiling the
  // patterns.
  pattern_scan_seconds(text, matches);
  const double pat_cpu = thread_cpu_seconds() - c4;

  std::printf("model                 %s (%s)\n", rec->model_name().c_str(), path.c_str());
  std::printf("file size             %.1f MB   (limit 50 MB)\n", file_mb);
  std::printf("load time             %.0f ms first (%.0f ms CPU), %.0f ms median of 3 (%.0f ms CPU)   (limit 200 ms)\n",
              first_load * 1e3, first_load_cpu * 1e3, loads[1] * 1e3, load_cpus[1] * 1e3);
  std::printf(
      "memory                %.1f MB resident after load (+%.1f MB while tagging); tables %.1f MB   (limit 200 MB)\n",
      (rss1 - rss0) / 1e6, (rss2 > rss1 ? rss2 - rss1 : 0) / 1e6, rec->memory_bytes() / 1e6);
  std::printf("text                  %zu tokens, %zu code points\n", tokens, text.size());
  std::printf(
      "recogniser, 1 thread  %.0f tokens/s of CPU time, %.0f tokens/s wall clock (%zu entities)   (target 300000)\n",
      tokens / ner_cpu, tokens / ner_s, entities);
  // Each thread tags the whole text, hence twice the tokens: 300000 each in one second is 600000
  // tokens/s. Sameness is judged by the entity counts.
  std::printf("recogniser, 2 threads %.0f tokens/s together (same results: %s)\n", 2 * tokens / par_s,
              counts[0] == entities && counts[1] == entities ? "yes" : "NO");
  std::printf("reference: tokeniser alone          %.0f tokens/s of CPU time\n", tokens / tok_cpu);
  std::printf("reference: 3 JIT regex patterns    %.0f tokens/s of CPU time (%zu matches)\n", tokens / pat_cpu,
              matches);
  // The limits and targets are printed for the reader; missing one does not change the exit
  // status.
  return 0;
}
