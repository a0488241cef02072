"""Velmora's component worker.

The recognition components (the zero-shot entity recogniser, the NLP pipeline and the neural
OCR engine) are Python packages living in the private environment under
~/.velmora/packages/.venv. The C++ program cannot load them itself, so it runs this script with
that environment's interpreter and talks to it over stdin/stdout, one JSON object per line:

    request:  {"id": 7, "op": "gliner.predict", ...arguments...}
    reply:    {"id": 7, "ok": true, "result": {...}}
          or  {"id": 7, "ok": false, "kind": "not_installed" | "not_found" | "failed",
               "error": "text"}

The first line the worker writes is {"ready": true, ...}. Every error is answered as a reply;
the worker only ends when its stdin closes. Loaded components are cached for the life of the
process, and calls that need a component load it on demand, so a restarted worker picks up
where the previous one stopped.

Usage: python worker.py [--site-packages DIR]
"""

import base64
import json
import os
import sys

# Components and their libraries sometimes print to stdout (progress bars, banners). Keep the
# real stdout for replies only and send everything else to stderr.
_REPLY_FD = os.dup(1)
os.dup2(2, 1)
sys.stdout = sys.stderr
_replies = os.fdopen(_REPLY_FD, "w", encoding="utf-8", newline="\n")
sys.stdin.reconfigure(encoding="utf-8", errors="replace")

# Model files fetched from the hub are plain weights; refuse pickled code inside them.
os.environ.setdefault("TORCH_FORCE_WEIGHTS_ONLY_LOAD", "1")


class ComponentError(Exception):
    """An error answered to the caller with a kind it can act on."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind


def _describe(exc):
    text = str(exc)
    name = type(exc).__name__
    return f"{name}: {text}" if text else name


def _setup_path(argv):
    if "--site-packages" in argv:
        index = argv.index("--site-packages")
        if index + 1 < len(argv):
            site = argv[index + 1]
            if site and site not in sys.path[:1]:
                sys.path.insert(0, site)


def _import(name):
    try:
        return __import__(name, fromlist=["_"])
    except ImportError as exc:
        raise ComponentError("not_installed", f"{name} is not installed ({_describe(exc)})")


# ---- zero-shot recogniser ----

_gliner_models = {}


def _gliner_model(model_id):
    model = _gliner_models.get(model_id)
    if model is None:
        module = _import("gliner")
        model = module.GLiNER.from_pretrained(model_id)
        _gliner_models[model_id] = model
    return model


def op_gliner_load(req):
    """Tries the identifiers in order; the first that loads wins."""
    _import("gliner")
    failures = []
    for model_id in req["model_ids"]:
        try:
            _gliner_model(model_id)
        except Exception as exc:  # any failure means: try the next identifier
            failures.append({"model_id": model_id, "error": _describe(exc)})
            continue
        return {"model_id": model_id, "failures": failures}
    return {"model_id": None, "failures": failures}


def _optional_float(value):
    if value is None:
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def op_gliner_predict(req):
    try:
        model = _gliner_model(req["model_id"])
    except ComponentError:
        raise
    except Exception as exc:
        raise ComponentError("failed", f"model could not be loaded: {_describe(exc)}")
    try:
        found = model.predict_entities(req["text"], req["labels"], threshold=req["threshold"])
        entities = []
        for ent in found or []:
            entities.append({
                "text": str(ent.get("text", "")),
                "label": str(ent.get("label", "")),
                "score": _optional_float(ent.get("score")),
                "start": int(ent["start"]),
                "end": int(ent["end"]),
            })
    except Exception as exc:
        raise ComponentError("failed", _describe(exc))
    return {"entities": entities}


# ---- NLP pipeline ----

_nlp_pipelines = {}


def _nlp(model):
    nlp = _nlp_pipelines.get(model)
    if nlp is None:
        spacy = _import("spacy")
        try:
            nlp = spacy.load(model)
        except OSError as exc:
            # spaCy answers a model it cannot find with OSError.
            raise ComponentError("not_found", f"model {model} not found ({_describe(exc)})")
        _nlp_pipelines[model] = nlp
    return nlp


def op_spacy_load(req):
    _nlp(req["model"])
    return {"model": req["model"]}


def op_spacy_entities(req):
    nlp = _nlp(req["model"])
    doc = nlp(req["text"])
    entities = []
    for ent in doc.ents:
        entities.append({
            "text": str(ent.text),
            "label": str(ent.label_),
            "start": int(ent.start_char),
            "end": int(ent.end_char),
        })
    return {"entities": entities}


# ---- neural OCR ----

_ocr_readers = {}


def _ocr_reader(languages, gpu):
    key = (tuple(languages), bool(gpu))
    reader = _ocr_readers.get(key)
    if reader is None:
        easyocr = _import("easyocr")
        reader = easyocr.Reader(list(languages), gpu=bool(gpu), verbose=False)
        _ocr_readers[key] = reader
    return reader


def op_easyocr_load(req):
    _ocr_reader(req.get("languages", ["en"]), req.get("gpu", False))
    return {}


def op_easyocr_read(req):
    reader = _ocr_reader(req.get("languages", ["en"]), req.get("gpu", False))
    numpy = _import("numpy")
    width = int(req["width"])
    height = int(req["height"])
    pixels = base64.b64decode(req["rgb_base64"])
    if width <= 0 or height <= 0 or len(pixels) != width * height * 3:
        raise ComponentError("failed", "image size does not match its pixel data")
    image = numpy.frombuffer(pixels, dtype=numpy.uint8).reshape((height, width, 3))
    boxes = []
    for item in reader.readtext(image, detail=1, paragraph=False) or []:
        box, text, confidence = item[0], item[1], item[2]
        boxes.append({
            "box": [[float(x), float(y)] for x, y in box],
            "text": str(text),
            "confidence": float(confidence),
        })
    return {"boxes": boxes}


def op_ping(req):
    return {"pid": os.getpid()}


OPERATIONS = {
    "ping": op_ping,
    "gliner.load": op_gliner_load,
    "gliner.predict": op_gliner_predict,
    "spacy.load": op_spacy_load,
    "spacy.entities": op_spacy_entities,
    "easyocr.load": op_easyocr_load,
    "easyocr.read": op_easyocr_read,
}


# Must match the client's marker line.
CALL_MARK = "\x1evelmora-call"


def _reply(obj):
    _replies.write(json.dumps(obj) + "\n")
    _replies.flush()


def _handle(line):
    try:
        req = json.loads(line)
    except ValueError as exc:
        return {"id": None, "ok": False, "kind": "failed", "error": f"bad request: {_describe(exc)}"}
    req_id = req.get("id") if isinstance(req, dict) else None
    if not isinstance(req, dict):
        return {"id": None, "ok": False, "kind": "failed", "error": "bad request: not an object"}
    operation = OPERATIONS.get(req.get("op"))
    if operation is None:
        return {"id": req_id, "ok": False, "kind": "failed", "error": f"unknown operation {req.get('op')!r}"}
    try:
        return {"id": req_id, "ok": True, "result": operation(req)}
    except ComponentError as exc:
        return {"id": req_id, "ok": False, "kind": exc.kind, "error": str(exc)}
    except KeyError as exc:
        return {"id": req_id, "ok": False, "kind": "failed", "error": f"bad request: missing {exc}"}
    except Exception as exc:
        return {"id": req_id, "ok": False, "kind": "failed", "error": _describe(exc)}


def main(argv):
    _setup_path(argv)
    _reply({"ready": True, "python": sys.version.split()[0], "pid": os.getpid()})
    for line in sys.stdin:
        if not line.strip():
            continue
        # Everything written to stderr after this mark belongs to this request, so the caller
        # can tell a crash's own message from chatter left over from the previous call.
        sys.stderr.write(CALL_MARK + "\n")
        sys.stderr.flush()
        _reply(_handle(line))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
