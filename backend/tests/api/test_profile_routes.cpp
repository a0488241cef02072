// The output profiles through the assembled application: a public filing as text, Word and
// PDF with its reference list, date shifting there and back, full anonymisation of a
// judgment, the minor flag, the review's preview and the profile settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/documents_test_support.h"
#include "ner_pass/ner.h"
#include "originals/originals_test_support.h"
#include "parsers/text_layout.h"
#include "redaction/redaction_service.h"
#include "storage/audit_logger.h"
#include "storage/safe_write.h"
#include "support/command.h"
#include "util/text.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::ScratchDir;
using testing::system_python;

std::string header(const http::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

std::string filing_tool(const std::string& args) {
  const auto r =
      run_command(system_python() + " '" + std::string(VELMORA_TEST_DATA) + "/profiles/filing_tool.py' " + args,
                  testing::Stderr::Keep);
  EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
  return r.output;
}

std::string joined(const Json& lines) {
  std::string out;
  for (const auto& line : lines) out += line.get<std::string>() + "\n";
  return out;
}

// Blanks folded, so a PDF's text compares with the lines it was written from. A replacement
// shorter than its value stands where the value stood, so a reader may see a gap before the
// punctuation that follows it.
std::string folded(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank && std::string_view(".,;:)").find(c) == std::string_view::npos) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

class ProfileRoutes : public testing::DocumentsFixture {
 protected:
  // These tests read names with the shipped recogniser, whatever an earlier test of the same
  // process left installed.
  void SetUp() override {
    engine::reset_shared_ner_recognizer();
    DocumentsFixture::SetUp();
  }

  http::Response post(const std::string& path, const Json& body) { return raw(json_request(path, body)); }
  std::string base() const { return "/api/cases/" + matter_id; }
  Json encode(const Json& body) {
    auto reply = post(base() + "/encode", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }
  std::string token_of(const std::string& canonical) {
    auto [status, body] = call("GET", base() + "/entities");
    for (const auto& e : body["entities"])
      if (e["canonical"] == canonical) return e["token"];
    ADD_FAILURE() << canonical << " not in the map: " << body.dump();
    return "";
  }
  std::string uploaded(const std::string& filename, const std::string& bytes) {
    auto [status, body] = upload(filename, bytes);
    EXPECT_EQ(status, 200) << body.dump();
    return body["document"]["doc_id"];
  }
  std::string file_bytes(const fs::path& path) { return *storage::read_file_if_exists(path); }

  /// The filing's text registered by a first encode, with the minor marked in the review.
  Json prepared_filing() {
    const Json filing = Json::parse(filing_tool("json"));
    // The lawyer marks the child in the review: her name is annotated and flagged.
    encode(Json{{"text", joined(filing["lines"])}});
    encode(Json{{"text", "x"},
                {"annotations", Json::array({Json{{"text", "Emily Rose Carter"}, {"category", "PERSON"}}})}});
    auto reply = post(base() + "/profile/minor", Json{{"token", token_of("Emily Rose Carter")}, {"minor", true}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return filing;
  }

  ScratchDir dir;
};

TEST_F(ProfileRoutes, PublicFilingTextKeepsEverythingButWhatTheRulesRedact) {
  const Json filing = prepared_filing();
  const std::string text = joined(filing["lines"]);

  Json out = encode(Json{{"text", text}, {"profile", "public_filing"}});
  EXPECT_EQ(out["encoded_text"], joined(filing["civil"]));
  EXPECT_EQ(out["profile"], "public_filing");
  EXPECT_EQ(out["criminal"], false);
  EXPECT_EQ(out["residual"], 0);
  // The reference list names every redaction and what replaced it, apart from the text.
  std::vector<std::string> redacted;
  for (const auto& item : out["reference_list"])
    redacted.push_back(item["value"].get<std::string>() + " -> " + item["replaced_by"].get<std::string>());
  const std::vector<std::string> expected = {"521-38-4417 -> XXX-XX-4417",
                                             "May 20, 1980 -> 1980",
                                             "Emily Rose Carter -> E.R.C.",
                                             "March 3, 2012 -> 2012",
                                             "12-3456789 -> XX-XXX6789",
                                             "000123456789 -> XXXXXXXX6789",
                                             "4111 1111 1111 1111 -> XXXXXXXX1111",
                                             "431-22-9087 -> XXX-XX-9087",
                                             "11/02/1975 -> 1975",
                                             "912-78-1234 -> XXX-XX-1234",
                                             "4400-1234-5678 -> XXXXXXXX5678",
                                             "000123456789 -> XXXXXXXX6789",
                                             "5500 0000 0000 0004 -> XXXXXXXX0004"};
  EXPECT_EQ(redacted, expected);
  EXPECT_EQ(out["encoded_text"].get<std::string>().find("[["), std::string::npos);

  out = encode(Json{{"text", text}, {"profile", "public_filing"}, {"criminal", true}});
  EXPECT_EQ(out["encoded_text"], joined(filing["criminal"]));
  EXPECT_EQ(out["residual"], 0);

  // Nothing of this changed the plain encode: no profile keys, tokens as before.
  out = encode(Json{{"text", "Daniel Carter, SSN 521-38-4417"}});
  EXPECT_FALSE(out.contains("profile"));
  EXPECT_EQ(out["encoded_text"].get<std::string>().find("521-38-4417"), std::string::npos);
}

// A long text is read by the profile a piece at a time: what it gives is what it gives for
// each part alone, and the reference list still points into the whole text, in characters.
TEST_F(ProfileRoutes, APublicFilingLongerThanAPieceIsRedactedAndListedAsAWhole) {
  const Json filing = prepared_filing();
  const std::string text = joined(filing["lines"]);
  std::string filler;
  while (filler.size() < 3 * engine::TEXT_PIECE_BYTES / 2)
    filler += "\xc3\x84 quiet paragraph about nothing at all.\n\n";
  const std::string long_text = filler + text + filler + text;
  const Json whole = encode(Json{{"text", long_text}, {"profile", "public_filing"}});
  const Json part = encode(Json{{"text", text}, {"profile", "public_filing"}});
  EXPECT_TRUE(whole["encoded_text"] == filler + joined(filing["civil"]) + filler + joined(filing["civil"]));
  EXPECT_EQ(whole["residual"], 0);
  ASSERT_EQ(whole["reference_list"].size(), 2 * part["reference_list"].size());
  const std::u32string wide = to_u32(long_text);
  for (const auto& item : whole["reference_list"]) {
    const size_t start = item["start"], end = item["end"];
    ASSERT_LE(end, wide.size());
    EXPECT_EQ(to_utf8(wide.substr(start, end - start)), item["value"]) << item.dump();
  }
}

TEST_F(ProfileRoutes, PublicFilingWordAndPdfOriginalsWithTheirReferenceList) {
  const Json filing = prepared_filing();
  const fs::path docx_in = dir.path() / "filing.docx";
  const fs::path pdf_in = dir.path() / "filing.pdf";
  filing_tool("docx '" + docx_in.string() + "'");
  filing_tool("pdf '" + pdf_in.string() + "'");
  const Json criminal = filing["criminal"];

  // Word: every paragraph, the caption table and the header as the criminal rule allows.
  const std::string word = uploaded("filing.docx", file_bytes(docx_in));
  auto reply =
      post(base() + "/documents/" + word + "/encode-original", Json{{"profile", "public_filing"}, {"criminal", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(header(reply, "X-Velmora-Profile"), "public_filing");
  EXPECT_EQ(header(reply, "X-Velmora-Residual"), "0");
  EXPECT_EQ(header(reply, "X-Velmora-Reference-List"), "14");
  const fs::path docx_out = dir.write("out.docx", reply.body);
  Json expected = Json::array();
  for (const auto& line : criminal) expected.push_back(line);
  expected.push_back("Case No. 1:24-cv-05821");
  EXPECT_EQ(Json::parse(filing_tool("read-docx '" + docx_out.string() + "'")), expected);
  // The encoded file holds none of the redacted values anywhere in its package.
  const auto unzipped = run_command("unzip -p '" + docx_out.string() + "'");
  for (const char* value : {"521-38-4417", "38-4417", "12-3456789", "000123456789", "4111 1111", "Emily", "1428 Elm",
                            "May 20", "11/02/1975", "912-78", "4400-1234"})
    EXPECT_EQ(unzipped.output.find(value), std::string::npos) << value;

  auto [status, list] = call("GET", base() + "/documents/" + word + "/reference-list");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(list["items"].size(), 14u);
  EXPECT_EQ(list["items"][0]["value"], "1428 Elm Street, Springfield, IL 62704");
  EXPECT_EQ(list["items"][0]["replaced_by"], "Springfield, IL");
  EXPECT_EQ(list["items"][0]["rule"], "home_address");

  // PDF: the text layer reads as the allowed lines, and no redacted value is left in it.
  const std::string pdf = uploaded("filing.pdf", file_bytes(pdf_in));
  reply = post(base() + "/documents/" + pdf + "/encode-original", Json{{"profile", "public_filing"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(header(reply, "X-Velmora-Residual"), "0");
  const fs::path pdf_out = dir.write("out.pdf", reply.body);
  const auto text = run_command("pdftotext -layout '" + pdf_out.string() + "' -");
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_EQ(folded(text.output), folded(joined(filing["civil"])));
  EXPECT_EQ(run_command("qpdf --check '" + pdf_out.string() + "'").status, 0);
  const auto qdf = run_command("qpdf --qdf --object-streams=disable '" + pdf_out.string() + "' -");
  for (const char* value : {"521-38-4417", "12-3456789", "000123456789", "Emily", "May 20", "912-78"})
    EXPECT_EQ(qdf.output.find(value), std::string::npos) << value;

  // The leak check judges a text meant for filing by the filing rules.
  reply =
      post(base() + "/leak-check", Json{{"text", "SSN 521-38-4417 of Daniel Carter"}, {"profile", "public_filing"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json judged = Json::parse(reply.body);
  EXPECT_EQ(judged["clean"], false);
  ASSERT_EQ(judged["findings"].size(), 1u);
  EXPECT_EQ(judged["findings"][0]["should_be"], "XXX-XX-4417");
  reply =
      post(base() + "/leak-check", Json{{"text", "SSN XXX-XX-4417 of Daniel Carter"}, {"profile", "public_filing"}});
  EXPECT_EQ(Json::parse(reply.body)["clean"], true) << reply.body;

  // No reference list without a public filing.
  std::tie(status, list) = call("GET", base() + "/documents/" + uploaded("n.txt", "Daniel Carter") + "/reference-list");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(list["detail"], "Reference list not found");
}

TEST_F(ProfileRoutes, ShiftedDatesEncodeByOneOffsetAndDecodeBack) {
  auto [status, settings] = call("PATCH", base() + "/settings", R"({"shift_dates": true})");
  ASSERT_EQ(status, 200) << settings.dump();
  EXPECT_EQ(settings["shift_dates"], true);
  const std::string text =
      "Ms Harriet Quinlan signed the lease on March 5, 2024 and paid on 5 March 2024. Notice came 03/12/2024, "
      "served 2024-03-19, answered Apr. 2, 2024; hearing set for the 16th of April 2024, continued to April 30, 2024, "
      "briefs due 2024-05-14, reply 05/28/2024 and judgment 11 June 2024.";
  const Json out = encode(Json{{"text", text}});
  EXPECT_EQ(out["dates_shifted"], true);
  const std::string encoded = out["encoded_text"];
  EXPECT_EQ(encoded.find("Harriet"), std::string::npos) << encoded;

  // Every date moved by the same whole number of weeks, each in its own form.
  const auto moved = run_command(system_python() + " '" + std::string(VELMORA_TEST_DATA) +
                                 "/profiles/date_check.py' '" + text + "' '" + encoded + "'");
  ASSERT_EQ(moved.status, 0) << moved.output;
  const Json check = Json::parse(moved.output);
  EXPECT_EQ(check["n"], Json::parse("[10, 10]")) << encoded;
  ASSERT_EQ(check["deltas"].size(), 1u) << check.dump() << encoded;
  const int64_t delta = check["deltas"][0];
  EXPECT_NE(delta, 0);
  EXPECT_EQ(delta % 7, 0);
  EXPECT_TRUE(check["forms"].get<bool>());
  // The offset stays the matter's secret: not in its settings, nor in its audit log.
  const std::string log = storage::read_audit_log(matter_id).dump();
  EXPECT_EQ(log.find("offset"), std::string::npos);
  EXPECT_EQ(call("GET", base() + "/settings").second.dump().find("offset"), std::string::npos);

  // The AI adds a computed deadline; decoding moves it and every other date back, and never
  // a value: a date the map holds comes back as it was.
  ASSERT_EQ(post(base() + "/encode",
                 Json{{"text", "x"},
                      {"annotations", Json::array({Json{{"text", "Lot 7, 01/02/2003"}, {"category", "PARCEL"}}})}})
                .status,
            200);
  const std::string token = encoded.substr(encoded.find("[[PERSON:"), 14);
  const std::string first =
      encoded.substr(encoded.find("lease on ") + 9, encoded.find(" and paid") - encoded.find("lease on ") - 9);
  auto reply = post(base() + "/decode", Json{{"text", token + " must answer by " + first + " plus 30 days, i.e. on " +
                                                          first + "; see also 2024-05-14 and [[PARCEL:001]]."}});
  ASSERT_EQ(reply.status, 200);
  const Json decoded = Json::parse(reply.body);
  EXPECT_EQ(decoded["decoded_text"].get<std::string>().find(
                "Harriet Quinlan must answer by March 5, 2024 plus 30 days, i.e. on March 5, 2024"),
            0u)
      << decoded.dump();
  EXPECT_NE(decoded["decoded_text"].get<std::string>().find("and Lot 7, 01/02/2003."), std::string::npos)
      << decoded.dump();
  ASSERT_EQ(decoded["dates_moved"].size(), 3u);
  EXPECT_EQ(decoded["dates_moved"][0]["to"], "March 5, 2024");
  EXPECT_EQ(decoded["dates_moved"][0]["from"], first);

  // Returned files too: a text file and a Word file come back with true dates.
  const std::string shifted_line = token + " filed on " + first + ".";
  http::Request file_req;
  file_req.method = "POST";
  file_req.path = base() + "/decode-file";
  file_req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
  file_req.files.push_back(http::UploadedFile{"file", "answer.txt", "text/plain", shifted_line});
  auto file_reply = raw(file_req);
  ASSERT_EQ(file_reply.status, 200) << file_reply.body;
  EXPECT_EQ(file_reply.body, "Harriet Quinlan filed on March 5, 2024.");
  file_req.files = {
      http::UploadedFile{"file", "answer.docx", "application/octet-stream", parsers::docx_from_lines(shifted_line)}};
  file_reply = raw(file_req);
  ASSERT_EQ(file_reply.status, 200) << file_reply.body;
  const fs::path word = dir.write("answer_decoded.docx", file_reply.body);
  EXPECT_EQ(Json::parse(filing_tool("read-docx '" + word.string() + "'")),
            Json::parse(R"(["Harriet Quinlan filed on March 5, 2024.", ""])"));

  // Encoding again uses the same offset.
  EXPECT_EQ(encode(Json{{"text", "Filed March 5, 2024."}})["encoded_text"], "Filed " + first + ".");
}

TEST_F(ProfileRoutes, AnonymisedJudgmentKeepsTheLawAndNoIdentifier) {
  const std::string judgment = *storage::read_file_if_exists(fs::path(VELMORA_TEST_DATA) / "profiles" / "judgment.txt");
  const Json out = encode(Json{{"text", judgment}, {"profile", "anonymised"}});
  const std::string text = out["encoded_text"];
  EXPECT_EQ(out["profile"], "anonymised");
  EXPECT_EQ(out["residual"], 0) << text;
  // Applicants, their representative, nationalities, origin, faith, professions, ages,
  // dates, places, sums and application numbers: none is left.
  for (const char* gone : {"YILMAZ",
                           "Yilmaz",
                           "DEMIR",
                           "Demir",
                           "Mehmet",
                           "Ayse",
                           "Kemal",
                           "Arslan",
                           "Turkish nationals",
                           "Kurdish",
                           "Muslim",
                           "teacher",
                           "journalist",
                           "a lawyer practising",
                           "3 May 1975",
                           "22 July 2009",
                           "12 January 2008",
                           "14 January 2008",
                           "5 November 2008",
                           "19 May 2009",
                           "14 March 2017",
                           "age of 39",
                           "32 years",
                           "Diyarbakir",
                           "Izmir",
                           "Ankara",
                           "Anadolu Ekspres",
                           "41523/09",
                           "41787/09",
                           "25,000",
                           "18,500",
                           "2,500"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
  // The court, its reasoning and the cases it cites stay as written.
  for (const char* kept :
       {"EUROPEAN COURT OF HUMAN RIGHTS", "the Court under Article 34 of the Convention",
        "access to a lawyer should be provided as from the first interrogation of a suspect",
        "(see Salduz v. Turkey [GC], no. 36391/02, § 55, ECHR 2008, and Ibrahim and Others v. the "
        "United Kingdom [GC], nos. 50541/08 and 3 others, § 257, 13 September 2016)",
        "The Court finds that there has been a violation of Article 6 §§ 1 and 3 (c) of the Convention.",
        "pursuant to Rule 77 §§ 2 and 3 of the Rules of Court", "at the age of 30-39", "EUR 10,000", "in March 2017",
        "was born in 1968", "was born in May 1975"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  // What it replaced stays in the matter's map for the lawyer.
  auto [status, map] = call("GET", base() + "/entities");
  std::string canonicals;
  for (const auto& e : map["entities"]) canonicals += e["canonical"].get<std::string>() + "|";
  EXPECT_NE(canonicals.find("41523/09"), std::string::npos) << canonicals;
}

TEST_F(ProfileRoutes, ShiftedDatesLeaveDatesOfBirthAsTokens) {
  ASSERT_EQ(call("PATCH", base() + "/settings", R"({"shift_dates": true})").first, 200);
  const Json out = encode(Json{{"text", "Ms Harriet Quinlan, DOB: May 20, 1980, filed on March 5, 2024."}});
  const std::string encoded = out["encoded_text"];
  EXPECT_NE(encoded.find("DOB: [[DATE:001]]"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("1980"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("March 5, 2024"), std::string::npos) << encoded;
  const Json back = Json::parse(post(base() + "/decode", Json{{"text", encoded}}).body);
  EXPECT_EQ(back["decoded_text"], "Ms Harriet Quinlan, DOB: May 20, 1980, filed on March 5, 2024.");
  EXPECT_EQ(back["dates_moved"].size(), 1u);
}

TEST_F(ProfileRoutes, MinorFlagPreviewAndSettingsRefusals) {
  encode(Json{{"text", "x"},
              {"annotations", Json::array({Json{{"text", "Liam Doe"}, {"category", "PERSON"}},
                                           Json{{"text", "Acme LLC"}, {"category", "ORG"}}})}});
  auto reply = post(base() + "/profile/minor", Json{{"token", "[[ORG:001]]"}, {"minor", true}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Json::parse(reply.body)["detail"], "Only a person can be marked as a minor");
  EXPECT_EQ(post(base() + "/profile/minor", Json{{"token", "[[PERSON:009]]"}, {"minor", true}}).status, 404);
  EXPECT_EQ(post(base() + "/profile/minor", Json{{"token", "[[PERSON:001]]"}}).status, 422);
  ASSERT_EQ(post(base() + "/profile/minor", Json{{"token", "[[PERSON:001]]"}, {"minor", true}}).status, 200);

  reply = post(base() + "/profile/preview",
               Json{{"profile", "public_filing"},
                    {"findings", Json::array({Json{{"text", "521-38-4417"}, {"category", "SSN"}},
                                              Json{{"text", "Liam Doe"}, {"category", "PERSON"}},
                                              Json{{"text", "Acme LLC"}, {"category", "ORG"}}})}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json preview = Json::parse(reply.body);
  EXPECT_EQ(preview["profile"], "public_filing");
  EXPECT_EQ(preview["findings"][0]["becomes"], "XXX-XX-4417");
  EXPECT_EQ(preview["findings"][1]["becomes"], "L.D.");
  EXPECT_EQ(preview["findings"][1]["token"], "[[PERSON:001]]");
  EXPECT_EQ(preview["findings"][1]["minor"], true);
  EXPECT_EQ(preview["findings"][2]["becomes"], "Acme LLC");
  reply = post(base() + "/profile/preview",
               Json{{"findings", Json::array({Json{{"text", "Acme LLC"}, {"category", "ORG"}}})}});
  EXPECT_EQ(Json::parse(reply.body)["findings"][0]["becomes"], "[[ORG:001]]");

  EXPECT_EQ(call("PATCH", base() + "/settings", R"({"profile": "secret"})").first, 422);
  EXPECT_EQ(call("PATCH", base() + "/settings", R"({"anonymise_dates": "day"})").first, 422);
  EXPECT_EQ(post(base() + "/encode", Json{{"text", "x"}, {"profile", "court"}}).status, 422);
  auto [status, settings] =
      call("PATCH", base() + "/settings", R"({"profile": "anonymised", "placeholders": "tokens"})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(settings["profile"], "anonymised");
  // The matter's profile applies to a request that names none, and the reply says so; the
  // leak check of its output judges it by the same rules.
  const Json out = encode(Json{{"text", "Liam Doe met Acme LLC on 5 March 2024."}});
  EXPECT_EQ(out["profile"], "anonymised");
  EXPECT_EQ(out["encoded_text"], "[[PERSON:001]] met [[ORG:001]] in March 2024.");
  reply = post(base() + "/leak-check", Json{{"text", out["encoded_text"]}});
  EXPECT_EQ(Json::parse(reply.body)["clean"], true) << reply.body;
  reply = post(base() + "/leak-check", Json{{"text", "Liam Doe met Acme LLC on 5 March 2024."}});
  EXPECT_EQ(Json::parse(reply.body)["findings"].size(), 3u) << reply.body;
}

}  // namespace
}  // namespace velmora
