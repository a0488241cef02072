// Output profiles: 1 MB of legal text and a 100-page Word file written in each profile (AI
// workspace with dates shifted, public filing, full anonymisation), beside today's encode of
// the same input (every known value to its token) timed in the same run. Each figure is the
// best wall time of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "originals/docx_rewriter.h"
#include "parsers/docx_parser.h"
#include "profiles/profile.h"
#include "redaction/redaction_service.h"
#include "tokens/known_values.h"
#include "util/allocator.h"
#include "util/text.h"

namespace {

using namespace velmora;

// A lower bound: whole lines are added until the text reaches it, so the text ends slightly above
// 1 MB.
constexpr size_t kTargetBytes = 1 << 20;
constexpr int kPages = 100;
constexpr int kLinesPerPage = 40;
constexpr int kRuns = 3;

// The sizes of these three arrays, 8, 6 and 6, are written out as moduli in line(); a name or
// month added here is not used until they change too.
const char* kFirst[] = {"Harriet", "Martin", "Olivia", "Ahmed", "Grace", "Luis", "Hannah", "Wei"};
const char* kLast[] = {"Quinlan", "Okafor", "Bernstein", "Rossi", "Kowalski", "Dubois"};
const char* kMonths[] = {"January", "March", "May", "July", "September", "November"};

// A paragraph of a filing: names, a date in one of several forms, numbers the court rules
// name, an age, an amount and a person's trait, among ordinary legal prose.
std::string line(int i) {
  const std::string person = std::string(kFirst[i % 8]) + " " + kLast[(i / 8) % 6];
  // Days stop at 28, so the date exists in every month.
  const int day = 1 + i % 28, year = 2000 + i % 24;
  std::string date;
  switch (i % 4) {
    case 0:
      date = std::string(kMonths[i % 6]) + " " + std::to_string(day) + ", " + std::to_string(year);
      break;
    case 1:
      date = std::to_string(day) + " " + kMonths[i % 6] + " " + std::to_string(year);
      break;
    case 2:
      // Months 1 to 9 behind a fixed zero and days 10 to 27 keep both parts at two digits without
      // padding; the ISO form below relies on the same ranges.
      date = "0" + std::to_string(1 + i % 9) + "/" + std::to_string(10 + i % 18) + "/" + std::to_string(year);
      break;
    default:
      date = std::to_string(year) + "-0" + std::to_string(1 + i % 9) + "-" + std::to_string(10 + i % 18);
      break;
  }
  std::string out = std::to_string(i + 1) + ". On " + date + " " + person + ", aged " + std::to_string(20 + i % 60) +
                    ", a Polish national, paid EUR " + std::to_string(1000 + i * 7) + " from account no. 0001" +
                    std::to_string(100000 + i) + ".";
  if (i % 5 == 0)
    out += " SSN " + std::to_string(201 + i % 600) + "-" + std::to_string(10 + i % 89) + "-" +
           std::to_string(1000 + i % 8999) + ".";
  out += " The court held that the parties are bound by the terms of the agreement and its schedules.";
  return out;
}

// Records 48 people and 3 firms, 51 values. The people are those line() names; the firms do not
// occur in its text and only add to what has to be looked for.
engine::EntityMap value_map() {
  engine::EntityMap map;
  for (const char* f : kFirst)
    for (const char* l : kLast) map.encode("PERSON", std::string(f) + " " + l);
  for (const char* org : {"Abernathy and Cole LLP", "Coastal Lending LLC", "Summit Title Holdings"})
    map.encode("ORG", org);
  return map;
}

double best_ms(const std::function<void()>& work) { return bench::best_wall_ms(work, kRuns); }

// Turns the plan's edits into the kind the Word rewriter takes, with the same positions. The
// returned function keeps a reference to the plan, so the plan must outlive it.
originals::EditFinder plan_edits(const engine::ProfilePlan& plan) {
  return [&plan](std::u32string_view text) {
    std::vector<originals::TextEdit> out;
    for (auto& edit : plan.edits(text)) out.push_back({edit.start, edit.end, std::move(edit.replacement)});
    return out;
  };
}

}  // namespace

int main() {
  velmora::tune_allocator();  // as the programs run
  std::string text;
  for (int i = 0; text.size() < kTargetBytes; ++i) text += line(i) + "\n";
  parsers::DocxWriter writer;
  for (int p = 0, i = 0; p < kPages; ++p) {
    if (p) writer.add_page_break();
    for (int k = 0; k < kLinesPerPage; ++k) writer.add_paragraph(line(i++));
  }
  const std::string docx = writer.to_bytes();
  const engine::EntityMap map = value_map();
  const engine::KnownValues known(map, engine::EntityScope::Active);
  // Converted once, outside the timers, so the reference and the profiles all start from the same
  // code points and no figure includes the conversion.
  const std::u32string wide = to_u32(text);

  struct Profile {
    const char* name;
    engine::ProfileOptions options;
  };
  std::vector<Profile> profiles;
  engine::ProfileOptions ai;
  // The profile itself stays at its default; only the date shift is switched on, by a fixed number
  // of days.
  ai.shift_dates = true;
  ai.shift_days = 35;
  profiles.push_back({"AI workspace, dates shifted", ai});
  engine::ProfileOptions filing;
  filing.profile = engine::Profile::PublicFiling;
  filing.criminal = true;
  profiles.push_back({"public filing (criminal)    ", filing});
  engine::ProfileOptions anonymised;
  anonymised.profile = engine::Profile::Anonymised;
  profiles.push_back({"full anonymisation          ", anonymised});

  // Every measurement writes its output size here, so the value left at the end is that of the
  // last profile's Word file, and the exit status tests that one.
  size_t out_size = 0;
  const double text_ms = best_ms([&] { out_size = known.encode(std::u32string_view(wide)).size(); });
  const double docx_ms = best_ms([&] {
    out_size =
        originals::rewrite_docx(docx, originals::encoding_edits(known), originals::DocumentPeople::Clear).bytes.size();
  });
  std::printf("profiles, %zu characters of text and a %d-page Word file, %zu known values (best of %d)\n", text.size(),
              kPages, map.active_count(), kRuns);
  std::printf("  %-30s text %8.1f ms   Word %8.1f ms\n", "today's encode (reference)", text_ms, docx_ms);
  for (const auto& profile : profiles) {
    // Built outside the timers, so the figures leave out its cost. It lives until the end of this
    // pass, as the reference held by plan_edits requires.
    const engine::ProfilePlan plan(map, profile.options);
    size_t edits = 0;
    // Covers finding the edits and applying them, to match the reference encode, which does both
    // in one call.
    const double t_ms = best_ms([&] {
      auto found = plan.edits(wide);
      edits = found.size();
      out_size = engine::apply_profile_edits(wide, found).size();
    });
    const double d_ms = best_ms([&] {
      out_size = originals::rewrite_docx(docx, plan_edits(plan), originals::DocumentPeople::Clear).bytes.size();
    });
    // Each ratio is against the reference for the same kind of input: 120 ms beside 80 ms prints
    // 1.5x. The number of edits is that of the text, not of the Word file.
    std::printf("  %-30s text %8.1f ms   Word %8.1f ms   (%zu edits; %.1fx, %.1fx)\n", profile.name, t_ms, d_ms, edits,
                t_ms / text_ms, d_ms / docx_ms);
  }
  return out_size > 0 ? 0 : 1;
}
