// A 100-page PDF with a filled form field and a note on every page: upload reading,
// detection and the encoded original, each beside the same work on the pages' text alone
// (what upload read before the form fields, notes and metadata were read too) or on the same
// pages without forms, in the same run. Target: no figure more than a third above its
// reference. Each figure is the best wall time of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "originals/pdf_rewriter.h"
#include "parsers/pdf_parser.h"
#include "redaction/redaction_service.h"
#include "tokens/known_values.h"
#include "util/allocator.h"
#include "util/text.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr int kPages = 100;
constexpr int kRuns = 3;

double best_ms(const std::function<void()>& work) { return bench::best_wall_ms(work, kRuns); }

/// A PDF the fixture tool makes ("forms" or "plain").
std::string made_pdf(const std::string& kind) {
  const fs::path out = fs::temp_directory_path() / ("velmora-bench-" + kind + ".pdf");
  const std::string tool = std::string(VELMORA_BENCH_DIR) + "/../backend/tests/data/parsers/pdf_parts_tool.py";
  const std::string command =
      "/usr/bin/python3 '" + tool + "' " + kind + " " + std::to_string(kPages) + " '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return std::string();
  std::string bytes = read_file(out.string());
  fs::remove(out);
  return bytes;
}

/// The pages' text, page by page on one thread, cleaned, with form feeds between; with the
/// texts on no page after them when `with_parts` (what upload stores now) or without (what it
/// stored before).
std::string read_one_thread(const std::string& pdf, bool with_parts) {
  const parsers::PdfDocument doc = parsers::PdfDocument::open(pdf);
  std::vector<std::string> pages;
  for (int i = 0; i < doc.page_count(); ++i) pages.push_back(parsers::clean_extracted_text(doc.text_layer(i)));
  return parsers::join_pdf_text(pages, with_parts ? doc.other_parts() : std::vector<parsers::PdfPartText>{}).text;
}

void report(const char* what, double ours, double reference, const char* reference_name) {
  const double ratio = ours / reference;
  std::printf("  %-22s ours %8.1f ms   %-28s %8.1f ms   ratio %.2f (target <= 1.33) %s\n", what, ours, reference_name,
              reference, ratio, ratio <= 4.0 / 3.0 ? "ok" : "OVER");
}

}  // namespace

int main() {
  velmora::tune_allocator();  // as the programs run
  const std::string forms = made_pdf("forms");
  const std::string plain = made_pdf("plain");
  if (forms.empty() || plain.empty()) {
    std::printf("pdf parts: the fixture tool could not make the PDFs (python3 with reportlab and pikepdf)\n");
    return 1;
  }

  std::string stored, pages_only;
  const double upload_ms = best_ms([&] { stored = parsers::read_text_layers(forms).text; });
  const double pages_ms = best_ms([&] { pages_only = read_one_thread(forms, false); });
  const double one_thread_ms = best_ms([&] { (void)read_one_thread(forms, true); });

  const engine::PIIRedactionService service;
  size_t found = 0;
  const double detect_ms = best_ms([&] { found = service.detect_entities_structured(stored).size(); });
  const double detect_pages_ms = best_ms([&] { (void)service.detect_entities_structured(pages_only).size(); });

  engine::EntityMap map;
  // The phone number in every form field, and a word of every page's text.
  for (int p = 0; p < kPages; ++p) map.encode("PHONE", "555-123-" + std::to_string(1000 + p));
  map.encode("ORG", "deposition");
  const engine::KnownValues known(map, engine::EntityScope::Active);
  size_t forms_out = 0, plain_out = 0;
  const double encode_ms =
      best_ms([&] { forms_out = originals::rewrite_pdf(forms, originals::encoding_edits(known)).bytes.size(); });
  const double encode_plain_ms =
      best_ms([&] { plain_out = originals::rewrite_pdf(plain, originals::encoding_edits(known)).bytes.size(); });

  std::printf(
      "PDF with forms and notes, %d pages: %zu characters stored (%zu of them page text), %zu detections "
      "(best of %d)\n",
      kPages, stored.size(), pages_only.size(), found, kRuns);
  report("upload read", upload_ms, pages_ms, "page text only (before)");
  report("  the same, one thread", one_thread_ms, pages_ms, "page text only (before)");
  report("detection", detect_ms, detect_pages_ms, "on the page text only");
  report("encoded original", encode_ms, encode_plain_ms, "the pages without forms");
  std::printf("  encoded original bytes: forms %zu -> %zu, plain %zu -> %zu\n", forms.size(), forms_out, plain.size(),
              plain_out);
  return found > 0 ? 0 : 1;
}
