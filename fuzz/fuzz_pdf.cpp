// The PDF reader on any bytes: opening, page texts and the texts on no page (as an upload
// reads them too), the OCR judgement, cleaning and small renders either work or refuse with
// PdfError; the parts of the text lie in order inside it, and no declared page size makes a
// render exceed its pixel bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/pdf_parser.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::parsers;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // What an upload reads: every page's text layer, by two threads for a long document.
    const PdfTextLayers layers = read_text_layers(bytes);
    const size_t length = velmora::code_point_count(layers.text);
    size_t last = 0;
    for (const TextPart& part : layers.parts) {
      if (part.start < last || part.end < part.start || part.end > length) __builtin_trap();
      last = part.end;
    }
  } catch (const PdfError&) {
  }
  try {
    const PdfDocument doc = PdfDocument::open(bytes);
    RenderLimits limits;
    limits.max_pixels = 160 * 160;
    limits.max_side = 400;
    for (int i = 0; i < doc.page_count() && i < 4; ++i) {
      (void)clean_extracted_text(doc.text_layer(i));
      const PdfDocument::Raster raster = doc.render_rgb(i, 0.25, limits);
      if (raster.width > limits.max_side || raster.height > limits.max_side ||
          static_cast<double>(raster.width) * raster.height > limits.max_pixels)
        __builtin_trap();
    }
  } catch (const PdfError&) {
  }
  return 0;
}
