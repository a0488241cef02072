// The server killed with SIGKILL at random moments while clients change state: after every
// restart each state file parses, every change the server acknowledged is there, and no
// temporary file of an interrupted write is left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "support/command.h"
#include "support/server_process.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

/// A change the server acknowledged, and how to see that it is still there.
struct Acknowledged {
  // Names the change in the failure message, with the id or token the server gave out, so that a
  // loss can be traced to one request.
  std::string what;
  std::function<std::optional<std::string>(httplib::Client&)> missing;  ///< why it is not there, or nothing
};

// A refused or cut connection and any status other than the expected one both come back as
// nothing. The writers take that as "not acknowledged" and record no check; the checks take it as
// a loss. That is how a request caught by the kill drops out of the test.
std::optional<Json> reply_json(const httplib::Result& r, int status) {
  if (!r || r->status != status) return std::nullopt;
  return parse_json(r->body);
}

// Asks the server to decode a text that is just the token and compares the result with the value.
// Follows the convention of `Acknowledged::missing`: an empty optional means all is well, a string
// says what went wrong.
std::optional<std::string> decodes_to(httplib::Client& c, const std::string& matter, const std::string& token,
                                      const std::string& value) {
  auto r =
      c.Post(("/api/cases/" + matter + "/decode").c_str(), dump_json_wire(Json{{"text", token}}), "application/json");
  auto out = reply_json(r, 200);
  if (!out) return "decode failed";
  if ((*out)["decoded_text"] != value) return token + " decodes to " + (*out)["decoded_text"].dump();
  return std::nullopt;
}

/// One client issuing random state-changing requests and recording what was acknowledged.
class Writer {
 public:
  // Keeps references to the lists and the mutex, which belong to the test and are shared by its
  // writers, so they have to outlive this object.
  Writer(int port, unsigned seed, std::vector<Acknowledged>& acked, std::vector<std::string>& matters,
         std::mutex& mutex)
      : m_client("127.0.0.1", port), m_rng(seed), m_acked(acked), m_matters(matters), m_mutex(mutex) {
    // Limits on waiting matter at the end of a cycle: the test joins the writer threads, and a
    // thread can only return once its current request has answered or failed.
    m_client.set_connection_timeout(5);
    m_client.set_read_timeout(30);
  }

  // The flag is read only between operations, so one with several requests runs to its end or to
  // its first failed reply. Once the server is dead the loop keeps turning on failed requests
  // until the flag is set; these add nothing to the list.
  void run(const std::atomic<bool>& stop) {
    while (!stop) {
      // The remainder runs from 0 to 8, so `default` stands for 8 and each of the nine operations
      // is equally likely to within rounding.
      switch (m_rng() % 9) {
        case 0:
          create_matter();
          break;
        case 1:
          upload_text();
          break;
        case 2:
          encode();
          break;
        case 3:
          add_entity();
          break;
        case 4:
          consolidate();
          break;
        case 5:
          review_ocr_page();
          break;
        case 6:
          edit_and_reprocess();
          break;
        case 7:
          upload_large();
          break;
        default:
          upload_pdf();
          break;
      }
    }
  }

 private:
  // The random number sets one write apart from another, so a check that finds this text has found
  // this very change and not a similar one.
  std::string unique(const std::string& prefix) { return prefix + " " + std::to_string(m_rng() % 100000000); }

  // Call this only after the server's reply has been seen, and without holding `m_mutex`, which is
  // locked here and is not recursive. The check runs after later restarts, when this writer is
  // gone, so its lambda must capture by value and use the client it is handed.
  void ack(std::string what, std::function<std::optional<std::string>(httplib::Client&)> missing) {
    std::lock_guard lock(m_mutex);
    m_acked.push_back({std::move(what), std::move(missing)});
  }

  // Creates a matter, records it and offers it to all writers through the shared list. Returns
  // nothing if the server did not answer 201.
  std::optional<std::string> new_matter() {
    const std::string name = unique("Matter");
    auto out = reply_json(m_client.Post("/api/cases", dump_json_wire(Json{{"name", name}}), "application/json"), 201);
    if (!out) return std::nullopt;
    const std::string id = (*out)["matter_id"];
    ack("matter " + id, [id, name](httplib::Client& c) -> std::optional<std::string> {
      auto got = reply_json(c.Get(("/api/cases/" + id).c_str()), 200);
      if (!got || (*got)["name"] != name) return "matter missing or renamed";
      return std::nullopt;
    });
    // Taken only after `ack` has released the same mutex; locking before that call would deadlock.
    std::lock_guard lock(m_mutex);
    m_matters.push_back(id);
    return id;
  }

  // Picks from the matters of all writers and all earlier cycles, so new changes also land in
  // matters that have already survived a kill. With none yet, as at the start of the first cycle,
  // it creates one.
  std::optional<std::string> some_matter() {
    {
      // The inner block ends the lock before `new_matter`, which locks the same mutex itself.
      std::lock_guard lock(m_mutex);
      if (!m_matters.empty()) return m_matters[m_rng() % m_matters.size()];
    }
    return new_matter();
  }

  void create_matter() { new_matter(); }

  // Returns the new document's id and records nothing: each caller adds the check that fits what
  // it uploaded, or none.
  std::optional<std::string> upload(const std::string& matter, const std::string& name, const std::string& bytes) {
    httplib::MultipartFormDataItems items = {{"file", bytes, name, "application/octet-stream"}};
    auto out = reply_json(m_client.Post(("/api/cases/" + matter + "/documents").c_str(), items), 200);
    if (!out) return std::nullopt;
    return (*out)["document"]["doc_id"].get<std::string>();
  }

  void upload_text() {
    auto matter = some_matter();
    if (!matter) return;
    const std::string text = unique("Harriet Quinlan wrote on day");
    auto doc = upload(*matter, "note.txt", text);
    if (!doc) return;
    const std::string m = *matter, d = *doc;
    ack("text document " + d, [m, d, text](httplib::Client& c) -> std::optional<std::string> {
      auto got = reply_json(c.Get(("/api/cases/" + m + "/documents/" + d + "/text").c_str()), 200);
      if (!got || (*got)["text"] != text) return "text missing or changed";
      return std::nullopt;
    });
  }

  // Nothing is returned when the text is absent or not a string, so a check reports a loss and
  // does not fail on the conversion.
  static std::optional<std::string> text_of(httplib::Client& c, const std::string& matter, const std::string& doc) {
    auto got = reply_json(c.Get(("/api/cases/" + matter + "/documents/" + doc + "/text").c_str()), 200);
    if (!got || !(*got)["text"].is_string()) return std::nullopt;
    return (*got)["text"].get<std::string>();
  }

  // Large enough that writing it takes a while, so that kills land in the middle of writes.
  std::string long_text(const std::string& words) {
    // Whole lines are added until the size reaches 400000 bytes, so the result can run over by
    // part of a line. The random number in each line makes the lines differ, so a cut or mixed
    // text does not compare equal.
    std::string out;
    while (out.size() < 400000) out += words + " " + std::to_string(m_rng() % 1000) + ".\n";
    return out;
  }

  /// The edited text is acknowledged, then the document is read again from its file: its
  /// text is whole, the edited or the original one, whatever moment the server dies at.
  void edit_and_reprocess() {
    auto matter = some_matter();
    if (!matter) return;
    const std::string original = long_text(unique("Original letter of Harriet Quinlan"));
    auto doc = upload(*matter, "letter.txt", original);
    if (!doc) return;
    const std::string m = *matter, d = *doc, edited = long_text(unique("Edited letter"));
    auto r = m_client.Patch(("/api/cases/" + m + "/documents/" + d + "/text").c_str(),
                            dump_json_wire(Json{{"text", edited}}), "application/json");
    if (!reply_json(r, 200)) return;
    // This check stays in the list for good, while the reprocess below may take effect without its
    // reply arriving. Hence both texts pass here, and only a mixture, a cut text or a missing one
    // fails.
    ack("edited text of " + d, [m, d, original, edited](httplib::Client& c) -> std::optional<std::string> {
      auto text = text_of(c, m, d);
      if (!text || (*text != edited && *text != original)) return "text neither the edited nor the original one";
      return std::nullopt;
    });
    r = m_client.Post(("/api/cases/" + m + "/documents/" + d + "/reprocess").c_str());
    if (!reply_json(r, 200)) return;
    // From this reply on only the original text is right. The earlier check still holds beside
    // this one, as it accepts the original too.
    ack("reprocessed text of " + d, [m, d, original](httplib::Client& c) -> std::optional<std::string> {
      auto text = text_of(c, m, d);
      if (!text || *text != original) return "reprocessed text lost or cut";
      return std::nullopt;
    });
  }

  /// A large upload: killed midway it leaves nothing that shows, or is swept at start.
  void upload_large() {
    auto matter = some_matter();
    if (!matter) return;
    // Two long texts together make at least 800000 bytes, twice the size of the edited letters.
    const std::string text = long_text(unique("Schedule of Quentin Marlowe")) + long_text("and more");
    auto doc = upload(*matter, "schedule.txt", text);
    if (!doc) return;
    const std::string m = *matter, d = *doc;
    ack("large document " + d, [m, d, text](httplib::Client& c) -> std::optional<std::string> {
      auto got = text_of(c, m, d);
      if (!got || *got != text) return "large document missing or cut";
      return std::nullopt;
    });
  }

  std::optional<std::pair<std::string, std::string>> upload_pdf_to(const std::string& matter) {
    // Read once for all writers: the initialisation of a local static is thread-safe, and the
    // bytes are only read afterwards.
    static const std::string pdf = read_file(std::string(VELMORA_TEST_DATA) + "/parsers/text_3pages.pdf");
    auto doc = upload(matter, "letter.pdf", pdf);
    if (!doc) return std::nullopt;
    const std::string m = matter, d = *doc;
    // The manifest must list three pages, so the check covers the OCR record and not just the
    // presence of the document.
    ack("PDF document " + d, [m, d](httplib::Client& c) -> std::optional<std::string> {
      auto got = reply_json(c.Get(("/api/cases/" + m + "/documents/" + d + "/ocr/manifest").c_str()), 200);
      if (!got || (*got)["total_pages"] != 3) return "PDF document or its OCR manifest missing";
      return std::nullopt;
    });
    return std::make_pair(m, d);
  }

  void upload_pdf() {
    if (auto matter = some_matter()) upload_pdf_to(*matter);
  }

  // Annotates a fresh name as a PERSON, so the reply should hold an entity for it, and records
  // that the first token decodes back to that name. A reply without entities leaves nothing to
  // check and is passed over.
  void encode() {
    auto matter = some_matter();
    if (!matter) return;
    const std::string value = unique("Daniel Fitzgerald");
    Json body{{"text", value + " will sign."},
              {"annotations", Json::array({Json{{"text", value}, {"category", "PERSON"}}})}};
    auto out = reply_json(
        m_client.Post(("/api/cases/" + *matter + "/encode").c_str(), dump_json_wire(body), "application/json"), 200);
    if (!out || (*out)["entities"].empty()) return;
    const std::string token = (*out)["entities"][0]["token"];
    const std::string m = *matter;
    ack("encoded " + token, [m, token, value](httplib::Client& c) { return decodes_to(c, m, token, value); });
  }

  /// Adds an entity; `acknowledge` records it (not when a consolidation will regroup it).
  std::optional<std::string> add(const std::string& matter, const std::string& value, bool acknowledge = true) {
    Json body{{"category", "PERSON"}, {"real_value", value}};
    auto out = reply_json(
        m_client.Post(("/api/cases/" + matter + "/entities/add").c_str(), dump_json_wire(body), "application/json"),
        200);
    if (!out) return std::nullopt;
    const std::string token = (*out)["token"];
    if (acknowledge)
      ack("entity " + token,
          [matter, token, value](httplib::Client& c) { return decodes_to(c, matter, token, value); });
    return token;
  }

  void add_entity() {
    if (auto matter = some_matter()) add(*matter, unique("Ann Lee"));
  }

  // Each consolidation has a matter of its own, so no later change alters what it decided.
  void consolidate() {
    auto matter = new_matter();
    if (!matter) return;
    // The two values differ by one letter: with "Bob Roe 42" the second is "Bob Roe 42e". After
    // the merge both tokens must decode to "Bob Roe 42". A check that the second still gives "Bob
    // Roe 42e" would then fail, which is why both are added with `acknowledge` false.
    const std::string name = unique("Bob Roe");
    auto first = add(*matter, name, false);
    auto second = first ? add(*matter, name + "e", false) : std::nullopt;
    if (!second) return;
    // Puts both tokens into a document before the merge, so the consolidation is applied to a
    // matter whose text uses them.
    if (!upload(*matter, "mail.txt", *first + " and " + *second)) return;
    Json plan{{"groups", Json::array({Json{{"group_id", "g1"},
                                           {"unified_token_type", "PERSON"},
                                           {"unified_canonical", name},
                                           {"member_tokens", Json::array({*first, *second})}}})}};
    auto out = reply_json(m_client.Post(("/api/cases/" + *matter + "/consolidation/apply").c_str(),
                                        dump_json_wire(plan), "application/json"),
                          200);
    if (!out) return;
    const std::string m = *matter, a = *first, b = *second;
    ack("consolidation in " + m, [m, a, b, name](httplib::Client& c) -> std::optional<std::string> {
      if (auto why = decodes_to(c, m, a, name)) return why;
      return decodes_to(c, m, b, name);
    });
  }

  void review_ocr_page() {
    auto matter = some_matter();
    if (!matter) return;
    // Each review gets a PDF of its own, so no other operation here reviews the same page and
    // replaces the text the check looks for.
    auto doc = upload_pdf_to(*matter);
    if (!doc) return;
    const std::string text = unique("Reviewed page text");
    const std::string base = "/api/cases/" + doc->first + "/documents/" + doc->second;
    auto r = m_client.Patch((base + "/ocr/pages/1/review").c_str(),
                            dump_json_wire(Json{{"action", "correct"}, {"text", text}}), "application/json");
    if (!reply_json(r, 200)) return;
    // The URL counts pages from 1 and the manifest array from 0, so page 1 is `pages[0]`. Status
    // and text are checked separately, as one could survive without the other. The text is plain
    // letters, digits and spaces, so it appears unchanged in the dumped JSON.
    ack("review of " + doc->second, [base, text](httplib::Client& c) -> std::optional<std::string> {
      auto manifest = reply_json(c.Get((base + "/ocr/manifest").c_str()), 200);
      if (!manifest || (*manifest)["pages"][0]["review_status"] != "reviewed") return "page review lost";
      auto page = reply_json(c.Get((base + "/ocr/pages/1/text").c_str()), 200);
      if (!page || page->dump().find(text) == std::string::npos) return "reviewed text lost";
      return std::nullopt;
    });
  }

  httplib::Client m_client;
  // Not safe to share between threads, so each writer has its own, seeded by the test.
  std::mt19937 m_rng;
  std::vector<Acknowledged>& m_acked;
  std::vector<std::string>& m_matters;
  // Guards both lists above while writers run.
  std::mutex& m_mutex;
};

/// Every JSON file and every audit line under the data directory parses, and no temporary
/// file of an atomic write remains: checked by python, not by our own reader.
std::string check_files(const fs::path& home) {
  // `bad` collects one line per finding, so a clean tree prints only an empty line. A name such as
  // ".x.json.0a1b2c3d.tmp" counts as a leftover, "x.tmp" does not. JSON files are opened as ASCII,
  // so a raw non-ASCII byte is reported too. Everything under "packages" is left out of the walk.
  const std::string script = R"PY(
import json, os, re, sys
bad = []
cases = os.path.join(sys.argv[1], ".velmora", "cases")
for matter in os.listdir(cases) if os.path.isdir(cases) else []:
    docs = os.path.join(cases, matter, "documents")
    for d in os.listdir(docs) if os.path.isdir(docs) else []:
        if d.endswith(".upload"):
            bad.append("half-made upload " + d)
        elif not os.path.exists(os.path.join(docs, d, "document.json")):
            bad.append("document without its record " + d)
        elif (json.load(open(os.path.join(docs, d, "document.json"))).get("source_type") == "pdf"
              and not os.path.exists(os.path.join(docs, d, "ocr", "manifest.json"))):
            bad.append("visible PDF document without its OCR manifest " + d)
for root, dirs, files in os.walk(os.path.join(sys.argv[1], ".velmora")):
    dirs[:] = [d for d in dirs if d != "packages"]
    for f in files:
        p = os.path.join(root, f)
        if re.fullmatch(r"\..+\.[0-9a-f]{8}\.tmp", f):
            bad.append("temporary file " + p)
        elif f.endswith(".json"):
            try:
                json.load(open(p, encoding="ascii"))
            except Exception as e:
                bad.append("unreadable " + p + ": " + str(e))
        elif f.endswith(".jsonl"):
            for n, line in enumerate(open(p, encoding="utf-8"), 1):
                try:
                    json.loads(line)
                except Exception as e:
                    bad.append("unreadable line %d of %s: %s" % (n, p, e))
print("\n".join(bad))
)PY";
  // The script lies beside ".velmora", not in it, so the walk does not come across it.
  const fs::path path = home / "check_files.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before python reads it.
  std::ofstream(path) << script;
  auto r = run_command(system_python() + " " + path.string() + " " + home.string());
  // An empty string means nothing was found. An exception the script does not catch, such as a
  // document.json that does not parse in the first loop, ends it with a non-zero status and is
  // reported as a failed check.
  return r.status == 0 ? strip(r.output) : "check failed: " + r.output;
}

TEST(CrashConsistency, KilledAtRandomMomentsLosesNothingAcknowledgedAndLeavesNoTemporaryFile) {
  TempHome home;
  // The seed is shown with each failure and repeats the random draws, though not the timing
  // between threads and server.
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Acknowledged> acked;
  std::vector<std::string> matters;
  std::mutex mutex;

  constexpr int kCycles = 8;
  // Runs one round more than there are kills: nine starts and eight kills. The first start meets
  // an empty home, and the last round only checks.
  for (int cycle = 0; cycle <= kCycles; ++cycle) {
    ServerProcess server(home);
    // Done after the start and before any writer runs, so what the server clears away while
    // starting is not counted, and no write of this cycle can be taken for a leftover.
    const std::string files = check_files(home.path());
    EXPECT_EQ(files, "") << "after restart " << cycle;
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(30);
    // The list grows over all cycles, so a change from the first one is checked again after each
    // later restart. No lock is needed, as the writers of the previous cycle have been joined.
    for (const auto& a : acked) {
      if (auto why = a.missing(c)) ADD_FAILURE() << "after restart " << cycle << ": " << a.what << ": " << *why;
    }
    // After a failure no further traffic is sent, which keeps later changes from burying the state
    // that failed.
    if (cycle == kCycles || ::testing::Test::HasFailure()) break;

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      // The seed is drawn in the capture, on the main thread, because `rng` is not thread-safe and
      // is used again below. `w` is copied since the loop goes on changing it; the rest is by
      // reference and lives until the join.
      writers.emplace_back([&, w, s = static_cast<unsigned>(rng())] {
        Writer(server.port(), s + static_cast<unsigned>(w), acked, matters, mutex).run(stop);
      });
    }
    // A random moment in the middle of the traffic, not a synchronisation.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
    // The kill comes before the stop flag on purpose: setting the flag first would let the writers
    // finish their requests, and the server would die idle.
    server.kill_hard();
    stop = true;
    // Has to come before the end of the round, where `stop` and `server` go out of scope, and
    // before the next round reads the list.
    for (auto& t : writers) t.join();
  }
  // With nothing acknowledged the loop over the list would check nothing and the test would pass,
  // so a minimum of 21 changes is required.
  EXPECT_GT(acked.size(), 20u) << "too little traffic acknowledged to judge";
}

}  // namespace
}  // namespace velmora::testing
