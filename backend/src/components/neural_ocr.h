// Connects scanned-page OCR to the neural OCR engine hosted by the component worker.
#pragma once

namespace velmora::components {

/// Makes the OCR run use the neural engine of the private component environment when it is
/// installed there; without it, pages go to Tesseract.
void install_neural_ocr();

}  // namespace velmora::components
