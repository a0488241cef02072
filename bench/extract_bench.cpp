// Text-layer extraction and single-page OCR, seconds per page, beside the pdftotext and
// tesseract command-line tools on the same files in the same run.
//   extraction: a 300-page text PDF, target within 1.5x of pdftotext
//   OCR: a 10-page scanned PDF, target within 1.2x of the tesseract CLI per page
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "parsers/ocr.h"
#include "parsers/pdf_parser.h"
#include "parsers/text_layout.h"
#include "util/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status;
}

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string text_for_pages(int pages) {
  std::string text;
  int n = 0;
  for (int p = 0; p < pages; ++p) {
    if (p) text += '\f';
    for (int line = 0; line < 40; ++line, ++n) {
      text += "Paragraph " + std::to_string(n) +
              " of the record: the witness Harriet Quinlan met counsel at 42 Larkspur Avenue on the date shown.\n";
    }
  }
  return text;
}

void report(const char* what, double ours, double reference, const char* ref_name, double target) {
  const double ratio = ours / reference;
  std::printf("  %-28s ours %.4f s/page   %-14s %.4f s/page   ratio %.2f (target <= %.1f) %s\n", what, ours, ref_name,
              reference, ratio, target, ratio <= target ? "ok" : "OVER");
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "velmora_extract_bench";
  fs::create_directories(dir);
  std::printf("extract_bench: PDF text layers and OCR\n");

  // ---- text layer, 300 pages ----
  const int text_pages = 300;
  const fs::path text_pdf = dir / "text_300.pdf";
  write(text_pdf, velmora::parsers::generate_pdf_bytes(text_for_pages(text_pages)));
  const std::string text_bytes = velmora::read_file(text_pdf.string());
  size_t chars = 0;
  double ours_text = 1e9;
  double ref_text = 1e9;
  for (int round = 0; round < 3; ++round) {  // best of three for both
    auto t0 = Clock::now();
    chars = velmora::parsers::pdf_parser::extract_text(text_bytes).size();
    ours_text = std::min(ours_text, seconds(t0));
    t0 = Clock::now();
    if (run("pdftotext " + text_pdf.string() + " " + (dir / "text_300.txt").string()) != 0) {
      std::printf("  pdftotext failed\n");
      return 1;
    }
    ref_text = std::min(ref_text, seconds(t0));
  }
  std::printf("  %d pages, %zu bytes of text\n", text_pages, chars);
  report("text layer (300 pages)", ours_text / text_pages, ref_text / text_pages, "pdftotext", 1.5);

  // ---- OCR, 10 scanned pages ----
  const std::string fixture = std::string(VELMORA_BENCH_DIR) + "/../backend/tests/data/parsers/scanned_3pages.pdf";
  const fs::path scan_pdf = dir / "scan_10.pdf";
  if (run("qpdf --empty --pages " + fixture + " 1-3 " + fixture + " 1-3 " + fixture + " 1-3 " + fixture + " 1 -- " +
          scan_pdf.string()) != 0) {
    std::printf("  qpdf failed to build the scanned PDF\n");
    return 1;
  }
  const std::string scan_bytes = velmora::read_file(scan_pdf.string());
  const int scan_pages = 10;
  velmora::parsers::set_easyocr_factory(nullptr);
  // Rasterising for the CLI is not timed: the CLI gets ready-made 300 DPI images.
  if (run("pdftoppm -r 300 -gray -png " + scan_pdf.string() + " " + (dir / "page").string()) != 0) {
    std::printf("  pdftoppm failed\n");
    return 1;
  }
  auto t0 = Clock::now();
  size_t ocr_chars = 0;
  for (int i = 0; i < scan_pages; ++i) ocr_chars += velmora::parsers::ocr_single_page(scan_bytes, i).text.size();
  const double ours_ocr = seconds(t0);
  t0 = Clock::now();
  for (int i = 1; i <= scan_pages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%02d.png", i);
    if (run("tesseract " + (dir / name).string() + " - --psm 6 -c preserve_interword_spaces=1") != 0) {
      std::printf("  tesseract CLI failed (is tesseract-ocr installed?)\n");
      return 1;
    }
  }
  const double ref_ocr = seconds(t0);
  std::printf("  %d pages, %zu characters recognised\n", scan_pages, ocr_chars);
  report("OCR (rasterise+prep+OCR)", ours_ocr / scan_pages, ref_ocr / scan_pages, "tesseract CLI", 1.2);
  fs::remove_all(dir);
  return 0;
}
