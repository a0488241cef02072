// Encoded originals and decoded files over real HTTP: the headers the front end reads reach
// it, and a file over the upload limit is refused before its body is read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/command.h"
#include "support/server_process.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

using velmora::Json;
using velmora::testing::ServerProcess;

namespace {

// Runs the docx_tool.py script to write letter.docx into dir, then hands back the file's bytes for
// upload. The status check is an EXPECT because gtest's ASSERT macros need a function returning
// void, so after a failed run the read below still happens.
std::string made_docx(const std::filesystem::path& dir) {
  const auto path = dir / "letter.docx";
  // Single quotes keep paths with spaces in one piece for the shell; a path that itself holds a
  // single quote would break the command.
  auto r = velmora::testing::run_command(velmora::testing::system_python() + " '" + std::string(VELMORA_TEST_DATA) +
                                         "/originals/docx_tool.py' make '" + path.string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  return velmora::read_file(path.string());
}

// A round trip in which each step feeds the next: the matter id and document id from the replies
// build the later URLs, and the encoded bytes become the upload to decode. The ASSERTs stop the
// test before a missing reply is dereferenced.
TEST(OriginalsE2e, EncodeAndDecodeAWordFileOverHttp) {
  ServerProcess server;
  auto c = server.client();
  auto created = c.Post("/api/cases", R"({"name":"Quinlan matter"})", "application/json");
  ASSERT_TRUE(created);
  const std::string matter = Json::parse(created->body)["matter_id"];
  httplib::MultipartFormDataItems items = {
      {"file", made_docx(server.home().path()), "letter.docx", "application/octet-stream"}};
  auto uploaded = c.Post(("/api/cases/" + matter + "/documents").c_str(), items);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const std::string doc = Json::parse(uploaded->body)["document"]["doc_id"];

  // The second text is contained in the first, so the request carries overlapping annotations of
  // one category.
  const Json body = {{"annotations", Json::parse(R"([{"text":"Harriet Quinlan","category":"PERSON"},
                                                     {"text":"Quinlan","category":"PERSON"}])")}};
  httplib::Headers accept = {{"Accept-Encoding", "gzip, br"}};
  auto encoded = c.Post(("/api/cases/" + matter + "/documents/" + doc + "/encode-original").c_str(), accept,
                        body.dump(), "application/json");
  ASSERT_TRUE(encoded);
  ASSERT_EQ(encoded->status, 200) << encoded->body;
  // Only the header's presence is checked, so its value may vary with the document.
  EXPECT_TRUE(encoded->has_header("X-Velmora-Residual"));
  EXPECT_NE(encoded->get_header_value("Content-Disposition").find("document-01-encoded.docx"), std::string::npos)
      << encoded->get_header_value("Content-Disposition");
  // rfind with position 0 can match only at the start, so this is a prefix test: a docx is a ZIP
  // archive, which begins with "PK".
  EXPECT_EQ(encoded->body.rfind("PK", 0), 0u);

  // The upload gets a new name so that the check on back_decoded.docx proves the download name
  // comes from this upload, not from letter.docx.
  httplib::MultipartFormDataItems returned = {{"file", encoded->body, "back.docx", "application/octet-stream"}};
  auto decoded = c.Post(("/api/cases/" + matter + "/decode-file").c_str(), returned);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->status, 200) << decoded->body;
  // The table's "Address" beside "42 ..." reads as a token rewritten into prose: one warning.
  EXPECT_EQ(decoded->get_header_value("X-Velmora-Decode-Warnings"), "1");
  EXPECT_NE(decoded->get_header_value("Content-Disposition").find("back_decoded.docx"), std::string::npos);
}

// Uses a raw socket because the announced 600000000 bytes must never be sent.
TEST(OriginalsE2e, AFileOverTheUploadLimitIsRefusedBeforeItsBodyIsRead) {
  ServerProcess server;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Only the head is sent: a reply can only come if the server does not wait for the body.
  const std::string head =
      "POST /api/cases/" + velmora::uuid4() +
      "/decode-file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
      "Content-Length: 600000000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // Without a receive timeout, a server waiting for the body would hang the test; with it, recv
  // returns -1 after 60 seconds and the check on n fails.
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The zeroed buffer and the read of at most 511 bytes leave a terminating NUL, which printing
  // buf on failure relies on.
  char buf[512] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 413", 0), 0u) << buf;
}

}  // namespace
