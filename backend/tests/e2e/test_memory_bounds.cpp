// Memory bounded by the input, on the real server: for a large text sent to each route, the
// server's peak resident memory (VmHWM, over its whole life) stays under four times the
// request's size plus 200 MB, and its address space is capped at what it held plus 2 GB, so
// that a route that would take more fails instead of taking the machine's memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "support/command.h"
#include "support/long_pdf.h"
#include "support/pdf_checks.h"
#include "support/server_process.h"
#include "support/temp_home.h"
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

/// Caps the address space of `pid` at what it holds now plus 2 GB, so that a route that would
/// take more fails instead of taking the machine's memory.
bool cap_address_space(pid_t pid) {
  const auto limit = static_cast<rlim_t>(status_kb(pid, "VmSize") * 1024 + 2048 * kMB);
  const rlimit cap{limit, limit};
  return ::prlimit(pid, RLIMIT_AS, &cap, nullptr) == 0;
}

/// Sends `request` whole on a new connection to the server and reads until it closes.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

/// The encoded original of `doc_id`, asked for by hand: the reply names every page that
/// holds a residual finding in one header, longer than the HTTP client of the tests reads.
std::string encode_original_by_hand(int port, const std::string& base, const std::string& doc_id) {
  return raw_exchange(port,
                      "POST " + base + "/documents/" + doc_id +
                          "/encode-original HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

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
  ASSERT_TRUE(cap_address_space(server.pid()));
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

/// Encoded originals of large files: a Word file and a PDF the server's own exports make of a
/// long text, stored with the text's values in the map, then encoded again by a restarted
/// server (so that storing them is not counted). The peak stays under four times the file plus
/// 200 MB; the leak check of the output, which read the whole text in one piece, took it to
/// twice that.
class EncodedOriginalBounds : public ::testing::TestWithParam<std::string> {};

TEST_P(EncodedOriginalBounds, PeakResidentMemoryStaysUnderFourTimesTheFilePlus200MB) {
  const std::string format = GetParam();
  const TempHome home;
  std::string base, doc_id;
  size_t file_bytes = 0;
  {
    ServerProcess server(home);
    auto c = server.client();
    c.set_read_timeout(1200);
    c.set_write_timeout(600);
    auto created = c.Post("/api/cases", R"({"name":"Memory"})", "application/json");
    ASSERT_TRUE(created && created->status == 201);
    base = "/api/cases/" + Json::parse(created->body)["matter_id"].get<std::string>();
    const std::string text = brief(10 * kMB);
    const std::string body = Json{{"text", text}}.dump();
    auto exported = c.Post("/api/export/" + format, body, "application/json");
    ASSERT_TRUE(exported && exported->status == 200) << (exported ? exported->body.substr(0, 300) : "no reply");
    file_bytes = exported->body.size();
    auto stored = c.Post(
        base + "/documents",
        httplib::MultipartFormDataItems{{"file", exported->body, "brief." + format, "application/octet-stream"}});
    ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body.substr(0, 300) : "no reply");
    doc_id = Json::parse(stored->body)["document"]["doc_id"];
    auto encoded = c.Post(base + "/encode", body, "application/json");
    ASSERT_TRUE(encoded && encoded->status == 200);
    ASSERT_EQ(server.terminate(), 0);
  }
  ServerProcess server(home);
  auto c = server.client();
  c.set_read_timeout(1200);
  auto warm = c.Post(base + "/encode", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
  ASSERT_TRUE(warm && warm->status == 200);
  ASSERT_TRUE(cap_address_space(server.pid()));
  const std::string reply = encode_original_by_hand(server.port(), base, doc_id);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply.substr(0, 300);
  EXPECT_GT(reply.size(), file_bytes / 2);
  EXPECT_TRUE(server.alive());
  const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  const double file_mb = static_cast<double>(file_bytes) / kMB;
  EXPECT_LE(peak_mb, 4 * file_mb + 200) << format << ": " << file_mb << " MB file";
  std::printf("encoded original %s: %.1f MB file of 10 MB of text, peak resident %ld MB\n", format.c_str(), file_mb,
              peak_mb);
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodedOriginalBounds, ::testing::Values("docx", "pdf"));

/// A Word file packed as tightly as text packs: 30 MB of text, a 38 MB document part, in a
/// file of about a megabyte. Upload reads the part and the encoded original rewrites it a
/// paragraph at a time as it inflates, never whole, so each stays under four times the file
/// plus 200 MB (the rewriter, parsing the part whole, took the server to 330 MB; upload to
/// 210 MB). The output holds none of the text's values.
TEST(MemoryBounds, AHighlyCompressedWordFileStaysUnderFourTimesTheFilePlus200MB) {
  const TempHome work;
  const auto text_file = work.path() / "brief.txt";
  const auto docx_file = work.path() / "brief.docx";
  const std::string text = brief(30 * kMB);
  {
    std::ofstream out(text_file, std::ios::binary);
    out << text;
  }
  // One run of text per paragraph, deflated as tightly as zip packs.
  const auto made =
      run_command(system_python() +
                  " -c \"import sys, zipfile; from xml.sax.saxutils import escape\n"
                  "w = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'\n"
                  "body = ''.join('<w:p><w:r><w:t xml:space=\\\"preserve\\\">%s</w:t></w:r></w:p>' % escape(l) "
                  "for l in open(sys.argv[1]).read().split('\\n') if l)\n"
                  "z = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED, compresslevel=9)\n"
                  "z.writestr('[Content_Types].xml', '<Types xmlns=\\\"http://schemas.openxmlformats.org/package/"
                  "2006/content-types\\\"><Default Extension=\\\"rels\\\" ContentType=\\\"application/"
                  "vnd.openxmlformats-package.relationships+xml\\\"/><Override PartName=\\\"/word/document.xml"
                  "\\\" ContentType=\\\"application/vnd.openxmlformats-officedocument.wordprocessingml.document."
                  "main+xml\\\"/></Types>')\n"
                  "z.writestr('_rels/.rels', '<Relationships xmlns=\\\"http://schemas.openxmlformats.org/package/"
                  "2006/relationships\\\"><Relationship Id=\\\"rId1\\\" Type=\\\"http://schemas."
                  "openxmlformats.org/officeDocument/2006/relationships/officeDocument\\\" Target=\\\"word/"
                  "document.xml\\\"/></Relationships>')\n"
                  "z.writestr('word/document.xml', '<w:document xmlns:w=\\\"%s\\\"><w:body>%s</w:body>"
                  "</w:document>' % (w, body))\n"
                  "print(z.getinfo('word/document.xml').file_size)\" '" +
                  text_file.string() + "' '" + docx_file.string() + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_GT(std::stol(made.output), 36 * kMB) << "the document part is smaller than meant";
  std::string docx;
  {
    std::ifstream in(docx_file, std::ios::binary);
    docx.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const double file_mb = static_cast<double>(docx.size()) / kMB;
  ASSERT_LT(file_mb, 2.0) << "the file is packed less tightly than meant";

  const TempHome home;
  std::string base, doc_id;
  {
    ServerProcess server(home);
    auto c = server.client();
    c.set_read_timeout(1200);
    c.set_write_timeout(600);
    auto created = c.Post("/api/cases", R"({"name":"Memory"})", "application/json");
    ASSERT_TRUE(created && created->status == 201);
    base = "/api/cases/" + Json::parse(created->body)["matter_id"].get<std::string>();
    auto warm = c.Post(base + "/encode", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
    ASSERT_TRUE(warm && warm->status == 200);
    ASSERT_TRUE(cap_address_space(server.pid()));
    auto stored = c.Post(base + "/documents",
                         httplib::MultipartFormDataItems{{"file", docx, "brief.docx", "application/octet-stream"}});
    ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body.substr(0, 300) : "no reply");
    doc_id = Json::parse(stored->body)["document"]["doc_id"];
    const long upload_peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
    EXPECT_LE(upload_peak_mb, 4 * file_mb + 200) << "upload of a " << file_mb << " MB file";
    std::printf("highly compressed Word file: %.1f MB holding %zu MB of text; upload peak resident %ld MB\n", file_mb,
                text.size() / kMB, upload_peak_mb);
    std::fflush(stdout);
    // The text's values go into the map, so that the output is checked against them.
    auto encoded = c.Post(base + "/encode", Json{{"text", text}}.dump(), "application/json");
    ASSERT_TRUE(encoded && encoded->status == 200);
    ASSERT_EQ(server.terminate(), 0);
  }
  ServerProcess server(home);
  auto c = server.client();
  c.set_read_timeout(1200);
  auto warm = c.Post(base + "/encode", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
  ASSERT_TRUE(warm && warm->status == 200);
  ASSERT_TRUE(cap_address_space(server.pid()));
  const std::string reply = encode_original_by_hand(server.port(), base, doc_id);
  ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply.substr(0, 300);
  EXPECT_TRUE(server.alive());
  const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  EXPECT_LE(peak_mb, 4 * file_mb + 200) << "encoded original of a " << file_mb << " MB file";
  std::printf("highly compressed Word file: encoded original peak resident %ld MB, bound %.0f MB\n", peak_mb,
              4 * file_mb + 200);

  // The output is a whole package whose text holds none of the values, read by an
  // independent reader.
  const auto out_file = work.path() / "encoded.docx";
  {
    std::ofstream out(out_file, std::ios::binary);
    out << reply.substr(reply.find("\r\n\r\n") + 4);
  }
  const auto read = run_command(system_python() +
                                " -c \"import sys, zipfile, re; z = zipfile.ZipFile(sys.argv[1]); x = z.read('word/"
                                "document.xml').decode(); t = ''.join(re.findall(r'<w:t[^>]*>([^<]*)</w:t>', x)); "
                                "print(len(re.findall(r'<w:p>', x)), 'Okafor' in t, 'Whitmore' in t, '555-' in t, "
                                "t.count('[[PERSON:'))\" '" +
                                out_file.string() + "'");
  ASSERT_EQ(read.status, 0) << read.output;
  std::istringstream fields(read.output);
  size_t paragraphs = 0, persons = 0;
  std::string okafor, whitmore, phone;
  fields >> paragraphs >> okafor >> whitmore >> phone >> persons;
  EXPECT_EQ(paragraphs, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  EXPECT_EQ(okafor, "False");
  EXPECT_EQ(whitmore, "False");
  EXPECT_EQ(phone, "False");
  EXPECT_GE(persons, 2 * paragraphs);
}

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
  ASSERT_TRUE(cap_address_space(server.pid()));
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

  // The reply's file goes once the reply is sent (the server may let go of it a moment after
  // the last byte arrived).
  auto reply_files = [&] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.home().path()))
      if (entry.path().filename().string().find(".detect-reply.") != std::string::npos) ++n;
    return n;
  };
  for (int wait = 0; wait < 50 && reply_files() > 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reply_files(), 0u);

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

/// A roll of people named in full, four to a line, each person named on two hundred lines.
std::string roll_of_names(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string n = std::to_string(i / 200);
    text += "Mr. Daniel Okafor" + n + " met Ms. Grace Whitmore" + n + ", Dr. Alan Pryce" + n + " and Mrs. Ruth Farrow" +
            n + ".\n";
  }
  return text;
}

/// A roll of names (see roll_of_names): a text far denser in names than a brief. Detection by both routes keeps what it
/// needs of each mention in a few bytes (the grouping of name variants and the review's marks go by distinct names), so
/// each route's peak stays under four times the text plus 200 MB; before, each mention of a person cost some three
/// hundred bytes and this 20 MB text took the server to 310 MB (/detect) and 330 MB (the stream).
TEST(MemoryBounds, DetectionOfATextDenseWithNamesStaysUnderFourTimesTheTextPlus200MB) {
  ServerProcess server;
  auto c = server.client();
  c.set_read_timeout(1200);
  auto created = c.Post("/api/cases", R"({"name":"Memory"})", "application/json");
  ASSERT_TRUE(created && created->status == 201);
  const std::string base = "/api/cases/" + Json::parse(created->body)["matter_id"].get<std::string>();
  auto warm = c.Post(base + "/encode", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
  ASSERT_TRUE(warm && warm->status == 200);
  std::string text = roll_of_names(20 * kMB);
  auto stored = c.Post(base + "/documents", httplib::MultipartFormDataItems{{"file", text, "roll.txt", "text/plain"}});
  ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body.substr(0, 300) : "no reply");
  const std::string doc_id = Json::parse(stored->body)["document"]["doc_id"];
  const long input_mb = static_cast<long>(text.size() / kMB);
  std::string().swap(text);
  ASSERT_TRUE(cap_address_space(server.pid()));

  for (const std::string route : {"detect", "detect-stream"}) {
    // Each route's own peak, from what the server holds now.
    std::ofstream(std::string("/proc/") + std::to_string(server.pid()) + "/clear_refs") << "5";
    size_t received = 0;
    std::string tail;
    httplib::Request request;
    request.method = "POST";
    request.path = base + "/" + route + "?doc_id=" + doc_id;
    request.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      received += len;
      tail.append(data, len);
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
      return true;
    };
    auto reply = c.send(request);
    ASSERT_TRUE(reply) << route << ": no reply";
    EXPECT_EQ(reply->status, 200) << route;
    EXPECT_TRUE(server.alive());
    const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
    EXPECT_GT(static_cast<long>(received / kMB), 5 * input_mb)
        << route << ": the fixture no longer makes a large reply";
    EXPECT_NE(tail.find("\"high_confidence_count\""), std::string::npos) << route << ": the reply is not whole";
    EXPECT_LE(peak_mb, 4 * input_mb + 200) << route << ": " << input_mb << " MB in";
    std::printf("%s of a roll of names: %ld MB in, %zu MB out, peak resident %ld MB\n", route.c_str(), input_mb,
                received / kMB, peak_mb);
  }
}

/// A batch over a long document reads it in pieces, as the plain detection routes do, so the
/// server's peak stays under four times the text plus 200 MB (reading the 20 MB roll whole
/// took it to 876 MB).
TEST(MemoryBounds, ABatchOverALongDocumentStaysUnderFourTimesTheTextPlus200MB) {
  ServerProcess server;
  auto c = server.client();
  c.set_read_timeout(1200);
  auto created = c.Post("/api/cases", R"({"name":"Memory"})", "application/json");
  ASSERT_TRUE(created && created->status == 201);
  const std::string base = "/api/cases/" + Json::parse(created->body)["matter_id"].get<std::string>();
  auto warm = c.Post(base + "/encode", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
  ASSERT_TRUE(warm && warm->status == 200);
  std::string text = roll_of_names(20 * kMB);
  const long input_mb = static_cast<long>(text.size() / kMB);
  auto stored = c.Post(base + "/documents", httplib::MultipartFormDataItems{{"file", text, "roll.txt", "text/plain"}});
  ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body.substr(0, 300) : "no reply");
  std::string().swap(text);
  const std::string doc_id = Json::parse(stored->body)["document"]["doc_id"];
  ASSERT_TRUE(cap_address_space(server.pid()));
  std::ofstream(std::string("/proc/") + std::to_string(server.pid()) + "/clear_refs") << "5";

  auto reply = c.Post(base + "/batch", Json{{"doc_ids", Json::array({doc_id})}}.dump(), "application/json");
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->status, 200) << reply->body.substr(0, 300);
  EXPECT_NE(reply->body.find("\"entities_found\""), std::string::npos) << reply->body.substr(0, 1500);
  EXPECT_TRUE(server.alive());
  const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  EXPECT_LE(peak_mb, 4 * input_mb + 200) << input_mb << " MB in";
  std::printf("batch over a roll of names: %ld MB in, peak resident %ld MB\n", input_mb, peak_mb);
}

/// The leak check of a text full of names the map does not know, asked for directly and run
/// on an encoded original: each finding is written out (or counted) as its piece is read, so
/// neither route holds a record of every finding, nor the reply as one JSON tree; before, the
/// 8 MB roll took the server to 638 MB (leak check) and 262 MB (encoded original).
TEST(MemoryBounds, TheLeakCheckOfATextFullOfUnknownNamesStaysUnderFourTimesTheTextPlus200MB) {
  const TempHome home;
  std::string base, doc_id;
  std::string text = roll_of_names(8 * kMB);
  const long input_mb = static_cast<long>(text.size() / kMB);
  {
    ServerProcess server(home);
    auto c = server.client();
    c.set_read_timeout(1200);
    auto created = c.Post("/api/cases", R"({"name":"Memory"})", "application/json");
    ASSERT_TRUE(created && created->status == 201);
    base = "/api/cases/" + Json::parse(created->body)["matter_id"].get<std::string>();
    auto known = c.Post(base + "/encode", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
    ASSERT_TRUE(known && known->status == 200);
    auto stored =
        c.Post(base + "/documents", httplib::MultipartFormDataItems{{"file", text, "roll.txt", "text/plain"}});
    ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body.substr(0, 300) : "no reply");
    doc_id = Json::parse(stored->body)["document"]["doc_id"];
    ASSERT_EQ(server.terminate(), 0);
  }
  // Each route on a server of its own, so that what one leaves held is not counted for the next.
  auto measured = [&](const std::string& what, const std::string& path, const std::string& body) {
    ServerProcess server(home);
    auto c = server.client();
    c.set_read_timeout(1200);
    auto warm =
        c.Post(base + "/leak-check", R"({"text":"Mr. Daniel Okafor0 called 312-555-1000."})", "application/json");
    EXPECT_TRUE(warm && warm->status == 200);
    EXPECT_TRUE(cap_address_space(server.pid()));
    auto reply = c.Post(path, body, "application/json");
    EXPECT_TRUE(reply && reply->status == 200) << what << ": " << (reply ? reply->body.substr(0, 300) : "no reply");
    const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
    EXPECT_LE(peak_mb, 4 * input_mb + 200) << what << ": " << input_mb << " MB in";
    std::printf("%s of a roll of names: %ld MB in, peak resident %ld MB\n", what.c_str(), input_mb, peak_mb);
    std::fflush(stdout);
    return reply;
  };

  auto checked = measured("leak check", base + "/leak-check", Json{{"text", std::move(text)}}.dump());
  ASSERT_TRUE(checked && checked->status == 200);
  const Json report = Json::parse(checked->body);
  std::string().swap(checked->body);
  EXPECT_FALSE(report["clean"].get<bool>());
  // "Daniel Okafor0" is known: its occurrences are known values, and the other names are offered.
  ASSERT_EQ(report["known_values"].size(), 200u);
  EXPECT_EQ(report["known_values"][0]["token"], "[[PERSON:001]]");
  EXPECT_EQ(report["known_values"][0]["value"], "Daniel Okafor0");
  EXPECT_GT(report["possible"].size(), 100000u);

  auto encoded = measured("encoded original", base + "/documents/" + doc_id + "/encode-original", "{}");
  ASSERT_TRUE(encoded && encoded->status == 200);
  // The known name is replaced in the original; every other finding is counted.
  EXPECT_EQ(encoded->get_header_value("X-Velmora-Residual"), std::to_string(report["possible"].size()));
}

/// Two long PDFs merged: the merged file is written an object at a time and each input's
/// objects are let go before the next is read, so the server's peak over the adds and the
/// merge stays under four times the inputs plus 200 MB (reading both into one document
/// model took four times as much as the bound). A text file, and a sparse one whose pages
/// are nearly all there is.
TEST(MemoryBounds, MergeOfTwoLongPdfsStaysUnderFourTimesTheInputsPlus200MB) {
  struct Case {
    std::string name;
    bool with_text;
  };
  for (const Case& kind : {Case{"text", true}, Case{"sparse", false}}) {
    SCOPED_TRACE(kind.name);
    ServerProcess server;
    auto c = server.client();
    c.set_read_timeout(1200);
    c.set_write_timeout(600);
    constexpr int kPages = 100000;
    const std::string first = long_pdf(kPages, kind.with_text, "of the first file");
    const std::string second = long_pdf(kPages, kind.with_text, "of the second file");
    const long input_mb = static_cast<long>((first.size() + second.size()) / kMB);
    ASSERT_TRUE(cap_address_space(server.pid()));

    std::string session;
    for (const std::string* pdf : {&first, &second}) {
      httplib::MultipartFormDataItems form = {{"file", *pdf, "long.pdf", "application/pdf"}};
      if (!session.empty()) form.push_back({"session_id", session, "", ""});
      auto added = c.Post("/api/tools/pdf/merge/add", form);
      ASSERT_TRUE(added && added->status == 200) << (added ? added->body.substr(0, 300) : "no reply");
      session = Json::parse(added->body)["session_id"];
    }
    const long added_mb = status_kb(server.pid(), "VmHWM") / 1024;
    auto merged = c.Post("/api/tools/pdf/merge/execute", Json{{"session_id", session}}.dump(), "application/json");
    ASSERT_TRUE(merged) << "no reply";
    ASSERT_EQ(merged->status, 200) << merged->body.substr(0, 300);
    EXPECT_EQ(Json::parse(merged->body)["page_count"], 2 * kPages);
    EXPECT_TRUE(server.alive());
    const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
    EXPECT_LE(peak_mb, 4 * input_mb + 200) << input_mb << " MB in";
    std::printf("merge of two %s PDFs: %ld MB in, peak resident %ld MB after the adds, %ld MB after the merge\n",
                kind.name.c_str(), input_mb, added_mb, peak_mb);
    std::fflush(stdout);  // before the next server is forked with a copy of the buffer

    // The merged file is whole: both inputs' pages, in order.
    const auto file = server.home().path() / ".velmora" / "tmp" / "merges" / session / "merged.pdf";
    EXPECT_EQ(pdfinfo_pages(file), 2 * kPages);
    if (kind.with_text) {
      const auto last = run_command("pdftotext -q -f " + std::to_string(2 * kPages) + " '" + file.string() + "' -");
      EXPECT_NE(last.output.find("Page 100000 of the second file"), std::string::npos) << last.output;
    }
  }
}

/// A long PDF analysed and cut into parts: the source is read once for every part, and each
/// part is written straight to its file, a page and the objects it reaches at a time, so the
/// server's peak over the analysis and the split stays under four times the file plus 200 MB
/// (qpdf's model of the document took many times the file, and each part was built whole in
/// memory before it was written).
TEST(MemoryBounds, SplitOfALongPdfStaysUnderFourTimesTheFilePlus200MB) {
  ServerProcess server;
  auto c = server.client();
  c.set_read_timeout(1200);
  c.set_write_timeout(600);
  constexpr int kPages = 100000;
  const std::string pdf = long_pdf(kPages);
  const long input_mb = static_cast<long>(pdf.size() / kMB);
  ASSERT_TRUE(cap_address_space(server.pid()));

  auto analysed = c.Post("/api/tools/pdf/analyze",
                         httplib::MultipartFormDataItems{{"file", pdf, "archive.pdf", "application/pdf"}});
  ASSERT_TRUE(analysed && analysed->status == 200) << (analysed ? analysed->body.substr(0, 300) : "no reply");
  const std::string session = Json::parse(analysed->body)["session_id"];
  analysed->body = {};
  const long analysed_mb = status_kb(server.pid(), "VmHWM") / 1024;
  const Json ranges = Json::parse(R"([{"start": 1, "end": 50000}, {"start": 50001, "end": 100000},)"
                                  R"( {"start": 1, "end": 100000}])");
  auto split =
      c.Post("/api/tools/pdf/split", Json{{"session_id", session}, {"ranges", ranges}}.dump(), "application/json");
  ASSERT_TRUE(split) << "no reply";
  ASSERT_EQ(split->status, 200) << split->body.substr(0, 300);
  const Json files = Json::parse(split->body)["files"];
  ASSERT_EQ(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(files[i]["page_count"], ranges[i]["end"].get<int>() - ranges[i]["start"].get<int>() + 1);
  EXPECT_TRUE(server.alive());
  const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  EXPECT_LE(peak_mb, 4 * input_mb + 200) << input_mb << " MB in";
  std::printf("split of a %d-page PDF of %ld MB: peak resident %ld MB after the analysis, %ld MB after the split\n",
              kPages, input_mb, analysed_mb, peak_mb);
  std::fflush(stdout);

  // Each part is whole: its pages, in order, with their text.
  const auto dir = server.home().path() / ".velmora" / "tmp" / "splits" / session;
  struct Part {
    int index, pages, first;
  };
  for (const Part part : {Part{0, 50000, 1}, Part{1, 50000, 50001}, Part{2, 100000, 1}}) {
    SCOPED_TRACE(part.index);
    const auto file = dir / ("file_" + std::to_string(part.index) + ".pdf");
    EXPECT_EQ(pdfinfo_pages(file), part.pages);
    for (const int page : {1, part.pages}) {
      const auto text = run_command("pdftotext -q -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                                    file.string() + "' -");
      EXPECT_EQ(text.output.find("Page " + std::to_string(part.first + page - 1) + " of the archive"), 0u)
          << text.output;
    }
  }
}

/// A million pages without content, packed into compressed object streams: 9 MB whose pages
/// the server reads in under four times its size plus 200 MB, by upload and by analysis. Each
/// page costs MuPDF's entry for it and a few bytes of its own; the stored manifest and parts
/// and the analysis reply are written a page at a time (they took 709 and 424 MB as trees, and
/// such a file was refused as it opened).
TEST(MemoryBounds, AMillionPagePdfIsReadWithinFourTimesItsSizePlus200MB) {
  constexpr int kPages = 1000000;
  const TempHome work;
  const auto plain = work.path() / "plain.pdf";
  const auto packed = work.path() / "packed.pdf";
  {
    std::ofstream out(plain, std::ios::binary);
    out << long_pdf(kPages, false);
  }
  ASSERT_EQ(run_command("qpdf --object-streams=generate --compress-streams=y '" + plain.string() + "' '" +
                        packed.string() + "'")
                .status,
            0);
  std::filesystem::remove(plain);
  std::string pdf;
  {
    std::ifstream in(packed, std::ios::binary);
    pdf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_LT(pdf.size(), static_cast<size_t>(16 * kMB));
  const long input_mb = static_cast<long>(pdf.size()) / kMB;

  ServerProcess server;
  auto c = server.client();
  c.set_read_timeout(600);
  c.set_write_timeout(600);
  auto created = c.Post("/api/cases", R"({"name":"Pages"})", "application/json");
  ASSERT_TRUE(created && created->status == 201);
  const std::string matter = Json::parse(created->body)["matter_id"];
  ASSERT_TRUE(cap_address_space(server.pid()));
  auto uploaded = c.Post("/api/cases/" + matter + "/documents",
                         httplib::MultipartFormDataItems{{"file", pdf, "archive.pdf", "application/pdf"}});
  ASSERT_TRUE(uploaded) << "no reply";
  ASSERT_EQ(uploaded->status, 200) << uploaded->body.substr(0, 300);
  EXPECT_EQ(Json::parse(uploaded->body)["ocr_required"], kPages);
  const long upload_peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  auto analysed =
      c.Post("/api/tools/pdf/analyze", httplib::MultipartFormDataItems{{"file", pdf, "archive.pdf", "application/pdf"}});
  ASSERT_TRUE(analysed) << "no reply";
  ASSERT_EQ(analysed->status, 200) << analysed->body.substr(0, 300);
  const long analysis_peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  // The manifest's readers read it a page at a time: the route that answers it, and a review,
  // which rewrites it.
  const Json doc = Json::parse(uploaded->body)["document"];
  const std::string base = "/api/cases/" + matter + "/documents/" + doc["doc_id"].get<std::string>();
  auto listed = c.Get(base + "/ocr/manifest");
  ASSERT_TRUE(listed) << "no reply";
  ASSERT_EQ(listed->status, 200) << listed->body.substr(0, 300);
  const std::string last = R"(},{"page":1000000,"char_count":0,"requires_ocr":true}]})";
  EXPECT_EQ(listed->body.substr(listed->body.size() - last.size()), last);
  EXPECT_EQ(listed->body.rfind(R"({"total_pages":1000000,"ocr_required_count":1000000,"pages":[{"page":1,)", 0), 0u);
  listed.value().body = {};
  auto reviewed = c.Patch(base + "/ocr/pages/1000000/review", R"({"action":"exclude"})", "application/json");
  ASSERT_TRUE(reviewed) << "no reply";
  EXPECT_EQ(reviewed->status, 200) << reviewed->body;
  EXPECT_TRUE(server.alive());
  const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  EXPECT_LE(peak_mb, 4 * input_mb + 200) << input_mb << " MB in";
  std::printf(
      "a million-page PDF of %ld MB: peak resident %ld MB after the upload, %ld MB after the analysis, %ld MB after "
      "reading and reviewing its manifest\n",
      input_mb, upload_peak_mb, analysis_peak_mb, peak_mb);

  // The analysis reply, sent from its file, is whole: every page, in order.
  const Json analysis = Json::parse(analysed->body);
  EXPECT_EQ(analysis["page_count"], kPages);
  ASSERT_EQ(analysis["pages"].size(), static_cast<size_t>(kPages));
  EXPECT_EQ(analysis["pages"].back()["page_number"], kPages);
  // The stored manifest holds every page, as python3 reads it.
  const auto manifest = server.home().path() / ".velmora" / "cases" / matter / "documents" /
                        doc["doc_id"].get<std::string>() / "ocr" / "manifest.json";
  EXPECT_EQ(run_command("/usr/bin/python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); "
                        "print(m[\"total_pages\"], m[\"ocr_required_count\"], len(m[\"pages\"]), m[\"pages\"][-1])' '" +
                        manifest.string() + "'")
                .output,
            "1000000 1000000 1000000 {'page': 1000000, 'char_count': 0, 'requires_ocr': True, 'review_status': "
            "'excluded', 'excluded': True}\n");
}

/// The encoded original of a long text PDF with a value on every page: what each page's edit
/// changes is written out as the pages go and the output is written an object at a time, so
/// the server's peak stays under four times the file plus 200 MB. Keeping every edited page
/// in MuPDF's memory until the file was written took about 4 KB a page, and at 80,000 pages
/// ran out of the heap a file of this size is given (a 413 instead of a result).
TEST(MemoryBounds, EncodedOriginalOfAPdfWithEveryPageEditedStaysUnderFourTimesTheFilePlus200MB) {
  constexpr int kPages = 80000;
  const std::string pdf = long_pdf(kPages, true, "of the archive, kept for Harriet Quinlan at the registry office");
  const TempHome home;
  std::string base, doc_id;
  {
    ServerProcess server(home);
    auto c = server.client();
    c.set_read_timeout(1200);
    c.set_write_timeout(600);
    auto created = c.Post("/api/cases", R"({"name":"Archive"})", "application/json");
    ASSERT_TRUE(created && created->status == 201);
    base = "/api/cases/" + Json::parse(created->body)["matter_id"].get<std::string>();
    auto stored =
        c.Post(base + "/documents", httplib::MultipartFormDataItems{{"file", pdf, "archive.pdf", "application/pdf"}});
    ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->body.substr(0, 300) : "no reply");
    doc_id = Json::parse(stored->body)["document"]["doc_id"];
    auto encoded = c.Post(base + "/encode", R"({"text":"The file was kept for Harriet Quinlan at the registry."})",
                          "application/json");
    ASSERT_TRUE(encoded && encoded->status == 200);
    ASSERT_NE(encoded->body.find("[[PERSON:001]]"), std::string::npos) << encoded->body;
    ASSERT_EQ(server.terminate(), 0);
  }
  ServerProcess server(home);
  auto c = server.client();
  auto warm = c.Post(base + "/encode", R"({"text":"Harriet Quinlan called."})", "application/json");
  ASSERT_TRUE(warm && warm->status == 200);
  ASSERT_TRUE(cap_address_space(server.pid()));
  const std::string reply = encode_original_by_hand(server.port(), base, doc_id);
  ASSERT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply.substr(0, 300);
  EXPECT_TRUE(server.alive());
  const long peak_mb = status_kb(server.pid(), "VmHWM") / 1024;
  const double file_mb = static_cast<double>(pdf.size()) / kMB;
  EXPECT_LE(peak_mb, 4 * file_mb + 200) << file_mb << " MB file";

  // Every page kept, sound, and the value gone from all of them.
  const size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const TempHome work;
  const auto out = work.path() / "encoded.pdf";
  {
    std::ofstream file(out, std::ios::binary);
    file.write(reply.data() + body + 4, static_cast<std::streamsize>(reply.size() - body - 4));
  }
  EXPECT_EQ(pdfinfo_pages(out), kPages);
  EXPECT_EQ(run_command("qpdf --check '" + out.string() + "' > /dev/null").status, 0);
  const auto text = run_command("pdftotext -q '" + out.string() + "' -");
  EXPECT_EQ(text.output.find("Quinlan"), std::string::npos);
  const std::string last = "Page " + std::to_string(kPages) + " of the archive, kept for [[PERSON:001]]";
  EXPECT_NE(text.output.find(last), std::string::npos);
  std::printf("encoded original of a %d-page PDF, every page edited: %.1f MB file, peak resident %ld MB\n", kPages,
              file_mb, peak_mb);
}

}  // namespace
}  // namespace velmora::testing
