#pragma once
// The recognition components as C++ calls: the zero-shot entity recogniser, the NLP pipeline
// and the neural OCR reader, each answered by the component worker. Calls are made one at a
// time (the worker serves one request at a time). Errors:
//   ComponentError  the component answered with an error (kind NotInstalled, NotFound, Failed)
//   WorkerFailure   the worker process failed (died, too slow); the next call starts a new one
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/worker_client.h"

namespace velmora::components {

/// An entity as a recogniser reports it; offsets count code points of the text it was given.
struct RawEntity {
  std::string text;
  std::string label;
  std::optional<double> score;  ///< the zero-shot recogniser may leave it out
  int64_t start = 0;
  int64_t end = 0;
};

/// One text box read by the neural OCR engine.
struct OcrBox {
  std::vector<std::pair<double, double>> box;  ///< corner points as the engine gives them
  std::string text;
  double confidence = 0.0;
};

/// The outcome of loading the zero-shot model.
struct GlinerLoad {
  std::optional<std::string> model_id;  ///< the identifier that loaded, if any
  struct Failure {
    std::string model_id;
    std::string error;
  };
  std::vector<Failure> failures;  ///< identifiers tried before, in order, with their errors
};

/// How long each kind of call may take before the worker is stopped.
struct Timeouts {
  std::chrono::milliseconds load{std::chrono::minutes(30)};  ///< first load may fetch a model
  std::chrono::milliseconds predict{std::chrono::minutes(5)};
  std::chrono::milliseconds pipeline{std::chrono::minutes(15)};
  std::chrono::milliseconds ocr{std::chrono::minutes(10)};
};

class Components {
 public:
  explicit Components(WorkerClient& worker, Timeouts timeouts = {}) : m_worker(worker), m_timeouts(timeouts) {}

  /// Loads the first of `model_ids` that loads. Throws ComponentError(NotInstalled) when the
  /// recogniser is not installed.
  GlinerLoad load_gliner(const std::vector<std::string>& model_ids);
  /// Predicts entities of `text` (the model is loaded again if the worker was restarted).
  std::vector<RawEntity> gliner_predict(const std::string& model_id, const std::string& text,
                                        const std::vector<std::string>& labels, double threshold);

  /// Loads an NLP pipeline model. NotInstalled: no pipeline package; NotFound: no such model.
  void load_nlp(const std::string& model);
  /// Entity spans of `text` in text order.
  std::vector<RawEntity> nlp_entities(const std::string& model, const std::string& text);

  /// Creates the neural OCR reader. NotInstalled when the engine is not installed.
  void create_ocr_reader(const std::vector<std::string>& languages, bool gpu);
  /// Reads an image of `width` x `height` RGB pixels (8 bits a channel, rows top to bottom).
  std::vector<OcrBox> ocr_read(const std::vector<std::string>& languages, bool gpu, const uint8_t* rgb, int width,
                               int height);

  WorkerClient& worker() { return m_worker; }

 private:
  WorkerClient& m_worker;
  Timeouts m_timeouts;
};

/// The process-wide worker and components, created on first use.
WorkerClient& shared_worker();
Components& shared_components();

// ---- neural OCR, for text extraction ----

/// Creates the shared neural OCR reader for ["en"] without GPU use. Throws
/// ComponentError(NotInstalled) when the engine is not installed; any other failure throws.
void create_easyocr_reader();
/// Reads an RGB image (width x height x 3 bytes) with the shared reader: the boxes in the
/// order the engine returns them.
std::vector<OcrBox> easyocr_read_rgb(const uint8_t* rgb, int width, int height);

}  // namespace velmora::components
