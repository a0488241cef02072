// Detection of a long text read a piece at a time gives what detection of the whole text
// gives, with the built-in recogniser: the same records in the same order, offsets, contexts,
// aliases, roles and flags, however the pieces fall; and so encoding what it finds does too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/detection_list.h"
#include "detection/pipeline.h"
#include "ner_pass/ner.h"
#include "redaction/redaction_service.h"
#include "support/person_step.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

class DetectionInPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_ner_recognizer(default_builtin_loader());
    install_ner_step();
  }
  void TearDown() override {
    set_ner_step(nullptr);
    reset_shared_ner_recognizer();
  }
  velmora::testing::TempHome m_home;
};

/// A brief of many paragraphs, as filings run: a caption in capitals, parties with their
/// roles, people named in full early and by title, initial or surname alone much later (in
/// other pieces), a person named only with a title in several places, web addresses that
/// spell a name, and identifiers of every kind; some names carry letters beyond ASCII.
std::string brief() {
  std::string text =
      "IN THE UNITED STATES DISTRICT COURT\nFOR THE NORTHERN DISTRICT OF ILLINOIS\n\n"
      "MARGARET E. WHITCOMBE,\nPlaintiff,\nv.\nHALVERSON LOGISTICS, INC.,\nDefendant.\n\n"
      "Case No. 1:24-cv-01234\n\n"
      "COMPLAINT\n\nPlaintiff Margaret E. Whitcombe, by her attorney Daniel Okafor of Whitmore & Hale LLP, "
      "states as follows. Plaintiff resides at 1420 Harbour Road, Evanston, IL 60201 and may be reached at "
      "312-555-0142 or margaret.whitcombe@example.com.\n\n";
  const std::vector<std::string> middle = {
      "Defendant Thomas A. Halverson is the president of Halverson Logistics, Inc. Mr Halverson signed the "
      "agreement on March 3, 2021 in the presence of Dr Whitcombe.\n\n",
      "On 14 June 2022 Mrs Whitcombe wrote to Mr. Okafor about account 4417 1234 5678 9113. Her profile at "
      "https://www.linkedin.com/in/margaret-whitcombe shows her employer.\n\n",
      "Justice Farrow heard the motion. Justice Farrow later asked whether Whitcombe had been served; "
      "M. Whitcombe said she had.\n\n",
      "The witness J\u00f6rg M\u00fcller-Schmidt, of Z\u00fcrich, testified on behalf of Defendant. "
      "M\u00fcller-Schmidt said the parcel 14-21-305-017-0000 was never surveyed.\n\n",
      "Counsel for Defendant, Grace Whitmore, called 312-555-0199 and wrote from grace.whitmore@whitmorehale.com. "
      "Ms. Whitmore's assistant, Ana Mar\u00eda N\u00fa\u00f1ez, confirmed receipt.\n\n",
      "Social security number 123-45-6789 appears on the W-2 of Thomas Halverson. Halverson's driver's licence "
      "H123-4567-8901 was issued in Illinois.\n\n",
      "THOMAS A. HALVERSON, Defendant, denies each allegation. Okafor replied for Plaintiff, and Whitmore & Hale "
      "LLP filed the reply brief on behalf of Margaret Whitcombe.\n\n",
  };
  for (int round = 0; round < 16; ++round)
    for (size_t k = 0; k < middle.size(); ++k) text += middle[(k + static_cast<size_t>(round)) % middle.size()];
  text +=
      "Respectfully submitted,\n\nDaniel Okafor\nWhitmore & Hale LLP\n200 West Adams Street, Suite 900\n"
      "Chicago, IL 60606\n(312) 555-0100\ndokafor@whitmorehale.com\n";
  return text;
}

std::vector<Json> records(const std::vector<Detection>& detections) {
  std::vector<Json> out;
  for (const auto& d : detections) out.push_back(d.to_dict());
  return out;
}

std::vector<Json> records(const DetectionList& list, std::string_view text) {
  CodePointIndex index(text);
  std::vector<Json> out;
  for (size_t i = 0; i < list.size(); ++i) out.push_back(list.in_text(i, index).to_dict());
  return out;
}

TEST_F(DetectionInPieces, GivesWholeTextDetectionWhereverThePiecesEnd) {
  const std::string text = brief();
  for (int sensitivity : {3, 5}) {
    const std::vector<Json> whole = records(run_detection(to_u32(text), sensitivity).detections);
    ASSERT_GT(whole.size(), 150u) << "the brief no longer makes many findings";
    // Pieces of a few paragraphs, of about one, and the whole text as one piece.
    for (size_t piece_bytes : {size_t{4096}, size_t{1500}, size_t{700}, text.size()}) {
      SCOPED_TRACE(std::to_string(sensitivity) + " / " + std::to_string(piece_bytes));
      ASSERT_GT(text_pieces(std::string_view(text), piece_bytes).size(), piece_bytes < text.size() ? 4u : 0u);
      const std::vector<Json> pieces =
          records(detect_in_pieces(text, sensitivity, DetectionSettings::defaults(), piece_bytes), text);
      ASSERT_EQ(pieces.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(pieces[i], whole[i]) << "record " << i;
    }
  }
}

TEST_F(DetectionInPieces, GroupsNamesAcrossPiecesAsTheWholeTextDoes) {
  // Surnames alone in several letter cases, with no title and no full name anywhere (nothing
  // to look for other forms by, so each group lists every member's text, repeats included);
  // then the same beside full names, initials and titles, whose forms are looked for. The
  // names repeat far more often than they differ, across many pieces.
  const std::string lone = [] {
    std::string text;
    for (int k = 0; k < 300; ++k)
      text += std::string(k % 3 ? "Okafor" : "OKAFOR") + " went home on 4 March 2024; Whitmore" +
              std::to_string(k % 4) + " stayed and " + (k % 5 ? "Whitmore" : "WHITMORE") + " left.\n\n";
    return text;
  }();
  const std::string named = lone + brief();
  // A recogniser that names people by their surnames alone, wherever they stand.
  set_ner_step(std::make_shared<velmora::testing::NamedPersonsStep>(
      std::vector<std::u32string>{U"Okafor", U"OKAFOR", U"Whitmore0", U"Whitmore1", U"Whitmore", U"WHITMORE"},
      velmora::testing::NamedPersonsStep::Places::Every));
  for (const std::string* text : {&lone, &named}) {
    const std::vector<Json> whole = records(run_detection(to_u32(*text), 3).detections);
    size_t repeated = 0;
    for (const Json& record : whole)
      if (record.contains("aliases") && record["aliases"].size() > 1 && record["aliases"][0] == record["aliases"][1])
        ++repeated;
    if (text == &lone) {
      ASSERT_GT(repeated, 0u) << "no group lists a text more than once";
    }
    for (size_t piece_bytes : {size_t{2048}, size_t{600}}) {
      SCOPED_TRACE(std::to_string(text->size()) + " / " + std::to_string(piece_bytes));
      const std::vector<Json> pieces =
          records(detect_in_pieces(*text, 3, DetectionSettings::defaults(), piece_bytes), *text);
      ASSERT_EQ(pieces.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(pieces[i], whole[i]) << "record " << i;
    }
  }
}

TEST_F(DetectionInPieces, EncodesAsTheWholeTextDoes) {
  // Encoding detects at sensitivity 5 and gives each value and linked form its entity's token:
  // the people named in full early and by title or surname alone in later pieces take one
  // token each, as in the text read whole.
  const std::string text = brief();
  const PIIRedactionService service;
  auto encode = [&](const DetectionList& found) {
    EntityMap map;
    const FlatDetections flat = flat_detections(found, text);
    std::string encoded = service.encode_detected(text, map, flat).text;
    return std::make_pair(std::move(encoded), map.all_active());
  };
  const auto whole = [&] {
    DetectionList found;
    const std::u32string wide = to_u32(text);
    for (const Detection& d : run_detection(wide, 5).detections) found.add(d, wide, 0);
    return encode(found);
  }();
  ASSERT_EQ(whole.first.find("Okafor"), std::string::npos) << "the whole text leaves a form of a name in clear";
  ASSERT_GT(whole.second.size(), 10u);
  for (size_t piece_bytes : {size_t{4096}, size_t{1500}, size_t{700}}) {
    SCOPED_TRACE(piece_bytes);
    const auto pieces = encode(detect_in_pieces(text, 5, DetectionSettings::defaults(), piece_bytes));
    EXPECT_EQ(pieces.second, whole.second);
    EXPECT_EQ(pieces.first, whole.first);
  }
}

TEST_F(DetectionInPieces, GivesUpBetweenPiecesWhenAsked) {
  const std::string text = brief();
  int pieces_read = 0;
  struct GiveUp {};
  EXPECT_THROW(detect_in_pieces(text, 3, DetectionSettings::defaults(), 2048,
                                [&] {
                                  if (++pieces_read == 3) throw GiveUp{};
                                }),
               GiveUp);
  EXPECT_EQ(pieces_read, 3);
}

}  // namespace
}  // namespace velmora::engine
