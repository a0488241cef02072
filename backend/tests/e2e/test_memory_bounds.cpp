// Memory bounded by the input, on the real server: for a large text sent to each route, the
// server's peak resident memory (VmHWM, over its whole life) stays under four times the
// request's size plus 200 MB, and its address space is capped at what it held plus 2 GB, so
// that a route that would take more fails instead of taking the machine's memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "support/server_process.h"
#include "util/json.h"

namespace velmora::testing {
namespace {

/// A field of /proc/PID/status, in kB.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

/// Text of about `bytes` bytes: a legal paragraph with a name, an address, a phone number, a
/// case number and an e-mail address, whose values change every few hundred paragraphs.
/// `accent` puts a non-ASCII letter in every word that has an "a".
std::string brief(size_t bytes, bool accent = false) {
  std::string text;
  text.reserve(bytes + 512);
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string n = std::to_string(i / 400), p = std::to_string(1000 + i % 500);
    std::string paragraph = "Mr. Daniel Okafor" + n + " of 14" + n + " Harbour Road, Leeds, called 312-555-" + p +
                            " about Case No. 1:24-cv-0" + p + ". He wrote from daniel.okafor" + n +
                            "@example.com; Ms. Grace Whitmore" + n + " of Whitmore & Hale LLP answered.\n";
    if (accent)
      for (size_t at = paragraph.find("ar"); at != std::string::npos; at = paragraph.find("ar", at + 3))
        paragraph.replace(at, 1, "\xc3\xa4");  // ä
    text += paragraph;
  }
  return text;
}

constexpr long kMB = 1024 * 1024;

struct Route {
  std::string name;
  size_t text_bytes;
  bool accent;
  /// For an encode: the output profile the request names ("" for none).
  std::string profile = "";
};
void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class MemoryBounds : public ::testing::TestWithParam<Route> {};

TEST_P(MemoryBounds, PeakResidentMemoryStaysUnderFourTimesTheInputPlus200MB) {
  const Route& route = GetParam();
  ServerProcess server;
  auto c = server.client();
  c.set_read_timeout(1200);
  c.set_write_timeout(600);
  auto created = c.Post("/api/cases", R"({"name":"Memory"})", "application/json");
  ASSERT_TRUE(created && created->status == 201);
  const std::string matter = Json::parse(created->body)["matter_id"];
  const std::string base = "/api/cases/" + matter;
  // What the first detection loads (patterns, the recogniser) is loaded before measuring.
  auto warm = c.Post(base + "/encode", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
  ASSERT_TRUE(warm && warm->status == 200);

  std::string text = brief(route.text_bytes, route.accent);
  if (route.name == "decode") {
    // Tokens the map knows, in the place of every value.
    std::string encoded;
    const Json tokens = Json::parse(warm->body)["entities"];
    ASSERT_FALSE(tokens.empty()) << warm->body;
    for (size_t i = 0; encoded.size() < route.text_bytes; ++i)
      encoded += "The call from " + tokens[i % tokens.size()]["token"].get<std::string>() + " was noted.\n";
    text = std::move(encoded);
  }
  std::string body;
  // The address space is capped from here on: what the server holds now, plus 2 GB.
  const rlimit cap{static_cast<rlim_t>(status_kb(server.pid(), "VmSize") * 1024 + 2048 * kMB),
                   static_cast<rlim_t>(status_kb(server.pid(), "VmSize") * 1024 + 2048 * kMB)};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &cap, nullptr), 0);
  const bool upload = route.name == "upload";
  Json fields{{"text", std::move(text)}};
  if (!route.profile.empty()) fields["profile"] = route.profile;
  body = upload ? std::move(fields["text"].get_ref<std::string&>()) : fields.dump();
  fields = Json();
  const std::string path = upload                                        ? base + "/documents"
                           : route.name == "docx" || route.name == "pdf" ? "/api/export/" + route.name
                           : !route.profile.empty()                      ? base + "/encode"
                                                                         : base + "/" + route.name;
  auto send = [&]() -> httplib::Result {
    if (upload) return c.Post(path, httplib::MultipartFormDataItems{{"file", body, "brief.txt", "text/plain"}});
    return c.Post(path, body, "application/json");
  };
  const httplib::Result reply = send();
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->status, 200) << reply->body.substr(0, 300);
  EXPECT_TRUE(server.alive());
  const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  const long input_mb = static_cast<long>(body.size()) / kMB;
  EXPECT_LE(peak_mb, 4 * input_mb + 200) << route.name << ": " << input_mb << " MB in";
  std::printf("%s: %ld MB in, peak resident %ld MB\n", route.name.c_str(), input_mb, peak_mb);
}

INSTANTIATE_TEST_SUITE_P(Routes, MemoryBounds,
                         ::testing::Values(Route{"encode", 16 * kMB, false}, Route{"verify", 16 * kMB, false},
                                           Route{"decode", 64 * kMB, false}, Route{"upload", 128 * kMB, true},
                                           Route{"docx", 64 * kMB, false}, Route{"pdf", 40 * kMB, false},
                                           Route{"encode_public_filing", 16 * kMB, true, "public_filing"},
                                           Route{"encode_anonymised", 16 * kMB, true, "anonymised"}),
                         [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

/// Detection over a large stored document, by both routes. The reply is about ten times the
/// text (every finding with its context and marks): it is written as it is made, to a file that
/// is then sent (/detect) or a part at a time into the stream, and detection reads the text a
/// piece at a time, so that each route's peak stays under four times the text plus 200 MB
/// (before, /detect peaked at 560 MB and the stream at 575 MB for this 10 MB text). Both
/// replies carry the same findings.
TEST(MemoryBounds, DetectionStaysUnderFourTimesTheTextPlus200MB) {
  ServerProcess server;
  auto c = server.client();
  c.set_read_timeout(1200);
  auto created = c.Post("/api/cases", R"({"name":"Memory"})", "application/json");
  ASSERT_TRUE(created && created->status == 201);
  const std::string base = "/api/cases/" + Json::parse(created->body)["matter_id"].get<std::string>();
  auto warm = c.Post(base + "/encode", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
  ASSERT_TRUE(warm && warm->status == 200);
  const std::string text = brief(10 * kMB, true);
  auto stored = c.Post(base + "/documents", httplib::MultipartFormDataItems{{"file", text, "brief.txt", "text/plain"}});
  ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body.substr(0, 300) : "no reply");
  const std::string doc_id = Json::parse(stored->body)["document"]["doc_id"];
  const long input_mb = static_cast<long>(text.size() / kMB);
  const rlimit cap{static_cast<rlim_t>(status_kb(server.pid(), "VmSize") * 1024 + 2048 * kMB),
                   static_cast<rlim_t>(status_kb(server.pid(), "VmSize") * 1024 + 2048 * kMB)};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &cap, nullptr), 0);
  const long before_mb = status_kb(server.pid(), "VmHWM") / 1024;

  std::string events;
  httplib::Request request;
  request.method = "POST";
  request.path = base + "/detect-stream?doc_id=" + doc_id;
  request.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    events.append(data, len);
    return true;
  };
  auto streamed = c.send(request);
  ASSERT_TRUE(streamed) << "no reply";
  EXPECT_EQ(streamed->status, 200);
  const long stream_peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  EXPECT_GT(static_cast<long>(events.size() / kMB), 5 * input_mb) << "the fixture no longer makes a large reply";
  EXPECT_LE(stream_peak_mb, 4 * input_mb + 200) << "/detect-stream: " << input_mb << " MB in";

  // The peak so far is forgotten, so that the plain route's own is measured.
  std::ofstream(std::string("/proc/") + std::to_string(server.pid()) + "/clear_refs") << "5";
  auto plain = c.Post(base + "/detect?doc_id=" + doc_id);
  ASSERT_TRUE(plain) << "no reply";
  EXPECT_EQ(plain->status, 200);
  EXPECT_TRUE(server.alive());
  const long plain_peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  EXPECT_LE(plain_peak_mb, 4 * input_mb + 200) << "/detect: " << input_mb << " MB in";
  std::printf(
      "detect: %ld MB in, %zu MB streamed, %zu MB answered; peak resident %ld MB before, %ld MB for the "
      "stream, %ld MB for /detect\n",
      input_mb, events.size() / kMB, plain->body.size() / kMB, before_mb, stream_peak_mb, plain_peak_mb);

  // The file sent whole, and the same findings as the stream's last event.
  const size_t at = events.rfind("data: ");
  ASSERT_NE(at, std::string::npos);
  Json complete = Json::parse(events.substr(at + 6));
  events = {};
  Json answered = Json::parse(plain->body);
  ASSERT_EQ(complete["event"], "complete");
  for (const char* key : {"doc_id", "detections", "total_entities", "ambiguous_count", "high_confidence_count"})
    EXPECT_EQ(complete[key], answered[key]) << key;
  ASSERT_EQ(complete["structured_detections"].size(), answered["structured_detections"].size());
  EXPECT_TRUE(complete["structured_detections"] == answered["structured_detections"]);
}

}  // namespace
}  // namespace velmora::testing
