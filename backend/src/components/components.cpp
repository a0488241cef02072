/*
 * Turns typed calls into JSON requests to the worker and its JSON replies back into structs. Each
 * method packs its arguments, sends them under an operation name with the timeout for that kind of
 * work, and unpacks what it needs from the reply. Errors thrown by the worker call pass through
 * unchanged, while a reply of the wrong shape becomes a ComponentError of kind Failed. The free
 * functions at the end go through one shared worker with a fixed language list and no GPU.
 */
#include "components/components.h"

#include <stdexcept>

#include "util/text.h"

namespace velmora::components {

namespace {

/// A reply that does not have the promised shape is a fault of the worker, not of the caller.
[[noreturn]] void bad_reply(const std::string& op, const std::exception& e) {
  throw ComponentError(ErrorKind::Failed, "unexpected reply to " + op + ": " + e.what());
}

std::vector<RawEntity> entities_of(const Json& result, const std::string& op) {
  std::vector<RawEntity> out;
  try {
    // One malformed entity rejects the whole reply: at() throws on a missing key, and the entities
    // already collected are dropped.
    for (const auto& e : result.at("entities")) {
      RawEntity ent;
      ent.text = e.at("text").get<std::string>();
      ent.label = e.at("label").get<std::string>();
      // A score that is absent or not a number stays empty, so it can be told apart from a real
      // 0.0.
      if (e.contains("score") && e["score"].is_number()) ent.score = e["score"].get<double>();
      ent.start = e.at("start").get<int64_t>();
      ent.end = e.at("end").get<int64_t>();
      out.push_back(std::move(ent));
    }
  } catch (const Json::exception& e) {
    bad_reply(op, e);
  }
  return out;
}

Json string_array(const std::vector<std::string>& values) {
  Json a = Json::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

}  // namespace

GlinerLoad Components::load_gliner(const std::vector<std::string>& model_ids) {
  Json result = m_worker.call("gliner.load", Json{{"model_ids", string_array(model_ids)}}, m_timeouts.load);
  GlinerLoad out;
  try {
    // A missing or null model_id is a valid reply, not an error; callers must check the optional
    // before using it.
    if (result.contains("model_id") && result["model_id"].is_string()) {
      out.model_id = result["model_id"].get<std::string>();
    }
    for (const auto& f : result.value("failures", Json::array())) {
      out.failures.push_back({f.at("model_id").get<std::string>(), f.at("error").get<std::string>()});
    }
  } catch (const Json::exception& e) {
    bad_reply("gliner.load", e);
  }
  return out;
}

std::vector<RawEntity> Components::gliner_predict(const std::string& model_id, const std::string& text,
                                                  const std::vector<std::string>& labels, double threshold) {
  Json args{{"model_id", model_id}, {"text", text}, {"labels", string_array(labels)}, {"threshold", threshold}};
  return entities_of(m_worker.call("gliner.predict", args, m_timeouts.predict), "gliner.predict");
}

void Components::load_nlp(const std::string& model) {
  // The reply is ignored, so only an exception tells the caller that loading failed.
  m_worker.call("spacy.load", Json{{"model", model}}, m_timeouts.load);
}

std::vector<RawEntity> Components::nlp_entities(const std::string& model, const std::string& text) {
  Json args{{"model", model}, {"text", text}};
  return entities_of(m_worker.call("spacy.entities", args, m_timeouts.pipeline), "spacy.entities");
}

void Components::create_ocr_reader(const std::vector<std::string>& languages, bool gpu) {
  m_worker.call("easyocr.load", Json{{"languages", string_array(languages)}, {"gpu", gpu}}, m_timeouts.load);
}

std::vector<OcrBox> Components::ocr_read(const std::vector<std::string>& languages, bool gpu, const uint8_t* rgb,
                                         int width, int height) {
  // Must come before the casts below, since a negative size would turn into a huge size_t.
  if (width <= 0 || height <= 0 || rgb == nullptr) throw std::invalid_argument("empty image");
  // Widened before multiplying: 30000 x 30000 x 3 is 2,700,000,000, too much for a 32-bit int. The
  // buffer must hold this many bytes, with no padding between rows.
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  Json args{{"languages", string_array(languages)},
            {"gpu", gpu},
            {"width", width},
            {"height", height},
            {"rgb_base64", base64_encode(std::string_view(reinterpret_cast<const char*>(rgb), size))}};
  Json result = m_worker.call("easyocr.read", args, m_timeouts.ocr);
  std::vector<OcrBox> out;
  try {
    for (const auto& b : result.at("boxes")) {
      OcrBox box;
      // Missing corners give an empty list, whereas a missing text or confidence rejects the whole
      // reply.
      for (const auto& pt : b.value("box", Json::array())) {
        box.box.emplace_back(pt.at(0).get<double>(), pt.at(1).get<double>());
      }
      box.text = b.at("text").get<std::string>();
      box.confidence = b.at("confidence").get<double>();
      out.push_back(std::move(box));
    }
  } catch (const Json::exception& e) {
    bad_reply("easyocr.read", e);
  }
  return out;
}

WorkerClient& shared_worker() {
  static WorkerClient worker;
  return worker;
}

Components& shared_components() {
  // Calling shared_worker() here finishes building the worker first, so it is destroyed after the
  // Components that refers to it.
  static Components components(shared_worker());
  return components;
}

namespace {
const std::vector<std::string>& ocr_languages() {
  static const std::vector<std::string> langs{"en"};
  return langs;
}
}  // namespace

// Passes the same languages and GPU flag as easyocr_read_rgb, so both name the same reader to the
// worker; change them together.
void create_easyocr_reader() { shared_components().create_ocr_reader(ocr_languages(), false); }

std::vector<OcrBox> easyocr_read_rgb(const uint8_t* rgb, int width, int height) {
  return shared_components().ocr_read(ocr_languages(), false, rgb, width, height);
}

}  // namespace velmora::components
