// A 100-page Word file with a table and a footnote on every page, a header and a footer:
// the read at upload, detection over what was read, and the encoded original with its
// residual check, each beside the figure of the body-only read that upload used before
// (kept here as the reference), timed in the same run. Every part read now is text the
// body-only read never saw, so detection and the residual check have more text to go over.
// The upload is posted to the real server; its reference is the same upload less the
// difference between the two reads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ner_pass/ner.h"
#include "originals/docx_rewriter.h"
#include "parsers/docx_parser.h"
#include "parsers/zip_reader.h"
#include "parsers/zip_writer.h"
#include "redaction/leak_check.h"
#include "redaction/redaction_service.h"
#include "support/server_process.h"
#include "tokens/known_values.h"
#include "util/allocator.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using namespace velmora;

constexpr int kPages = 100;
constexpr int kParagraphsPerPage = 24;
constexpr int kUploads = 5;
constexpr double kBudgetSeconds = 1.0;  // CPU time per pair of figures

const char* kFirst[] = {"Harriet", "Martin", "Olivia", "Ahmed", "Grace", "Luis", "Hannah", "Wei"};
const char* kLast[] = {"Quinlan", "Okafor", "Bernstein", "Rossi", "Kowalski", "Dubois"};

std::string name_at(int i) { return std::string(kFirst[i % 8]) + " " + kLast[(i / 8) % 6]; }

std::string run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }
std::string paragraph(const std::string& text) { return "<w:p>" + run(text) + "</w:p>"; }

std::string word_part(const char* root, const std::string& inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:") + root +
         " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
         inner + "</w:" + root + ">";
}

std::string docx_bytes() {
  std::string body, notes;
  notes += "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>";
  for (int p = 0; p < kPages; ++p) {
    for (int i = 0; i < kParagraphsPerPage; ++i) {
      const int n = p * kParagraphsPerPage + i;
      std::string text = i % 2 ? "the parties agree that the terms below bind them and their heirs and assigns"
                               : std::to_string(i + 1) + ". Notice was sent to " + name_at(n) + " on the first day.";
      if (i == 3) {
        body += "<w:p>" + run(text) + "<w:r><w:footnoteReference w:id=\"" + std::to_string(p + 1) + "\"/></w:r></w:p>";
        notes +=
            "<w:footnote w:id=\"" + std::to_string(p + 1) + "\">" +
            paragraph("Statement of " + name_at(n + 3) + " taken at " + std::to_string(100 + p) + " Larkspur Avenue.") +
            "</w:footnote>";
      } else {
        body += paragraph(text);
      }
    }
    body += "<w:tbl>";
    for (int r = 0; r < 3; ++r) {
      body += "<w:tr><w:tc>" + paragraph(r == 0 ? "Party" : "Witness") + "</w:tc><w:tc>" +
              paragraph(name_at(p * 3 + r + 5)) + "</w:tc><w:tc>" +
              paragraph("Case No. 1:24-cv-0" + std::to_string(5000 + p)) + "</w:tc></w:tr>";
    }
    body += "</w:tbl><w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
  }
  body +=
      "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rIdH\"/><w:footerReference w:type=\"default\" "
      "r:id=\"rIdF\"/></w:sectPr>";
  parsers::ZipWriter zip;
  zip.add("[Content_Types].xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
          "content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>");
  zip.add("word/document.xml", word_part("document", "<w:body>" + body + "</w:body>"));
  zip.add("word/footnotes.xml", word_part("footnotes", notes));
  zip.add("word/header1.xml", word_part("hdr", paragraph("Confidential: Quinlan v. Abernathy and Cole LLP")));
  zip.add("word/footer1.xml", word_part("ftr", paragraph("Abernathy and Cole LLP, 42 Larkspur Avenue")));
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  zip.add("word/_rels/document.xml.rels",
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rIdN\" Type=\"" +
              rel +
              "footnotes\" Target=\"footnotes.xml\"/>"
              "<Relationship Id=\"rIdH\" Type=\"" +
              rel +
              "header\" Target=\"header1.xml\"/>"
              "<Relationship Id=\"rIdF\" Type=\"" +
              rel + "footer\" Target=\"footer1.xml\"/></Relationships>");
  return zip.finish();
}

// ---- the reference: the body-only read upload used before ----

bool is(const pugi::xml_node& node, const char* name) {
  const char* n = node.name();
  const char* colon = std::strrchr(n, ':');
  return node.type() == pugi::node_element && std::strcmp(colon ? colon + 1 : n, name) == 0;
}

std::string body_only_text(std::string_view bytes) {
  parsers::ZipReader archive(bytes);
  std::string xml = *archive.read("word/document.xml");
  pugi::xml_document doc;
  doc.load_buffer_inplace(xml.data(), xml.size());
  std::string out;
  for (pugi::xml_node body : doc.document_element().children()) {
    if (!is(body, "body")) continue;
    for (pugi::xml_node p : body.children()) {
      if (!is(p, "p")) continue;
      std::string text;
      pugi::xml_node node = p.first_child();
      while (node) {
        if (is(node, "r")) {
          for (pugi::xml_node c : node.children()) {
            if (is(c, "t"))
              text += c.text().get();
            else if (is(c, "tab"))
              text += '\t';
            else if (is(c, "br") || is(c, "cr"))
              text += '\n';
          }
        } else if ((is(node, "hyperlink") || is(node, "ins") || is(node, "smartTag") || is(node, "fldSimple")) &&
                   node.first_child()) {
          node = node.first_child();
          continue;
        }
        while (node != p && !node.next_sibling()) node = node.parent();
        node = node == p ? pugi::xml_node() : node.next_sibling();
      }
      if (strip(text).empty()) continue;
      if (!out.empty()) out += '\n';
      out += text;
    }
  }
  return out;
}

/// The best wall time of posting the file to the real server's upload route, or a negative
/// figure when the server cannot be started here.
double upload_ms(const std::string& docx) {
  if (!std::filesystem::exists(std::string(VELMORA_BINARY_DIR) + "/velmora-server")) return -1;
  std::fflush(stdout);  // the server's child process must not print what is still buffered here
  testing::ServerProcess server;
  httplib::Client client = server.client();
  auto created = client.Post("/api/cases", R"({"name":"Word bench"})", "application/json");
  if (!created || created->status != 201) return -1;
  const std::string path = "/api/cases/" + Json::parse(created->body)["matter_id"].get<std::string>() + "/documents";
  double best = 1e18;
  for (int i = 0; i < kUploads; ++i) {
    httplib::MultipartFormDataItems items = {
        {"file", docx, "letter_" + std::to_string(i) + ".docx", "application/octet-stream"}};
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Post(path.c_str(), items);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!reply || reply->status != 200) return -1;
    best = std::min(best, took);
  }
  return best;
}

void row(const char* what, double reference, double now) {
  std::printf("  %-34s %9.1f ms  %9.1f ms  %+6.0f%%\n", what, reference, now, (now / reference - 1) * 100);
}

}  // namespace

int main() {
  velmora::tune_allocator();   // as the programs run
  engine::install_ner_step();  // the built-in name recogniser, as the server runs it
  const std::string docx = docx_bytes();
  const engine::PIIRedactionService service;

  // CPU time of this thread, the two readings by turns: a busy machine weighs on both alike.
  std::string old_text, new_text;
  const auto [read_old, read_new] = bench::median_cpu_time_by_turns(
      [&] { return (old_text = body_only_text(docx)).size(); },
      [&] { return (new_text = parsers::read_docx(docx).text).size(); }, kBudgetSeconds);

  // The server reads every part now; the same upload with the body-only read would take the
  // difference of the two reads less.
  const double upload_new = upload_ms(docx);
  const double upload_old = upload_new - (read_new.seconds - read_old.seconds) * 1000;

  std::vector<engine::Detection> found_old, found_new;
  const auto [detect_old, detect_new] = bench::median_cpu_time_by_turns(
      [&] { return (found_old = service.detect_entities_structured(old_text, 3)).size(); },
      [&] { return (found_new = service.detect_entities_structured(new_text, 3)).size(); }, kBudgetSeconds);

  // The map holds what detection over the full read found, as after a review.
  engine::EntityMap map;
  std::vector<engine::Annotation> annotations;
  for (const auto& d : found_new) annotations.push_back({d.text, d.category});
  service.encode_text_with_annotations("", map, annotations);
  const engine::KnownValues known(map, engine::EntityScope::Active);
  const auto [encode_old, encode_new] = bench::median_cpu_time_by_turns(
      [&] {
        auto out = originals::rewrite_docx(docx, originals::encoding_edits(known), originals::DocumentPeople::Clear);
        return engine::leak_check(out.text_after, map, service).findings();
      },
      [&] {
        auto out = originals::rewrite_docx(docx, originals::encoding_edits(known), originals::DocumentPeople::Clear);
        return engine::leak_check(parsers::read_docx(out.bytes).text, map, service).findings();
      },
      kBudgetSeconds);

  std::printf(
      "Word file of %d pages with a table and a footnote on each page (%zu bytes): median CPU time,\n"
      "the upload the best wall time of %d posts\n",
      kPages, docx.size(), kUploads);
  std::printf("  %-34s %12s  %12s  %7s\n", "", "body only", "every part", "change");
  row("read of the file", read_old.seconds * 1000, read_new.seconds * 1000);
  if (upload_new > 0)
    row("upload (posted to the server)", upload_old, upload_new);
  else
    std::printf("  upload: velmora-server not built\n");
  row("detection (sensitivity 3)", detect_old.seconds * 1000, detect_new.seconds * 1000);
  row("encoded original + residual check", encode_old.seconds * 1000, encode_new.seconds * 1000);
  std::printf("  text read: %zu -> %zu characters; detections %zu -> %zu; residual %zu -> %zu\n",
              code_point_count(old_text), code_point_count(new_text), found_old.size(), found_new.size(),
              encode_old.result, encode_new.result);
  return new_text.empty() ? 1 : 0;
}
