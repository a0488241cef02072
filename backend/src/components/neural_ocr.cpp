#include "components/neural_ocr.h"

#include <memory>

#include "components/components.h"
#include "parsers/ocr.h"

namespace velmora::components {
namespace {

/// The worker's shared reader, seen through the page OCR's reader interface. The worker
/// serves one call at a time, so pages of parallel runs simply queue.
class WorkerOcrReader final : public parsers::NeuralOcrReader {
 public:
  std::vector<parsers::OcrBox> read_text(const parsers::RgbImage& image) override {
    std::vector<parsers::OcrBox> out;
    for (auto& box : components::easyocr_read_rgb(image.pixels.data(), image.width, image.height)) {
      out.push_back({std::move(box.text), box.confidence});
    }
    return out;
  }
};

}  // namespace

void install_neural_ocr() {
  parsers::set_easyocr_factory([]() -> std::shared_ptr<parsers::NeuralOcrReader> {
    try {
      components::create_easyocr_reader();
    } catch (const components::ComponentError& e) {
      // Not installed is final for this process; any other failure is retried on the next page.
      if (e.kind() == components::ErrorKind::NotInstalled) return nullptr;
      throw;
    }
    return std::make_shared<WorkerOcrReader>();
  });
}

}  // namespace velmora::components
