// Word files rewritten in place, checked with python-docx and by unzipping every part.
#include "originals/docx_rewriter.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "originals/originals_test_support.h"
#include "parsers/docx_parser.h"
#include "parsers/zip_reader.h"
#include "parsers/zip_writer.h"
#include "support/docx_parts.h"

namespace velmora::originals {
namespace {

using testing::client_words;
using testing::docx_tool_json;
using testing::made_docx;

// Rewrites Word packages with encoding or decoding edits and judges the results from outside,
// through python-docx, the parser used at upload, or the unzipped parts. The fixture supplies a
// scratch directory, the client's map and the known values; encoding takes its edits from the
// known values and decoding from the map. Source files come from the docx tool, from packages
// built by hand with ZipWriter where exact markup matters, or from a folder of real documents. The
// output is written to the scratch directory, and its path is quoted here for the shell commands
// that inspect it.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

/// Paragraph styles and the formatting of every run, without their text.
Json formatting(const Json& description) {
  // Text is left out on purpose, so an encoded file and its source compare equal if paragraphs,
  // runs and their bold and italic flags match in number and order.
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
  // made_docx also leaves make.docx in dir, which the describe and leaks calls below read as the
  // state before.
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
  // Later runs of a replaced value are emptied, not removed. This keeps the run count, which the
  // formatting comparison above depends on.
  EXPECT_EQ(after["paragraphs"][1]["runs"][2]["text"], "");
  EXPECT_EQ(after["paragraphs"][0]["runs"][1], (Json{{"text", "[[PERSON:001]]"}, {"bold", true}, {"italic", nullptr}}));
  EXPECT_EQ(after["text"][2], before["text"][2]);
  EXPECT_EQ(after["tables"], (Json::parse(R"([[["Client","[[PERSON:001]]"],["Address","[[ADDRESS:001]]"]]])")));
  EXPECT_EQ(after["header"], Json::array({"Confidential: [[PERSON:001]]"}));
  EXPECT_EQ(after["footer"], Json::array({"[[ORG:001]], [[ADDRESS:001]]"}));
  EXPECT_EQ(after["footnotes"], Json::parse(R"(["Statement of Ms. ", "[[PERSON:001]]", " of [[ADDRESS:001]]."])"));
  EXPECT_EQ(after["author"], "");
  EXPECT_EQ(after["last_modified_by"], "");
  // DocumentPeople::Clear empties the author fields, while title and subject keep their wording
  // with the values replaced.
  EXPECT_EQ(after["title"], "Engagement of [[PERSON:001]]");
  EXPECT_EQ(after["subject"], "[[ORG:001]]");

  // No part of the package, unzipped, holds any of the values.
  std::string words;
  for (const auto& w : client_words()) words += " " + w;
  EXPECT_EQ(docx_tool_json("leaks " + quoted(out_path) + words), Json::array());
  // The same search has to find the values in the source file; otherwise the empty result above
  // could come from a search that finds nothing.
  EXPECT_NE(docx_tool_json("leaks " + quoted(dir.path() / "make.docx") + words), Json::array());
  for (const auto& w : client_words()) {
    EXPECT_EQ(to_lower(out.text_after).find(w), std::string::npos) << w;
    EXPECT_NE(to_lower(out.text_before).find(w), std::string::npos) << w;
  }

  // LibreOffice, where installed, opens it as a Word document.
  if (testing::run_command("command -v soffice").status == 0) {
    // soffice runs inside the scratch directory because it writes encoded.txt to the working
    // directory, where the next check reads it.
    auto r = testing::run_command("cd " + quoted(dir.path()) + " && soffice --headless --convert-to txt " +
                                  quoted(out_path));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(read_file((dir.path() / "encoded.txt").string()).find("[[ORG:001]]"), std::string::npos);
  }
}

TEST_F(DocxRewriter, WithoutEditsTheDocumentReadsTheSame) {
  const std::string original = made_docx(dir, "make");
  // Known values built from an empty map give edits that match nothing, and Keep leaves the
  // authors, so a difference in the description could only come from the rewriting itself.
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
  // The map has no entry for PERSON:099, so that token stays as it is rather than becoming blank.
  EXPECT_EQ(after["text"], Json::parse(R"(["Dear Harriet Quinlan, hello.", "Abernathy and Cole replied.",
                                            "Unknown [[PERSON:099]] stays."])"));
  EXPECT_EQ(after["paragraphs"][0]["runs"][1],
            (Json{{"text", "Harriet Quinlan"}, {"bold", true}, {"italic", nullptr}}));
  EXPECT_EQ(after["tables"], Json::parse(R"([[["42 Larkspur Avenue"]]])"));
  // The source writes a token with blanks, in lower case and as 1 instead of 001. text_before
  // shows that spelling, and the decoded text above shows that it was still matched to
  // [[ORG:001]].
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
  // Two hand-written parts are enough here; the main document is the one the rewriter cannot do
  // without.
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
  // Authors and initials in order of appearance. The tracked change by the unknown author gives
  // Author. In the comments the known author becomes a token and the unknown one Author, while
  // both sets of initials become A, since HQ would hint at the name.
  EXPECT_EQ(authors, Json::parse(R"([["Author"], ["[[PERSON:001]]", "A", "Author", "A"]])"));
  // Decoding keeps the people as they are.
  const DocxRewrite decoded = rewrite_docx(original, decoding_edits(map), DocumentPeople::Keep);
  // The second rewrite serves to read the decoded file: its text_before holds the text as that
  // file has it. Author is absent, so Keep put no substitute in.
  EXPECT_EQ(rewrite_docx(decoded.bytes, encoding_edits(known), DocumentPeople::Keep).text_before.find("Author"),
            std::string::npos);
  // This name occurs in w:author attributes alone, so finding it shows that text_before covers
  // attributes and not just running text.
  EXPECT_NE(decoded.text_before.find("Cora Commenter"), std::string::npos);

  std::string encrypted("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  for (char c : std::string("EncryptedPackage")) encrypted += std::string{c, '\0'};
  // EXPECT_THROW would check the type alone; the message matters too, as it sets this case apart
  // from other unreadable files.
  try {
    rewrite_docx(encrypted, encoding_edits(known), DocumentPeople::Clear);
    ADD_FAILURE() << "rewritten";
  } catch (const UnreadableFileError& e) {
    EXPECT_STREQ(e.what(), "The Word file is password-protected");
  }
}

TEST_F(DocxRewriter, AValueOverRunsOrALineBreakIsReplacedAsOneAndFieldCodesToo) {
  parsers::ZipWriter zip;
  // The client's name is broken by w:br inside one run, the firm's name is split after Aber over
  // two runs, and the client's name also stands in a field code and in two attributes of a
  // drawing.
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
  // The text up to the first blank line: the break inside the name went with it, and x is the
  // visible content of the field in the second paragraph.
  EXPECT_EQ(read.text.substr(0, read.text.find("\n\n")), "Dear [[PERSON:001]], and [[ORG:001]]\nx");
  // Field codes sit in w:instr, not in running text; the value is replaced, and the keyword and
  // the blanks around it stay.
  EXPECT_NE(out.text_after.find(" MERGEFIELD [[PERSON:001]] "), std::string::npos) << out.text_after;
  EXPECT_NE(read.text.find("Photo of [[PERSON:001]]\nDRAFT for [[PERSON:001]]"), std::string::npos) << read.text;
  EXPECT_EQ(out.text_after.find("Quinlan"), std::string::npos) << out.text_after;
}

/// UTF-16 (little-endian, with its byte-order mark) of UTF-8 text.
std::string utf16(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (char32_t c : to_u32(utf8)) {
    if (c < 0x10000) {
      unit(c);
    } else {
      // Characters beyond U+FFFF need a surrogate pair. For U+1F600 the offset is 0xF600: its
      // upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// Parts are rewritten as they inflate, a paragraph at a time; a part in UTF-16 is read and
// written whole. Both give the same bytes for every part they change, and the same texts:
// over values split across runs, tables, text boxes, content controls, comments, entities,
// line ends, quotes, elements that end up empty, what leaves with an embedded object and
// an imported chunk (inside a paragraph and outside one), and the people in the properties.
TEST_F(DocxRewriter, APartRewrittenAsItIsReadIsThePartRewrittenWhole) {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  const std::string r = "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  // std::map keeps the parts sorted by name, so both packages are written in the same order and
  // their name lists can be compared directly. The values appear split over runs, in attributes,
  // in CDATA, in a markup comment and in a link target.
  const std::map<std::string, std::string> parts = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/word/embeddings/oleObject1.bin\" ContentType=\"application/x\"/>"
       "<Override PartName=\"/word/document.xml\" ContentType=\"application/y\"></Override></Types>"},
      {"word/_rels/document.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://x/oleObject\" Target=\"embeddings/oleObject1.bin\"/>"
       "<Relationship Id=\"rId2\" Type=\"http://x/aFChunk\" Target=\"chunk.htm\"/>"
       "<Relationship Id=\"rId3\" Type=\"http://x/hyperlink\" Target=\"mailto:counsel@example.com?s=Harriet "
       "Quinlan\" TargetMode=\"External\"/></Relationships>"},
      {"word/document.xml",
       "<w:document " + w + " " + r +
           " xmlns:o=\"urn:schemas-microsoft-com:office:office\">\r\n<w:body>"
           "<w:p w:rsidR=\"00A1\"><w:pPr><w:pStyle w:val=\"Title\"></w:pStyle></w:pPr>"
           "<w:r><w:t>Dear Harr</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">iet Quinlan </w:t>"
           "</w:r><w:r><w:tab/><w:t>&amp; &quot;Abernathy and Cole&quot;\r\n&#x4C;LP</w:t></w:r></w:p>"
           "<!-- Harriet Quinlan wrote this --><?mso-application progid=\"Word.Document\"?>"
           "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tr><w:tc><w:p><w:r><w:t>42 Larkspur "
           "Avenue</w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl>"
           "<w:sdt><w:sdtPr><w:alias w:val=\"Client Harriet Quinlan\"/></w:sdtPr><w:sdtContent><w:p><w:r><w:t>"
           "<![CDATA[Quinlan & co]]></w:t></w:r></w:p></w:sdtContent></w:sdt>"
           "<w:p><w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>Boxed Harriet Quinlan</w:t></w:r></w:p>"
           "</w:txbxContent></w:drawing></w:r><w:r><w:object><o:OLEObject r:id=\"rId1\" ProgID=\"Word\"/>"
           "</w:object></w:r></w:p>"
           "<w:altChunk r:id=\"rId2\"/><w:customXml w:element=\"client\"><w:smartTag><w:p><w:r><w:t>Tag</w:t>"
           "</w:r></w:p></w:smartTag></w:customXml>"
           "<w:p><w:ins w:author=\"Harriet Quinlan\" w:id=\"1\"><w:r><w:t>new</w:t></w:r></w:ins>"
           "<w:del w:author=\"Cora\" w:id=\"2\"><w:r><w:delText>Quinlan</w:delText></w:r></w:del></w:p>"
           "<w:sectPr><w:pgSz w:w=\"12240\"/></w:sectPr></w:body></w:document>"},
      {"word/comments.xml", "<w:comments " + w +
                                "><w:comment w:id=\"1\" w:author=\"Harriet Quinlan\" w:initials=\"HQ\"><w:p><w:r>"
                                "<w:t>ok Quinlan</w:t></w:r></w:p></w:comment></w:comments>"},
      {"docProps/core.xml",
       "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Engagement of Harriet Quinlan</dc:title>"
       "<dc:creator>Harriet Quinlan</dc:creator><cp:lastModifiedBy></cp:lastModifiedBy></cp:coreProperties>"},
      {"word/embeddings/oleObject1.bin", "Harriet Quinlan"},
  };
  // Both packages have the same content; the XML parts switch encoding, while the embedded .bin
  // part goes in as the same bytes each time.
  auto package = [&](bool in_utf16) {
    parsers::ZipWriter zip;
    for (const auto& [name, content] : parts)
      zip.add(name, in_utf16 && !ends_with(name, ".bin") ? utf16(content) : content);
    return zip.finish();
  };
  const std::string as_read = package(false), whole = package(true);
  for (const DocumentPeople people : {DocumentPeople::Clear, DocumentPeople::Keep}) {
    SCOPED_TRACE(people == DocumentPeople::Clear ? "encoded" : "decoded");
    const DocxRewrite streamed = rewrite_docx(as_read, encoding_edits(known), people);
    const DocxRewrite read_whole = rewrite_docx(whole, encoding_edits(known), people);
    EXPECT_EQ(streamed.text_before, read_whole.text_before);
    EXPECT_EQ(streamed.text_after, read_whole.text_after);
    EXPECT_EQ(streamed.removed, read_whole.removed);
    parsers::ZipReader a(streamed.bytes), b(read_whole.bytes);
    ASSERT_EQ(a.names(), b.names());
    for (const auto& name : a.names()) {
      SCOPED_TRACE(name);
      const auto streamed_part = a.read(name), whole_part = b.read(name);
      // A part left as it was stays in its own encoding.
      if (whole_part->substr(0, 2) == "\xFF\xFE") continue;
      // A changed part comes out starting with < even when it was read as UTF-16, which makes a
      // comparison byte by byte possible.
      EXPECT_EQ(*streamed_part, *whole_part);
    }
    // The loop passes over parts still in UTF-16, so it would succeed if none of them had been
    // rewritten. These three hold values and must have lost their byte-order mark.
    for (const char* part : {"word/document.xml", "word/comments.xml", "docProps/core.xml"})
      EXPECT_EQ(b.read(part)->substr(0, 1), "<") << part << " was not rewritten";
    if (people == DocumentPeople::Clear) {
      // The embedded part holds the client's name; with Clear it leaves the package and is
      // reported in removed.
      EXPECT_EQ(streamed.removed, (std::vector<std::string>{"word/embeddings/oleObject1.bin"}));
      const std::string document = *a.read("word/document.xml");
      EXPECT_EQ(document.find("altChunk"), std::string::npos);
      EXPECT_EQ(document.find("OLEObject"), std::string::npos);
      // The o:OLEObject child goes, while its w:object parent stays as an empty element.
      EXPECT_NE(document.find("<w:object/>"), std::string::npos) << document;
      EXPECT_EQ(document.find("<!--"), std::string::npos) << "a comment of the markup is left";
      // All parts are searched, including the relationships, where a mailto link holds the name,
      // and not just those compared above.
      std::string everything;
      for (const auto& name : a.names()) everything += to_lower(*a.read(name));
      for (const auto& word : client_words()) EXPECT_EQ(everything.find(word), std::string::npos) << word;
    }
  }
}

// Real files made by other tools: whatever upload reads, encoding rewrites, and what
// python-docx opened before it opens after.
TEST_F(DocxRewriter, RealFilesStillOpenOnceEncoded) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(VELMORA_TEST_DATA) / ".." / ".." / ".." / ".." / "shared" / "realfiles" / "docx";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no real files at " << folder.string();
  const std::string tool = testing::docx_parts_tool();
  // Maps each file name to whether python-docx can open it, taken before encoding as the baseline.
  const Json before = Json::parse(testing::run_command(tool + " opens-all " + quoted(folder)).output);
  int encoded = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".docx") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string bytes = read_file(entry.path().string());
    // read_docx is the gate at upload. A file it refuses with DocxError is not counted; a file it
    // accepts must also be rewritten, or a failure is recorded and the loop goes on to the next.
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
    // A file python-docx could not open before tells nothing about the rewriting. A name absent
    // from the baseline counts as not opened.
    if (!before.value(name, false)) continue;
    EXPECT_TRUE(opened.get<bool>()) << name << " no longer opens in python-docx";
    ++checked;
  }
  // At least one file must have opened before, or the loop has compared nothing.
  EXPECT_GT(checked, 0) << before.dump();
  std::cerr << encoded << " encoded, " << checked << " opened by python-docx before and checked after\n";
}

TEST_F(DocxRewriter, RefusesFilesThatAreNotWordPackages) {
  // No bytes at all, plain text, and two real document formats that are not Word packages; each
  // must end in UnreadableFileError, not in an error of some inner parser.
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
  // A valid archive is not enough: this one holds a.txt and no word/document.xml, so the refusal
  // comes from the missing main part, not from a broken zip file.
  EXPECT_THROW(
      rewrite_docx(read_file((dir.path() / "other.zip").string()), encoding_edits(known), DocumentPeople::Clear),
      UnreadableFileError);
}

}  // namespace
}  // namespace velmora::originals
