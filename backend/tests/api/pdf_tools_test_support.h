/*
 * Sends PDF tool requests to an application inside the test process and returns whole responses,
 * so a test can look at headers and raw bytes as well as JSON. The upload and call helpers build a
 * request and pass it to send, which adds the Host header and runs it.
 */
#pragma once
// The PDF tools routes keep their sessions in the data directory, under the test's own
// temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/application.h"
#include "http/app.h"
#include "support/temp_home.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::testing {

// Names are compared without regard to case, as in HTTP. The first match wins, and a missing
// header reads as "".
inline std::string header_of(const http::Response& res, const std::string& name) {
  for (const auto& [key, value] : res.headers)
    if (to_lower(key) == to_lower(name)) return value;
  return "";
}

// Keys come in the object's own iteration order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

class PdfToolsFixture : public ::testing::Test {
 protected:
  void SetUp() override { app = api::create_app(); }

  // The path is passed on whole: a "?" in it is not split into query parameters here.
  http::Response send(http::Request req) {
    req.headers.emplace("Host", "127.0.0.1:8321");
    return app->handle(req);
  }
  /// A multipart upload of one PDF in the form field "file", with further form fields.
  http::Response upload(const std::string& path, const std::string& filename, std::string bytes,
                        const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    http::Request req;
    req.method = "POST";
    req.path = path;
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    req.files.push_back(http::UploadedFile{"file", filename, "application/pdf", std::move(bytes)});
    for (const auto& [k, v] : fields) req.form.emplace(k, v);
    return send(std::move(req));
  }
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty()) req.headers.emplace("Content-Type", "application/json");
    return send(std::move(req));
  }
  // Throws when the body is not JSON, which fails the test.
  static Json json(const http::Response& res) { return Json::parse(res.body); }

  // Declared before app, so it outlives it.
  TempHome home;
  std::shared_ptr<http::App> app;
};

}  // namespace velmora::testing
