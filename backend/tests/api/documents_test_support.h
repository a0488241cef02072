/*
 * Drives the assembled application inside the test process: a request goes straight to the app's
 * handle. SetUp builds the app and posts one matter, whose id then serves as the default for the
 * route paths and directories. The helpers build requests, and raw completes them before handing
 * them over. Replies come back as a status with parsed JSON or, for a streamed reprocess, as the
 * events a sink gathered. The free functions supply input files, two of them made by outside
 * programs in a scratch directory.
 */
#pragma once
// Uploads, event streams and fixtures for the documents route tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/application.h"
#include "http/app.h"
#include "support/app_client.h"
#include "support/temp_home.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::testing {

inline std::string parser_fixture(const std::string& name) {
  return read_file(std::string(VELMORA_TEST_DATA) + "/parsers/" + name);
}

/// `pdf` encrypted with a user password (AES-256) by qpdf's command line.
inline std::string encrypted_pdf(const std::string& pdf) {
  // The process id keeps test processes that run side by side out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-encrypt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before qpdf opens it.
  std::ofstream(dir / "in.pdf", std::ios::binary) << pdf;
  const std::string cmd =
      "qpdf --encrypt secret owner 256 -- " + (dir / "in.pdf").string() + " " + (dir / "out.pdf").string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string out = read_file((dir / "out.pdf").string());
  std::filesystem::remove_all(dir);
  return out;
}

/// A word-processing package of 20 KB whose document part unpacks to 20 MB.
inline std::string docx_bomb() {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-bomb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The repeated element is 6 bytes long, so 3,500,000 of them make 21,000,000 bytes, which
  // deflate packs very tightly.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "z.writestr('word/document.xml', '<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
      "2006/main\"><w:body>' + '<w:p/>' * 3_500_000 + '</w:body></w:document>')\n"
      "z.close()\n";
  std::ofstream(dir / "bomb.py") << script;
  const std::string cmd = "/usr/bin/python3 " + (dir / "bomb.py").string() + " " + (dir / "bomb.docx").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string out = read_file((dir / "bomb.docx").string());
  std::filesystem::remove_all(dir);
  return out;
}

/// A home directory, the application and one matter.
class DocumentsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app = api::create_app();
    matter_id = call("POST", "/api/cases", R"({"name":"Quinlan"})").second["matter_id"];
  }

  /// A POST of `body` as JSON to `path`.
  static http::Request json_request(const std::string& path, const Json& body) {
    http::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body.dump();
    req.headers.emplace("Content-Type", "application/json");
    return req;
  }

  // Takes the request by value because it edits it. A path "/a?x=1&y" becomes path "/a" with x =
  // "1" and y = "". Nothing is percent-decoded here.
  http::Response raw(http::Request req) {
    req.headers.emplace("Host", "127.0.0.1:8321");
    auto q = req.path.find('?');
    if (q != std::string::npos) {
      for (const auto& part : split(req.path.substr(q + 1), '&')) {
        auto eq = part.find('=');
        req.query.emplace(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
      }
      req.path = req.path.substr(0, q);
    }
    return app->handle(req);
  }

  /// (status, parsed JSON body or null)
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty()) req.headers.emplace("Content-Type", "application/json");
    http::Response res = raw(std::move(req));
    auto parsed = parse_json(res.body);
    return {res.status, parsed ? *parsed : Json()};
  }

  // An empty `matter` means the fixture's own. `rest` is appended as it stands, so it brings its
  // own "/" or "?".
  std::string docs(const std::string& rest = "", const std::string& matter = "") {
    return "/api/cases/" + (matter.empty() ? matter_id : matter) + "/documents" + rest;
  }

  // The file goes into req.files as if the multipart body had been parsed already; the body itself
  // stays empty. `query` needs its leading "?".
  std::pair<int, Json> upload(const std::string& filename, const std::string& bytes, const std::string& matter = "",
                              const std::string& query = "") {
    http::Request req;
    req.method = "POST";
    req.path = docs(query, matter);
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    req.files.push_back(http::UploadedFile{"file", filename, "application/octet-stream", bytes});
    http::Response res = raw(std::move(req));
    auto parsed = parse_json(res.body);
    return {res.status, parsed ? *parsed : Json()};
  }

  /// Runs a reprocess request; events when it streamed, else the JSON reply as one event.
  std::vector<Json> reprocess(const std::string& doc_id, std::string* content_type = nullptr) {
    http::Request req;
    req.method = "POST";
    req.path = docs("/" + doc_id + "/reprocess");
    http::Response res = raw(std::move(req));
    if (content_type) *content_type = res.content_type;
    if (!res.stream) return {Json{{"status", res.status}, {"body", parse_json(res.body).value_or(Json())}}};
    // handle returns before an event is collected; running the stream function is what fills the
    // sink.
    CollectingSink sink;
    res.stream(sink);
    return sink.events;
  }

  // Where the document lies on disk; the path is built without checking that it exists.
  std::filesystem::path doc_dir(const std::string& doc_id, const std::string& matter = "") {
    return home.cases() / (matter.empty() ? matter_id : matter) / "documents" / doc_id;
  }

  // Declared before app, so it is in place when SetUp creates the app and outlives it.
  TempHome home;
  std::shared_ptr<http::App> app;
  std::string matter_id;
};

}  // namespace velmora::testing
