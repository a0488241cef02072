// The page writer of the merge and the split on any bytes: a file it cannot read is refused
// with UnreadableInputError, never a crash, a leak or any other error; what it writes from a
// file it reads (the whole, its last page and a range beyond its end) opens again as a PDF
// with the pages it says it wrote.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "parsers/pdf_parser.h"
#include "services/pdf_merge_writer.h"
#include "storage/safe_write.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-pages-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const fs::path input = scratch() / "input.pdf";
  const fs::path output = scratch() / "output.pdf";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    services::PdfPageSource source(input);
    const int64_t pages = source.page_count();
    struct Range {
      int64_t first, last;
    };
    for (const Range range : {Range{1, pages}, Range{pages, pages}, Range{pages + 1, pages + 2}}) {
      services::PdfMergeWriter writer(output);
      const int64_t written = writer.append_pages(source, range.first, range.last, [] {});
      writer.finish();
      const std::string bytes = storage::read_file_if_exists(output).value_or("");
      if (parsers::PdfDocument::open(bytes).page_count() != written) __builtin_trap();
    }
  } catch (const services::UnreadableInputError&) {
  }
  return 0;
}
