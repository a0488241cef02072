// Word files rewritten in place, checked with python-docx and by unzipping every part.
#include "originals/docx_rewriter.h"

#include <gtest/gtest.h>

#include <iostream>

#include "originals/originals_test_support.h"
#include "parsers/docx_parser.h"
#include "parsers/zip_writer.h"
#include "support/docx_parts.h"

namespace velmora::originals {
namespace {

using testing::client_words;
using testing::docx_tool_json;
using testing::made_docx;

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

/// Paragraph styles and the formatting of every run, without their text.
Json formatting(const Json& description) {
  Json out = Json::array();
  for (const auto& p : description["paragraphs"]) {
    Json runs = Json::array();
    for (const auto& r : p["runs"]) runs.push_back(Json{{"bold", r["bold"]}, {"italic", r["italic"]}});
    out.push_back(Json{{"style", p["style"]}, {"runs", runs}});
  }
  return out;
}

using DocxRewriter = testing::RewriterTest;

TEST_F(DocxRewriter, EncodesEveryPartKeepingRunsTablesAndFormatting) {
  const std::string original = made_docx(dir, "make");
  const DocxRewrite out = rewrite_docx(original, encoding_edits(known), DocumentPeople::Clear);
  const auto out_path = dir.write("encoded.docx", out.bytes);

  const Json before = docx_tool_json("describe " + quoted(dir.path() / "make.docx"));
  const Json after = docx_tool_json("describe " + quoted(out_path));
  EXPECT_EQ(formatting(after), formatting(before));
  EXPECT_EQ(after["text"][0], "Dear [[PERSON:001]], thank you for writing.");
  // A value over three runs becomes one token in the first run, with that run's formatting.
  EXPECT_EQ(after["text"][1], "The firm of [[ORG:001]] acts for you.");
  EXPECT_EQ(after["paragraphs"][1]["runs"][1], (Json{{"text", "[[ORG:001]]"}, {"bold", true}, {"italic", nullptr}}));
  EXPECT_EQ(after["paragraphs"][1]["runs"][2]["text"], "");
  EXPECT_EQ(after["paragraphs"][0]["runs"][1], (Json{{"text", "[[PERSON:001]]"}, {"bold", true}, {"italic", nullptr}}));
  EXPECT_EQ(after["text"][2], before["text"][2]);
  EXPECT_EQ(after["tables"], (Json::parse(R"([[["Client","[[PERSON:001]]"],["Address","[[ADDRESS:001]]"]]])")));
  EXPECT_EQ(after["header"], Json::array({"Confidential: [[PERSON:001]]"}));
  EXPECT_EQ(after["footer"], Json::array({"[[ORG:001]], [[ADDRESS:001]]"}));
  EXPECT_EQ(after["footnotes"], Json::parse(R"(["Statement of Ms. ", "[[PERSON:001]]", " of [[ADDRESS:001]]."])"));
  EXPECT_EQ(after["author"], "");
  EXPECT_EQ(after["last_modified_by"], "");
  EXPECT_EQ(after["title"], "Engagement of [[PERSON:001]]");
  EXPECT_EQ(after["subject"], "[[ORG:001]]");

  // No part of the package, unzipped, holds any of the values.
  std::string words;
  for (const auto& w : client_words()) words += " " + w;
  EXPECT_EQ(docx_tool_json("leaks " + quoted(out_path) + words), Json::array());
  EXPECT_NE(docx_tool_json("leaks " + quoted(dir.path() / "make.docx") + words), Json::array());
  for (const auto& w : client_words()) {
    EXPECT_EQ(to_lower(out.text_after).find(w), std::string::npos) << w;
    EXPECT_NE(to_lower(out.text_before).find(w), std::string::npos) << w;
  }

  // LibreOffice, where installed, opens it as a Word document.
  if (testing::run_command("command -v soffice").status == 0) {
    auto r = testing::run_command("cd " + quoted(dir.path()) + " && soffice --headless --convert-to txt " +
                                  quoted(out_path));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(read_file((dir.path() / "encoded.txt").string()).find("[[ORG:001]]"), std::string::npos);
  }
}

TEST_F(DocxRewriter, WithoutEditsTheDocumentReadsTheSame) {
  const std::string original = made_docx(dir, "make");
  const engine::EntityMap empty;
  const engine::KnownValues none(empty, engine::EntityScope::Active);
  const DocxRewrite out = rewrite_docx(original, encoding_edits(none), DocumentPeople::Keep);
  EXPECT_EQ(docx_tool_json("describe " + quoted(dir.write("same.docx", out.bytes))),
            docx_tool_json("describe " + quoted(dir.path() / "make.docx")));
  EXPECT_EQ(out.text_before, out.text_after);
}

TEST_F(DocxRewriter, DecodesTokensSplitOverRunsIntoTheFirstRunsFormatting) {
  const std::string returned = made_docx(dir, "returned");
  const DocxRewrite out = rewrite_docx(returned, decoding_edits(map), DocumentPeople::Keep);
  const Json after = docx_tool_json("describe " + quoted(dir.write("decoded.docx", out.bytes)));
  EXPECT_EQ(after["text"], Json::parse(R"(["Dear Harriet Quinlan, hello.", "Abernathy and Cole replied.",
                                            "Unknown [[PERSON:099]] stays."])"));
  EXPECT_EQ(after["paragraphs"][0]["runs"][1],
            (Json{{"text", "Harriet Quinlan"}, {"bold", true}, {"italic", nullptr}}));
  EXPECT_EQ(after["tables"], Json::parse(R"([[["42 Larkspur Avenue"]]])"));
  EXPECT_NE(out.text_before.find("[[ org : 1 ]]"), std::string::npos);
}

TEST_F(DocxRewriter, AuthorsBecomeTheirTokensOrAuthorAndEncryptedFilesAreRefused) {
  // "Harriet Quinlan" is known, "Cora Commenter" is not; both sign a comment and a change.
  const std::string people =
      "<w:comments xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:comment w:id=\"1\" w:author=\"Harriet Quinlan\" "
      "w:initials=\"HQ\"><w:p><w:r><w:t>ok</w:t></w:r></w:p></w:comment>"
      "<w:comment w:id=\"2\" w:author=\"Cora Commenter\" "
      "w:initials=\"CC\"><w:p><w:r><w:t>ok</w:t></w:r></w:p></w:comment>"
      "</w:comments>";
  parsers::ZipWriter zip;
  zip.add(
      "word/document.xml",
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
      "<w:ins w:id=\"3\" w:author=\"Cora Commenter\"><w:r><w:t>new</w:t></w:r></w:ins></w:p></w:body></w:document>");
  zip.add("word/comments.xml", people);
  const std::string original = zip.finish();
  const DocxRewrite encoded = rewrite_docx(original, encoding_edits(known), DocumentPeople::Clear);
  const auto path = dir.write("people.docx", encoded.bytes);
  const Json authors = Json::parse(
      testing::run_command(
          testing::system_python() +
          " -c \"import json, re, sys, zipfile; "
          "z = zipfile.ZipFile(sys.argv[1]); print(json.dumps([re.findall(r'(?:author|initials)=.([^\\\"]*)', "
          "z.read(n).decode()) for n in ('word/document.xml', 'word/comments.xml')]))\" " +
          quoted(path))
          .output);
  EXPECT_EQ(authors, Json::parse(R"([["Author"], ["[[PERSON:001]]", "A", "Author", "A"]])"));
  // Decoding keeps the people as they are.
  const DocxRewrite decoded = rewrite_docx(original, decoding_edits(map), DocumentPeople::Keep);
  EXPECT_EQ(rewrite_docx(decoded.bytes, encoding_edits(known), DocumentPeople::Keep).text_before.find("Author"),
            std::string::npos);
  EXPECT_NE(decoded.text_before.find("Cora Commenter"), std::string::npos);

  std::string encrypted("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  for (char c : std::string("EncryptedPackage")) encrypted += std::string{c, '\0'};
  try {
    rewrite_docx(encrypted, encoding_edits(known), DocumentPeople::Clear);
    ADD_FAILURE() << "rewritten";
  } catch (const UnreadableFileError& e) {
    EXPECT_STREQ(e.what(), "The Word file is password-protected");
  }
}

TEST_F(DocxRewriter, AValueOverRunsOrALineBreakIsReplacedAsOneAndFieldCodesToo) {
  parsers::ZipWriter zip;
  zip.add("word/document.xml",
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
          "<w:p><w:r><w:t>Dear Harriet</w:t><w:br/><w:t>Quinlan</w:t></w:r><w:r><w:t xml:space=\"preserve\">, and "
          "Aber</w:t></w:r>"
          "<w:r><w:rPr><w:b/></w:rPr><w:t>nathy and Cole</w:t></w:r></w:p>"
          "<w:p><w:fldSimple w:instr=\" MERGEFIELD Harriet Quinlan \"><w:r><w:t>x</w:t></w:r></w:fldSimple></w:p>"
          "<w:p><w:r><w:pict><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" alt=\"Photo of Harriet Quinlan\">"
          "<v:textpath string=\"DRAFT for Harriet Quinlan\"/></v:shape></w:pict></w:r></w:p>"
          "</w:body></w:document>");
  const DocxRewrite out = rewrite_docx(zip.finish(), encoding_edits(known), DocumentPeople::Clear);
  const parsers::ExtractedText read = parsers::read_docx(out.bytes);
  EXPECT_EQ(read.text.substr(0, read.text.find("\n\n")), "Dear [[PERSON:001]], and [[ORG:001]]\nx");
  EXPECT_NE(out.text_after.find(" MERGEFIELD [[PERSON:001]] "), std::string::npos) << out.text_after;
  EXPECT_NE(read.text.find("Photo of [[PERSON:001]]\nDRAFT for [[PERSON:001]]"), std::string::npos) << read.text;
  EXPECT_EQ(out.text_after.find("Quinlan"), std::string::npos) << out.text_after;
}

// Real files made by other tools: whatever upload reads, encoding rewrites, and what
// python-docx opened before it opens after.
TEST_F(DocxRewriter, RealFilesStillOpenOnceEncoded) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(VELMORA_TEST_DATA) / ".." / ".." / ".." / ".." / "shared" / "realfiles" / "docx";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no real files at " << folder.string();
  const std::string tool = testing::docx_parts_tool();
  const Json before = Json::parse(testing::run_command(tool + " opens-all " + quoted(folder)).output);
  int encoded = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".docx") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string bytes = read_file(entry.path().string());
    try {
      parsers::read_docx(bytes);
    } catch (const parsers::DocxError&) {
      continue;  // refused at upload, never encoded
    }
    DocxRewrite out;
    try {
      out = rewrite_docx(bytes, encoding_edits(known), DocumentPeople::Clear);
    } catch (const UnreadableFileError& e) {
      ADD_FAILURE() << "read at upload but not encoded: " << e.what();
      continue;
    }
    dir.write(name, out.bytes);
    ++encoded;
  }
  ASSERT_GT(encoded, 0);
  const Json after = Json::parse(testing::run_command(tool + " opens-all " + quoted(dir.path())).output);
  int checked = 0;
  for (const auto& [name, opened] : after.items()) {
    if (!before.value(name, false)) continue;
    EXPECT_TRUE(opened.get<bool>()) << name << " no longer opens in python-docx";
    ++checked;
  }
  EXPECT_GT(checked, 0) << before.dump();
  std::cerr << encoded << " encoded, " << checked << " opened by python-docx before and checked after\n";
}

TEST_F(DocxRewriter, RefusesFilesThatAreNotWordPackages) {
  const std::string not_word[] = {
      "",
      "plain text, not a package",
      testing::fixture("legacy.doc"),
      testing::fixture("text_3pages.pdf"),
  };
  for (const auto& bytes : not_word)
    EXPECT_THROW(rewrite_docx(bytes, encoding_edits(known), DocumentPeople::Clear), UnreadableFileError);

  // A zip archive without a word-processing main part.
  testing::run_command("cd " + quoted(dir.path()) + " && echo hi > a.txt && " + testing::system_python() +
                       " -c \"import zipfile; zipfile.ZipFile('other.zip','w').write('a.txt')\"");
  EXPECT_THROW(
      rewrite_docx(read_file((dir.path() / "other.zip").string()), encoding_edits(known), DocumentPeople::Clear),
      UnreadableFileError);
}

}  // namespace
}  // namespace velmora::originals
