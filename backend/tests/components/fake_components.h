/*
 * Builds a throwaway HOME with a Python package directory, writes small fake modules into it and
 * points the process at it, so that worker code finds them where it would find the real ones. Test
 * and fakes talk through files alone: the test rewrites a module's config.json, the fake reads it
 * during a call and appends a line to calls.jsonl, and the test reads that log back. Both files
 * outlive a worker process, so the log spans restarts. HOME is shared by the whole process, so
 * environments must not overlap unless they are destroyed in reverse order, and a worker should be
 * gone before its environment is.
 */
#pragma once
// A private component environment in a temporary HOME, with small stand-ins for the zero-shot
// recogniser (`gliner`), the NLP pipeline (`spacy`), the neural OCR engine (`easyocr`) and
// `numpy`. The environment's interpreter is a link to the system's Python 3, so the real worker
// and the real client code run against them. Each stand-in reads `config.json` beside it on
// every call (tests rewrite it to change behaviour) and appends what it was asked to
// `calls.jsonl`.
//
// gliner config:  {"fail_ids": [...], "entities": [{"text", "label", "scores": [..] | "score",
//                  "reported"?}], "fail_markers": [...], "die_marker": "...", "sleep_marker": "...",
//                  "sleep_seconds": 30}
// spacy config:   {"models": ["en_core_web_sm"], "load_error": "...", "entities": [{"text",
//                  "label", "reported"?, "occurrence"? (only the n-th, from 0)}], "fail_marker": "...",
//                  "die_marker": "..."}
// easyocr config: {"boxes": [{"text", "confidence"}]}
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// Finds each configured text wherever it occurs, overlaps included, and sorts the hits by start.
// `_seen` counts hits per text and label over the life of the process, not per call: with scores
// [0.9, 0.5] the hits get 0.9, 0.5, 0.5 and so on, until a new worker starts again at 0.9.
// "reported" changes the returned text only; the offsets still follow the text searched for.
// Labels and threshold are logged but filter nothing. A call is logged before it can die, and the
// death message is flushed because signal 9 leaves no chance to do so later.
inline const char* kFakeGliner = R"PY(
import json, os
_HERE = os.path.dirname(os.path.abspath(__file__))
_seen = {}

def _config():
    with open(os.path.join(_HERE, "config.json")) as f:
        return json.load(f)

def _log(entry):
    with open(os.path.join(_HERE, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")

class GLiNER:
    def __init__(self, model_id):
        self.model_id = model_id

    @classmethod
    def from_pretrained(cls, model_id):
        _log({"op": "load", "model_id": model_id})
        print("Fetching 4 files: 100%")  # the real one chatters on stdout too
        if model_id in _config().get("fail_ids", []):
            raise OSError("cannot fetch " + model_id)
        return cls(model_id)

    def predict_entities(self, text, labels, threshold=0.5):
        cfg = _config()
        _log({"op": "predict", "model_id": self.model_id, "length": len(text), "labels": labels,
              "threshold": threshold, "head": text[:12]})
        if cfg.get("die_marker") and cfg["die_marker"] in text:
            if cfg.get("die_message"):
                print(cfg["die_message"], flush=True)
            os.kill(os.getpid(), 9)
        if cfg.get("sleep_marker") and cfg["sleep_marker"] in text:
            import time
            time.sleep(cfg.get("sleep_seconds", 30))
        for marker in cfg.get("fail_markers", []):
            if marker in text:
                raise RuntimeError("model exploded")
        out = []
        for ent in cfg.get("entities", []):
            pos = text.find(ent["text"])
            while pos >= 0:
                key = ent["text"] + "/" + ent["label"]
                n = _seen.get(key, 0)
                _seen[key] = n + 1
                item = {"text": ent.get("reported", ent["text"]), "label": ent["label"],
                        "start": pos, "end": pos + len(ent["text"])}
                if "scores" in ent:
                    item["score"] = ent["scores"][min(n, len(ent["scores"]) - 1)]
                elif ent.get("score") is not None:
                    item["score"] = ent["score"]
                out.append(item)
                pos = text.find(ent["text"], pos + 1)
        out.sort(key=lambda e: e["start"])
        return out
)PY";

// Unlike the recogniser above, occurrences are counted afresh for each text and entity, so
// "occurrence": 1 picks the second match in every call; without it each match counts. load checks
// "load_error" first, then raises OSError for a name not in "models", which is how a missing model
// differs from a broken one. The pipeline reads its configuration again on each call, so a change
// takes effect without another load. Texts of 400 characters or more are logged by length, with an
// empty "text".
inline const char* kFakeSpacy = R"PY(
import json, os
_HERE = os.path.dirname(os.path.abspath(__file__))

def _config():
    with open(os.path.join(_HERE, "config.json")) as f:
        return json.load(f)

def _log(entry):
    with open(os.path.join(_HERE, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")

class _Span:
    def __init__(self, text, label, start, end):
        self.text, self.label_, self.start_char, self.end_char = text, label, start, end

class _Doc:
    def __init__(self, ents):
        self.ents = ents

class _Pipeline:
    def __call__(self, text):
        cfg = _config()
        _log({"op": "process", "length": len(text), "text": text if len(text) < 400 else ""})
        if cfg.get("die_marker") and cfg["die_marker"] in text:
            if cfg.get("die_message"):
                print(cfg["die_message"], flush=True)
            os.kill(os.getpid(), 9)
        if cfg.get("fail_marker") and cfg["fail_marker"] in text:
            raise ValueError("pipeline exploded")
        ents = []
        for ent in cfg.get("entities", []):
            pos = text.find(ent["text"])
            n = 0
            while pos >= 0:
                if ent.get("occurrence", n) == n:
                    ents.append(_Span(ent.get("reported", ent["text"]), ent["label"], pos, pos + len(ent["text"])))
                n += 1
                pos = text.find(ent["text"], pos + 1)
        ents.sort(key=lambda s: s.start_char)
        return _Doc(ents)

def load(name):
    cfg = _config()
    _log({"op": "load", "model": name})
    if cfg.get("load_error"):
        raise RuntimeError(cfg["load_error"])
    if name not in cfg.get("models", ["en_core_web_sm"]):
        raise OSError("[E050] Can't find model '%s'" % name)
    return _Pipeline()
)PY";

// Returns the configured boxes whatever the image holds, all with the same 10 by 5 outline. The
// log is what shows how the image arrived: its shape and its first three bytes in hex, enough to
// check one RGB pixel. It needs an image with `shape` and `data`, which the fake numpy array
// provides.
inline const char* kFakeEasyocr = R"PY(
import json, os
_HERE = os.path.dirname(os.path.abspath(__file__))

def _log(entry):
    with open(os.path.join(_HERE, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")

class Reader:
    def __init__(self, languages, gpu=True, verbose=True):
        _log({"op": "create", "languages": languages, "gpu": gpu, "verbose": verbose})

    def readtext(self, image, detail=1, paragraph=True):
        with open(os.path.join(_HERE, "config.json")) as f:
            cfg = json.load(f)
        _log({"op": "read", "shape": list(image.shape), "first": image.data[:3].hex(),
              "detail": detail, "paragraph": paragraph})
        return [([[0, 0], [10, 0], [10, 5], [0, 5]], b["text"], b["confidence"]) for b in cfg.get("boxes", [])]
)PY";

// Keeps the bytes and the claimed shape side by side without checking that they fit, so a wrong
// shape shows up in the reader's log and not as an error here. reshape takes the shape as one
// sequence, not as separate numbers.
inline const char* kFakeNumpy = R"PY(
uint8 = "uint8"

class _Array:
    def __init__(self, data, shape):
        self.data, self.shape = data, shape

    def reshape(self, shape):
        return _Array(self.data, tuple(shape))

def frombuffer(data, dtype=None):
    return _Array(bytes(data), (len(data),))
)PY";

/// A temporary HOME holding ~/.velmora/packages/.venv with the chosen stand-ins installed.
/// HOME points at it for the life of the object.
class FakeComponentEnv {
 public:
  // With interpreter off, the directories and modules are still created; only bin/python3 is
  // absent.
  struct Install {
    bool gliner = true;
    bool spacy = true;
    bool easyocr = false;
    bool interpreter = true;
  };

  // The order matters: the old HOME is saved before it is replaced, and m_site is set before
  // install, which builds its paths from it.
  explicit FakeComponentEnv(Install what) {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/velmora-components-XXXXXX";
    m_home = fs::path(::mkdtemp(tmpl));
    const char* old = std::getenv("HOME");
    // Copied into a string at once, since the setenv below may invalidate the pointer from getenv.
    if (old) m_old_home = old;
    ::setenv("HOME", m_home.c_str(), 1);
    const fs::path venv = m_home / ".velmora" / "packages" / ".venv";
    fs::create_directories(venv / "bin");
    if (what.interpreter) fs::create_symlink("/usr/bin/python3", venv / "bin" / "python3");
    // The version here is just a directory name; the linked interpreter may be another one.
    m_site = venv / "lib" / "python3.11" / "site-packages";
    fs::create_directories(m_site);
    // A lower-sorting entry without site-packages: the package directory is still found.
    fs::create_directories(venv / "lib" / "python3.0");
    if (what.gliner) install("gliner", kFakeGliner, Json{{"entities", Json::array()}});
    if (what.spacy) install("spacy", kFakeSpacy, Json{{"entities", Json::array()}});
    // The two go together: the fake reader uses the shape and data of the fake array.
    if (what.easyocr) {
      install("easyocr", kFakeEasyocr, Json{{"boxes", Json::array()}});
      install("numpy", kFakeNumpy, Json::object());
    }
  }
  // Delegates so that Install{} takes its own defaults: gliner, spacy and an interpreter, but no
  // easyocr.
  explicit FakeComponentEnv() : FakeComponentEnv(Install{}) {}

  // Puts HOME back before deleting the tree. A HOME that was not set is unset again and not left
  // as an empty string.
  ~FakeComponentEnv() {
    if (m_old_home) {
      ::setenv("HOME", m_old_home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // With an error code, a failed removal doesn't throw out of the destructor. Symbolic links are
    // removed and not followed, so the system's python3 stays.
    std::error_code ec;
    fs::remove_all(m_home, ec);
  }

  const fs::path& home() const { return m_home; }
  fs::path module_dir(const std::string& module) const { return m_site / module; }

  /// Replaces a stand-in's configuration.
  void configure(const std::string& module, const Json& config) const {
    // The temporary stream truncates the old file and closes at the end of this statement, so a
    // later call in a running worker reads the new configuration. Keys from the previous one are
    // gone, not merged.
    std::ofstream(module_dir(module) / "config.json") << config.dump();
  }

  /// What a stand-in was asked so far, oldest first.
  std::vector<Json> calls(const std::string& module) const {
    // Before the first logged call there is no log file; the loop then ends at once and the result
    // is empty.
    std::vector<Json> out;
    std::ifstream in(module_dir(module) / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // A line that doesn't parse is skipped, so the result can be shorter than the file.
      if (auto j = parse_json(line)) out.push_back(*j);
    }
    return out;
  }

  // The same log narrowed to one operation, such as "load" or "predict", with the order kept. It
  // covers every worker since the environment was created, not just the current one.
  std::vector<Json> calls(const std::string& module, const std::string& op) const {
    std::vector<Json> out;
    for (auto& c : calls(module)) {
      if (c.value("op", "") == op) out.push_back(c);
    }
    return out;
  }

 private:
  void install(const std::string& module, const char* code, const Json& config) const {
    // Must come first, as opening a file for writing doesn't create its directory.
    fs::create_directories(module_dir(module));
    // An __init__.py makes the directory importable as a package under the module's name.
    std::ofstream(module_dir(module) / "__init__.py") << code;
    configure(module, config);
  }

  fs::path m_home;
  fs::path m_site;
  // Empty when HOME was not set at construction, which is different from set but blank.
  std::optional<std::string> m_old_home;
};

}  // namespace velmora::testing
