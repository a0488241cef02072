#include "services/pdf_common.h"

#include <memory>

// Use qpdf's std::shared_ptr interfaces only, without its transition warnings.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "parsers/pdf_parser.h"
#include "util/text.h"

namespace velmora::services {

namespace {

std::string encode_jpeg(const parsers::PdfDocument::Raster& raster) {
  std::string jpeg;
  Pl_String sink("thumbnail", nullptr, jpeg);
  Pl_DCT dct("thumbnail-jpeg", &sink, static_cast<JDIMENSION>(raster.width), static_cast<JDIMENSION>(raster.height),
             3, JCS_RGB);
  dct.write(reinterpret_cast<const unsigned char*>(raster.rgb.data()), raster.rgb.size());
  dct.finish();
  return jpeg;
}

}  // namespace

bool is_session_id(std::string_view session_id) {
  if (session_id.size() != 36) return false;
  for (char c : session_id)
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string page_thumbnail(const parsers::PdfDocument& doc, int index, int width) {
  const double page_width = doc.page_width(index);
  const double zoom = page_width > 0 ? static_cast<double>(width) / page_width : 1.0;
  const parsers::PdfDocument::Raster raster = doc.render_rgb(index, zoom);
  // A page too small to render even one pixel row has no picture to show.
  if (raster.width <= 0 || raster.height <= 0) return "data:image/jpeg;base64,";
  return "data:image/jpeg;base64," + base64_encode(encode_jpeg(raster));
}

std::string pdf_to_bytes(QPDF& pdf) {
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace velmora::services
