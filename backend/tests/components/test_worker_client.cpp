// The component worker and its client, against stand-in components in a temporary environment.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "components/components.h"
#include "components/environment.h"
#include "components/fake_components.h"

using namespace velmora;
using namespace velmora::components;
using velmora::testing::FakeComponentEnv;
using namespace std::chrono_literals;

namespace {

// The order counts: load_gliner tries them from the front, so tests make the first one fail to
// reach the second.
const std::vector<std::string> kIds{"knowledgator/gliner-multitask-large-v0.5", "gliner-community/gliner_small-v2.5"};

// Runs the call and returns the kind of ComponentError it threw. Any other exception passes
// through to the test framework and fails the test there.
template <typename F>
ErrorKind error_kind_of(F&& f) {
  try {
    f();
  } catch (const ComponentError& e) {
    return e.kind();
  }
  // Failed is also a genuine result, so the missing exception is recorded as a failure of its own;
  // otherwise a test expecting Failed would pass without an error.
  ADD_FAILURE() << "no ComponentError";
  return ErrorKind::Failed;
}

}  // namespace

// The environment also holds a python3.0 directory without site-packages, so the expected path
// shows that python3.11 is the one chosen.
TEST(ComponentEnvironment, FindsInterpreterAndNewestPackageDirectory) {
  FakeComponentEnv env;
  auto cmd = default_worker_command();
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->python, env.home() / ".velmora/packages/.venv/bin/python3");
  ASSERT_TRUE(cmd->site_packages);
  EXPECT_EQ(*cmd->site_packages, env.home() / ".velmora/packages/.venv/lib/python3.11/site-packages");
  EXPECT_TRUE(fs::exists(cmd->script));
}

TEST(ComponentEnvironment, NoInterpreterMeansNotInstalled) {
  // The package directories and modules are all there, so the missing interpreter alone must
  // produce the error.
  FakeComponentEnv env(FakeComponentEnv::Install{.interpreter = false});
  EXPECT_FALSE(default_worker_command());
  WorkerClient worker;
  EXPECT_EQ(error_kind_of([&] { worker.call("ping", Json::object(), 5s); }), ErrorKind::NotInstalled);
  // The call is refused before a process is launched, not after a failed launch.
  EXPECT_EQ(worker.starts(), 0);
}

TEST(ComponentWorker, LoadsTheFirstIdentifierThatLoadsAndReportsEarlierFailures) {
  FakeComponentEnv env;
  env.configure("gliner", Json{{"fail_ids", Json::array({kIds[0]})}});
  WorkerClient worker;
  Components comps(worker);
  GlinerLoad load = comps.load_gliner(kIds);
  ASSERT_TRUE(load.model_id);
  EXPECT_EQ(*load.model_id, kIds[1]);
  ASSERT_EQ(load.failures.size(), 1u);
  EXPECT_EQ(load.failures[0].model_id, kIds[0]);
  // The text is the Python exception's type name, a colon and its message.
  EXPECT_EQ(load.failures[0].error, "OSError: cannot fetch " + kIds[0]);

  env.configure("gliner", Json{{"fail_ids", kIds}});
  // The fake looks at fail_ids only while loading. A fresh worker makes sure that the second
  // identifier, loaded above, is tried again and not answered from memory.
  worker.stop();
  GlinerLoad none = comps.load_gliner(kIds);
  EXPECT_FALSE(none.model_id);
  EXPECT_EQ(none.failures.size(), 2u);
}

// Two euro signs and a space put the name at code point 3, and its nine characters end at 12. Byte
// offsets would give 7 and 17, so the expected numbers tell the two apart.
TEST(ComponentWorker, PredictPassesLabelsAndThresholdAndGivesCodePointOffsets) {
  FakeComponentEnv env;
  env.configure("gliner",
                Json{{"entities", Json::array({Json{{"text", "Zoë Smith"}, {"label", "Person"}, {"score", 0.7}},
                                               Json{{"text", "Acme"}, {"label", "company"}}})}});
  WorkerClient worker;
  Components comps(worker);
  auto ents = comps.gliner_predict(kIds[1], "€€ Zoë Smith of Acme", {"person", "company"}, 0.4);
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0].text, "Zoë Smith");
  // The label keeps the recogniser's spelling, although the request asked for "person".
  EXPECT_EQ(ents[0].label, "Person");
  EXPECT_EQ(ents[0].start, 3);
  EXPECT_EQ(ents[0].end, 12);
  ASSERT_TRUE(ents[0].score);
  EXPECT_DOUBLE_EQ(*ents[0].score, 0.7);
  EXPECT_FALSE(ents[1].score);  // the recogniser gave none
  auto calls = env.calls("gliner", "predict");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["labels"], Json::array({"person", "company"}));
  EXPECT_DOUBLE_EQ(calls[0]["threshold"].get<double>(), 0.4);
  EXPECT_EQ(calls[0]["model_id"], kIds[1]);
}

TEST(ComponentWorker, ComponentErrorsComeBackAsMessagesAndTheWorkerLivesOn) {
  // Without spacy, the load_nlp call below has a component that is truly absent, while gliner
  // still works.
  FakeComponentEnv env(FakeComponentEnv::Install{.gliner = true, .spacy = false});
  env.configure("gliner", Json{{"fail_markers", Json::array({"BOOM"})}});
  WorkerClient worker;
  Components comps(worker);
  try {
    comps.gliner_predict(kIds[0], "a BOOM here", {"person"}, 0.4);
    FAIL() << "expected an error";
  } catch (const ComponentError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Failed);
    EXPECT_STREQ(e.what(), "RuntimeError: model exploded");
  }
  // Read after the first error, then compared after two more of other kinds: an absent package and
  // an unknown operation. The same pid and a single start show that none of them cost the process.
  const int pid = worker.pid();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(error_kind_of([&] { comps.load_nlp("en_core_web_sm"); }), ErrorKind::NotInstalled);
  EXPECT_EQ(error_kind_of([&] { worker.call("no.such.op", Json::object(), 5s); }), ErrorKind::Failed);
  EXPECT_EQ(worker.pid(), pid);
  EXPECT_EQ(worker.starts(), 1);
}

TEST(ComponentWorker, ADeadWorkerIsAFailureAndTheNextCallStartsANewOne) {
  FakeComponentEnv env;
  env.configure("gliner",
                Json{{"die_marker", "DIE"},
                     {"entities", Json::array({Json{{"text", "Ann Lee"}, {"label", "person"}, {"score", 0.9}}})}});
  WorkerClient worker;
  Components comps(worker);
  // Starts the worker and loads the model, so the call that dies next has nothing left to load.
  EXPECT_EQ(comps.gliner_predict(kIds[0], "Ann Lee", {"person"}, 0.4).size(), 1u);
  const int first = worker.pid();
  try {
    comps.gliner_predict(kIds[0], "DIE now", {"person"}, 0.4);
    FAIL() << "expected a worker failure";
  } catch (const WorkerFailure& e) {
    // Download chatter from the earlier load is no explanation of the death.
    EXPECT_STREQ(e.what(), "component worker was killed by signal 9");
  }
  // The dead process is already given up when the exception arrives, not at the next call.
  EXPECT_EQ(worker.pid(), -1);
  // The new worker loads the model again on demand.
  EXPECT_EQ(comps.gliner_predict(kIds[0], "Ann Lee", {"person"}, 0.4).size(), 1u);
  EXPECT_NE(worker.pid(), first);
  EXPECT_EQ(worker.starts(), 2);
  // Three predictions so far but two loads: one in each worker, as the dying call used the model
  // already in memory. The log file survives the first worker, so both are counted.
  EXPECT_EQ(env.calls("gliner", "load").size(), 2u);

  // What the dying call itself wrote does explain the death.
  env.configure("gliner", Json{{"die_marker", "DIE"}, {"die_message", "CUDA out of memory"}});
  // The second worker is still running and reads the new configuration in this call, so no restart
  // is needed.
  try {
    comps.gliner_predict(kIds[0], "DIE again", {"person"}, 0.4);
    FAIL() << "expected a worker failure";
  } catch (const WorkerFailure& e) {
    EXPECT_STREQ(e.what(), "component worker was killed by signal 9 (CUDA out of memory)");
  }
}

TEST(ComponentWorker, AWorkerKilledFromOutsideIsNoticedOnTheNextCall) {
  FakeComponentEnv env;
  WorkerClient worker;
  // Starts the process, since there is no pid to signal before a first call.
  worker.call("ping", Json::object(), 10s);
  ::kill(worker.pid(), SIGKILL);
  // Gives the signal time to take effect, so that the next call meets a dead process and not a
  // dying one.
  std::this_thread::sleep_for(100ms);
  // The death is reported once and not hidden by a silent restart; only the call after it starts
  // the second worker.
  EXPECT_THROW(worker.call("ping", Json::object(), 10s), WorkerFailure);
  EXPECT_NO_THROW(worker.call("ping", Json::object(), 10s));
  EXPECT_EQ(worker.starts(), 2);
}

TEST(ComponentWorker, ASlowCallIsStoppedAtItsTimeout) {
  FakeComponentEnv env;
  env.configure("gliner", Json{{"sleep_marker", "SLOW"}});
  WorkerClient worker;
  // Only the prediction limit is shortened; the other timeouts keep their defaults.
  Components comps(worker, Timeouts{.predict = 500ms});
  auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(comps.gliner_predict(kIds[0], "SLOW text", {"person"}, 0.4), WorkerFailure);
  // The fake sleeps 30 seconds by default, so returning within 10 proves that the call was cut
  // short. The wide margin over 500 ms leaves room for starting Python and loading the model.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(worker.pid(), -1);
  // The configuration is unchanged, but this text lacks the marker, so a new worker answers it
  // without sleeping.
  EXPECT_NO_THROW(comps.gliner_predict(kIds[0], "quick text", {"person"}, 0.4));
}

TEST(ComponentWorker, ConcurrentCallsAreServedOneAtATime) {
  FakeComponentEnv env;
  env.configure("gliner",
                Json{{"entities", Json::array({Json{{"text", "Ann"}, {"label", "person"}, {"score", 0.9}},
                                               Json{{"text", "Bob"}, {"label", "person"}, {"score", 0.9}}})}});
  WorkerClient worker;
  Components comps(worker);
  std::vector<std::thread> threads;
  // Threads only count mismatches; the check itself is made once, after they have all joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Name and offset both follow from t + i: thread 2 in round 1 sends three spaces and "Ann"
        // and must get "Ann" at 3. A reply meant for another name or offset is counted as wrong.
        const std::string name = (t + i) % 2 ? "Ann" : "Bob";
        auto ents = comps.gliner_predict(kIds[0], std::string(t + i, ' ') + name, {"person"}, 0.4);
        // The size is tested first, so an empty result is counted without reading ents[0].
        if (ents.size() != 1 || ents[0].text != name || ents[0].start != t + i) ++wrong;
      }
    });
  }
  // The threads use the worker and the counter by reference, so they must end before either is
  // read or destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(worker.starts(), 1);
}

TEST(ComponentWorker, NlpPipelineModelMissingIsNotFoundAndEntitiesKeepTextOrder) {
  FakeComponentEnv env;
  // The package can be imported but knows no model, so the kind is NotFound and not NotInstalled.
  env.configure("spacy", Json{{"models", Json::array()}});
  WorkerClient worker;
  Components comps(worker);
  EXPECT_EQ(error_kind_of([&] { comps.load_nlp("en_core_web_sm"); }), ErrorKind::NotFound);
  // This replaces the whole configuration, so "models" falls back to its default, which includes
  // en_core_web_sm. Miami is listed first on purpose, to show that the order comes from the text.
  env.configure("spacy", Json{{"entities", Json::array({Json{{"text", "Miami"}, {"label", "GPE"}},
                                                        Json{{"text", "Jane Roe"}, {"label", "PERSON"}}})}});
  comps.load_nlp("en_core_web_sm");
  auto ents = comps.nlp_entities("en_core_web_sm", "Jane Roe went to Miami");
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0].text, "Jane Roe");
  EXPECT_EQ(ents[0].label, "PERSON");
  // "Jane Roe went to " is 17 characters long, and Miami adds five.
  EXPECT_EQ(ents[1].start, 17);
  EXPECT_EQ(ents[1].end, 22);
}

TEST(ComponentWorker, NeuralOcrGetsTheImageAsRgbRows) {
  FakeComponentEnv env(FakeComponentEnv::Install{.gliner = false, .spacy = false, .easyocr = true});
  env.configure("easyocr", Json{{"boxes", Json::array({Json{{"text", "Line one"}, {"confidence", 0.9}},
                                                       Json{{"text", "Line two"}, {"confidence", 0.6}}})}});
  WorkerClient worker;
  Components comps(worker);
  comps.create_ocr_reader({"en"}, false);
  // Four pixels wide, three rows high and three bytes per pixel: 36 bytes.
  std::vector<uint8_t> rgb(4 * 3 * 3, 0);
  // Three different values in the first pixel, so that swapped channels would show in the log.
  rgb[0] = 0xff;
  rgb[1] = 0x10;
  rgb[2] = 0x01;
  auto boxes = comps.ocr_read({"en"}, false, rgb.data(), 4, 3);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "Line two");
  EXPECT_DOUBLE_EQ(boxes[0].confidence, 0.9);
  EXPECT_EQ(boxes[0].box.size(), 4u);
  auto created = env.calls("easyocr", "create");
  ASSERT_EQ(created.size(), 1u);  // one reader, reused for the read
  EXPECT_EQ(created[0],
            (Json{{"op", "create"}, {"languages", Json::array({"en"})}, {"gpu", false}, {"verbose", false}}));
  auto reads = env.calls("easyocr", "read");
  ASSERT_EQ(reads.size(), 1u);
  // Rows come first: the call passes width 4 and height 3, and the array is height, width,
  // channels.
  EXPECT_EQ(reads[0]["shape"], Json::array({3, 4, 3}));
  EXPECT_EQ(reads[0]["first"], "ff1001");
  EXPECT_EQ(reads[0]["detail"], 1);
  EXPECT_EQ(reads[0]["paragraph"], false);
}

TEST(ComponentWorker, NeuralOcrNotInstalled) {
  // The default set has an interpreter but no easyocr, so the error comes from the absent package
  // and not from an absent environment.
  FakeComponentEnv env;
  WorkerClient worker;
  Components comps(worker);
  EXPECT_EQ(error_kind_of([&] { comps.create_ocr_reader({"en"}, false); }), ErrorKind::NotInstalled);
}
