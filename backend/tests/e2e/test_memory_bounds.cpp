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
  body = upload ? std::move(text) : Json{{"text", std::move(text)}}.dump();
  const std::string path = upload                                        ? base + "/documents"
                           : route.name == "docx" || route.name == "pdf" ? "/api/export/" + route.name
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
                                           Route{"docx", 64 * kMB, false}, Route{"pdf", 40 * kMB, false}),
                         [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::testing
