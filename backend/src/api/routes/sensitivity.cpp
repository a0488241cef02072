// What each detection sensitivity finds, measured rather than stated: a fixed set of sample
// sentences, one or two for each kind of personal data, is run through the real detection
// pipeline (with the recogniser that runs on this computer) at every sensitivity, and the
// lowest sensitivity at which each sample is found is reported. The settings screen shows
// this instead of a figure detection does not read.
#include <string>
#include <vector>

#include "api/routes/routers.h"
#include "detection/pipeline.h"
#include "redaction/redaction_service.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::api {

namespace {

struct Sample {
  const char* category;
  const char* sentence;
  const char* value;  ///< the part of the sentence that should be found
  const char* shape;  ///< what the sample stands for, in the screen's words
};

// Typical forms first: the table reads a category's first sample as its usual case.
const Sample kSamples[] = {
    {"PERSON", "The witness Margaret Holloway signed the statement.", "Margaret Holloway", "a full name"},
    {"PERSON", "Later that day Holloway signed the statement.", "Holloway", "a surname alone"},
    {"ORG", "The driver was employed by Brentwood Logistics LLC until May.", "Brentwood Logistics LLC",
     "a company name with LLC, Inc. or the like"},
    {"ORG", "The driver was employed by Brentwood until May.", "Brentwood", "a one-word company name"},
    {"ADDRESS", "She lives at 1428 Elm Street, Springfield, IL 62704 with her son.", "1428 Elm Street",
     "a street address"},
    {"EMAIL", "Please write to margaret.holloway@example.com about it.", "margaret.holloway@example.com",
     "an e-mail address"},
    {"PHONE", "Please call her at (217) 555-0143 after noon.", "555-0143", "a telephone number"},
    {"SSN", "Her social security number is 123-45-6789 as stated.", "123-45-6789", "a number written 123-45-6789"},
    {"SSN", "The form shows 123456789 in box four.", "123456789", "nine digits without a keyword"},
    {"CASE_NUMBER", "The matter was filed as 2023-CV-004512 in the circuit court.", "2023-CV-004512",
     "a case number like 2023-CV-004512"},
    {"ACCOUNT", "Payments went to account # 4402-7781-9920 each month.", "4402-7781-9920",
     "a number after the word account"},
    {"PARCEL", "The deed covers parcel 14-22-30-301-015-0000 in the county.", "14-22-30-301-015-0000",
     "a parcel number"},
    {"LOCATION", "The meeting took place in Springfield last spring.", "Springfield", "a place name"},
};

bool found(const std::vector<engine::Detection>& detections, const Sample& s) {
  for (const auto& d : detections) {
    if (d.category != s.category) continue;
    if (d.text.find(s.value) != std::string::npos || std::string(s.value).find(d.text) != std::string::npos)
      return true;
  }
  return false;
}

http::Response sensitivity_probe(http::Request&) {
  std::vector<int> lowest(std::size(kSamples), 0);
  for (int level = 5; level >= 1; --level) {
    for (size_t i = 0; i < std::size(kSamples); ++i) {
      const auto detections = engine::detect_entities_structured(kSamples[i].sentence, level);
      if (found(detections, kSamples[i])) lowest[i] = level;
    }
  }
  Json samples = Json::array();
  Json categories = Json::object();
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    const Sample& s = kSamples[i];
    Json entry = Json::object();
    entry["category"] = s.category;
    entry["shape"] = s.shape;
    entry["example"] = s.value;
    entry["lowest_sensitivity"] = lowest[i] ? Json(lowest[i]) : Json(nullptr);
    samples.push_back(std::move(entry));
    // A category's figure is its first (usual) sample's.
    if (!categories.contains(s.category)) categories[s.category] = lowest[i] ? Json(lowest[i]) : Json(nullptr);
  }
  Json reply = Json::object();
  reply["categories"] = std::move(categories);
  reply["samples"] = std::move(samples);
  return http::json_response(reply);
}

}  // namespace

void add_sensitivity_routes(http::Router& router) { router.get("/sensitivity", sensitivity_probe); }

}  // namespace velmora::api
