// The named-entity pass against stand-in recognition components in a temporary environment.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/fake_components.h"
#include "detection/patterns.h"
#include "detection/pipeline.h"
#include "ner_pass/ner.h"
#include "util/log.h"
#include "util/text.h"

using namespace velmora;
using namespace velmora::engine;
using velmora::testing::FakeComponentEnv;
namespace comp = velmora::components;

namespace {

// Runs the named-entity pass against fake gliner and spacy components and a scripted built-in
// source, so that results can be traced to configured answers. A test sets a component's answers
// with env.configure, builds a recogniser, passes text through it, then checks the collected
// detections and the calls the component logged. A recogniser settles on its provider once, so
// configuration comes before first use except where that rule is itself under test. The last tests
// go through run_detection instead, with a shared recogniser and an installed step that have to be
// reset between tests.
const std::string kLarge = "knowledgator/gliner-multitask-large-v0.5";
const std::string kSmall = "gliner-community/gliner_small-v2.5";

/// A built-in recogniser that finds configured words, remembering the text it was given.
class FakeBuiltin : public BuiltinEntitySource {
 public:
  std::vector<std::pair<std::string, std::string>> words;  // text, label
  mutable std::u32string last_text;

  std::vector<comp::RawEntity> entities(std::u32string_view text) const override {
    last_text = text;
    std::vector<comp::RawEntity> out;
    for (const auto& [word, label] : words) {
      const std::u32string w = to_u32(word);
      for (size_t pos = text.find(w); pos != std::u32string_view::npos; pos = text.find(w, pos + 1)) {
        // Offsets count UTF-32 characters with an exclusive end: a value of 8 characters at 0
        // gives 0 to 8. The tests expect 0.75 for a two-word name, not this 0.42, which shows that
        // the pass sets its own confidence for built-in entities.
        out.push_back({word, label, 0.42, static_cast<int64_t>(pos), static_cast<int64_t>(pos + w.size())});
      }
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.start < b.start; });
    return out;
  }
  std::string model_name() const override { return "velmora-ner-test 1"; }
};

Json ent(const std::string& text, const std::string& label, std::optional<double> score = std::nullopt) {
  Json e{{"text", text}, {"label", label}};
  if (score) e["score"] = *score;
  return e;
}

struct Run {
  std::u32string text;
  std::vector<Detection> detections;
};

// Members are built in order and destroyed in reverse: the environment is in place before the
// worker and the components are made, and m_recognizer, declared last, goes before the comps it
// was built on.
class NerPass : public ::testing::Test {
 protected:
  explicit NerPass(FakeComponentEnv::Install install = {}) : env(install) {}

  // Builds a fresh recogniser with no provider chosen yet and destroys the previous one, so a
  // reference from an earlier call must not be used afterwards. Without a builtin the loader stays
  // empty and there is no last resort.
  NerRecognizer& recognizer(std::shared_ptr<FakeBuiltin> builtin = nullptr) {
    BuiltinLoader loader;
    if (builtin) loader = [builtin] { return builtin; };
    m_recognizer = std::make_unique<NerRecognizer>(comps, loader);
    return *m_recognizer;
  }

  std::vector<Detection> run_gliner(NerRecognizer& rec, const std::u32string& text, int sensitivity) {
    // Masking blanks tokens at equal length, so offsets found in the masked text also hold in the
    // original.
    const std::u32string masked = mask_tokens(text);
    DetectionCollector out(text);
    rec.detect_with_gliner_structured(NerInput{masked, text, sensitivity}, out);
    return out.take();
  }

  // Goes through detect(), so the first call on a recogniser also chooses and loads the provider,
  // and load errors surface here.
  std::vector<Detection> run(NerRecognizer& rec, const std::u32string& text, int sensitivity) {
    const std::u32string masked = mask_tokens(text);
    DetectionCollector out(text);
    rec.detect(NerInput{masked, text, sensitivity}, out);
    return out.take();
  }

  FakeComponentEnv env;
  comp::WorkerClient worker;
  comp::Components comps{worker};

 private:
  std::unique_ptr<NerRecognizer> m_recognizer;
};

std::string describe(const std::vector<Detection>& ds) {
  std::ostringstream os;
  for (const auto& d : ds) os << d.to_dict().dump() << "\n";
  return os.str();
}

}  // namespace

// ---- provider choice ----

struct ProviderCase {
  const char* name;
  FakeComponentEnv::Install install;
  Json gliner;
  Json spacy;
  bool builtin;
  std::optional<std::string> provider;
  // Counts attempts, failed ones included: when the first identifier fails and the second loads,
  // this is 2.
  size_t gliner_loads;
  size_t spacy_loads;
  Json state;
};

// Walks down the order of fallback. When both gliner identifiers fail, for instance, gliner logs 2
// loads, spacy logs 1 and the state names en_core_web_sm; the built-in source is available but not
// reached.
TEST(NerProvider, TriesZeroShotThenPipelineThenBuiltinThenNone) {
  const Json none_fail = Json{{"fail_ids", Json::array()}};
  const Json both_fail = Json{{"fail_ids", Json::array({kLarge, kSmall})}};
  const Json no_model = Json{{"models", Json::array()}};
  auto state = [](const char* p, const std::string& m, const char* s) {
    return Json{{"provider", p}, {"model", m}, {"status", s}};
  };
  const std::vector<ProviderCase> cases = {
      {"zero-shot loads", {}, none_fail, Json::object(), true, "gliner", 1, 0, state("gliner", kLarge, "loaded")},
      {"second identifier",
       {},
       Json{{"fail_ids", Json::array({kLarge})}},
       Json::object(),
       true,
       "gliner",
       2,
       0,
       state("gliner", kSmall, "loaded")},
      {"no model loads",
       {},
       both_fail,
       Json::object(),
       true,
       "spacy",
       2,
       1,
       state("spacy", "en_core_web_sm", "loaded")},
      {"zero-shot missing",
       {.gliner = false},
       Json(),
       Json::object(),
       true,
       "spacy",
       0,
       1,
       state("spacy", "en_core_web_sm", "loaded")},
      {"pipeline model missing",
       {.gliner = false},
       Json(),
       no_model,
       true,
       "builtin",
       0,
       1,
       state("builtin", "velmora-ner-test 1", "loaded")},
      {"no environment",
       {.gliner = false, .spacy = false, .interpreter = false},
       Json(),
       Json(),
       true,
       "builtin",
       0,
       0,
       state("builtin", "velmora-ner-test 1", "loaded")},
      {"nothing at all",
       {.gliner = false, .spacy = false},
       Json(),
       Json(),
       false,
       std::nullopt,
       0,
       0,
       state("regex_only", "N/A", "ready")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComponentEnv env(c.install);
    if (!c.gliner.is_null()) env.configure("gliner", c.gliner);
    if (!c.spacy.is_null()) env.configure("spacy", c.spacy);
    comp::WorkerClient worker;
    comp::Components comps(worker);
    auto builtin = std::make_shared<FakeBuiltin>();
    BuiltinLoader loader;
    if (c.builtin) loader = [builtin] { return builtin; };
    NerRecognizer rec(comps, loader);
    // Asking for the provider settles the choice, so the state read after it describes the
    // provider that was picked.
    EXPECT_EQ(rec.get_ner_provider(), c.provider);
    EXPECT_EQ(rec.engine_state(), c.state);
    if (c.install.gliner) {
      auto loads = env.calls("gliner", "load");
      EXPECT_EQ(loads.size(), c.gliner_loads);
      if (!loads.empty()) {
        EXPECT_EQ(loads[0]["model_id"], kLarge);  // identifiers in order
      }
    }
    if (c.install.spacy) {
      auto loads = env.calls("spacy", "load");
      EXPECT_EQ(loads.size(), c.spacy_loads);
      if (!loads.empty()) {
        EXPECT_EQ(loads[0]["model"], "en_core_web_sm");
      }
    }
  }
}

// Both identifiers fail at first, so spacy is chosen. The later settings would let gliner load,
// yet the provider and both load counts stay as they were: a failed attempt is remembered, not
// repeated.
TEST_F(NerPass, TheChoiceIsMadeOnceEvenWhenComponentsAppearLater) {
  env.configure("gliner", Json{{"fail_ids", Json::array({kLarge, kSmall})}});
  auto& rec = recognizer();
  EXPECT_EQ(rec.get_ner_provider(), "spacy");
  env.configure("gliner", Json::object());  // now it would load
  EXPECT_EQ(rec.get_ner_provider(), "spacy");
  EXPECT_EQ(rec.get_gliner(), std::nullopt);
  EXPECT_EQ(env.calls("gliner", "load").size(), 2u);
  EXPECT_EQ(env.calls("spacy", "load").size(), 1u);
}

// Six threads ask at once for a provider that is not loaded yet. All must get gliner, not an empty
// answer from a half-finished choice, and the log must show a single load.
TEST_F(NerPass, ConcurrentFirstCallersWaitForOneLoad) {
  auto& rec = recognizer();
  std::vector<std::thread> threads;
  std::atomic<int> gliner{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (rec.get_ner_provider() == std::optional<std::string>("gliner")) ++gliner;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gliner.load(), 6);
  EXPECT_EQ(env.calls("gliner", "load").size(), 1u);
}

class NerPassNoGliner : public NerPass {
 protected:
  NerPassNoGliner() : NerPass(FakeComponentEnv::Install{.gliner = false}) {}
};

// Unlike a missing model, which moves the choice on to the next provider, an unexpected load error
// is thrown to the caller and leaves the recogniser undecided. The state stays at not loaded and
// the next request tries again.
TEST_F(NerPassNoGliner, AnUnexpectedPipelineLoadErrorReachesTheCallerAndIsTriedAgain) {
  env.configure("spacy", Json{{"load_error", "disk on fire"}});
  auto& rec = recognizer();
  EXPECT_THROW(run(rec, U"Jane Roe", 3), comp::ComponentError);
  EXPECT_EQ(rec.engine_state(), (Json{{"provider", "unknown"}, {"model", "unknown"}, {"status", "not loaded"}}));
  env.configure("spacy", Json{{"entities", Json::array({ent("Jane Roe", "PERSON")})}});
  EXPECT_EQ(rec.get_ner_provider(), "spacy");
  EXPECT_EQ(run(rec, U"Jane Roe", 3).size(), 1u);
}

// ---- zero-shot pass ----

TEST_F(NerPass, ZeroShotChunksOverlapAndCarryThresholdAndLabels) {
  std::u32string text;
  // The letter changes every 100 characters, so the heads of the three chunks differ: a at 0, z at
  // 2500 (25 % 26 = 25) and y at 5000 (50 % 26 = 24).
  for (int i = 0; i < 6000; ++i) text.push_back(U'a' + (i / 100) % 26);
  auto& rec = recognizer();
  run_gliner(rec, text, 2);
  auto calls = env.calls("gliner", "predict");
  ASSERT_EQ(calls.size(), 3u);
  // Chunks start every 2500 characters and hold at most 3000, so neighbours share 500 and a value
  // of up to 500 characters is whole in at least one of them. The last chunk has what remains,
  // 6000 - 5000 = 1000.
  const size_t starts[] = {0, 2500, 5000};
  const int lengths[] = {3000, 3000, 1000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i]["length"], lengths[i]);
    EXPECT_EQ(calls[i]["head"], to_utf8(text.substr(starts[i], 12)));
    EXPECT_DOUBLE_EQ(calls[i]["threshold"].get<double>(), 0.45);
  }
  EXPECT_EQ(calls[0]["labels"],
            Json::array({"person", "organization", "company", "address", "location", "city", "country"}));
  // An empty text has no chunks. At 2501 characters a second chunk starts for the last character,
  // although the first already reaches it.
  EXPECT_EQ(gliner_chunk_starts(0), std::vector<size_t>{});
  EXPECT_EQ(gliner_chunk_starts(2501), (std::vector<size_t>{0, 2500}));
  // Indexed by sensitivity minus one. A higher sensitivity lowers the threshold; level 2 gives the
  // 0.45 seen in the calls above.
  const double thresholds[] = {0.55, 0.45, 0.4, 0.35, 0.25};
  for (int s = 1; s <= 5; ++s) EXPECT_DOUBLE_EQ(gliner_threshold(s), thresholds[s - 1]);
}

TEST_F(NerPass, AFailingChunkIsSkippedWithAWarningAndTheOthersCount) {
  std::u32string text(6000, U' ');
  text.replace(100, 7, U"Ann Lee");
  // Chunks start at 0, 2500 and 5000, and the second ends at 5500. The marker at 5600 and the name
  // at 5800 thus sit in the third chunk alone, and that name is lost with it.
  text.replace(5600, 4, U"BOOM");
  text.replace(5800, 7, U"Bob Ray");
  env.configure("gliner",
                Json{{"fail_markers", Json::array({"BOOM"})},
                     {"entities", Json::array({ent("Ann Lee", "person", 0.9), ent("Bob Ray", "person", 0.9)})}});
  const auto log_path = env.home() / "ner.log";
  configure_logging(LogLevel::Info, false, log_path.string(), true);
  auto ds = run_gliner(recognizer(), text, 3);
  configure_logging(LogLevel::Info, false, "", true);
  ASSERT_EQ(ds.size(), 1u) << describe(ds);
  EXPECT_EQ(ds[0].text, "Ann Lee");
  std::ifstream in(log_path);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("WARNING: GLiNER prediction failed for chunk at 5000: RuntimeError: model exploded"),
            std::string::npos)
      << log;
}

// Values that differ only in case count as one, even across chunks. The text comes from the first
// occurrence, at 100, while score and span come from the better one: 0.8 beats 0.6, hence 4000 to
// 4010.
TEST_F(NerPass, OneDetectionPerValueAtItsBestScoringOccurrence) {
  std::u32string text(6000, U'.');
  text.replace(100, 10, U"John Smith");
  text.replace(4000, 10, U"JOHN SMITH");
  env.configure("gliner",
                Json{{"entities", Json::array({ent("John Smith", "person", 0.6), ent("JOHN SMITH", "person", 0.8)})}});
  auto ds = run_gliner(recognizer(), text, 3);
  ASSERT_EQ(ds.size(), 1u) << describe(ds);
  EXPECT_EQ(ds[0].text, "John Smith");  // as first found
  EXPECT_DOUBLE_EQ(ds[0].confidence, 0.8);
  EXPECT_EQ(ds[0].start, 4000u);
  EXPECT_EQ(ds[0].end, 4010u);
  EXPECT_EQ(ds[0].source, "gliner");
  EXPECT_EQ(ds[0].category, "PERSON");
}

// The first entity is reported with blanks in front and punctuation behind; trimmed, it is the
// value found at 5, and without a score its confidence is 0.5. The second shrinks to one letter
// and gives no detection, despite its 0.9.
TEST_F(NerPass, ZeroShotEntityTextIsTrimmedAndScoreDefaults) {
  env.configure(
      "gliner",
      Json{{"entities", Json::array({Json{{"text", "Jane Roe"}, {"reported", "  Jane Roe.,!"}, {"label", "PERSON"}},
                                     Json{{"text", "X."}, {"label", "person"}, {"score", 0.9}}})}});
  auto ds = run_gliner(recognizer(), U"Call Jane Roe now. X. done", 3);
  ASSERT_EQ(ds.size(), 1u) << describe(ds);
  EXPECT_EQ(ds[0].text, "Jane Roe");
  EXPECT_DOUBLE_EQ(ds[0].confidence, 0.5);
  EXPECT_EQ(ds[0].start, 5u);
  EXPECT_EQ(ds[0].context, "Call Jane Roe now. X. done");
}

// A value inside a longer one is dropped when both carry the same label, even if it scores better
// (0.9 against 0.7). Both company and organization end up as ORG, but the labels are what is
// compared, so that pair is kept.
TEST_F(NerPass, ContainedValuesOfTheSameLabelArePruned) {
  struct Case {
    const char* shorter_label;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"organization", {"Acme Holdings LLC"}},
      {"company", {"Acme Holdings", "Acme Holdings LLC"}},
      {"person", {"Acme Holdings", "Acme Holdings LLC"}},
  };
  const std::u32string text = U"Acme Holdings signed for Acme Holdings LLC today.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shorter_label);
    // The shorter one is found first, so it leads the first-appearance order.
    env.configure("gliner", Json{{"entities", Json::array({ent("Acme Holdings", c.shorter_label, 0.9),
                                                           ent("Acme Holdings LLC", "organization", 0.7)})}});
    auto ds = run_gliner(recognizer(), text, 3);
    std::vector<std::string> texts;
    for (const auto& d : ds) texts.push_back(d.text);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, c.expected) << describe(ds);
  }
}

struct FilterCase {
  std::string value;
  std::string label;
  int sensitivity;
  std::string category;  // "" = dropped
  double confidence = 0.0;
};

TEST_F(NerPass, ZeroShotFiltersBySensitivity) {
  // At level 2 a one-word person, a city or a location is held back; level 3 lets them in. Role
  // words, skip lists and legal terms still drop a value at level 3. The kept rows show the
  // reported 0.9 unchanged: this pass hands the model's score on.
  const std::vector<FilterCase> cases = {
      {"Smith", "person", 2, ""},
      {"Smith", "person", 3, "PERSON", 0.9},
      {"John Smith", "person", 2, "PERSON", 0.9},
      {"Courtney Smith", "person", 3, ""},  // a role word inside
      {"Lender", "person", 3, ""},          // skip-listed
      {"Mortgage Jones", "person", 3, ""},  // legal term
      {"John Lynch", "person", 3, ""},      // looks like OCR garble
      {"Acme Holdings", "organization", 2, "ORG", 0.9},
      {"Seller", "company", 3, ""},  // organisation skip list
      {"Delaware statutory trust", "organization", 3, ""},
      {"Palm Avenue Hialeah Trust", "organization", 3, "ORG", 0.9},
      {"Principal Balance", "organization", 2, ""},  // common words only
      {"Principal Balance", "company", 3, "ORG", 0.9},
      {"123 Main Street", "address", 2, "ADDRESS", 0.9},
      {"Miami", "city", 2, ""},
      {"Miami", "city", 3, "LOCATION", 0.9},
      {"France", "country", 3, "LOCATION", 0.9},
      {"Orlando", "location", 2, ""},
      {"Orlando", "location", 3, "LOCATION", 0.9},
      {"Monday", "date", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.label + " / " + std::to_string(c.sensitivity));
    env.configure("gliner", Json{{"entities", Json::array({ent(c.value, c.label, 0.9)})}});
    auto ds = run_gliner(recognizer(), U"On file: " + to_u32(c.value) + U" (see below).", c.sensitivity);
    if (c.category.empty()) {
      EXPECT_TRUE(ds.empty()) << describe(ds);
      continue;
    }
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].category, c.category);
    EXPECT_EQ(ds[0].text, c.value);
    EXPECT_DOUBLE_EQ(ds[0].confidence, c.confidence);
  }
}

TEST_F(NerPass, ZeroShotSkipsTakenSpans) {
  env.configure("gliner", Json{{"entities", Json::array({ent("Jane Roe", "person", 0.9)})}});
  const std::u32string text = U"Jane Roe";
  DetectionCollector out(text);
  // The pattern detection takes 0 to 8 first. The zero-shot result for that span scores higher,
  // 0.9 against 0.7, but is refused: coming first decides, not the score.
  out.add(std::u32string_view(U"Jane Roe"), "ORG", 0.7, "regex", 0, 8);
  recognizer().detect_with_gliner_structured(NerInput{text, text, 3}, out);
  ASSERT_EQ(out.detections().size(), 1u);
  EXPECT_EQ(out.detections()[0].source, "regex");
}

// A dead worker is not treated like a failing chunk: the whole detection throws WorkerFailure
// instead of returning part of a result. The same recogniser then works again, and starts() is 2
// because a second worker was started.
TEST_F(NerPass, AWorkerThatDiesFailsThePassAndTheNextDetectionWorks) {
  env.configure("gliner", Json{{"die_marker", "DIE"}, {"entities", Json::array({ent("Jane Roe", "person", 0.9)})}});
  auto& rec = recognizer();
  EXPECT_THROW(run(rec, U"Jane Roe DIE", 3), comp::WorkerFailure);
  auto ds = run(rec, U"Jane Roe lives", 3);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(worker.starts(), 2);
}

// ---- NLP pass ----

TEST_F(NerPassNoGliner, PipelineFiltersBySensitivity) {
  // These entities carry no score, so confidence follows from the value: 0.75 for a person of two
  // words or an organisation with an indicator such as Corp, 0.55 for weaker forms, which need
  // level 3, and 0.6 for places. Two-letter values such as US, Ab and NY are dropped even there.
  const std::vector<FilterCase> cases = {
      {"Smith", "PERSON", 2, ""},
      {"Smith", "PERSON", 3, "PERSON", 0.55},
      {"smith", "PERSON", 3, ""},
      {"John Smith", "PERSON", 2, "PERSON", 0.75},
      {"--", "PERSON", 3, ""},
      {"J", "PERSON", 3, ""},
      {"42 42", "PERSON", 3, ""},  // no letter
      {"Lender", "PERSON", 3, ""},
      {"Mortgage Jones", "PERSON", 3, ""},
      {"Courtney Smith", "PERSON", 3, ""},
      {"Acme Corp", "ORG", 2, "ORG", 0.75},
      {"acme", "ORG", 2, ""},  // no organisation indicator
      {"acme", "ORG", 3, "ORG", 0.55},
      {"Principal", "ORG", 2, ""},  // common word
      {"Principal", "ORG", 3, "ORG", 0.55},
      {"US", "ORG", 3, ""},
      {"Ab", "FAC", 3, ""},
      {"Security Instrument", "ORG", 3, ""},
      {"Floridians", "NORP", 3, "ORG", 0.75},
      {"Miami", "GPE", 2, ""},
      {"Miami", "GPE", 3, "LOCATION", 0.6},
      {"NY", "LOC", 3, ""},
      {"Monday", "DATE", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.label + " / " + std::to_string(c.sensitivity));
    env.configure("spacy", Json{{"entities", Json::array({ent(c.value, c.label)})}});
    auto ds = run(recognizer(), U"On file: " + to_u32(c.value) + U" (see below).", c.sensitivity);
    if (c.category.empty()) {
      EXPECT_TRUE(ds.empty()) << describe(ds);
      continue;
    }
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].category, c.category);
    EXPECT_EQ(ds[0].source, "spacy");
    EXPECT_DOUBLE_EQ(ds[0].confidence, c.confidence);
  }
}

TEST_F(NerPassNoGliner, PipelineSeesNormalisedCapitalsAndStoresTheUnmaskedText) {
  // The pipeline is given "John  Doe Smith"; the stored value is what the document says.
  env.configure("spacy",
                Json{{"entities", Json::array({ent("John  Doe Smith", "PERSON"), ent("Jane Roe", "PERSON")})}});
  // The token takes 14 characters and " v. " four more, so the name starts at 18; its 15
  // characters, double blank included, end at 33.
  const std::u32string text = U"[[PERSON:001]] v. JOHN  DOE SMITH and Jane Roe";
  auto ds = run(recognizer(), text, 3);
  ASSERT_EQ(ds.size(), 2u) << describe(ds);
  EXPECT_EQ(ds[0].text, "JOHN  DOE SMITH");
  EXPECT_EQ(ds[0].start, 18u);
  EXPECT_EQ(ds[0].end, 33u);
  EXPECT_DOUBLE_EQ(ds[0].confidence, 0.75);
  EXPECT_EQ(ds[0].context, to_utf8(text));
  EXPECT_EQ(ds[1].text, "Jane Roe");
  auto calls = env.calls("spacy", "process");
  ASSERT_EQ(calls.size(), 1u);
  // The token has become 14 blanks and the recased words keep their length. That is what lets the
  // recogniser's offsets be used on the original text.
  EXPECT_EQ(calls[0]["text"], std::string(14, ' ') + " v. John  Doe Smith and Jane Roe");
  // Every occurrence is its own detection.
  auto twice = run(recognizer(), U"Jane Roe met Jane Roe", 3);
  EXPECT_EQ(twice.size(), 2u);
}

TEST_F(NerPassNoGliner, PipelineReadsALongTextInPiecesCutAtParagraphs) {
  // A million characters and more: the pipeline takes no more at once, so the text goes in
  // two pieces, the first ending after the last paragraph break before the limit.
  std::u32string text(1'000'100, U' ');
  text.replace(500, 8, U"Jane Roe");
  text.replace(999'000, 2, U"\n\n");
  text.replace(999'995, 8, U"Jane Roe");  // across the limit: found whole in the second piece
  text.replace(1'000'050, 8, U"Jane Roe");
  env.configure("spacy", Json{{"entities", Json::array({ent("Jane Roe", "PERSON")})}});
  auto ds = run(recognizer(), text, 3);
  ASSERT_EQ(ds.size(), 3u) << describe(ds);
  EXPECT_EQ(ds[0].start, 500u);
  // Offsets within a piece are moved by its start: this name is at 993 in the second piece, which
  // starts at 999,002, and the sum is 999,995.
  EXPECT_EQ(ds[1].start, 999'995u);
  EXPECT_EQ(ds[1].end, 1'000'003u);
  EXPECT_EQ(ds[2].start, 1'000'050u);
  auto calls = env.calls("spacy", "process");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["length"], 999'002);
  EXPECT_EQ(calls[1]["length"], 1'000'100 - 999'002);
}

TEST(NerPieces, CutAtTheStrongestBoundaryInTheSecondHalf) {
  struct Case {
    std::u32string text;
    size_t limit;
    std::vector<size_t> ends;
  };
  // Each row lists exclusive ends. In the fourth, the paragraph break ending at 7 wins over the
  // line break ending at 9; the 10 characters left fit the limit and stay whole up to 17. In the
  // seventh the break ends at 3, too early to count, so the cut falls at 10.
  const std::vector<Case> cases = {
      {U"", 10, {}},
      {U"short", 10, {5}},
      {U"exactly10!", 10, {10}},
      {U"aaaaa\n\nb\ncdefghij", 10, {7, 17}},            // a paragraph break before a later line break
      {U"aaaaaa\nbbbbbbbbbbbbbb", 10, {7, 17, 21}},      // a line break, then none: cut hard
      {U"aaaaaa. bbbbbb cccccccc", 10, {8, 15, 23}},     // a sentence end, then white space
      {U"a\n\nbbbbbbbbbbbbbbbbbb", 10, {10, 20, 21}},    // a break in the first half does not count
      {U"abcdefghijklmnopqrstuvwxy", 10, {10, 20, 25}},  // no boundary: cut hard
  };
  for (const auto& c : cases) {
    std::vector<size_t> ends;
    size_t expected_start = 0;
    for (const TextPiece& p : ner_pieces(c.text, c.limit)) {
      EXPECT_EQ(p.start, expected_start) << to_utf8(c.text);
      EXPECT_LE(p.end - p.start, c.limit);
      ends.push_back(p.end);
      expected_start = p.end;
    }
    EXPECT_EQ(ends, c.ends) << to_utf8(c.text);
  }
}

// An error while processing is thrown to the caller, where the zero-shot pass would log a warning
// and go on with its other chunks.
TEST_F(NerPassNoGliner, APipelineErrorReachesTheCaller) {
  env.configure("spacy", Json{{"fail_marker", "BOOM"}});
  EXPECT_THROW(run(recognizer(), U"BOOM", 3), comp::ComponentError);
}

TEST(NerCaps, NormalisesRunsOfThreeCapitalWords) {
  // Input and output have equal length in each pair, since offsets in the recased text are used on
  // the original. In the third, the two-letter OF and FL keep their capitals while the longer
  // words are recased. Lone capitals, such as LLC, FHA or the ACME after v., are left alone.
  const std::vector<std::pair<std::u32string, std::u32string>> cases = {
      {U"JOHN Q SMITH", U"JOHN Q SMITH"},
      {U"JOHN  DOE SMITH", U"John  Doe Smith"},
      {U"ACME LLC OF FL", U"Acme Llc OF FL"},
      {U"the LLC and FHA", U"the LLC and FHA"},
      {U"PLAINTIFF JANE\tROE, v. ACME", U"Plaintiff Jane\tRoe, v. ACME"},
      {U"Zoë: BIG RED DOG", U"Zoë: Big Red Dog"},
      {U"", U""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_utf8(normalize_caps_for_ner(in)), to_utf8(out));
  }
}

// ---- built-in recogniser ----

class NerPassNothingInstalled : public NerPass {
 protected:
  NerPassNothingInstalled() : NerPass(FakeComponentEnv::Install{.gliner = false, .spacy = false}) {}
};

TEST_F(NerPassNothingInstalled, BuiltinEntitiesGoThroughThePipelineFilters) {
  auto builtin = std::make_shared<FakeBuiltin>();
  // The first name is in mixed case here but in capitals in the text. It is found because three
  // capital words in a row are recased before the source sees them.
  builtin->words = {{"Jane Roe", "PERSON"}, {"Smith", "PERSON"}, {"Lender", "PERSON"}, {"Miami", "GPE"}};
  auto& rec = recognizer(builtin);
  const std::u32string text = U"JANE ROE SUED Smith, the Lender, in Miami";
  // Level 2 drops the one-word person, the role word and the place, leaving one detection. At
  // level 3 the one-word person and the place come in and the role word stays out, giving 3.
  auto ds = run(rec, text, 2);
  ASSERT_EQ(ds.size(), 1u) << describe(ds);
  EXPECT_EQ(ds[0].text, "JANE ROE");
  EXPECT_EQ(ds[0].source, "builtin");
  EXPECT_DOUBLE_EQ(ds[0].confidence, 0.75);
  EXPECT_EQ(to_utf8(builtin->last_text), "Jane Roe Sued Smith, the Lender, in Miami");
  auto more = run(rec, text, 3);
  EXPECT_EQ(more.size(), 3u) << describe(more);
}

TEST_F(NerPassNothingInstalled, NoRecogniserAddsNothing) {
  auto& rec = recognizer();
  EXPECT_EQ(rec.get_ner_provider(), std::nullopt);
  EXPECT_TRUE(run(rec, U"John Smith called 555-234-5678", 3).empty());
}

// ---- the pass as the pipeline's named-entity step ----

class NerStepInPipeline : public ::testing::Test {
 protected:
  // The step and the shared recogniser outlive a test, so leaving them set would hand this test's
  // provider choice to the next one.
  void TearDown() override {
    set_ner_step(nullptr);
    reset_shared_ner_recognizer(BuiltinLoader());
  }
};

TEST_F(NerStepInPipeline, WithoutRecognisersDetectionKeepsPatternDetectionsOnly) {
  FakeComponentEnv env(FakeComponentEnv::Install{.gliner = false, .spacy = false});
  reset_shared_ner_recognizer(BuiltinLoader());
  install_ner_step();
  ASSERT_TRUE(ner_step());
  auto result = run_detection(U"John Smith called 555-234-5678", 3);
  ASSERT_EQ(result.detections.size(), 1u);
  EXPECT_EQ(result.detections[0].category, "PHONE");
  EXPECT_EQ(result.detections[0].text, "555-234-5678");
  EXPECT_TRUE(result.warnings.empty());
}

TEST_F(NerStepInPipeline, ChunkWarningsReachThePipelineAndPatternSpansWin) {
  FakeComponentEnv env;
  env.configure(
      "gliner",
      Json{{"fail_markers", Json::array({"BOOM"})},
           {"entities", Json::array({ent("Ann Lee", "person", 0.9), ent("555-234-5678", "organization", 0.9)})}});
  reset_shared_ner_recognizer(BuiltinLoader());
  install_ner_step();
  std::u32string text = U"Ann Lee called 555-234-5678.";
  // 28 characters and 6000 blanks make chunks at 0, 2500 and 5000. The marker at 5600 lies in the
  // third alone, so the first, which has both values, still counts.
  text += std::u32string(6000, U' ');
  text.replace(5600, 4, U"BOOM");
  auto result = run_detection(text, 3);
  ASSERT_EQ(result.detections.size(), 2u) << describe(result.detections);
  EXPECT_EQ(result.detections[0].text, "Ann Lee");
  EXPECT_EQ(result.detections[0].source, "gliner");
  EXPECT_EQ(result.detections[1].source, "regex");  // the pattern pass took that span first
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"GLiNER prediction failed for chunk at 5000: RuntimeError: model exploded"});
}

// Loads the real built-in model, so the answers are not scripted. The test therefore requires one
// expected person and asks of the other detections just that they come from the patterns or the
// built-in source.
TEST_F(NerStepInPipeline, TheShippedBuiltinModelServesWhenNoComponentIsInstalled) {
  FakeComponentEnv env(FakeComponentEnv::Install{.gliner = false, .spacy = false, .interpreter = false});
  reset_shared_ner_recognizer(default_builtin_loader());
  install_ner_step();
  const Json state = ner_engine();
  ASSERT_EQ(state["provider"], "builtin") << "the shipped model does not load: " << state.dump();
  EXPECT_EQ(state["status"], "loaded");
  auto result = run_detection(U"On Monday, Jane Roe signed the lease with Acme Holdings LLC.", 3);
  bool found = false;
  for (const auto& d : result.detections) {
    EXPECT_EQ(d.source == "regex" || d.source == "builtin", true) << d.to_dict().dump();
    if (d.text == "Jane Roe" && d.category == "PERSON" && d.source == "builtin") found = true;
  }
  EXPECT_TRUE(found) << describe(result.detections);
}
