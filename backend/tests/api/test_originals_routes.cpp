// Encoded originals, decoded files, the leak check and the names of shared downloads, called
// through the assembled application.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/documents_test_support.h"
#include "originals/originals_test_support.h"
#include "redaction/redaction_service.h"
#include "storage/audit_logger.h"
#include "storage/safe_write.h"
#include "support/command.h"
#include "support/docx_parts.h"
#include "support/long_pdf.h"
#include "support/pdf_checks.h"
#include "util/ids.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::client_words;
using testing::docx_tool_json;
using testing::parser_fixture;
using testing::run_command;
using testing::ScratchDir;

// Returns the first header whose name matches exactly, case included. An absent header and an
// empty one both give "", so a test that needs the header to be there must also check that it is
// not empty.
std::string header(const http::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// Wraps a path for the shell commands below. It holds for paths without a single quote in them.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Four annotations but three entities: the bare surname joins Harriet Quinlan as an alias. In a
// new matter they become [[PERSON:001]], [[ORG:001]] and [[ADDRESS:001]], the tokens the tests
// below expect.
const Json kClientAnnotations = Json::parse(R"([
  {"text": "Harriet Quinlan", "category": "PERSON"},
  {"text": "Quinlan", "category": "PERSON"},
  {"text": "Abernathy and Cole", "category": "ORG"},
  {"text": "42 Larkspur Avenue", "category": "ADDRESS"}])");

// Each test gets a matter whose name holds the client's names, and helpers that send requests and
// look at what was stored. The helpers return the whole response where headers matter, because the
// results of encoding and decoding are told partly in headers.
class OriginalsRoutes : public testing::DocumentsFixture {
 protected:
  // The base SetUp comes first, as it provides matter_id. The new name lets the download tests
  // notice a file name taken from the matter.
  void SetUp() override {
    DocumentsFixture::SetUp();
    ASSERT_EQ(call("PATCH", "/api/cases/" + matter_id, R"({"name":"Quinlan v. Abernathy and Cole"})").first, 200);
  }

  // Uploads a file that must be accepted and returns its doc_id. EXPECT is used because ASSERT
  // cannot stand in a function that returns a value.
  std::string uploaded(const std::string& filename, const std::string& bytes) {
    auto [status, body] = upload(filename, bytes);
    EXPECT_EQ(status, 200) << body.dump();
    return body["document"]["doc_id"];
  }

  // Sends JSON and keeps the headers, which call() does not return. A null body means no body and
  // no content type, while Json::object() sends "{}"; the routes are tried with both.
  http::Response post(const std::string& path, const Json& body) {
    http::Request req;
    req.method = "POST";
    req.path = path;
    // Dumping a null would send the word null, so it is turned into an empty body.
    req.body = body.is_null() ? "" : body.dump();
    if (!req.body.empty()) req.headers.emplace("Content-Type", "application/json");
    return raw(std::move(req));
  }

  // Left at its default, the body is null, so the route gets no annotations and works from the map
  // as it stands.
  http::Response encode_original(const std::string& doc_id, const Json& body = Json()) {
    return post("/api/cases/" + matter_id + "/documents/" + doc_id + "/encode-original", body);
  }

  // The file is put straight into req.files as an already separated part. No multipart text is
  // written, and the boundary in the header is only there for form. An empty matter means the
  // fixture's own.
  http::Response decode_file(const std::string& filename, const std::string& bytes, const std::string& matter = "") {
    http::Request req;
    req.method = "POST";
    req.path = "/api/cases/" + (matter.empty() ? matter_id : matter) + "/decode-file";
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    req.files.push_back(http::UploadedFile{"file", filename, "application/octet-stream", bytes});
    return raw(std::move(req));
  }

  // Where the copy of an encoded original is kept, beside the source it was made from.
  fs::path derived(const std::string& doc_id) { return home.cases() / matter_id / "documents" / doc_id / "derived"; }
  // The stored original is called original with its extension, whatever name it was uploaded
  // under. Tests use this path to damage a file after its upload.
  fs::path source(const std::string& doc_id, const std::string& ext) {
    return home.cases() / matter_id / "documents" / doc_id / "source" / ("original." + ext);
  }
  // Keeps the order of the log, so back() on the result is the latest event. At least one must
  // exist for that.
  Json events_named(const std::string& event) {
    Json out = Json::array();
    for (const auto& e : storage::read_audit_log(matter_id))
      if (e["event"] == event) out.push_back(e);
    return out;
  }
  // Returns the map's raw bytes, so a comparison before and after also catches a rewrite that
  // changes nothing but layout. The file must exist.
  std::string entity_map_file() { return *storage::read_file_if_exists(home.cases() / matter_id / "entity_map.json"); }

  ScratchDir dir;
};

TEST_F(OriginalsRoutes, EncodesAWordOriginalAppliesTheAnnotationsAndKeepsACopy) {
  const std::string doc = uploaded("letter.docx", testing::made_docx(dir, "make"));
  const auto reply = encode_original(doc, Json{{"annotations", kClientAnnotations}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // Named from the document's place in the matter, never from the matter's name.
  EXPECT_NE(header(reply, "Content-Disposition").find("\"document-01-encoded.docx\""), std::string::npos)
      << header(reply, "Content-Disposition");
  const std::string residual = header(reply, "X-Velmora-Residual");
  ASSERT_FALSE(residual.empty());
  // all_of is true for an empty range, which is why the header is first required to be non-empty.
  EXPECT_TRUE(std::all_of(residual.begin(), residual.end(), ::isdigit)) << residual;

  const auto out = dir.write("out.docx", reply.body);
  std::string words;
  for (const auto& w : client_words()) words += " " + w;
  // The tool gets the output file and every client word as arguments, and must list none of them
  // as found.
  EXPECT_EQ(docx_tool_json("leaks " + quoted(out) + words), Json::array());
  EXPECT_EQ(docx_tool_json("describe " + quoted(out))["text"][1], "The firm of [[ORG:001]] acts for you.");

  // The annotations went into the map as /encode puts them, with its audit record.
  const Json map = Json::parse(entity_map_file());
  // _reverse leads from a token to its value, the direction that decoding needs.
  EXPECT_EQ(map["_reverse"]["[[PERSON:001]]"], "Harriet Quinlan");
  // "Quinlan" is Harriet Quinlan's surname: one person, one token.
  EXPECT_EQ(map["entities"][0]["aliases"], Json::array({"Quinlan"}));
  // Three and not four, because the surname shares the token of the full name.
  EXPECT_EQ(events_named("encode.completed").back()["tokens_applied"], 3);

  // The copy kept on disk must be byte for byte what was sent, and the audit record below is tied
  // to the same bytes by size and hash.
  EXPECT_EQ(*storage::read_file_if_exists(derived(doc) / "encoded_original.docx"), reply.body);
  const Json exported = events_named("export_encoded_original").back();
  EXPECT_EQ(exported["doc_id"], doc);
  EXPECT_EQ(exported["size"], reply.body.size());
  EXPECT_EQ(exported["sha256"], sha256_hex(reply.body));
  // The header carries the count as text and the log as a number, hence the conversion.
  EXPECT_EQ(exported["residual"], std::stoi(residual));
}

// The output is read back as upload reads a file, for the leak check. A file at the reader's
// limit of markup, which the rewriting takes past it, does not read back: its own text, made
// by the same replacements, is checked instead, and the file is encoded all the same.
TEST_F(OriginalsRoutes, AnOutputPastTheReadersLimitIsCheckedOnTheRewritersOwnText) {
  // Each text begins with a blank its element does not keep by declaration: once replaced,
  // the element gains xml:space="preserve", and 3,996,005 elements and attributes become more
  // than the 4,000,000 the reader takes.
  const std::string docx = testing::python_docx(
      "'<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>' + "
      "'<w:p><w:r><w:t>Call 312-555-0199 today</w:t></w:r></w:p>' + "
      "''.join('<w:p><w:r><w:t> Harriet Quinlan %d</w:t></w:r></w:p>' % i for i in range(665999)) + "
      "'</w:body></w:document>'");
  const std::string doc = uploaded("limit.docx", docx);
  const auto reply = encode_original(doc, Json{{"annotations", kClientAnnotations}});
  // The body is several megabytes when unpacked and still long here, so only its beginning is
  // printed on failure.
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  // The telephone number no map holds is found in the text checked.
  EXPECT_NE(header(reply, "X-Velmora-Residual"), "0");
  // A missing header would also differ from "0", so its presence is checked separately.
  EXPECT_FALSE(header(reply, "X-Velmora-Residual").empty());
  const auto out = dir.write("out.docx", reply.body);
  const auto counted = run_command(testing::system_python() +
                                   " -c \"import sys, zipfile; x = zipfile.ZipFile(sys.argv[1]).read('word/"
                                   "document.xml').decode(); print(x.count('[[PERSON:001]]'), x.count('Quinlan'), "
                                   "x.count('<') + x.count('='))\" " +
                                   quoted(out));
  // The 665,999 names are all replaced. Before encoding the markup has 3,996,004 opening angle
  // brackets and one equals sign. Each replaced text gains one attribute, and 3,996,005 + 665,999
  // = 4,662,004. The telephone paragraph has no leading blank and nothing replaced, so it gains
  // none.
  EXPECT_EQ(counted.output, "665999 0 4662004\n");
  // Upload, reading it as the leak check would have, refuses it.
  auto [status, body] = upload("out.docx", reply.body);
  EXPECT_EQ(status, 400) << body.dump();
}

TEST_F(OriginalsRoutes, UsesTheMapAsItStandsForTextPdfAndPastedDocuments) {
  // The text "x" matches nothing. The request is there to put the annotated values into the map,
  // which the documents below then use without annotations of their own.
  ASSERT_EQ(
      post("/api/cases/" + matter_id + "/encode", Json{{"text", "x"}, {"annotations", kClientAnnotations}}).status,
      200);
  // Counted after the request above, which logs an event itself, so that the comparison at the end
  // covers the three originals alone.
  const size_t encodes = events_named("encode.completed").size();

  const std::string txt = uploaded("note.txt", "Harriet  Quinlan wrote\r\nfrom 42 Larkspur Avenue.\r\n");
  auto reply = encode_original(txt);  // no body at all
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The name is found although two blanks part its words, and the CRLF line ends come through
  // unchanged.
  EXPECT_EQ(reply.body, "[[PERSON:001]] wrote\r\nfrom [[ADDRESS:001]].\r\n");
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(header(reply, "Content-Disposition").find("-encoded.txt"), std::string::npos);

  auto [status, pasted] = call("POST", docs("/paste"), R"({"text":"Call Quinlan today.","title":"call"})");
  ASSERT_EQ(status, 200);
  // Annotations given as null are treated as left out. The lone surname still becomes the token of
  // the person, through the alias in the map.
  reply = encode_original(pasted["document"]["doc_id"], Json{{"annotations", nullptr}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "Call [[PERSON:001]] today.");

  const std::string pdf = uploaded("letter.pdf", parser_fixture("text_3pages.pdf"));
  reply = encode_original(pdf, Json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/pdf");
  const auto out = dir.write("out.pdf", reply.body);
  // Having removed the text is not enough: qpdf must also accept the rewritten file's structure.
  EXPECT_EQ(run_command("qpdf --check " + quoted(out)).status, 0);
  // The page text is put in lower case before the search, so the words looked for have to be in
  // lower case as well.
  const std::string text = to_lower(testing::pdf_words(out));
  for (const auto& w : client_words()) EXPECT_EQ(text.find(w), std::string::npos) << w;
  EXPECT_TRUE(fs::exists(derived(pdf) / "encoded_original.pdf"));
  EXPECT_EQ(events_named("encode.completed").size(), encodes);  // nothing applied, nothing logged
}

// A scanned page has no text layer to read back: what its OCR reads after the edits is
// what the leak check must judge, or a name no map holds would leave unreported.
TEST_F(OriginalsRoutes, TheResidualOfAScannedPdfCountsWhatItsPagesReadAs) {
  const std::string pdf = uploaded("scan.pdf", parser_fixture("scanned_3pages.pdf"));
  const auto reply = encode_original(pdf, Json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(header(reply, "X-Velmora-Residual"), "0");
  // The second header names the parts that hold the findings, which for a PDF are its pages.
  EXPECT_NE(header(reply, "X-Velmora-Residual-Parts").find("Page 1"), std::string::npos)
      << header(reply, "X-Velmora-Residual-Parts");
}

TEST_F(OriginalsRoutes, RefusesWhatItCannotEncodeAndChangesNothing) {
  const std::string docx = uploaded("letter.docx", testing::made_docx(dir, "make"));
  const std::string pdf = uploaded("letter.pdf", parser_fixture("text_3pages.pdf"));
  const std::string txt = uploaded("gone.txt", "text");
  // The files are changed behind the application's back, after uploads that succeeded, because a
  // damaged or locked file would not get through upload to reach this route.
  storage::write_file(source(docx, "docx"), "this is no longer a zip package");
  const auto plain = dir.write("plain.pdf", parser_fixture("text_3pages.pdf"));
  // qpdf reads a separate plain copy and writes over the stored source, since it does not take one
  // path as both input and output.
  ASSERT_EQ(run_command("qpdf --encrypt pw pw 256 -- " + quoted(plain) + " " + quoted(source(pdf, "pdf"))).status, 0);
  fs::remove(source(txt, "txt"));
  // Both snapshots are taken after the uploads, so whatever uploading records is not mistaken for
  // an effect of the refusals.
  const std::string map_before = entity_map_file();
  const size_t audit_before = storage::read_audit_log(matter_id).size();

  // Three stored files that fail in different ways, then two IDs: a well-formed one that no
  // document has is 404, a malformed one is 400.
  struct Case {
    std::string doc;
    int status;
    std::string detail;
  } cases[] = {
      {docx, 400, "This file could not be read: it may be damaged or not really a Word file"},
      {pdf, 400, "The PDF is password-protected"},
      {txt, 404, "Original file not found"},
      {uuid4(), 404, "Document not found"},
      {"..x", 400, "Invalid document ID"},
  };
  for (const auto& c : cases) {
    // The annotations are valid and would enter the map if they were applied before the file is
    // read, which is what makes the unchanged map below a real check.
    const auto reply = encode_original(c.doc, Json{{"annotations", kClientAnnotations}});
    EXPECT_EQ(reply.status, c.status) << c.doc << " " << reply.body;
    EXPECT_EQ(Json::parse(reply.body), (Json{{"detail", c.detail}})) << c.doc;
  }
  EXPECT_EQ(entity_map_file(), map_before);
  EXPECT_EQ(storage::read_audit_log(matter_id).size(), audit_before);
  EXPECT_FALSE(fs::exists(derived(docx) / "encoded_original.docx"));

  // The annotation lacks its category. This document is the password-protected one, so 422 instead
  // of 400 shows that the body is judged before the file is opened.
  const auto bad_body = encode_original(pdf, Json{{"annotations", Json::array({Json{{"text", "x"}}})}});
  EXPECT_EQ(bad_body.status, 422);
  // The document exists, but not in the matter named here.
  EXPECT_EQ(post("/api/cases/" + uuid4() + "/documents/" + pdf + "/encode-original", Json()).status, 404);
}

TEST_F(OriginalsRoutes, DecodesReturnedFilesInTheirOwnFormat) {
  // The map must hold the three tokens before anything can be decoded.
  ASSERT_EQ(
      post("/api/cases/" + matter_id + "/encode", Json{{"text", "x"}, {"annotations", kClientAnnotations}}).status,
      200);

  // Word in, Word out, with the formatting the returned file had.
  auto reply = decode_file("returned.docx", testing::made_docx(dir, "returned"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(header(reply, "X-Velmora-Decode-Warnings"), "2");  // one unknown token, one repaired
  // The name given with the file is kept, with _decoded put before the extension.
  EXPECT_NE(header(reply, "Content-Disposition").find("returned_decoded.docx"), std::string::npos);
  const Json described = docx_tool_json("describe " + quoted(dir.write("decoded.docx", reply.body)));
  // The value takes over the run of its token: bold stays set, and italic stays null, meaning not
  // stated, rather than becoming false.
  EXPECT_EQ(described["paragraphs"][0]["runs"][1],
            (Json{{"text", "Harriet Quinlan"}, {"bold", true}, {"italic", nullptr}}));
  EXPECT_EQ(described["text"][1], "Abernathy and Cole replied.");
  // The nesting is tables, then rows, then cells: one table with a single cell.
  EXPECT_EQ(described["tables"], Json::parse(R"([[["42 Larkspur Avenue"]]])"));
  const Json logged = events_named("decode_file").back();
  EXPECT_EQ(logged["format"], "docx");
  // Four found are three resolved and one not. The repaired token counts as resolved although it
  // also gives a warning, so warnings and unresolved tokens are different numbers.
  EXPECT_EQ(logged["tokens_found"], 4);
  EXPECT_EQ(logged["tokens_resolved"], 3);
  EXPECT_EQ(logged["tokens_unresolved"], 1);

  // A PDF comes back as a Word file of its text, and says so in its name.
  const std::string pdf = uploaded("letter.pdf", parser_fixture("text_3pages.pdf"));
  // The PDF is encoded first, so the file handed to decode-file holds real tokens in the form this
  // application writes them.
  const auto encoded_pdf = encode_original(pdf);
  ASSERT_EQ(encoded_pdf.status, 200);
  reply = decode_file("from_ai.pdf", encoded_pdf.body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(header(reply, "Content-Disposition").find("from_ai_decoded_from_pdf.docx"), std::string::npos);
  const std::string text = docx_tool_json("describe " + quoted(dir.write("pdf.docx", reply.body)))["text"].dump();
  EXPECT_NE(text.find("Harriet Quinlan"), std::string::npos) << text;
  EXPECT_NE(text.find("42 Larkspur Avenue"), std::string::npos) << text;

  // The second token has blanks inside and an unpadded number. It is read as [[ADDRESS:001]], and
  // that repair is the one warning.
  reply = decode_file("reply.txt", "Dear [[PERSON:001]], see [[ ADDRESS : 1 ]].");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Dear Harriet Quinlan, see 42 Larkspur Avenue.");
  EXPECT_EQ(header(reply, "X-Velmora-Decode-Warnings"), "1");
}

TEST_F(OriginalsRoutes, DecodeFileRefusals) {
  ASSERT_EQ(
      post("/api/cases/" + matter_id + "/encode", Json{{"text", "x"}, {"annotations", kClientAnnotations}}).status,
      200);
  const auto plain = dir.write("plain.pdf", parser_fixture("text_3pages.pdf"));
  const auto locked = dir.path() / "locked.pdf";
  // The locked copy is made in the scratch directory and sent as bytes; this route takes a file
  // that no document in the matter stands for.
  ASSERT_EQ(run_command("qpdf --encrypt pw pw 256 -- " + quoted(plain) + " " + quoted(locked)).status, 0);
  // The extension decides which reader is used, so the rtf file is refused by name alone and the
  // two broken ones by the reader their extension calls for.
  struct Case {
    std::string filename, bytes;
    int status;
    std::string detail;
  } cases[] = {
      {"notes.rtf", "{\\rtf1}", 400, "Unsupported file type: .rtf. Accepted: docx, pdf, txt"},
      {"locked.pdf", read_file(locked.string()), 400, "The PDF is password-protected"},
      {"broken.pdf", "%PDF-1.7 nothing else", 400,
       "This file could not be read: it may be damaged or not really a PDF file"},
      {"broken.docx", "PK not really", 400, "This file could not be read: it may be damaged or not really a Word file"},
  };
  const size_t audit_before = storage::read_audit_log(matter_id).size();
  for (const auto& c : cases) {
    const auto reply = decode_file(c.filename, c.bytes);
    EXPECT_EQ(reply.status, c.status) << c.filename << " " << reply.body;
    EXPECT_EQ(Json::parse(reply.body), (Json{{"detail", c.detail}})) << c.filename;
  }
  // A refused file leaves no trace in the log, as a decoded one would.
  EXPECT_EQ(storage::read_audit_log(matter_id).size(), audit_before);
  EXPECT_EQ(decode_file("a.txt", "x", uuid4()).status, 404);

  // Built by hand because decode_file() attaches a file each time. A form without one is 422.
  http::Request req;
  req.method = "POST";
  req.path = "/api/cases/" + matter_id + "/decode-file";
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
  EXPECT_EQ(raw(std::move(req)).status, 422);
}

TEST_F(OriginalsRoutes, LeakCheckFindsKnownValuesOfEveryStateOutsideTokens) {
  ASSERT_EQ(
      post("/api/cases/" + matter_id + "/encode", Json{{"text", "x"}, {"annotations", kClientAnnotations}}).status,
      200);
  // A retired value is still the client's data.
  ASSERT_EQ(call("DELETE", "/api/cases/" + matter_id + "/entities/remove",
                 R"({"category":"ADDRESS","real_value":"42 Larkspur Avenue"})")
                .first,
            200);

  // The offsets follow from this text: the token takes 14 characters and " moved from " 12, so the
  // address starts at 26 and, being 18 long, ends at 44. After "; " the name runs from 46 to 62.
  // End is one past the last character.
  const std::string text = "[[PERSON:001]] moved from 42 Larkspur Avenue; harriet  QUINLAN knows.";
  auto reply = post("/api/cases/" + matter_id + "/leak-check", Json{{"text", text}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Json::parse(reply.body);
  EXPECT_FALSE(body["clean"]);
  // The name is matched regardless of case and of the extra blank, and is reported as the text
  // writes it, not as the map does.
  EXPECT_EQ(body["known_values"], Json::parse(R"([
    {"value": "42 Larkspur Avenue", "token": "[[ADDRESS:001]]", "start": 26, "end": 44},
    {"value": "harriet  QUINLAN", "token": "[[PERSON:001]]", "start": 46, "end": 62}])"));
  for (const auto& d : body["possible"]) EXPECT_NE(d["text"], "Harriet Quinlan");

  // Tokens alone are not findings, so the answer is clean with both lists empty.
  reply = post("/api/cases/" + matter_id + "/leak-check", Json{{"text", "[[PERSON:001]] and [[ORG:001]] met."}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), Json::parse(R"({"clean": true, "known_values": [], "possible": []})"));
  EXPECT_EQ(post("/api/cases/" + uuid4() + "/leak-check", Json{{"text", "x"}}).status, 404);
  EXPECT_EQ(post("/api/cases/" + matter_id + "/leak-check", Json::object()).status, 422);
}

// A long text is checked a piece at a time; what it reports points into the whole text, in
// characters, and is what each part alone gives.
TEST_F(OriginalsRoutes, LeakCheckOfATextLongerThanAPieceCountsFromItsStart) {
  ASSERT_EQ(
      post("/api/cases/" + matter_id + "/encode", Json{{"text", "x"}, {"annotations", kClientAnnotations}}).status,
      200);
  // Two values the map knows and a telephone number it does not, so both lists get something to
  // report.
  const std::string part = "[[PERSON:001]] moved from 42 Larkspur Avenue; harriet  QUINLAN called 312-555-0199.\n";
  // Each filler is at least one and a half pieces long, so the second part lies more than three
  // pieces in. Every filler line starts with a letter of two bytes but one character, so offsets
  // counted in bytes would drift away from those expected.
  std::string filler;
  while (filler.size() < 3 * engine::TEXT_PIECE_BYTES / 2)
    filler += "\xc3\x84 quiet paragraph about nothing at all.\n\n";
  const std::string text = filler + part + filler + part;
  const auto short_reply = post("/api/cases/" + matter_id + "/leak-check", Json{{"text", part}});
  auto reply = post("/api/cases/" + matter_id + "/leak-check", Json{{"text", text}});
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  const Json alone = Json::parse(short_reply.body), body = Json::parse(reply.body);
  // These guards keep the loop below from passing on empty lists. Each list must be exactly twice
  // as long, since a value found twice at a seam or lost there would change the count.
  ASSERT_EQ(alone["known_values"].size(), 2u) << alone.dump();
  ASSERT_FALSE(alone["possible"].empty()) << alone.dump();
  ASSERT_EQ(body["known_values"].size(), 2 * alone["known_values"].size()) << body["known_values"].dump();
  ASSERT_EQ(body["possible"].size(), 2 * alone["possible"].size()) << body["possible"].dump();
  const std::u32string wide = to_u32(text);
  const size_t filler_chars = to_u32(filler).size(), part_chars = to_u32(part).size();
  for (const char* list : {"known_values", "possible"}) {
    const size_t n = alone[list].size();
    // The first n findings belong to the first copy of the part and the next n to the second, so i
    // % n picks the matching finding from the short text.
    for (size_t i = 0; i < 2 * n; ++i) {
      const Json& found = body[list][i];
      const Json& expected = alone[list][i % n];
      // The first copy follows one filler, the second follows two fillers and the first copy. The
      // part has 84 characters, so the address at 26 is expected at one filler + 26 and at two
      // fillers + 84 + 26.
      const size_t shift = filler_chars + (i < n ? 0 : filler_chars + part_chars);
      EXPECT_EQ(found["start"], expected["start"].get<size_t>() + shift) << found.dump();
      EXPECT_EQ(found["end"], expected["end"].get<size_t>() + shift) << found.dump();
      // Known values carry their text under "value", possible ones under "text".
      const std::string value = found.contains("value") ? found["value"] : found["text"];
      // The offsets count characters, so the slice is taken from the UTF-32 text and turned back
      // into UTF-8 to compare.
      EXPECT_EQ(to_utf8(wide.substr(found["start"], found["end"].get<size_t>() - found["start"].get<size_t>())), value);
    }
  }
}

TEST_F(OriginalsRoutes, DownloadsAreNamedFromTheDocumentNeverFromTheMatter) {
  // The order of the uploads gives the numbers: this one is document-01, the next document-02.
  const std::string first = uploaded("note.txt", "Quinlan");
  const std::string second = uploaded("memo.txt", "Quinlan again");
  ASSERT_EQ(
      post("/api/cases/" + matter_id + "/encode", Json{{"text", "x"}, {"annotations", kClientAnnotations}}).status,
      200);
  // The second document is exported first, so its number cannot come from the order of the
  // exports.
  auto reply = post("/api/cases/" + matter_id + "/documents/" + second + "/export-redacted-pdf", Json{{"text", "x"}});
  EXPECT_NE(header(reply, "Content-Disposition").find("\"document-02-redacted.pdf\""), std::string::npos)
      << header(reply, "Content-Disposition");
  reply = encode_original(first);
  EXPECT_NE(header(reply, "Content-Disposition").find("\"document-01-encoded.txt\""), std::string::npos);

  // Writes the derived texts that the download route below serves. They belong to the matter as a
  // whole, so the name has no document number.
  for (const std::string variant : {"encoded", "decoded"})
    ASSERT_EQ(post("/api/cases/" + matter_id + "/export-derived", Json{{"text", "x"}, {"variant", variant}}).status,
              200);
  http::Request get;
  get.method = "GET";
  get.path = "/api/cases/" + matter_id + "/download-derived/encoded";
  EXPECT_NE(header(raw(get), "Content-Disposition").find("\"matter-encoded.txt\""), std::string::npos);

  // The text exports are named from the document they came from, with the kind asked for.
  struct Case {
    Json body;
    std::string name;
  } cases[] = {
      {Json{{"text", "x"}, {"matter_id", matter_id}}, "\"matter-encoded.docx\""},
      {Json{{"text", "x"}, {"matter_id", matter_id}, {"doc_id", second}, {"filename", "for_ai"}},
       "\"document-02-for_ai.docx\""},
      {Json{{"text", "x"}, {"matter_id", matter_id}, {"doc_id", second}}, "\"document-02-encoded.docx\""},
      {Json{{"text", "x"}}, "document.docx"},
  };
  // Without a filename the kind is "encoded"; with one, the filename takes its place after the
  // document's number. A text tied to no matter is plain document.docx.
  for (const auto& c : cases) {
    reply = post("/api/export/docx", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string disposition = header(reply, "Content-Disposition");
    EXPECT_NE(disposition.find(c.name), std::string::npos) << disposition;
    // The surname is in the matter's name, from SetUp, so finding it here would mean the name had
    // been used.
    EXPECT_EQ(disposition.find("Quinlan"), std::string::npos) << disposition;
  }
  reply = post("/api/export/pdf", Json{{"text", "x"}, {"matter_id", uuid4()}});
  EXPECT_EQ(reply.status, 404);
  // The export routes report failure under "error", where the matter routes use "detail".
  EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "Matter not found"}}));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using testing::docx_parts_tool;
using testing::PartsDocx;

/// The part of `parts` that holds code point `at`.
Json part_at(const Json& parts, int64_t at) {
  // Ranges include their start and exclude their end, so a point on the border between two parts
  // belongs to the later one.
  for (const auto& p : parts)
    if (p["start"].get<int64_t>() <= at && at < p["end"].get<int64_t>()) return p;
  // Where no part holds the point the result is null. Asking it for "kind" then gives null too,
  // and the comparison fails instead of throwing.
  return Json();
}

TEST_F(OriginalsRoutes, EveryPartOfAWordFileIsDetectedLabelledAndLeftOutOfTheEncodedOriginal) {
  // The values come as pairs of the kind of part and the text placed in it, and the same list
  // drives both the detection check and the leak check.
  const PartsDocx f = testing::made_parts_docx(dir.path());
  ASSERT_FALSE(f.values.empty());
  const std::string doc = uploaded("parts.docx", f.bytes);
  auto [status, reply] = call("GET", "/api/cases/" + matter_id + "/documents/" + doc + "/parts");
  ASSERT_EQ(status, 200) << reply.dump();
  const Json parts = reply["parts"];
  ASSERT_FALSE(parts.empty());
  // The body comes first and starts at 0, so the parts that follow it begin at 58 or later.
  EXPECT_EQ(parts[0], (Json{{"kind", "body"}, {"label", "Body"}, {"start", 0}, {"end", 58}}));

  // Every address placed in a part the reader sees is detected, inside that part.
  auto [dstatus, detected] = call("POST", "/api/cases/" + matter_id + "/detect?doc_id=" + doc);
  ASSERT_EQ(dstatus, 200) << detected.dump();
  Json annotations = Json::array();
  for (const auto& [kind, value] : f.values) {
    // Values of the kind "removed" are not expected in the detections and are not annotated. They
    // are still searched for below, because the encoded file must not hold them either.
    if (kind == "removed") continue;
    // Only the addresses must be detected without help. The other values are names, which are
    // annotated here whether or not detection found them.
    const bool email = value.find('@') != std::string::npos;
    if (email) {
      SCOPED_TRACE(kind + ": " + value);
      Json hit;
      for (const auto& d : detected["structured_detections"])
        if (d["text"] == value) hit = d;
      ASSERT_FALSE(hit.is_null()) << detected["structured_detections"].dump();
      // Finding the address is not enough: its offset must fall in the part it was placed in, or
      // the review would label it wrongly.
      EXPECT_EQ(part_at(parts, hit["start"].get<int64_t>())["kind"], kind);
    }
    annotations.push_back({{"text", value}, {"category", email ? "EMAIL" : "PERSON"}});
  }

  const auto encoded = encode_original(doc, Json{{"annotations", annotations}});
  ASSERT_EQ(encoded.status, 200) << encoded.body;
  const auto out = dir.write("encoded.docx", encoded.body);
  std::string words;
  for (const auto& [kind, value] : f.values) words += " '" + value + "'";
  // Besides the placed values, two names and an initials attribute are searched for. The single
  // quotes let the shell pass the double quotes on unchanged.
  words += " 'Cora Commenter' 'Ines Revisor' 'w:initials=\"CC\"'";
  EXPECT_EQ(Json::parse(run_command(docx_parts_tool() + " leaks " + quoted(out) + words).output), Json::array());
  // A file can be free of the values and still be broken, so the tool also has to open it.
  EXPECT_EQ(run_command(docx_parts_tool() + " opens " + quoted(out)).status, 0);
  // The parts dropped from the package are named in full and in this order, separated by commas.
  EXPECT_EQ(header(encoded, "X-Velmora-Removed-Parts"),
            "customXml/item1.xml,customXml/_rels/item1.xml.rels,customXml/itemProps1.xml,"
            "docProps/thumbnail.jpeg,word/embeddings/oleObject1.bin");
  EXPECT_EQ(header(encoded, "X-Velmora-Residual"), "0") << header(encoded, "X-Velmora-Residual-Parts");
  EXPECT_EQ(header(encoded, "X-Velmora-Residual-Parts"), "");

  // A value the map does not know yet is found again, and its part named: here the
  // footnote's address, put back into the encoded file as another tool might leave it.
  const std::string leaked = encoded.body;
  // Copies the package entry by entry, with the new address put after each "Note: ". Closing the
  // output writes the directory of the zip, without which it could not be read.
  auto r = run_command(
      testing::system_python() +
      " -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "o = zipfile.ZipFile(sys.argv[2], 'w'); "
      "[o.writestr(n, z.read(n).replace(b'Note: ', b'Note: new.leak@elsewhere.org ')) for n in z.namelist()]; "
      "o.close()\" " +
      quoted(out) + " " + quoted(dir.path() / "leaked.docx"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string leaked_doc = uploaded("leaked.docx", read_file((dir.path() / "leaked.docx").string()));
  // No annotations are sent, so the new address stays unknown to the map and can only turn up as a
  // residual.
  const auto again = encode_original(leaked_doc);
  ASSERT_EQ(again.status, 200) << again.body;
  // Exactly one finding: the tokens already in the file do not count.
  EXPECT_EQ(header(again, "X-Velmora-Residual"), "1");
  EXPECT_EQ(header(again, "X-Velmora-Residual-Parts"), "Footnote 1");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(OriginalsRoutes, TheResidualHeaderNamesTheFirstPartsAndCountsTheRest) {
  // An address the map does not know on each of 30 pages: every page holds a finding.
  const std::string doc = uploaded(
      "archive.pdf", testing::long_pdf(30, true, "of the archive was sent to grace.whitmore@elsewhere.org today"));
  const auto reply = encode_original(doc);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A lower bound, since the check may find more than the address on a page. The number of parts
  // below is exact, because a page is named once however much it holds.
  EXPECT_GE(std::stoi(header(reply, "X-Velmora-Residual")), 30);
  std::string listed;
  // Ten pages are named, and 30 - 10 leaves the 20 that are only counted. The comma after the last
  // name is the one that comes before "and 20 more".
  for (int page = 1; page <= 10; ++page) listed += "Page " + std::to_string(page) + ",";
  EXPECT_EQ(header(reply, "X-Velmora-Residual-Parts"), listed + "and 20 more");
}

TEST_F(OriginalsRoutes, PartsFollowTheStoredTextThroughEditsAndReprocessing) {
  const PartsDocx f = testing::made_parts_docx(dir.path());
  const std::string doc = uploaded("parts.docx", f.bytes);
  const std::string docs = "/api/cases/" + matter_id + "/documents/" + doc;
  // Asks the application anew at each call, so the same expression shows the parts before the
  // edit, after it and after reprocessing.
  auto parts = [&] { return call("GET", docs + "/parts").second["parts"]; };
  const Json read = parts();
  // Enough parts must be there at the start, or the later comparisons could hold between two empty
  // lists.
  ASSERT_GT(read.size(), 5u);

  // An edited text no longer follows the file's parts; reading the file again brings them
  // back, as for a document stored before parts were kept.
  ASSERT_EQ(call("PATCH", docs + "/text", R"({"text":"Dear client"})").first, 200);
  // The stored offsets point into the text as it was read. The new text is only 11 characters
  // long, so they would point past its end, and the list is emptied.
  EXPECT_EQ(parts(), Json::array());
  fs::remove(home.cases() / matter_id / "documents" / doc / "extracted" / "parts.json");
  auto [status, reply] = call("POST", docs + "/reprocess");
  ASSERT_EQ(status, 200) << reply.dump();
  // Reading the source again gives the same parts with the same offsets, even with parts.json
  // gone.
  EXPECT_EQ(parts(), read);
  // The text is restored along with the parts: the footnote's address is back, so the edit has
  // been replaced.
  EXPECT_NE(call("GET", docs + "/text").second["text"].get<std::string>().find("foot.note@quinlan-law.com"),
            std::string::npos);

  // Text files have no parts; an unknown document is not found.
  const std::string txt = uploaded("note.txt", "Write to jane.roe@example.com");
  // The list is present but empty, so a reader need not treat text files as a special case.
  EXPECT_EQ(call("GET", "/api/cases/" + matter_id + "/documents/" + txt + "/parts").second,
            (Json{{"parts", Json::array()}}));
  EXPECT_EQ(call("GET", "/api/cases/" + matter_id + "/documents/" + uuid4() + "/parts").first, 404);
  EXPECT_EQ(call("GET", "/api/cases/" + matter_id + "/documents/..x/parts").first, 400);
}

}  // namespace
}  // namespace velmora
