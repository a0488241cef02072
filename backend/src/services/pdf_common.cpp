/*
 * Gives PDF tool sessions a place on disk, sweeps out old ones and draws page previews. The sweep
 * compares the time its caller's callback reports for each directory with a cutoff taken from the
 * system clock, so both must count seconds since the epoch. Previews go from a rendered RGB raster
 * through an in-memory JPEG to base64 text, without touching the disk.
 */
#include "services/pdf_common.h"

#include <chrono>
#include <vector>

// Thumbnails are encoded with qpdf's JPEG pipeline.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pl_DCT.hh>
#include <qpdf/Pl_String.hh>

#include "parsers/pdf_parser.h"
#include "storage/constants.h"
#include "storage/safe_write.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::services {

namespace {

std::string encode_jpeg(const parsers::PdfDocument::Raster& raster) {
  std::string jpeg;
  Pl_String sink("thumbnail", nullptr, jpeg);
  Pl_DCT dct("thumbnail-jpeg", &sink, static_cast<JDIMENSION>(raster.width), static_cast<JDIMENSION>(raster.height), 3,
             JCS_RGB);
  dct.write(reinterpret_cast<const unsigned char*>(raster.rgb.data()), raster.rgb.size());
  // The JPEG is complete in `jpeg` only after finish, so it must come before the return.
  dct.finish();
  return jpeg;
}

}  // namespace

namespace fs = std::filesystem;

fs::path default_session_base(const std::string& tool) { return storage::base_dir() / "tmp" / tool; }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double modified_seconds(const fs::path& path) {
  std::error_code ec;
  const auto stamp = fs::last_write_time(path, ec);
  // Zero is the epoch itself, so a sweep using this value takes an unreadable path for a very old
  // one.
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(stamp);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

int remove_stale_sessions(const fs::path& base, double max_age_seconds,
                          const std::function<double(const fs::path&)>& last_change, const std::string& log_event) {
  static const Logger log("velmora.pdf_tools");
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return 0;
  const double cutoff = now_seconds() - max_age_seconds;
  // Stale directories are gathered first and deleted afterwards, so the listing is not changed
  // while it is being iterated.
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    std::error_code entry_ec;
    // is_directory follows links, so the symlink test has to exclude a link to a directory.
    if (entry.is_symlink(entry_ec) || !entry.is_directory(entry_ec)) continue;
    if (last_change(entry.path()) < cutoff) stale.push_back(entry.path());
  }
  int removed = 0;
  for (const fs::path& dir : stale) {
    fs::remove_all(dir, ec);
    ++removed;
    log.info(log_event + " session_id=" + dir.filename().string());
  }
  return removed;
}

bool is_session_id(std::string_view session_id) {
  if (session_id.size() != 36) return false;
  for (char c : session_id)
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string page_thumbnail(const parsers::PdfDocument& doc, int index, int width) {
  const double page_width = doc.page_width(index);
  // A 200 pixel thumbnail of a page 600 wide gives zoom 1/3; a page without a positive width is
  // drawn at 1.0, avoiding a division by zero.
  const double zoom = page_width > 0 ? static_cast<double>(width) / page_width : 1.0;
  // A thumbnail is a glance at the page: however tall the page claims to be, at most four
  // widths of it are drawn.
  parsers::RenderLimits limits;
  limits.max_side = 4.0 * width;
  // For width 200 the limits are 800 pixels a side and 160000 in all.
  limits.max_pixels = limits.max_side * width;
  const parsers::PdfDocument::Raster raster = doc.render_rgb(index, zoom, limits);
  // A page too small to render even one pixel row has no picture to show.
  if (raster.width <= 0 || raster.height <= 0) return "data:image/jpeg;base64,";
  return "data:image/jpeg;base64," + base64_encode(encode_jpeg(raster));
}

}  // namespace velmora::services
