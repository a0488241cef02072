// Text layers, uploads and OCR, beside the pdftotext and tesseract command-line tools on the
// same files in the same run (wall time; the figures that matter are the ratios).
//   text layer: a 300-page text PDF read as an upload reads it, target within 1.5x of pdftotext
//   upload: a 204-page text PDF posted to the real server, target within 1.2x of pdftotext
//   OCR: full pages of dense text scanned at 300 DPI, read as an OCR run reads them (two pages
//        at once), beside tesseract with one thread, with its default threads and two
//        one-thread commands at once; target per page within 1.2x of the fastest command,
//        and resident memory after the run within 100 MB of before
#include <hpdf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parsers/ocr.h"
#include "parsers/pdf_parser.h"
#include "parsers/text_layout.h"
#include "support/server_process.h"
#include "util/allocator.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velmora;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

/// Pages of a deposition transcript, filled to the last line (Courier 10 pt: 48 lines of 78).
std::string text_for_pages(int pages) {
  static const char* kWords[] = {"the",    "witness", "Harriet", "Quinlan",  "said",   "that",   "counsel",
                                 "met",    "at",      "42",      "Larkspur", "Avenue", "on",     "March",
                                 "third,", "and",     "signed",  "deed",     "before", "notary", "Abernathy."};
  std::string text;
  size_t n = 0;
  for (int p = 0; p < pages; ++p) {
    if (p) text += '\f';
    for (int line = 0; line < 48; ++line) {
      std::string l = std::to_string(line + 1) + " ";
      while (l.size() < 70) l += std::string(kWords[n++ % std::size(kWords)]) + " ";
      text += l + "\n";
    }
  }
  return text;
}

void report(const char* what, double ours, double reference, const char* ref_name, double target) {
  const double ratio = ours / reference;
  std::printf("  %-30s ours %.4f s/page   %-26s %.4f s/page   ratio %.2f (target <= %.1f) %s\n", what, ours, ref_name,
              reference, ratio, target, ratio <= target ? "ok" : "OVER");
}

size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

/// A PDF of page images only (a scan): each grey image fills a Letter page.
std::string scanned_pdf(const std::vector<parsers::GreyImage>& pages) {
  HPDF_Doc pdf = HPDF_New(nullptr, nullptr);
  HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
  for (const auto& g : pages) {
    HPDF_Page page = HPDF_AddPage(pdf);
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_LETTER, HPDF_PAGE_PORTRAIT);
    HPDF_Image image = HPDF_LoadRawImageFromMem(pdf, g.pixels.data(), static_cast<HPDF_UINT>(g.width),
                                                static_cast<HPDF_UINT>(g.height), HPDF_CS_DEVICE_GRAY, 8);
    HPDF_Page_DrawImage(page, image, 0, 0, HPDF_Page_GetWidth(page), HPDF_Page_GetHeight(page));
  }
  HPDF_SaveToStream(pdf);
  HPDF_UINT32 size = HPDF_GetStreamSize(pdf);
  std::string out(size, '\0');
  HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(out.data()), &size);
  HPDF_Free(pdf);
  out.resize(size);
  return out;
}

void write_pgm(const fs::path& path, const parsers::GreyImage& g) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << g.width << " " << g.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(g.pixels.data()), static_cast<std::streamsize>(g.pixels.size()));
}

bool text_layer_section(const fs::path& dir) {
  const int pages = 300;
  const fs::path pdf = dir / "text_300.pdf";
  write(pdf, parsers::generate_pdf_bytes(text_for_pages(pages)));
  const std::string bytes = read_file(pdf.string());
  size_t chars = 0;
  double ours = 1e9, reference = 1e9;
  for (int round = 0; round < 3; ++round) {  // best of three for both
    auto t0 = Clock::now();
    chars = parsers::read_text_layers(bytes).text.size();
    ours = std::min(ours, seconds(t0));
    t0 = Clock::now();
    if (run("pdftotext " + pdf.string() + " " + (dir / "text_300.txt").string()) != 0) {
      std::printf("  pdftotext failed\n");
      return false;
    }
    reference = std::min(reference, seconds(t0));
  }
  std::printf("  %d pages, %zu bytes of text\n", pages, chars);
  report("text layer (300 pages)", ours / pages, reference / pages, "pdftotext", 1.5);
  return true;
}

bool upload_section(const fs::path& dir) {
  const int pages = 204;
  const fs::path pdf = dir / "text_204.pdf";
  write(pdf, parsers::generate_pdf_bytes(text_for_pages(pages)));
  const std::string bytes = read_file(pdf.string());
  if (!fs::exists(std::string(VELMORA_BINARY_DIR) + "/velmora-server")) {
    std::printf("  upload: velmora-server not built\n");
    return false;
  }
  std::fflush(stdout);  // the server's child process must not print what is still buffered here
  testing::ServerProcess server;
  httplib::Client client = server.client();
  auto created = client.Post("/api/cases", R"({"name":"Upload bench"})", "application/json");
  if (!created || created->status != 201) {
    std::printf("  upload: could not create a matter\n");
    return false;
  }
  const std::string matter = Json::parse(created->body)["matter_id"].get<std::string>();
  const std::string path = "/api/cases/" + matter + "/documents";
  double ours = 1e9, reference = 1e9;
  for (int round = 0; round < 3; ++round) {  // interleaved, best of three for both
    httplib::MultipartFormDataItems items = {
        {"file", bytes, "transcript_" + std::to_string(round) + ".pdf", "application/pdf"}};
    auto t0 = Clock::now();
    auto reply = client.Post(path.c_str(), items);
    const double took = seconds(t0);
    if (!reply || reply->status != 200) {
      std::printf("  upload failed: %d\n", reply ? reply->status : -1);
      return false;
    }
    ours = std::min(ours, took);
    t0 = Clock::now();
    if (run("pdftotext " + pdf.string() + " " + (dir / "text_204.txt").string()) != 0) return false;
    reference = std::min(reference, seconds(t0));
  }
  std::printf("  %d-page text PDF of %.1f MB uploaded\n", pages, static_cast<double>(bytes.size()) / (1 << 20));
  report("upload (204 pages)", ours / pages, reference / pages, "pdftotext", 1.2);
  return true;
}

bool ocr_section(const fs::path& dir) {
  const int pages = 4;
  // Dense pages as a scanner makes them: the text PDF rendered at 300 DPI, kept as images.
  const std::string text_pdf = parsers::generate_pdf_bytes(text_for_pages(pages));
  std::vector<parsers::GreyImage> scans;
  std::string page_list;
  for (int i = 0; i < pages; ++i) {
    scans.push_back(parsers::to_greyscale(parsers::rasterize_pdf_page(text_pdf, i, parsers::OCR_DPI)));
    const fs::path pgm = dir / ("page-" + std::to_string(i + 1) + ".pgm");
    write_pgm(pgm, scans.back());
    page_list += pgm.string() + "\n";
  }
  const std::string scan = scanned_pdf(scans);
  scans.clear();
  write(dir / "pages.txt", page_list);
  parsers::set_easyocr_factory(nullptr);

  const std::string tesseract_args = " - --psm 6 -c preserve_interword_spaces=1";
  auto cli = [&](const std::string& prefix) {
    auto t0 = Clock::now();
    for (int i = 1; i <= pages; ++i)
      if (run(prefix + "tesseract " + (dir / ("page-" + std::to_string(i) + ".pgm")).string() + tesseract_args) != 0)
        return -1.0;
    return seconds(t0) / pages;
  };
  auto cli_two_at_once = [&] {
    auto t0 = Clock::now();
    if (run("xargs -P 2 -I{} env OMP_THREAD_LIMIT=1 tesseract {}" + tesseract_args + " < " +
            (dir / "pages.txt").string()) != 0)
      return -1.0;
    return seconds(t0) / pages;
  };

  const size_t rss_before = resident_bytes();
  size_t chars = 0;
  auto ocr_run_seconds = [&] {
    auto t0 = Clock::now();
    chars = 0;
    std::vector<int> indices;
    for (int i = 0; i < pages; ++i) indices.push_back(i);
    parsers::PageOcrRun ocr_run(scan, indices);
    for (int i = 0; i < pages; ++i) chars += ocr_run.next().text.size();
    return seconds(t0) / pages;
  };
  // Ours and the fastest command by turns, the best of two each, so that a slow spell of the
  // machine does not decide the ratio.
  double ours = ocr_run_seconds();
  const size_t rss_after = resident_bytes();
  double two_at_once = cli_two_at_once();
  ours = std::min(ours, ocr_run_seconds());
  if (two_at_once >= 0) two_at_once = std::min(two_at_once, cli_two_at_once());

  const double one_thread = cli("env OMP_THREAD_LIMIT=1 ");
  const double default_threads = cli("env -u OMP_THREAD_LIMIT ");
  if (one_thread < 0 || default_threads < 0 || two_at_once < 0) {
    std::printf("  tesseract CLI failed (is tesseract-ocr installed?)\n");
    return false;
  }
  std::printf("  %d dense pages at 300 DPI, %zu characters recognised\n", pages, chars);
  std::printf("  %-30s %.2f s/page\n", "tesseract, one thread", one_thread);
  std::printf("  %-30s %.2f s/page\n", "tesseract, default threads", default_threads);
  std::printf("  %-30s %.2f s/page\n", "tesseract, two 1-thread at once", two_at_once);
  const double fastest = std::min({one_thread, default_threads, two_at_once});
  report("OCR run (raster+prep+OCR)", ours, fastest, "fastest tesseract command", 1.2);
  const double grown_mb = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / (1 << 20);
  std::printf("  resident memory %.0f MB before the run, %.0f MB after (%+.0f MB; target: within 100 MB) %s\n",
              static_cast<double>(rss_before) / (1 << 20), static_cast<double>(rss_after) / (1 << 20), grown_mb,
              grown_mb <= 100.0 ? "ok" : "OVER");
  return true;
}

}  // namespace

int main(int, char** argv) {
  velmora::tune_allocator();  // as the programs run
  // The OCR figure is the server's: one OpenMP thread per page, as the server sets it up.
  parsers::limit_ocr_threads(argv);
  const fs::path dir = fs::temp_directory_path() / ("velmora_extract_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("extract_bench: PDF text layers, uploads and OCR, wall time\n");
  const bool ok = text_layer_section(dir) && upload_section(dir) && ocr_section(dir);
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
