// Encoded originals: a 100-page text PDF and a 100-page Word file rewritten with every known
// value replaced in place, beside the plain text encode of the same text (the /encode route's
// annotation path) timed in the same run. Each figure is the best wall time of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "originals/docx_rewriter.h"
#include "originals/pdf_rewriter.h"
#include "parsers/docx_parser.h"
#include "parsers/text_layout.h"
#include "redaction/redaction_service.h"
#include "tokens/known_values.h"
#include "util/allocator.h"

namespace {

using namespace velmora;

// 100 pages of 40 lines make 4,000 lines, 2,000 of them with a value, in the PDF and the Word file
// alike.
constexpr int kPages = 100;
constexpr int kLinesPerPage = 40;
constexpr int kRuns = 3;

// Built on the first call and shared after that, so the references page_lines takes stay valid. It
// holds 48 people, 4 firms and 20 addresses, 72 values in all.
const std::vector<std::pair<std::string, std::string>>& values() {
  static const std::vector<std::pair<std::string, std::string>> v = [] {
    std::vector<std::pair<std::string, std::string>> out;
    const char* first[] = {"Harriet", "Martin", "Olivia", "Ahmed", "Grace", "Luis", "Hannah", "Wei"};
    const char* last[] = {"Quinlan", "Okafor", "Bernstein", "Rossi", "Kowalski", "Dubois"};
    for (const char* f : first)
      for (const char* l : last) out.push_back({std::string(f) + " " + l, "PERSON"});
    for (const char* org : {"Abernathy and Cole LLP", "Coastal Lending LLC", "Summit Title Holdings", "Harbor Trust"})
      out.push_back({org, "ORG"});
    // House numbers run from 100 to 803 in steps of 37, so no address repeats.
    for (int i = 0; i < 20; ++i) out.push_back({std::to_string(100 + i * 37) + " Larkspur Avenue", "ADDRESS"});
    return out;
  }();
  return v;
}

// Lines of about 70 characters (a Courier line at 10 pt), one value in every other line.
std::vector<std::string> page_lines(int page) {
  std::vector<std::string> lines;
  for (int i = 0; i < kLinesPerPage; ++i) {
    const auto& value = values()[static_cast<size_t>(page * kLinesPerPage + i) % values().size()].first;
    lines.push_back(i % 2 ? "the parties agree that the terms below bind them and their heirs"
                          : std::to_string(i + 1) + ". Notice was sent to " + value + " on the first day.");
  }
  return lines;
}

std::string document_text() {
  std::string text;
  for (int p = 0; p < kPages; ++p) {
    // Goes between pages and not before the first, as the page break does in docx_bytes, so both
    // files have the same pages.
    if (p) text += '\f';
    for (const auto& line : page_lines(p)) text += line + "\n";
  }
  return text;
}

std::string docx_bytes() {
  parsers::DocxWriter writer;
  for (int p = 0; p < kPages; ++p) {
    if (p) writer.add_page_break();
    for (const auto& line : page_lines(p)) writer.add_paragraph(line);
  }
  return writer.to_bytes();
}

double best_ms(const std::function<void()>& work) { return bench::best_wall_ms(work, kRuns); }

}  // namespace

int main() {
  velmora::tune_allocator();  // as the programs run
  const std::string text = document_text();
  const std::string pdf = parsers::generate_pdf_bytes(text);
  const std::string docx = docx_bytes();
  std::vector<engine::Annotation> annotations;
  for (const auto& [value, category] : values()) annotations.push_back({value, category});

  engine::EntityMap map;
  // The detector passed in finds nothing, so the annotations alone decide what is replaced and no
  // recognition time enters the figures.
  const engine::PIIRedactionService service([](std::string_view, int) { return std::vector<engine::Detection>{}; });
  // Called for what it puts in the map; the encoded text is dropped. It has to run before the
  // known values are built from that map.
  service.encode_text_with_annotations("", map, annotations);
  const engine::KnownValues known(map, engine::EntityScope::Active);

  // Holds the length of the encoded text, not a number of replacements. The known-value runs
  // overwrite it, so the exit status rests on them.
  size_t replaced = 0;
  const double plain_ms = best_ms([&] {
    // A new map for each run, so that later runs do not find the values already there and do less
    // work than the first.
    engine::EntityMap fresh;
    replaced = service.encode_text_with_annotations(text, fresh, annotations).text.size();
  });
  const double known_ms = best_ms([&] { replaced = known.encode(std::string_view(text)).size(); });
  size_t docx_out = 0, pdf_out = 0;
  // The edit finder is made inside the timed work, but the known values behind it were built once
  // beforehand, so building them is not part of the Word and PDF figures.
  const double docx_ms = best_ms([&] {
    docx_out =
        originals::rewrite_docx(docx, originals::encoding_edits(known), originals::DocumentPeople::Clear).bytes.size();
  });
  const double pdf_ms =
      best_ms([&] { pdf_out = originals::rewrite_pdf(pdf, originals::encoding_edits(known)).bytes.size(); });

  std::printf("encode-original, %d pages, %zu values, %zu characters of text (best of %d)\n", kPages, values().size(),
              text.size(), kRuns);
  std::printf("  plain text encode (reference)   %9.1f ms\n", plain_ms);
  std::printf("  known-value encode of the text  %9.1f ms\n", known_ms);
  std::printf("  encoded original, Word          %9.1f ms  (%zu -> %zu bytes)\n", docx_ms, docx.size(), docx_out);
  std::printf("  encoded original, text PDF      %9.1f ms  (%zu -> %zu bytes)\n", pdf_ms, pdf.size(), pdf_out);
  std::printf("  ratio to the plain encode       Word %.1fx, PDF %.1fx\n", docx_ms / plain_ms, pdf_ms / plain_ms);
  // Fails only when the encoded text came out empty; slow ratios are printed and do not fail the
  // run.
  return replaced > 0 ? 0 : 1;
}
